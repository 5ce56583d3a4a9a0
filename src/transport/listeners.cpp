// Listeners: the settings the host gave (bind address of the classic pair,
// added listeners from their JSON text), opening and closing the sockets at
// start and stop, and their part of the health report. Owns s_listeners.
#include "transport/listeners.h"
#include "transport/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/core.h"
#include "transport/tls.h"

// Turns the host's listener settings into open sockets and reports how that went. The settings are
// checked when they are set and kept apart from the table of the current start, which
// listeners_open rebuilds from them: classic TCP, classic WebSocket, then the added ones in order.
// Closing releases sockets and TLS contexts but keeps records and count, so the health report can
// still show why a listener failed. A certificate reload runs in two steps, prepare then finish,
// matched by table slot, so the table must not be rebuilt between them.
listener s_listeners[LISTENERS_MAX];
// Entries below this count are the valid ones. Closing does not lower it; only listeners_open
// starts it again from zero.
int s_listener_count = 0;

// The host's settings, kept across starts.
static listener s_added[LISTENERS_ADDED_MAX];
// Clearing resets just this count, and later additions overwrite the old entries.
static int s_added_count = 0;
static char s_bind_address[LISTENER_ADDR_CAP] = "";
static bool s_tcp_enabled = true; // the classic TCP listener opens at start

// Fills *ss from a numeric address ("" is every IPv4 interface). False when
// the text is no IPv4 or IPv6 address.
static bool listener_sockaddr(const char *addr, int port, sockaddr_storage *ss, socklen_t *len) {
    *ss = {};
    // An empty address skips the parse. Otherwise inet_pton writes the IPv4 address straight into
    // *ss, so only family and port are left to fill in.
    if (!addr[0] || inet_pton(AF_INET, addr, &((sockaddr_in *)ss)->sin_addr) == 1) {
        sockaddr_in *a = (sockaddr_in *)ss;
        a->sin_family = AF_INET;
        if (!addr[0]) a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons((uint16_t)port);
        *len = sizeof *a;
        return true;
    }
    sockaddr_in6 *a6 = (sockaddr_in6 *)ss;
    // inet_pton takes no zone suffix, so "fe80::1%eth0" is refused here; the scope id stays 0 from
    // the clearing above.
    if (inet_pton(AF_INET6, addr, &a6->sin6_addr) != 1) return false;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons((uint16_t)port);
    *len = sizeof *a6;
    return true;
}

static bool address_valid(const char *addr) {
    sockaddr_storage ss;
    socklen_t len;
    // Port 1 is only a filler: the address decides the result, and the sockaddr is thrown away.
    return listener_sockaddr(addr, 1, &ss, &len);
}

// Null counts as empty. A refused address leaves the earlier one in force, and an accepted one is
// used from the next listeners_open, which copies it into the classic records.
int listeners_set_bind_address(const char *addr) {
    if (!addr) addr = "";
    // The length is checked as well as the form, so the copy below has room for the whole text and
    // its NUL.
    if (strlen(addr) >= LISTENER_ADDR_CAP || !address_valid(addr)) {
        set_last_error("mqtt_set_bind_address: not a numeric IPv4 or IPv6 address");
        return -1;
    }
    copy_text(s_bind_address, sizeof s_bind_address, addr);
    return 0;
}

void listeners_set_tcp_enabled(bool on) {
    s_tcp_enabled = on;
}

void listeners_clear_added() {
    // Listeners already in s_listeners are copies, so they stay open and keep their settings.
    s_added_count = 0;
}

// A JSON string member copied into dst; false when it is no string, holds a
// NUL or does not fit.
static bool json_text(yyjson_val *v, char *dst, size_t cap) {
    if (!yyjson_is_str(v)) return false;
    size_t n = yyjson_get_len(v);
    const char *s = yyjson_get_str(v);
    if (n >= cap || memchr(s, 0, n)) return false;
    memcpy(dst, s, n);
    dst[n] = 0;
    return true;
}

// Returns null when the object is good, else a fixed text for the last error. Fields are written
// as they are met, so after an error *t is half filled and the caller must drop it. A repeated
// member overwrites the earlier one.
static const char *parse_tls(yyjson_val *obj, listener_tls *t) {
    if (!yyjson_is_obj(obj)) return "\"tls\" must be an object";
    yyjson_obj_iter it = yyjson_obj_iter_with(obj);
    yyjson_val *k;
    bool have_cert = false, have_key = false;
    while ((k = yyjson_obj_iter_next(&it)) != nullptr) {
        yyjson_val *v = yyjson_obj_iter_get_val(k);
        std::string_view name(yyjson_get_str(k), yyjson_get_len(k));
        if (name == "cert") {
            if (!json_text(v, t->cert, sizeof t->cert) || !t->cert[0])
                return "\"tls\".\"cert\" must be a file name";
            have_cert = true;
        } else if (name == "key") {
            if (!json_text(v, t->key, sizeof t->key) || !t->key[0])
                return "\"tls\".\"key\" must be a file name";
            have_key = true;
        } else if (name == "ca") {
            // An empty name is accepted here and counts the same as no "ca" at all.
            if (!json_text(v, t->ca, sizeof t->ca)) return "\"tls\".\"ca\" must be a file name";
        } else if (name == "require_client_cert") {
            if (!yyjson_is_bool(v)) return "\"tls\".\"require_client_cert\" must be true or false";
            t->require_client_cert = yyjson_get_bool(v);
        } else {
            return "unknown member in \"tls\"";
        }
    }
    if (!have_cert || !have_key) return "\"tls\" needs \"cert\" and \"key\"";
    // Checked after the loop because members may come in either order: "require_client_cert" may
    // stand before "ca".
    if (t->require_client_cert && !t->ca[0]) return "\"require_client_cert\" needs \"ca\"";
    return nullptr;
}

// Expects a zeroed record, which supplies the defaults: plain TCP, every IPv4 interface, no TLS,
// no PROXY header. Only "port" is required. As in parse_tls, an error leaves the record half
// filled.
static const char *parse_listener(yyjson_val *root, listener *l) {
    if (!yyjson_is_obj(root)) return "not a JSON object";
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    yyjson_val *k;
    bool have_port = false;
    while ((k = yyjson_obj_iter_next(&it)) != nullptr) {
        yyjson_val *v = yyjson_obj_iter_get_val(k);
        std::string_view name(yyjson_get_str(k), yyjson_get_len(k));
        if (name == "transport") {
            if (yyjson_equals_str(v, "tcp"))
                l->ws = false;
            else if (yyjson_equals_str(v, "ws"))
                l->ws = true;
            else
                return "\"transport\" must be \"tcp\" or \"ws\"";
        } else if (name == "address") {
            // An empty string passes both checks and means every IPv4 interface.
            if (!json_text(v, l->address, sizeof l->address) || !address_valid(l->address))
                return "\"address\" must be a numeric IPv4 or IPv6 address";
        } else if (name == "port") {
            // A real such as 1883.0 is no integer and is refused. An integer of 2^63 or more reads
            // as negative through yyjson_get_sint, so the lower bound catches it.
            if (!yyjson_is_int(v) || yyjson_get_sint(v) < 1 || yyjson_get_sint(v) > 65535)
                return "\"port\" must be 1 to 65535";
            l->port = (int)yyjson_get_sint(v);
            have_port = true;
        } else if (name == "tls") {
            if (const char *e = parse_tls(v, &l->tls_cfg)) return e;
            l->tls = true;
        } else if (name == "proxy_protocol") {
            if (!yyjson_is_bool(v)) return "\"proxy_protocol\" must be true or false";
            l->proxy_protocol = yyjson_get_bool(v);
        } else {
            return "unknown member";
        }
    }
    if (!have_port) return "\"port\" is missing";
    return nullptr;
}

// Builds the record in a local and appends it only when the whole text has passed, so a refused
// listener changes nothing but the last error.
int listeners_add_json(const char *json) {
    if (!json) json = "";
    if (s_added_count >= LISTENERS_ADDED_MAX) {
        set_last_error("mqtt_add_listener: at most %d listeners can be added", LISTENERS_ADDED_MAX);
        return -1;
    }
    // Empty text, which null was turned into, gives no document and so ends as "not valid JSON".
    yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
    listener l{};
    l.sock = -1;
    const char *err = doc ? parse_listener(yyjson_doc_get_root(doc), &l) : "not valid JSON";
    // The document can go before err is used: the parsers return string literals, and the record
    // holds copies of the strings.
    if (doc) yyjson_doc_free(doc);
    if (err) {
        set_last_error("mqtt_add_listener: %s", err);
        return -1;
    }
    s_added[s_added_count++] = l;
    return 0;
}

static const char *transport_name(const listener &l) {
    if (l.tls) return l.ws ? "secure websocket" : "tls";
    return l.ws ? "websocket" : "tcp";
}

// The reason a listener could not open, in its record and its words:
// "cannot listen on websocket port 9001: Address already in use (127.0.0.1)".
static void listener_fail(listener &l, const char *reason) {
    if (l.address[0])
        snprintf(l.error, sizeof l.error, "cannot listen on %s port %d: %s (%s)", transport_name(l),
                 l.port, reason, l.address);
    else
        snprintf(l.error, sizeof l.error, "cannot listen on %s port %d: %s", transport_name(l),
                 l.port, reason);
}

// Replaces the caller's backlog of 64 or 128 when there is more than one worker thread. Linux
// lowers it further to net.core.somaxconn if that is smaller.
constexpr int SOMAXCONN_MANY = 4096;

// Opens one listener. Returns 0, or the stage that failed (1 socket, 2 bind,
// 3 listen, 4 TLS) with l.error set.
static int listener_open(listener &l, int backlog, bool check_listen) {
    // Several worker threads are for many connections: a connect storm (a
    // restart's reconnects) waits in a longer queue instead of retrying SYNs.
    if (s_worker_threads.load(std::memory_order_relaxed) > 1) backlog = SOMAXCONN_MANY;
    sockaddr_storage ss;
    socklen_t len = 0;
    // The address passed address_valid when it was set, so the conversion succeeds here.
    listener_sockaddr(l.address, l.port, &ss, &len);
    // Non-blocking: a connection reset between the readiness report and accept()
    // must not leave the worker blocked in accept, holding the broker lock.
    int s = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        listener_fail(l, strerror(errno));
        return 1;
    }
    // Lets a restarted broker bind its port while connections of the previous run are still in
    // TIME_WAIT.
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // "::" serves IPv6 only, so "0.0.0.0" on the same port can open beside it.
    if (ss.ss_family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // On Linux accepted sockets inherit this option from the listener. A refusal does not fail the
    // open, but one is enough to clear the flag for all listeners until the next listeners_open.
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        s_broker.listeners_nodelay = false;
    if (bind(s, (sockaddr *)&ss, len) != 0) {
        // The error text is taken before close(), which may change errno.
        listener_fail(l, strerror(errno));
        close(s);
        return 2;
    }
    if (listen(s, backlog) != 0 && check_listen) {
        listener_fail(l, strerror(errno));
        close(s);
        return 3;
    }
    if (l.tls) {
        char why[LISTENER_ERROR_CAP];
        l.tls_ctx = tls_context_new(l.tls_cfg, why, sizeof why);
        if (!l.tls_ctx) {
            listener_fail(l, why);
            close(s);
            return 4;
        }
    }
    // The socket enters the record only after every stage has passed. The failure paths above
    // close the local s and leave l.sock at -1, so a later listener_close does not close that
    // descriptor number again.
    l.sock = s;
    l.listening = true;
    return 0;
}

// May run again on the same record, since the socket is then -1 and the context null. It leaves
// l.error alone, which listeners_open and the health report rely on.
static void listener_close(listener &l) {
    if (l.sock >= 0) {
        shutdown(l.sock, SHUT_RDWR);
        close(l.sock);
    }
    l.sock = -1;
    l.listening = false;
    tls_context_free(l.tls_ctx);
    l.tls_ctx = nullptr;
}

int listeners_open(int tcp_port, int ws_port, const char **fail) {
    // Drops the old records without closing their sockets, so listeners_close must have run after
    // an earlier start.
    s_listener_count = 0;
    s_broker.listeners_nodelay = true; // until a listener fails to take the option
    s_broker.tcp_sock = -1;
    s_broker.ws_sock = -1;
    if (s_tcp_enabled) {
        listener &tcp = s_listeners[s_listener_count++];
        tcp = listener{};
        tcp.classic = true;
        tcp.port = tcp_port;
        tcp.sock = -1;
        copy_text(tcp.address, sizeof tcp.address, s_bind_address);
        // The classic TCP listener keeps the texts hosts know; the record says more.
        static const char *const CLASSIC_FAIL[] = {"", "Failed to create TCP socket",
                                                   "Failed to bind TCP port",
                                                   "Failed to listen on TCP port"};
        // This record has no TLS, so stage 4 cannot occur and CLASSIC_FAIL needs entries for 0 to
        // 3 only.
        int stage = listener_open(tcp, 128, true);
        if (stage) {
            *fail = CLASSIC_FAIL[stage];
            // Nothing else is open yet, so there is nothing to close. The record stays in the
            // table with its error.
            return -1;
        }
        s_broker.tcp_sock = tcp.sock;
    }
    // A port of 0 or below means no classic WebSocket listener, and no record for it.
    if (ws_port > 0) {
        listener &ws = s_listeners[s_listener_count++];
        ws = listener{};
        ws.classic = true;
        ws.ws = true;
        ws.port = ws_port;
        ws.sock = -1;
        copy_text(ws.address, sizeof ws.address, s_bind_address);
        // Best effort, as it always was: the start goes on without it.
        if (listener_open(ws, 64, false) == 0)
            s_broker.ws_sock = ws.sock;
        else
            set_last_error("%s", ws.error);
    }
    // With both classic records and all 16 added ones the table holds 18, which is LISTENERS_MAX.
    for (int i = 0; i < s_added_count; i++) {
        listener &l = s_listeners[s_listener_count++];
        l = s_added[i];
        l.sock = -1;
        l.listening = false;
        l.tls_ctx = nullptr;
        l.error[0] = 0;
        if (listener_open(l, 128, true) != 0) {
            *fail = l.error;
            // *fail points into the table. It survives this close, which does not touch error
            // texts, and holds until the next listeners_open overwrites the record.
            listeners_close();
            return -1;
        }
    }
    if (s_listener_count == 0) {
        *fail = "no listener to open: the TCP listener is off and none other is set";
        return -1;
    }
    return 0;
}

void listeners_close() {
    for (int i = 0; i < s_listener_count; i++)
        listener_close(s_listeners[i]);
    s_broker.tcp_sock = -1;
    s_broker.ws_sock = -1;
}

// Fills f->ctx by table slot, leaving null for listeners that are plain or closed. The running
// contexts are not touched, so a failure leaves the listeners serving as before.
int listeners_tls_prepare(listeners_tls_fresh *f, char *why, size_t why_cap) {
    *f = {};
    for (int i = 0; i < s_listener_count; i++) {
        const listener &l = s_listeners[i];
        if (!l.listening || !l.tls) continue;
        char reason[LISTENER_ERROR_CAP];
        f->ctx[i] = tls_context_new(l.tls_cfg, reason, sizeof reason);
        if (!f->ctx[i]) {
            snprintf(why, why_cap, "%s port %d: %s", transport_name(l), l.port, reason);
            // Frees the contexts made for earlier slots: if slots 2 and 3 use TLS and 3 fails,
            // ctx[2] is released here.
            listeners_tls_finish(f, false);
            return -1;
        }
    }
    return 0;
}

void listeners_tls_finish(listeners_tls_fresh *f, bool install) {
    for (int i = 0; i < s_listener_count; i++) {
        if (!f->ctx[i]) continue;
        if (install) {
            // A session holds a reference to its context: the old one lives
            // on with the connections made under it.
            tls_context_free(s_listeners[i].tls_ctx);
            s_listeners[i].tls_ctx = f->ctx[i];
        } else {
            tls_context_free(f->ctx[i]);
        }
        // Cleared in both cases, so a second call finds nothing to install or free.
        f->ctx[i] = nullptr;
    }
}

listener *listener_from_tag(void *tag) {
    listener *l = (listener *)tag;
    // The tag may point to another kind of object, so it is only compared with the table's range
    // and not read through. Null tells the event loop to try the other kinds.
    if (l >= s_listeners && l < s_listeners + s_listener_count) return l;
    return nullptr;
}

// JSON string contents with quotes, backslashes and control bytes escaped.
static size_t json_escaped(char *out, size_t cap, const char *s) {
    size_t o = 0;
    for (; *s && o + 7 < cap; s++) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fall into the
        // control byte case.
        unsigned char ch = (unsigned char)*s;
        if (ch == '"' || ch == '\\') {
            out[o++] = '\\';
            out[o++] = (char)ch;
        } else if (ch < 0x20) {
            o += (size_t)snprintf(out + o, cap - o, "\\u%04x", ch);
        } else {
            out[o++] = (char)ch;
        }
    }
    if (o < cap) out[o] = 0;
    return o;
}

size_t listeners_health_json(char *out, size_t cap) {
    size_t o = 0;
    auto put = [&](const char *text) {
        size_t n = strlen(text);
        // Each piece goes in whole with its NUL or not at all, so the caller's buffer must have
        // room for all of them for the result to parse.
        if (o + n < cap) {
            memcpy(out + o, text, n);
            o += n;
            out[o] = 0;
        }
    };
    put(",\"listeners\":[");
    for (int i = 0; i < s_listener_count; i++) {
        const listener &l = s_listeners[i];
        char head[LISTENER_ADDR_CAP + 192];
        snprintf(head, sizeof head,
                 "%s{\"transport\":\"%s\",\"address\":\"%s\",\"port\":%d,\"tls\":%s,%s"
                 "\"listening\":%s,\"error\":\"",
                 i ? "," : "", l.ws ? "ws" : "tcp", l.address[0] ? l.address : "0.0.0.0", l.port,
                 l.tls ? "true" : "false", l.proxy_protocol ? "\"proxy_protocol\":true," : "",
                 l.listening ? "true" : "false");
        put(head);
        // Sized for an error made up wholly of control bytes, each growing to six: 256 * 6 + 8 =
        // 1544.
        char esc[LISTENER_ERROR_CAP * 6 + 8];
        json_escaped(esc, sizeof esc, l.error);
        put(esc);
        put("\"}");
    }
    put("]");
    return o;
}
