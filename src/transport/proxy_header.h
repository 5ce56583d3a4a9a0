// PROXY protocol (versions 1 and 2) on listeners that sit behind a load
// balancer: the header parser and the step that reads the header off a new
// connection before anything else (TLS, the WebSocket upgrade, MQTT) sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct client;

constexpr size_t PROXY_V1_MAX = 107;        // the longest version 1 line, CRLF included
constexpr size_t PROXY_V2_FIXED = 16;       // signature, command, family, length
constexpr size_t PROXY_V2_MAX = 16 + 65535; // the fixed part and the longest address block
constexpr int PROXY_HEADER_TIMEOUT_S = 10;  // or the CONNECT timeout when that is shorter

enum proxy_parse : int { PROXY_INVALID = -1, PROXY_NEED_MORE = 0, PROXY_DONE = 1 };

struct proxy_header {
    size_t length;   // bytes the header takes, once PROXY_DONE
    bool has_source; // false: LOCAL, UNKNOWN or an unspecified family (keep the socket's)
    int family;      // AF_INET or AF_INET6 when has_source
    uint8_t addr[16];
    uint16_t port;
};

// Parses the header at the start of in. PROXY_NEED_MORE says every byte of
// in belongs to a header that goes on; PROXY_DONE fills *out (out->length
// bytes are the header, what follows belongs to the next layer).
proxy_parse proxy_header_parse(std::span<const uint8_t> in, proxy_header *out);
// How many more bytes the header may still take after the `have` given
// (a version 1 line, or a version 2 block once its length is known).
size_t proxy_header_room(std::span<const uint8_t> have);

// Reads the header of a connection from a proxy_protocol listener, taking
// from the socket only the header's own bytes, so the rest waits there for
// the next layer. 1: done (the peer address is the header's source when it
// names one); 0: more is awaited; -1: the connection is marked closing.
// Caller holds s_mutex.
int proxy_read(client *c, int64_t now);
