// Broker core: the process-wide broker state, the lock that guards it, the
// error text and the credentials table. Records of other subsystems live in their headers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "core/passwd.h"

// Checks of the invariants the files' opening comments state: active in
// Debug builds and in the sanitizer builds (COVE_CHECKS), compiled out
// otherwise. Only cheap ones, never on a path run for every byte.
#if defined(COVE_CHECKS) || !defined(NDEBUG)
[[noreturn]] void cove_assert_failed(const char *what, const char *file, int line);
#define COVE_ASSERT(cond) ((cond) ? (void)0 : cove_assert_failed(#cond, __FILE__, __LINE__))
#else
#define COVE_ASSERT(cond) ((void)sizeof(!(cond)))
#endif

struct client;
struct retained_msg;
struct session;

constexpr int DEFAULT_TCP_PORT = 1883;
constexpr int DEFAULT_WS_PORT_SHOWN = 9001; // shown by the statistics before any start
constexpr size_t LAST_ERROR_CAP = 1024;
constexpr size_t STATS_JSON_CAP = 2048;
constexpr size_t CLIENT_ID_CAP = 128; // 127 bytes of text plus NUL
constexpr size_t TOPIC_CAP = 256;     // 255 bytes of text plus NUL
// State the worker writes for every message is aligned to a line of its own
// where another thread reads its neighbours: a shared cache line would be
// pulled back and forth between the two cores on every write.
constexpr size_t CACHE_LINE = 64;

// A password is bytes, not text: it is kept and compared with its length,
// so a NUL inside it counts like any other byte.
constexpr size_t PASSWORD_MAX = 127; // longer passwords are compared on these bytes
struct auth_user {
    char username[128];
    unsigned char password[PASSWORD_MAX + 1]; // zero-filled past password_len
    size_t password_len;
    bool has_hash;  // the password is checked against hash instead
    bool anonymous; // the "anonymous" entry: clients without a user name
    passwd_hash hash;
};

// s_mutex guards everything below unless a comment says otherwise. It is a
// statically initialised std::mutex, so every entry point finds it ready.
extern std::mutex s_mutex;
extern std::atomic<int> s_broker_running; // read without the lock by status and the worker
// The worker thread while one runs. A heap object on purpose: a host that
// calls exit() with the broker running must not die in a std::thread destructor.
extern std::thread *s_broker_thread;

// Counters of the guards that close or refuse connections to protect the
// others, one per guard, shown by the health report. Guarded by s_mutex;
// they count from the first start of the process, like the statistics.
struct broker_health {
    int64_t connect_timeouts;       // closed before completing CONNECT in time
    int64_t keepalive_timeouts;     // silent past one and a half keep-alive periods
    int64_t backlog_closed;         // unsent output grew beyond the backlog bound
    int64_t refused_full;           // accepted while every connection record was in use
    int64_t too_large;              // a packet announced beyond the size limit
    int64_t invalid_topics;         // a PUBLISH whose topic name was not a valid one
    int64_t tls_handshake_failures; // a TLS handshake the peer broke off or got wrong
    int64_t tls_handshake_timeouts; // a TLS handshake not finished in time
    int64_t acl_denied_subscribe;   // a filter refused by the access rules or the host
    int64_t acl_denied_publish;     // a PUBLISH refused likewise (not delivered or stored)
    int64_t acl_denied_delivery;    // a retained or queued message the reader may not receive
    int64_t subscription_cap;       // a filter refused: its connection held the most allowed
    int64_t shared_dropped;         // a shared subscription group's waiting message dropped
    int64_t refused_logins;         // a CONNECT refused for its credentials
};
// Memory held for others, under the broker-wide cap (core/memory_cap.h).
// Guarded by s_mutex; the counters count from the first start of the process.
struct broker_memory {
    int64_t output_bytes;      // unsent bytes in every connection's output queue
    int64_t held_bytes;        // bodies held by the retained store, queues and waiting lists, once
    int64_t history_bytes;     // bodies of the history ring's entries (its own count)
    int64_t history_large;     // the part of history_bytes given up first (core/memory_cap.h)
    int64_t state_bytes;       // subscriptions, topic alias tables, paced delivery rings
    int64_t qos0_dropped;      // QoS 0 deliveries refused to connections with a backlog
    int64_t retained_refused;  // retained stores refused (the message was still delivered)
    int64_t queue_dropped;     // session queue and waiting records dropped, oldest first
    int64_t history_stripped;  // history entries whose payload was let go (shown empty)
    int64_t deferred;          // QoS 1/2 deliveries held back in a queue behind a backlog
    int64_t subscribe_refused; // filters refused (SUBACK 0x97 / 0x80)
    int64_t alias_refused;     // connections closed for the memory their topic aliases took
    int64_t episodes;          // times the cap began to act (each warned once)
    bool acting;               // within an episode: warned, not yet back under the low mark
    uint8_t kinds_named;       // refusal kinds already named in this episode (memcap_kind)
};
constexpr size_t HEALTH_JSON_CAP = 16384; // the counters and every listener

// The broker's state: listeners, connections, stores, counters and the
// report buffers. Everything here is guarded by s_mutex.
struct broker_state {
    int tcp_port = DEFAULT_TCP_PORT;
    int ws_port = DEFAULT_WS_PORT_SHOWN;
    int tcp_sock = -1;
    int ws_sock = -1;
    // TCP_NODELAY is set on the listeners, and accepted sockets inherit it on
    // Linux; only when that failed does each accept set it itself.
    bool listeners_nodelay = false;
    time_t start_time = 0;

    client *clients = nullptr;        // newest first (sorted by accept sequence)
    retained_msg *retained = nullptr; // newest topic first
    int retained_count = 0;           // records in retained
    session *sessions = nullptr;      // newest first (sorted by creation sequence)
    int session_count = 0;
    int64_t session_dropped = 0;

    auth_user *auth_users = nullptr; // the credentials table (auth.cpp)
    int auth_user_count = 0;

    uint16_t out_pkt_id = 1; // next identifier for an outgoing QoS 1 PUBLISH
    int64_t total_published = 0;
    int64_t total_received = 0;
    int64_t bytes_in = 0;
    int64_t bytes_out = 0;
    broker_health health{};
    broker_memory memory{};

    char stats_json[STATS_JSON_CAP] = "";
    char health_json[HEALTH_JSON_CAP] = "";
};
extern broker_state s_broker;

// Seconds a connection may take from accept to a complete CONNECT (for
// WebSocket, the upgrade and the CONNECT after it); 0 never closes it.
constexpr int DEFAULT_CONNECT_TIMEOUT_S = 10;
extern std::atomic<int> s_connect_timeout_s; // read by the worker without the lock
// Bumped by every change of the connect timeout, so the worker files its
// connections' deadlines anew (transport/timeouts.cpp).
extern std::atomic<unsigned> s_timeouts_epoch;

// Connection records (and lingering sockets, transport/linger.cpp) held at
// once (mqtt_set_max_connections); beyond it a new connection is refused and
// counted in refused_full. Read by the worker without the lock.
constexpr int DEFAULT_MAX_CONNECTIONS = 1020;
extern std::atomic<int> s_max_connections;
// Set once the host chose a limit: the health report then names it.
extern std::atomic<bool> s_max_connections_set;

// Full MQTT (mqtt_set_full_mqtt): the broker serves the MQTT 3.1, 3.1.1 and 5
// standards as a server. Off by default, and then every handler behaves as in
// version 1.4. Changed only while the broker is stopped; read by the handlers
// without the lock.
extern std::atomic<bool> s_full_mqtt;
inline bool full_mqtt() {
    return s_full_mqtt.load(std::memory_order_relaxed);
}
// Largest Remaining Length accepted (mqtt_set_max_packet_size).
constexpr uint32_t DEFAULT_MAX_PACKET_SIZE = 1048576;
constexpr uint32_t MIN_MAX_PACKET_SIZE = 1024;
constexpr uint32_t MAX_MAX_PACKET_SIZE = 268435455;
extern std::atomic<uint32_t> s_max_packet_size;
// Largest keep-alive granted to an MQTT 5 client in full mode; 0: no cap.
extern std::atomic<int> s_max_keepalive_s;
// Topic Alias Maximum announced to MQTT 5 clients in full mode
// (mqtt_set_topic_alias_maximum); 0: clients may not use aliases.
constexpr int DEFAULT_TOPIC_ALIAS_MAX = 10;
extern std::atomic<int> s_topic_alias_max;

// What a change of saved state touched. The stores report every change
// through state_changed; storage owns what follows (the snapshot writer saves
// the retained store or the sessions again at its next pass), and the
// journal of changes will take each one here as well.
enum class state_kind : uint8_t {
    retained,     // the retained store
    sessions,     // a session: its subscriptions, queue, QoS 2 state, expiry
    bridge_queue, // a bridge's outbound queue (the bridge marks which one)
};
// Safe from any thread; the stores call it with s_mutex held.
void state_changed(state_kind kind);

extern char s_last_error[LAST_ERROR_CAP];

// Writes the one-line last error (cut to fit). Safe from any thread.
void set_last_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The same for a text already formatted.
void set_last_error_text(const char *text);
void clear_last_error();
// A copy of the last error that the calling thread may read at leisure.
const char *last_error_snapshot();

// Credentials table (auth.cpp). auth_load builds the table from the host's
// JSON text; on failure it leaves the table empty, writes the reason into
// s_last_error and returns -1. Caller holds s_mutex.
int auth_load(const char *json);
void auth_free();
// 1 when the credentials are accepted (always when the table is empty).
// The password is password_len bytes (cut to PASSWORD_MAX here), compared over
// its whole length. Compares in constant time per entry. Caller holds s_mutex.
int auth_check(const char *username, const unsigned char *password, size_t password_len);
// False when the table is in force and has no entry for the user name (for
// "", no entry for clients without one): such a client could not log in
// now. Caller holds s_mutex.
bool auth_user_listed(const char *username);
// Appends the users of a password file ("user:$7$..." lines) to the table.
// -1 with the reason (file name and line) in the last error. Caller holds s_mutex.
int auth_add_password_file(const char *text, size_t len, const char *name);
// The password and ACL files read at every start (null or "" : none).
enum auth_file_kind { AUTH_FILE_PASSWORDS, AUTH_FILE_ACL };
int auth_set_file(auth_file_kind kind, const char *path);
// Reads the files set into the table and the rules, after auth_load. -1 with
// the reason in the last error (the table is then empty). Caller holds s_mutex.
int auth_load_files();
// Replaces the credentials table and the access rules with ones built from
// the JSON text (null or "": none) and the files set, read and checked
// whole first; on any failure the old ones stay and -1 leaves the reason in
// the last error. s_mutex held.
int auth_reload(const char *json);
// The credentials JSON of the last start (kept for reloads); s_mutex held.
void auth_keep_json(const char *json);
const std::string &auth_kept_json();

// Next identifier for an outgoing QoS 1 PUBLISH: 1..65535, then 1 again.
// Caller holds s_mutex.
inline uint16_t next_packet_id() {
    uint16_t id = s_broker.out_pkt_id;
    s_broker.out_pkt_id = (uint16_t)(id == 65535 ? 1 : id + 1);
    if (id == 0) id = 1; // never hand out 0, even if a loaded counter was bad
    return id;
}

// A text cut to fit must not end inside a UTF-8 sequence: the bytes of a
// character that no longer fits whole are dropped too, so a valid text stays
// valid after the cut. Returns the length to keep of dst[0..n).
inline size_t utf8_cut_len(const char *dst, size_t n) {
    size_t j = n;
    while (j > 0 && n - j < 3 && ((unsigned char)dst[j - 1] & 0xC0) == 0x80)
        j--;
    if (j == 0) return n;
    const unsigned char lead = (unsigned char)dst[j - 1];
    if (lead < 0xC0) return n; // the text ends on a whole character (or is not UTF-8)
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    return n - (j - 1) < need ? j - 1 : n;
}

// The length of src's text cut to at most cap-1 bytes (stopping at its NUL),
// never inside a UTF-8 sequence. src may be null (length 0).
inline size_t text_cut_len(const char *src, size_t cap) {
    if (!src || cap == 0) return 0;
    const size_t n = strnlen(src, cap - 1);
    return src[n] ? utf8_cut_len(src, n) : n;
}
// Copies at most cap-1 bytes of src (stopping at its NUL) into dst and terminates it.
inline void copy_text(char *dst, size_t cap, const char *src) {
    const size_t i = text_cut_len(src, cap);
    memcpy(dst, src ? src : "", i);
    dst[i] = 0;
}
// Same for a byte range that may hold NULs: the text ends at the first NUL.
// A null src (an absent field, as a reader that ran out returns it) gives
// the empty text, whatever n says.
inline void copy_text_n(char *dst, size_t cap, const unsigned char *src, size_t n) {
    if (cap == 0) return;
    if (!src) n = 0;
    const size_t lim = n < cap - 1 ? n : cap - 1;
    const void *nul = lim ? memchr(src, 0, lim) : nullptr;
    size_t i = nul ? (size_t)((const unsigned char *)nul - src) : lim;
    if (i) memcpy(dst, src, i);
    if (i < n && src[i]) i = utf8_cut_len(dst, i);
    dst[i] = 0;
}
