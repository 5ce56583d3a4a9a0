// The HTTP/1.1 server of `cove`: one thread, non-blocking sockets and epoll,
// serving a table of routes to many connections at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One request, valid while its handler runs.
struct http_request {
    std::string_view method;  // as sent, e.g. "GET" (a HEAD request is handed over as "HEAD")
    std::string_view target;  // the request target in origin form: path and query
    std::string_view path;    // the target up to '?', still percent-encoded
    std::string_view query;   // after '?', without it; empty when none
    std::string_view rest;    // for a prefix route: the path after the prefix
    std::string_view body;    // Content-Length bytes; empty when none
    std::string_view version; // "HTTP/1.0" or "HTTP/1.1"
    std::string peer;         // the client's address, "ADDR:PORT" ("[ADDR6]:PORT")
    std::vector<std::pair<std::string_view, std::string_view>> headers; // in order, as sent
    // The value of the first header of that name (case-insensitive); empty when absent.
    std::string_view header(std::string_view name) const;
};

// A response that stays open after its head (Server-Sent Events): producers
// on any thread push bytes, which the server writes as the client takes
// them. At most `cap` bytes wait unsent; a push beyond is refused, so a slow
// client costs a bounded buffer and the producer counts what it dropped.
struct http_stream;
// on_close runs once on the server thread when the connection ends (the
// client went, the server stops, or the producer ended the stream).
std::shared_ptr<http_stream> http_stream_new(size_t cap, std::function<void()> on_close);
// Queues bytes for the client. False (nothing queued) when the stream has
// ended or cannot take them now.
bool http_stream_push(http_stream &s, std::string_view data);
// The producer ends the stream: what is queued goes out, then the close.
void http_stream_end(http_stream &s);

// What a handler answers. Content-Length and Connection are the server's.
struct http_response {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // more header lines
    // Set for a streamed answer: the head goes out without a length (body
    // empty), the connection closes when the stream ends.
    std::shared_ptr<http_stream> stream;
};

using http_handler = std::function<void(const http_request &, http_response &)>;

// A route: the path alone, or every path under a prefix (prefix set: path
// must then end with '/'; the longest matching prefix wins, an exact path
// wins over any prefix). methods lists what the route serves; "GET" also
// serves HEAD (the same headers, no body). A path that matches no route gets
// 404; a known path with another method gets 405 with an Allow header.
struct http_route {
    std::string path;
    std::vector<std::string> methods;
    http_handler handler;
    bool prefix = false;
};

struct http_limits {
    size_t head_max = 8192;          // a request head beyond this: 431
    size_t body_max = 1024 * 1024;   // a declared body beyond this: 413
    size_t response_max = 64u << 20; // a handler's answer beyond this: 500
    int header_timeout_ms = 10000;   // from a request's first byte to its end: then 408
    int idle_timeout_ms = 5000;      // a kept-alive connection waiting for its next request
    int write_timeout_ms = 10000;    // an answer not taken by the client within this is dropped
    int linger_ms = 2000;            // after the last answer: read and drop, then close
    int connections_max = 64;        // beyond: the longest waiting connection makes room, else 503
    std::string not_found_body = "not found\n";
    // The server's own refusals (400, 408, 413, 431, ...) as {"error": TEXT}.
    bool json_errors = false;
};

struct http_server;

// True when text is ADDR:PORT, [ADDR6]:PORT or PORT with a numeric address.
bool http_addr_valid(const std::string &text);
// Binds ADDR:PORT, starts the thread and serves the routes; null with the
// reason in err. The routes and limits are copied.
http_server *http_server_start(const std::string &addr_port, const std::vector<http_route> &routes,
                               const http_limits &limits, std::string &err);
// The port the server listens on (useful after binding port 0).
int http_server_port(const http_server *s);
// Open connections right now (any thread; for tests and reports).
int http_server_connections(const http_server *s);
// Stops the thread, closes every connection and the listener, frees s.
void http_server_stop(http_server *s);
// Percent-decoding of a path segment or query value; false when malformed.
bool http_percent_decode(std::string_view in, std::string &out);
