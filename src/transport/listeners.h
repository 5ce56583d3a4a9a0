// Listeners: the two classic ones that every start opens (TCP, optional
// WebSocket) and those the host added, each with its address, port and TLS
// settings. Everything here is guarded by s_mutex.
#pragma once

#include <cstddef>

constexpr int LISTENERS_ADDED_MAX = 16;
constexpr int LISTENERS_MAX = LISTENERS_ADDED_MAX + 2;
constexpr size_t LISTENER_ADDR_CAP = 64;   // numeric IPv4 or IPv6 text plus NUL
constexpr size_t LISTENER_PATH_CAP = 1024; // certificate, key and CA file names
constexpr size_t LISTENER_ERROR_CAP = 256;

struct listener_tls {
    char cert[LISTENER_PATH_CAP];
    char key[LISTENER_PATH_CAP];
    char ca[LISTENER_PATH_CAP]; // empty: no client certificates are checked
    bool require_client_cert;
};

struct listener {
    bool ws;                         // MQTT over WebSocket
    bool tls;                        // TLS settings in tls_cfg apply
    bool classic;                    // one of the two that mqtt_broker_start opens
    bool listening;                  // open since the last start
    bool proxy_protocol;             // each connection starts with a PROXY header
    char address[LISTENER_ADDR_CAP]; // numeric; empty means every IPv4 interface
    int port;
    listener_tls tls_cfg;
    int sock;                       // -1 while closed
    void *tls_ctx;                  // the listener's TLS context (tls.cpp) while open
    char error[LISTENER_ERROR_CAP]; // why the last start could not open it
};

// The listeners of the running broker (or of the last start), classic first.
extern listener s_listeners[LISTENERS_MAX];
extern int s_listener_count;

// Adds a listener from its JSON text; only while stopped. -1 with the
// reason in the last error.
int listeners_add_json(const char *json);
void listeners_clear_added();
// The address of the classic listeners: null or empty for every IPv4
// interface, else a numeric IPv4 or IPv6 address. -1 when it is neither.
int listeners_set_bind_address(const char *addr);
// Whether the start opens the classic TCP listener (default true).
void listeners_set_tcp_enabled(bool on);

// Opens the classic listeners and every added one (no listener at all fails). A classic TCP or
// added listener that fails closes what was opened and returns -1 with *fail set to the text for
// the last error; a classic WebSocket listener that fails leaves its reason in the last error and
// the start goes on.
int listeners_open(int tcp_port, int ws_port, const char **fail);
void listeners_close();
// A reload of the TLS listeners' certificates, keys and CA files, for the
// connections accepted from then on. prepare makes a new context for every
// open TLS listener (-1 with the reason in why when one fails; nothing is
// kept then); finish installs them all (install) or frees them.
struct listeners_tls_fresh {
    void *ctx[LISTENERS_MAX];
};
int listeners_tls_prepare(listeners_tls_fresh *f, char *why, size_t why_cap);
void listeners_tls_finish(listeners_tls_fresh *f, bool install);
// The listener an epoll tag stands for, or null.
listener *listener_from_tag(void *tag);
// Appends ,"listeners":[...] for the health report. Returns the bytes written.
size_t listeners_health_json(char *out, size_t cap);
