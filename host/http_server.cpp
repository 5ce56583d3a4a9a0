// The HTTP/1.1 server of `cove`: one thread of its own waits with epoll on the
// listener and every connection, all non-blocking, so no client can hold up
// another. Each connection reads into a bounded buffer, answers one request
// at a time (pipelined requests wait their turn while an answer is being
// written), keeps the connection for the next request as HTTP/1.1 does, and
// is closed when a request head takes longer than the header timeout (408),
// a kept-alive connection idles too long, or an answer is not taken in time.
// Connections are capped; at the cap the connection that has waited longest
// for a request makes room, and when every one is busy answering the new one
// gets 503. After its last answer a connection shuts its write side and drops
// what the client still sends for a short while, so the answer is read even
// by a client that sent more (closing with unread input would reset it).
#include "http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr size_t READ_CHUNK = 16384;
constexpr int ACCEPTS_PER_WAKE = 64;
constexpr int WAIT_MAX_MS = 1000;

enum class conn_state {
    reading,   // waiting for (the rest of) a request
    writing,   // an answer is going out
    streaming, // a streamed answer waits for its producer; input is dropped
    lingering  // the last answer is out; dropping input until the client closes
};

constexpr int64_t NO_DEADLINE = INT64_MAX / 4;

struct http_conn {
    int fd = -1;
    std::string peer;
    std::string in;  // received and not yet handled
    std::string out; // bytes still to write, from out_off
    size_t out_off = 0;
    conn_state state = conn_state::reading;
    bool close_after = false; // close once the answer is out
    bool request_started = false;
    bool peer_done = false;              // the client shut its side: answer what came, then close
    int64_t since = 0;                   // when the current wait began (eviction order)
    int64_t deadline = 0;                // monotonic milliseconds
    std::shared_ptr<http_stream> stream; // a streamed answer, once its head is queued
};

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// True when one comma-separated token of the list is tok (case-insensitive).
bool has_token(std::string_view list, std::string_view tok) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        if (iequal(trim(list.substr(0, comma)), tok)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

const char *status_text(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 413:
        return "Content Too Large";
    case 415:
        return "Unsupported Media Type";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return status < 300 ? "OK" : status < 500 ? "Bad Request" : "Internal Server Error";
    }
}

bool split_addr(const std::string &text, std::string &host, std::string &port, bool allow_zero) {
    const size_t colon = text.rfind(':');
    // Without an address: loopback only (0.0.0.0 or [::] listens everywhere).
    if (colon == std::string::npos) {
        host = "127.0.0.1";
        port = text;
    } else {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (host.empty()) host = "127.0.0.1";
    }
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int p = std::atoi(port.c_str());
    return p >= (allow_zero ? 0 : 1) && p <= 65535;
}

addrinfo *resolve(const std::string &text, bool allow_zero) {
    std::string host, port;
    if (!split_addr(text, host, port, allow_zero)) return nullptr;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return nullptr;
    return res;
}

std::string peer_text(const sockaddr_storage &ss) {
    char addr[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
        const auto *a = (const sockaddr_in *)&ss;
        inet_ntop(AF_INET, &a->sin_addr, addr, sizeof addr);
        return std::string(addr) + ":" + std::to_string(ntohs(a->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        const auto *a = (const sockaddr_in6 *)&ss;
        inet_ntop(AF_INET6, &a->sin6_addr, addr, sizeof addr);
        return "[" + std::string(addr) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    return "";
}

} // namespace

struct http_stream {
    std::mutex mu;
    std::string pending; // pushed, not yet taken by the server thread
    size_t cap = 0;
    bool ended = false;     // the producer is done
    bool closed = false;    // the connection is gone: pushes are refused
    bool signalled = false; // the server was woken for what is pending
    int wake_fd = -1;       // the server's wake-up descriptor while attached
    std::function<void()> on_close;
};

std::shared_ptr<http_stream> http_stream_new(size_t cap, std::function<void()> on_close) {
    auto s = std::make_shared<http_stream>();
    s->cap = cap;
    s->on_close = std::move(on_close);
    return s;
}

namespace {

void stream_signal(http_stream &s) {
    if (s.wake_fd < 0 || s.signalled) return;
    s.signalled = true;
    const uint64_t one = 1;
    ssize_t r = write(s.wake_fd, &one, sizeof one);
    (void)r;
}

} // namespace

bool http_stream_push(http_stream &s, std::string_view data) {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.closed || s.ended || s.pending.size() + data.size() > s.cap) return false;
    s.pending.append(data);
    stream_signal(s);
    return true;
}

void http_stream_end(http_stream &s) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.ended = true;
    stream_signal(s);
}

std::string_view http_request::header(std::string_view name) const {
    for (const auto &h : headers)
        if (iequal(h.first, name)) return h.second;
    return {};
}

struct http_server {
    int listener = -1;
    int epfd = -1;
    int wake = -1;
    int port = 0;
    std::vector<http_route> routes;
    http_limits lim;
    std::vector<std::unique_ptr<http_conn>> conns;
    std::atomic<int> open{0};
    std::atomic<bool> stop{false};
    std::thread thread;
    char listener_tag = 0, wake_tag = 0; // epoll tags of the two descriptors
};

namespace {

// The connection of a streamed answer ends: no more pushes, and the
// producer hears of it (outside the stream's lock).
void stream_detach(http_conn *c) {
    if (!c->stream) return;
    std::function<void()> done;
    {
        std::lock_guard<std::mutex> lock(c->stream->mu);
        c->stream->closed = true;
        c->stream->wake_fd = -1;
        c->stream->pending.clear();
        done = std::move(c->stream->on_close);
    }
    c->stream.reset();
    if (done) done();
}

void conn_close(http_server *s, http_conn *c) {
    stream_detach(c);
    close(c->fd); // also leaves the epoll set
    c->fd = -1;
    auto it = std::find_if(s->conns.begin(), s->conns.end(),
                           [c](const std::unique_ptr<http_conn> &p) { return p.get() == c; });
    if (it != s->conns.end()) s->conns.erase(it);
    s->open = (int)s->conns.size();
}

void watch(http_server *s, http_conn *c, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = c;
    epoll_ctl(s->epfd, EPOLL_CTL_MOD, c->fd, &ev);
}

// The answer's bytes: status line, headers, and the body unless head_only.
std::string render(const http_response &r, bool head_only, bool close) {
    std::string out;
    out.reserve(160 + (head_only ? 0 : r.body.size()));
    char line[160];
    if (r.stream && !head_only)
        std::snprintf(line, sizeof line,
                      "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nCache-Control: no-cache\r\n", r.status,
                      status_text(r.status), r.content_type.c_str());
    else
        std::snprintf(line, sizeof line,
                      "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n", r.status,
                      status_text(r.status), r.content_type.c_str(), r.body.size());
    out += line;
    for (const auto &h : r.headers)
        out += h.first + ": " + h.second + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head_only) out += r.body;
    return out;
}

// Moves what the producer pushed into the output. False when nothing came.
bool stream_pull(http_conn *c) {
    std::lock_guard<std::mutex> lock(c->stream->mu);
    c->stream->signalled = false;
    if (c->stream->pending.empty()) {
        if (c->stream->ended) c->close_after = true;
        return false;
    }
    c->out.swap(c->stream->pending);
    c->stream->pending.clear();
    c->out_off = 0;
    return true;
}

// Writes what the socket takes. False when the connection was closed.
bool conn_write(http_server *s, http_conn *c, int64_t now) {
    for (;;) {
        while (c->out_off < c->out.size()) {
            const ssize_t n = send(c->fd, c->out.data() + c->out_off, c->out.size() - c->out_off,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c->out_off += (size_t)n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                c->state = conn_state::writing;
                watch(s, c, EPOLLOUT); // input waits until the answer is out
                return true;
            }
            conn_close(s, c);
            return false;
        }
        c->out.clear();
        c->out_off = 0;
        // A streamed answer goes on with what its producer pushed meanwhile;
        // the write timeout counts from the last progress.
        if (!c->stream || !stream_pull(c)) break;
        c->deadline = now + s->lim.write_timeout_ms;
    }
    if (c->stream && !c->close_after) {
        c->state = conn_state::streaming;
        c->deadline = NO_DEADLINE;
        watch(s, c, EPOLLIN); // only to see the client go
        return true;
    }
    if (c->close_after) {
        shutdown(c->fd, SHUT_WR);
        c->state = conn_state::lingering;
        c->in.clear();
        c->since = 0; // the first to make room at the cap
        c->deadline = now + s->lim.linger_ms;
    } else {
        c->state = conn_state::reading;
        c->request_started = !c->in.empty();
        c->since = now;
        c->deadline =
            now + (c->request_started ? s->lim.header_timeout_ms : s->lim.idle_timeout_ms);
    }
    watch(s, c, EPOLLIN);
    return true;
}

void queue_answer(http_server *s, http_conn *c, const http_response &r, bool head_only, bool close,
                  int64_t now) {
    if (r.stream && head_only) {
        // Never attached: its producer hears the end at once.
        http_conn none;
        none.stream = r.stream;
        stream_detach(&none);
    }
    close = close || c->peer_done || (r.stream && head_only);
    c->out = render(r, head_only, close || r.stream);
    if (r.stream && !head_only) {
        // Attached: pushes from now on wake the server.
        c->stream = r.stream;
        std::lock_guard<std::mutex> lock(c->stream->mu);
        c->stream->wake_fd = c->stream->closed ? -1 : s->wake;
    }
    c->out_off = 0;
    c->close_after = close;
    c->state = conn_state::writing;
    c->deadline = now + s->lim.write_timeout_ms;
}

void queue_error(http_server *s, http_conn *c, int status, const char *body, int64_t now) {
    http_response r;
    r.status = status;
    r.content_type = "text/plain";
    r.body = body;
    if (s->lim.json_errors) {
        std::string text(body);
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        r.content_type = "application/json";
        r.body = "{\"error\":\"" + text + "\"}"; // the server's own texts need no escaping
    }
    queue_answer(s, c, r, false, true, now);
}

// Finds the route for a path: an exact path first, then the longest prefix.
const http_route *find_route(const http_server *s, std::string_view path, std::string_view *rest) {
    const http_route *best = nullptr;
    for (const http_route &r : s->routes) {
        if (!r.prefix && path == r.path) {
            *rest = {};
            return &r;
        }
        if (r.prefix && path.starts_with(r.path) && (!best || r.path.size() > best->path.size()))
            best = &r;
    }
    if (best) *rest = path.substr(best->path.size());
    return best;
}

// Answers one request from the head (up to and with its blank line) and the
// body behind it. Returns the bytes of the request, or 0 when more must come.
size_t handle_request(http_server *s, http_conn *c, size_t head_len, size_t head_end, int64_t now) {
    std::string_view head(c->in.data(), head_len);
    http_request req;
    req.peer = c->peer;
    const size_t eol = head.find('\n');
    std::string_view line = trim(head.substr(0, eol));
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        queue_error(s, c, 400, "bad request\n", now);
        return c->in.size();
    }
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line.substr(sp2 + 1);
    const bool method_ok =
        !req.method.empty() && std::all_of(req.method.begin(), req.method.end(), [](char ch) {
            return (ch >= 'A' && ch <= 'Z') || ch == '-' || ch == '_';
        });
    if (!method_ok || req.target.empty() || !req.version.starts_with("HTTP/")) {
        queue_error(s, c, 400, "bad request\n", now);
        return c->in.size();
    }
    if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") {
        queue_error(s, c, 505, "HTTP/1.1 only\n", now);
        return c->in.size();
    }
    // Header lines; the first one that is not "name: value" refuses the request.
    size_t pos = eol + 1;
    while (pos < head_len) {
        size_t e = head.find('\n', pos);
        if (e == std::string_view::npos) e = head_len;
        std::string_view h = head.substr(pos, e - pos);
        pos = e + 1;
        if (!h.empty() && h.back() == '\r') h.remove_suffix(1);
        if (h.empty()) break;
        const size_t colon = h.find(':');
        if (colon == 0 || colon == std::string_view::npos ||
            h.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
            queue_error(s, c, 400, "bad header line\n", now);
            return c->in.size();
        }
        req.headers.emplace_back(h.substr(0, colon), trim(h.substr(colon + 1)));
    }
    if (!req.header("Transfer-Encoding").empty()) {
        queue_error(s, c, 501, "request bodies need Content-Length\n", now);
        return c->in.size();
    }
    size_t body_len = 0;
    bool length_seen = false;
    for (const auto &h : req.headers) {
        if (!iequal(h.first, "Content-Length")) continue;
        const std::string_view v = h.second;
        size_t n = 0;
        bool ok = !v.empty() && v.size() <= 12;
        for (char ch : v)
            ok = ok && ch >= '0' && ch <= '9' && ((n = n * 10 + (size_t)(ch - '0')), true);
        if (!ok || (length_seen && n != body_len)) {
            queue_error(s, c, 400, "bad Content-Length\n", now);
            return c->in.size();
        }
        body_len = n;
        length_seen = true;
    }
    if (body_len > s->lim.body_max) {
        queue_error(s, c, 413, "request body too large\n", now);
        return c->in.size();
    }
    if (c->in.size() - head_end < body_len) return 0; // the body is still coming
    req.body = std::string_view(c->in.data() + head_end, body_len);

    // The target in absolute form names the path after its authority.
    std::string_view target = req.target;
    if (target.starts_with("http://") || target.starts_with("https://")) {
        const size_t slash = target.find('/', target.find("//") + 2);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    const size_t q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

    const std::string_view conn_hdr = req.header("Connection");
    const bool close = req.version == "HTTP/1.0" ? !has_token(conn_hdr, "keep-alive")
                                                 : has_token(conn_hdr, "close");
    const bool head_only = req.method == "HEAD";
    http_response resp;
    const http_route *route = find_route(s, req.path, &req.rest);
    if (!route) {
        resp.status = 404;
        resp.content_type = "text/plain";
        resp.body = s->lim.not_found_body;
    } else {
        bool allowed = false;
        std::string allow;
        for (const std::string &m : route->methods) {
            allowed = allowed || req.method == m || (head_only && m == "GET");
            allow += (allow.empty() ? "" : ", ") + m;
            if (m == "GET") allow += ", HEAD";
        }
        if (!allowed) {
            resp.status = 405;
            resp.content_type = "text/plain";
            resp.body = "allowed: " + allow + "\n";
            resp.headers.emplace_back("Allow", allow);
        } else {
            route->handler(req, resp);
            if (resp.body.size() > s->lim.response_max) {
                resp = http_response{};
                resp.status = 500;
                resp.content_type = "text/plain";
                resp.body = "answer too large\n";
            }
        }
    }
    queue_answer(s, c, resp, head_only, close, now);
    return head_end + body_len;
}

// Answers the requests in the input, one at a time, while no answer is
// waiting to go out. False when the connection was closed.
bool conn_process(http_server *s, http_conn *c, int64_t now) {
    while (c->state == conn_state::reading && !c->in.empty()) {
        if (!c->request_started) {
            c->request_started = true;
            c->deadline = now + s->lim.header_timeout_ms;
        }
        size_t head_len = std::string::npos, head_end = 0;
        // The head ends at the first empty line (CR LF or a bare LF).
        const size_t scan = std::min(c->in.size(), s->lim.head_max + 4);
        for (size_t i = 0; i < scan; i++) {
            if (c->in[i] != '\n') continue;
            if (i + 1 < c->in.size() && c->in[i + 1] == '\n') {
                head_len = i + 1;
                head_end = i + 2;
                break;
            }
            if (i + 2 < c->in.size() && c->in[i + 1] == '\r' && c->in[i + 2] == '\n') {
                head_len = i + 1;
                head_end = i + 3;
                break;
            }
        }
        if (head_len == std::string::npos && c->in.size() <= s->lim.head_max) return true;
        if (head_len == std::string::npos || head_len > s->lim.head_max) {
            c->in.clear();
            queue_error(s, c, 431, "request head too large\n", now);
        } else {
            const size_t used = handle_request(s, c, head_len, head_end, now);
            if (used == 0) return true; // the body is still coming
            c->in.erase(0, std::min(used, c->in.size()));
            if (c->close_after) c->in.clear();
        }
        if (!conn_write(s, c, now)) return false;
    }
    return true;
}

// Reads what the socket has, up to what the connection may buffer.
void conn_read(http_server *s, http_conn *c, int64_t now) {
    const size_t cap = s->lim.head_max + s->lim.body_max + 4;
    char buf[READ_CHUNK];
    for (int rounds = 0; rounds < 64; rounds++) {
        // A connection answering or full waits; lingering ones drop everything.
        if (c->state == conn_state::writing ||
            (c->state == conn_state::reading && c->in.size() > cap))
            break;
        const ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            if (c->state == conn_state::reading) c->in.append(buf, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n == 0 && c->state == conn_state::reading && !c->in.empty()) {
            c->peer_done = true; // what it sent before its end is still answered
            break;
        }
        conn_close(s, c); // the client closed (or failed): nothing more to answer
        return;
    }
    if (c->state == conn_state::reading && !conn_process(s, c, now)) return;
    if (c->peer_done && c->state == conn_state::reading) conn_close(s, c);
}

// Refuses a connection beyond the cap: 503, then closed.
void refuse(int fd) {
    static const char busy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
                               "Content-Length: 5\r\nConnection: close\r\n\r\nbusy\n";
    ssize_t r = send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)r;
    shutdown(fd, SHUT_WR);
    close(fd);
}

void accept_some(http_server *s, int64_t now) {
    for (int i = 0; i < ACCEPTS_PER_WAKE; i++) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const int fd = accept4(s->listener, (sockaddr *)&ss, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if ((int)s->conns.size() >= s->lim.connections_max) {
            // The connection waiting longest for a request (or lingering) makes room.
            http_conn *victim = nullptr;
            for (const auto &p : s->conns)
                if (p->state != conn_state::writing && p->state != conn_state::streaming &&
                    (!victim || p->since < victim->since))
                    victim = p.get();
            if (!victim) {
                refuse(fd);
                continue;
            }
            conn_close(s, victim);
        }
        auto c = std::make_unique<http_conn>();
        c->fd = fd;
        c->peer = peer_text(ss);
        c->since = now;
        c->deadline = now + s->lim.header_timeout_ms;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c.get();
        if (epoll_ctl(s->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(fd);
            continue;
        }
        s->conns.push_back(std::move(c));
        s->open = (int)s->conns.size();
    }
}

// Ends the connections whose deadline passed.
void expire(http_server *s, int64_t now) {
    for (size_t i = 0; i < s->conns.size();) {
        http_conn *c = s->conns[i].get();
        if (c->deadline > now) {
            i++;
            continue;
        }
        if (c->state == conn_state::reading && c->request_started) {
            // A request that did not arrive in time: 408, then the close.
            c->in.clear();
            queue_error(s, c, 408, "request timeout\n", now);
            if (conn_write(s, c, now)) i++;
            continue;
        }
        conn_close(s, c); // idle, lingering, or not taking its answer
    }
}

int64_t next_wait(const http_server *s, int64_t now) {
    int64_t wait = WAIT_MAX_MS;
    for (const auto &c : s->conns)
        wait = std::min(wait, std::max<int64_t>(0, c->deadline - now));
    return wait;
}

void loop(http_server *s) {
    epoll_event events[64];
    while (!s->stop) {
        const int n = epoll_wait(s->epfd, events, 64, (int)next_wait(s, now_ms()));
        if (s->stop) break;
        const int64_t now = now_ms();
        for (int i = 0; i < n; i++) {
            void *tag = events[i].data.ptr;
            if (tag == &s->wake_tag) {
                uint64_t v;
                ssize_t r = read(s->wake, &v, sizeof v);
                (void)r;
                // Streams whose producer pushed or ended: write what came.
                for (size_t k = 0; k < s->conns.size();) {
                    http_conn *sc = s->conns[k].get();
                    if (sc->state == conn_state::streaming && !conn_write(s, sc, now)) continue;
                    k++;
                }
                continue;
            }
            if (tag == &s->listener_tag) {
                accept_some(s, now);
                continue;
            }
            auto *c = (http_conn *)tag;
            // An earlier event of this round may have closed it to make room.
            if (std::none_of(s->conns.begin(), s->conns.end(),
                             [c](const std::unique_ptr<http_conn> &p) { return p.get() == c; }))
                continue;
            const uint32_t ev = events[i].events;
            if (c->state == conn_state::writing) {
                if (!(ev & (EPOLLOUT | EPOLLHUP | EPOLLERR))) continue;
                if (!conn_write(s, c, now) || !conn_process(s, c, now)) continue;
            }
            if (c->state != conn_state::writing && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                conn_read(s, c, now);
        }
        expire(s, now);
    }
}

} // namespace

bool http_addr_valid(const std::string &text) {
    addrinfo *res = resolve(text, false);
    if (!res) return false;
    freeaddrinfo(res);
    return true;
}

http_server *http_server_start(const std::string &addr_port, const std::vector<http_route> &routes,
                               const http_limits &limits, std::string &err) {
    addrinfo *res = resolve(addr_port, true);
    if (!res) {
        err = "bad address";
        return nullptr;
    }
    auto s = std::make_unique<http_server>();
    s->routes = routes;
    s->lim = limits;
    const int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 128) != 0) {
        err = std::strerror(errno);
        if (fd >= 0) close(fd);
        freeaddrinfo(res);
        return nullptr;
    }
    freeaddrinfo(res);
    s->listener = fd;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, (sockaddr *)&ss, &len) == 0)
        s->port = ntohs(ss.ss_family == AF_INET6 ? ((sockaddr_in6 *)&ss)->sin6_port
                                                 : ((sockaddr_in *)&ss)->sin_port);
    s->epfd = epoll_create1(EPOLL_CLOEXEC);
    s->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &s->listener_tag;
    const bool ok = s->epfd >= 0 && s->wake >= 0 && epoll_ctl(s->epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
    ev.data.ptr = &s->wake_tag;
    if (!ok || epoll_ctl(s->epfd, EPOLL_CTL_ADD, s->wake, &ev) != 0) {
        err = std::string("cannot wait for connections: ") + std::strerror(errno);
        if (s->epfd >= 0) close(s->epfd);
        if (s->wake >= 0) close(s->wake);
        close(fd);
        return nullptr;
    }
    http_server *raw = s.release();
    raw->thread = std::thread(loop, raw);
    return raw;
}

int http_server_port(const http_server *s) {
    return s ? s->port : 0;
}

int http_server_connections(const http_server *s) {
    return s ? s->open.load() : 0;
}

void http_server_stop(http_server *s) {
    if (!s) return;
    s->stop = true;
    const uint64_t one = 1;
    ssize_t r = write(s->wake, &one, sizeof one);
    (void)r;
    s->thread.join();
    for (const auto &c : s->conns) {
        stream_detach(c.get());
        close(c->fd);
    }
    s->conns.clear();
    close(s->epfd);
    close(s->wake);
    close(s->listener);
    delete s;
}

bool http_percent_decode(std::string_view in, std::string &out) {
    out.clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        auto hexval = [](char ch) {
            return ch >= '0' && ch <= '9'   ? ch - '0'
                   : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                   : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                            : -1;
        };
        if (i + 2 >= in.size()) return false;
        const int hi = hexval(in[i + 1]), lo = hexval(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += (char)(hi * 16 + lo);
        i += 2;
    }
    return true;
}
