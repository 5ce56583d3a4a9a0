// The HTTP upgrade of a WebSocket connection: header lookup, subprotocol and
// extension selection, the accept value and the 101 answer. Must not read frames.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/base64.h"
#include "core/sha1.h"
#include "protocol/codec/profile.h"
#include "transport/transport.h"

// A request that has not ended its header block within this many bytes is refused.
constexpr size_t WS_REQUEST_MAX = 8192;
constexpr size_t WS_KEY_CAP = 128; // 127 bytes of key plus NUL
static constexpr char WS_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Finds "name:" anywhere in the block (a plain, case-sensitive byte match not
// tied to a line start; the first hit wins) and returns where its value starts,
// after spaces and tabs; that may be block + block_len. Null when absent.
const char *ws_header_value(const char *block, size_t block_len, const char *name) {
    if (!block || !name) return nullptr;
    size_t nlen = strlen(name);
    if (nlen == 0) return nullptr;
    for (size_t pos = 0; pos + nlen + 1 < block_len; pos++) {
        if (block[pos + nlen] != ':' || memcmp(block + pos, name, nlen) != 0) continue;
        size_t v = pos + nlen + 1;
        while (v < block_len && (block[v] == ' ' || block[v] == '\t'))
            v++;
        return block + v;
    }
    return nullptr;
}

// The value from its start up to the first CR, LF or the end of the block.
static std::string_view header_line(const char *value, const char *block_end) {
    const char *e = value;
    while (e < block_end && *e != '\r' && *e != '\n')
        e++;
    return std::string_view(value, (size_t)(e - value));
}

// True when one token of a comma-separated list satisfies the test. Runs of
// spaces and commas separate tokens; a token ends at the next comma, so its
// trailing spaces belong to it.
template <typename Pred> static bool any_token(std::string_view list, Pred pred) {
    bool hit = false;
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && (list[i] == ' ' || list[i] == ','))
            i++;
        if (i >= list.size()) break;
        size_t start = i;
        while (i < list.size() && list[i] != ',')
            i++;
        if (pred(list.substr(start, i - start))) hit = true;
    }
    return hit;
}

static const uint8_t *find_blank_line(const uint8_t *buf, size_t len) {
    for (size_t i = 0; i + 4 <= len; i++)
        if (buf[i] == '\r' && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n')
            return buf + i;
    return nullptr;
}

// Runs the upgrade on rx_buf. Returns 1 once open (rx_buf then holds only what
// followed the request), 0 while the request is incomplete, -1 when refused
// (closing set; only a refused version gets an HTTP answer). Caller holds s_mutex.
int ws_handshake(client *c) {
    if (c->rx_len <= 3) return 0;
    const uint8_t *end = find_blank_line(c->rx_buf, (size_t)c->rx_len);
    if (!end) {
        if (c->rx_len > WS_REQUEST_MAX) {
            c->closing = 1;
            return -1;
        }
        return 0;
    }
    const char *block = (const char *)c->rx_buf;
    size_t block_len = (size_t)(end - c->rx_buf);
    const char *block_end = block + block_len;
    if (block_len <= 3 || memcmp(block, "GET ", 4) != 0) {
        c->closing = 1;
        return -1;
    }

    const char *kv = ws_header_value(block, block_len, "Sec-WebSocket-Key");
    if (!kv || kv == block_end) {
        c->closing = 1;
        return -1;
    }
    std::string_view key_text = header_line(kv, block_end);
    if (key_text.empty() || key_text.size() >= WS_KEY_CAP) {
        c->closing = 1;
        return -1;
    }
    char key[WS_KEY_CAP];
    memcpy(key, key_text.data(), key_text.size());
    key[key_text.size()] = 0;

    // Only version 13 is served; a request naming another version learns
    // which one is (RFC 6455, 4.4). A request that names none is served.
    if (const char *vv = ws_header_value(block, block_len, "Sec-WebSocket-Version")) {
        const bool v13 = any_token(header_line(vv, block_end), [](std::string_view t) {
            while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
                t.remove_suffix(1);
            return t == "13";
        });
        if (!v13) {
            static constexpr char refusal[] = "HTTP/1.1 426 Upgrade Required\r\n"
                                              "Sec-WebSocket-Version: 13\r\n"
                                              "Content-Length: 0\r\nConnection: close\r\n\r\n";
            client_queue_bytes(c, (const uint8_t *)refusal, sizeof refusal - 1);
            c->closing = 1;
            return -1;
        }
    }

    c->ws_proto_mqtt = 0;
    if (const char *pv = ws_header_value(block, block_len, "Sec-WebSocket-Protocol")) {
        c->ws_proto_mqtt =
            any_token(header_line(pv, block_end), [](std::string_view t) { return t == "mqtt"; });
        // Full mode also takes the MQTT 3.1 name (2: echoed as "mqttv3.1").
        if (!c->ws_proto_mqtt && profile_in_force().mqtt31 &&
            any_token(header_line(pv, block_end),
                      [](std::string_view t) { return t == "mqttv3.1"; }))
            c->ws_proto_mqtt = 2;
    }

    c->ws_deflate = 0;
    if (const char *ev = ws_header_value(block, block_len, "Sec-WebSocket-Extensions"))
        c->ws_deflate = any_token(header_line(ev, block_end), [](std::string_view t) {
            return t.starts_with("permessage-deflate");
        });

    // Accept value: Base64 of the SHA-1 of the key followed by the GUID.
    char keyed[256];
    int kl = snprintf(keyed, sizeof keyed, "%s%s", key, WS_GUID);
    if (kl < 0) kl = 0;
    if ((size_t)kl >= sizeof keyed) kl = (int)sizeof keyed - 1;
    sha1_ctx sha;
    uint8_t digest[20];
    sha1_init(&sha);
    sha1_update(&sha, (const uint8_t *)keyed, (size_t)kl);
    sha1_final(&sha, digest);
    char accept[64];
    base64_encode(digest, sizeof digest, accept, sizeof accept);

    char resp[640];
    int rl =
        snprintf(resp, sizeof resp,
                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n%s%s\r\n",
                 accept, c->ws_deflate ? "Sec-WebSocket-Extensions: permessage-deflate\r\n" : "",
                 c->ws_proto_mqtt == 2 ? "Sec-WebSocket-Protocol: mqttv3.1\r\n"
                 : c->ws_proto_mqtt    ? "Sec-WebSocket-Protocol: mqtt\r\n"
                                       : "");
    if (rl > 0 && (size_t)rl < sizeof resp)
        client_queue_bytes(c, (const uint8_t *)resp, (size_t)rl);

    // From here on every byte is framing; what followed the request stays for the frame reader.
    c->ws_open = 1;
    size_t used = block_len + 4;
    size_t rest = (size_t)c->rx_len - used;
    if (rest) memmove(c->rx_buf, c->rx_buf + used, rest);
    c->rx_len = rest;
    return 1;
}
