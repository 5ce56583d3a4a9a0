// Bridges: links from this broker, acting as a client, to remote brokers.
// Each bridge forwards local messages matching its `out` mappings to the
// remote and subscribes there to its `in` mappings. The records here (the
// parsed description, the outbound queue, the link state) are guarded by
// s_mutex; the link runs on the worker thread like any connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/body.h"
#include "protocol/outlets.h"
#include "reports/reports.h"
#include "storage/storage.h"

struct client;
struct msg_props;

constexpr size_t BRIDGE_NAME_MAX = 64;
constexpr int BRIDGES_MAX = 64;
constexpr int BRIDGE_MAPPINGS_MAX = 64;
constexpr size_t BRIDGE_TEXT_MAX = 1024; // addresses, file names, credentials
// Messages sent and not yet acknowledged, at most (lowered by the remote's
// Receive Maximum for MQTT 5).
constexpr int BRIDGE_INFLIGHT_MAX = 256;
// Seconds a connect, TLS handshake or CONNACK may take before the attempt fails.
constexpr int BRIDGE_CONNECT_TIMEOUT_S = 10;
// Bytes read from a link per worker cycle, at most: a flooding remote never
// keeps the worker from the local clients.
constexpr size_t BRIDGE_READ_PER_CYCLE = 65536;

enum bridge_dir : uint8_t { BRIDGE_DIR_OUT = 1, BRIDGE_DIR_IN = 2, BRIDGE_DIR_BOTH = 3 };

struct bridge_mapping {
    std::string filter; // the local filter (out) and remote filter without the prefixes
    uint8_t dir = BRIDGE_DIR_OUT;
    uint8_t qos = 0;
    std::string local_prefix, remote_prefix;
    std::string local_filter, remote_filter; // prefix + filter, made by the parser
};

struct bridge_tls_cfg {
    bool on = false;
    std::string ca, cert, key, server_name;
    bool verify = true;
};

// A bridge as described by its JSON (bridge_config.cpp). Never changed while
// the broker runs.
struct bridge_config {
    std::string name, address;
    int port = 1883;
    unsigned protocol = 4; // 4: MQTT 3.1.1, 5: MQTT 5
    std::string client_id, username, password;
    bool has_username = false, has_password = false;
    int keepalive = 60;
    bool clean_start = false;
    uint32_t session_expiry = 0;
    bool bridge_flag = false; // 3.1.1: 0x80 on the protocol level byte
    bridge_tls_cfg tls;
    std::vector<bridge_mapping> topics;
    int reconnect_min_ms = 500, reconnect_max_ms = 60000;
    size_t queue_max_messages = 100000;
    size_t queue_max_bytes = 64u * 1024 * 1024;
};

// One message waiting for the remote (bridge_queue.cpp).
constexpr uint8_t BQ_UNSENT = 0;
constexpr uint8_t BQ_SENT = 1;   // PUBLISH written, PUBACK / PUBREC awaited
constexpr uint8_t BQ_PUBREL = 2; // PUBREC came, PUBREL written, PUBCOMP awaited
struct bridge_item {
    msg_body *body; // one reference
    uint8_t qos;    // as it goes to the remote
    uint8_t retain;
    uint8_t state;      // BQ_*
    uint8_t was_sent;   // went out before: a resend carries DUP
    uint16_t packet_id; // 0 for QoS 0 and until first sent
    uint16_t mapping;   // index into cfg.topics; unused when remote_topic is set
    // The topic at the remote, already mapped: set for messages loaded from a
    // queue file, which must not depend on the mappings of this run. Owned
    // (malloc); null for messages routed in this run.
    char *remote_topic;
    // Its number in the journal's records of this queue (bridge_journal.cpp),
    // 0 when no record names it (a QoS 0 message routed in this run).
    uint64_t seq;
};
// Room for a remote topic: a remote prefix and a local topic (255 bytes
// each at most) and the NUL.
constexpr size_t BRIDGE_REMOTE_TOPIC_CAP = 512;

enum bridge_state : uint8_t {
    BRIDGE_WAITING,    // before the next attempt (backoff)
    BRIDGE_RESOLVING,  // the resolver thread looks the address up
    BRIDGE_CONNECTING, // TCP connect under way
    BRIDGE_TLS,        // TLS handshake
    BRIDGE_CONNACK,    // CONNECT sent, CONNACK awaited
    BRIDGE_CONNECTED,  // CONNACK accepted; SUBSCRIBE sent
};

// What the resolver thread hands back; shared by the thread and the bridge.
struct bridge_resolve {
    std::atomic<bool> done{false};
    std::string host, port;
    int err = 0;                             // getaddrinfo's result
    std::vector<std::vector<uint8_t>> addrs; // sockaddr bytes, in the resolver's order
};

struct bridge {
    bridge_config cfg;

    // Link (bridge_link.cpp).
    bridge_state state = BRIDGE_WAITING;
    client *link = nullptr; // the connection record while one exists; owned
    int64_t next_attempt_ms = 0;
    int attempts = 0;                 // failures since the last accepted CONNACK
    int64_t state_since = 0;          // time() of the last state change
    int64_t phase_started = 0;        // time() the current connect phase began
    int64_t last_rx = 0, last_tx = 0; // time() of the last packet in / out
    bool ping_out = false;
    int keepalive = 60; // in effect (the remote's Server Keep Alive wins)
    int inflight_max = BRIDGE_INFLIGHT_MAX;
    uint32_t remote_max_packet = 0; // 0: no limit announced
    uint8_t remote_max_qos = 2;
    std::string last_error;
    std::string remote; // address:port for the report
    std::shared_ptr<bridge_resolve> resolving;
    std::thread resolver;
    size_t addr_next = 0; // which resolved address the next attempt takes
    std::vector<std::vector<uint8_t>> addrs;
    void *tls_ctx = nullptr; // SSL_CTX, made at start
    uint16_t next_id = 1;
    std::vector<uint16_t> q2_in;    // inbound QoS 2 identifiers awaiting PUBREL
    bool read_again = false;        // input waits inside the TLS session or the socket
    std::vector<uint8_t> props_buf; // forwarded properties of the PUBLISH being routed
    std::vector<uint8_t> send_buf;  // the header of the PUBLISH being sent to the remote
    bool attempted = false;         // an attempt was made since the start

    // Outbound queue (bridge_queue.cpp): oldest first; items [0, sent_count)
    // went out and wait for their acknowledgement.
    std::deque<bridge_item> queue;
    size_t queue_bytes = 0;
    size_t qos0_count = 0;
    size_t sent_count = 0;
    bool dirty = false;     // the queue changed since the file was written (bridge_queue_changed)
    int64_t persist_ms = 0; // when the file was last written (storage clock)
    uint64_t next_seq = 1;  // the number the next journaled message gets
    // The queue was loaded for this start by the journal's preparation, so
    // bridge_start does not load it again; the queue in memory came from a
    // load or a run of this process (a restart in the process keeps it).
    bool queue_loaded = false, queue_known = false;

    // Counters for the report, from the first start of the process.
    uint64_t sent = 0, received = 0, dropped = 0, reconnects = 0;
    bool sys_published = false; // the $SYS state topic reflects `state`
    int sys_last = -1;
};

// All bridges, guarded by s_mutex.
struct bridge_registry {
    std::vector<std::unique_ptr<bridge>> list;
};
extern bridge_registry s_bridges;
// The bridge whose inbound message is being routed (never sent back over it);
// null otherwise. Under s_mutex.
extern bridge *s_bridge_origin;

// Configuration (bridge_config.cpp). Parses one bridge object or an array of
// them; -1 with "bridge NAME: FIELD: why" in the last error. Under s_mutex.
int bridge_parse_add(const char *json);
bool bridge_name_valid(const std::string &name);

// Queue (bridge_queue.cpp), under s_mutex.
void bridge_queue_clear(bridge *b);
// The topic an item goes to at the remote, NUL-terminated in out (cap bytes,
// BRIDGE_REMOTE_TOPIC_CAP suffices); its length, or -1 when it does not fit.
int bridge_item_topic(const bridge *b, const bridge_item &it, char *out, size_t cap);
// Puts items back to unsent after a link dropped.
void bridge_queue_rewind(bridge *b);
// Removes the in-flight item with this identifier at the stage given; false if none.
bridge_item *bridge_queue_find(bridge *b, uint16_t id);
void bridge_queue_remove(bridge *b, bridge_item *it);
// Removes item i of the queue.
void bridge_queue_erase(bridge *b, size_t i);
// The queue of b changed in what its file holds: marks b for the next
// bridge_persist and reports the change (state_changed).
void bridge_queue_changed(bridge *b);
// Loads bridge-NAME.json from the storage directory when persistence is on.
void bridge_queue_load(bridge *b);

// A queue as its file holds it (bridge_queue.cpp): each message as it goes
// to the remote, a body reference each.
struct bridge_file_item {
    msg_body *body;
    uint8_t qos, retain;
    std::string topic; // at the remote
};
struct bridge_file {
    std::string name; // the bridge's
    std::vector<bridge_file_item> items;
};
// "bridge-NAME.json".
std::string bridge_file_name(const std::string &bridge_name);
// The queue of b as its file holds it (messages without a remote topic are
// left out). With `number`, the messages taken are numbered 1..n in
// b's queue (the others 0), as the loader numbers the file. False without memory.
bool bridge_file_capture(bridge *b, bridge_file *out, bool number);
void bridge_file_release(bridge_file &f);
// Numbers b's queue 1..n as its file holds it (the messages a file leaves
// out get 0); n.
uint64_t bridge_queue_number(bridge *b);
// Writes the file through its temporary file, synced; renamed into place
// unless `temp_only` (a checkpoint renames it with the others). False on errors.
bool bridge_file_write(const bridge_file &f, bool temp_only);
// Puts a message of a queue file or of the journal at the end of b's queue,
// with the remote topic it goes to (owned, malloc) and its number; both are
// taken over either way.
void bridge_queue_push_loaded(bridge *b, msg_body *body, int qos, int retain, char *remote_topic,
                              uint64_t seq);

// Journal (bridge_journal.cpp), under s_mutex: the records of a message
// queued (QoS 1 and 2) and of one leaving the queue.
void bridge_journal_queued(bridge *b, bridge_item &it);
void bridge_journal_done(const bridge *b, const bridge_item &it);

// Link (bridge_link.cpp), on the worker under s_mutex.
void bridge_pump(bridge *b);
// An epoll event for a link record.
void bridge_link_event(client *c, uint32_t events);
// Every worker cycle: timers, attempts, teardown of closed links.
void bridge_poll();
// Broker start (validates, makes TLS contexts, loads queues) and stop.
int bridge_start(char *why, size_t cap);
void bridge_stop();

// Properties of a PUBLISH from the remote (bridge_props.cpp): checks the MQTT 5
// property block and puts the properties a message carries on (Payload Format
// Indicator, Content Type, Response Topic, Correlation Data, User Properties:
// wire bytes, in order) into fwd, which out->fwd then points into, and the
// Message Expiry Interval into out. Null, or what is wrong with the block.
const char *bridge_publish_props(std::span<const uint8_t> block, std::vector<uint8_t> &fwd,
                                 msg_props *out);

// Reports (bridge_report.cpp), under s_mutex.
const char *bridge_state_name(bridge_state s);
std::string bridges_json();
