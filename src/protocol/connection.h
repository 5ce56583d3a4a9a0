// The packet engine's half of a connection: what MQTT keeps for one client
// (its identifier and credentials as CONNECT gave them, the will, the
// subscriptions and the session they belong to, the rules it follows, QoS 2
// identifiers, topic aliases both ways, MQTT 5 flow control, paced
// deliveries and the fan-out's scratch). The record lives inside the
// transport's connection record (transport/transport.h, client::engine), so
// both halves are one allocation; mq(c) is the engine's view of it. Only the
// engine's folders and those above include this. Under s_mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "protocol/codec/profile.h"
#include "transport/transport.h"

struct subscription;
struct session;
struct paced_entry;
struct qos2_ids;

struct mqtt_conn {
    uint32_t id_hash; // hash of client_id once CONNECT set it (0 before)
    client *id_next;  // next record in the same identifier index bucket (connect.cpp)
    char client_id[128];
    char username[128];
    unsigned protocol_level; // 3 (MQTT 3.1), 4 (3.1.1) or 5; 0 before CONNECT
    subscription *subs;
    struct session *session; // bound persistent session, not owned
    uint8_t has_will;
    char *will_topic; // owned, at most 255 bytes and a NUL; null without a will
    uint8_t *will_payload;
    uint64_t will_len;
    int will_qos;
    int will_retain;
    const conn_profile *profile; // the rules set at CONNECT (protocol/codec/profile.h); null before

    // Paced retained deliveries (paced.cpp): a ring of paced_cap slots, the
    // oldest at paced_head. Owned by the record; each entry holds a reference.
    paced_entry *paced_ring;
    uint32_t paced_cap; // a power of two; 0 while nothing is allocated
    uint32_t paced_head;
    uint32_t paced_count;

    int acl_principal; // whose access rules apply (core/acl.h), decided at CONNECT
    // Full mode (qos2.cpp): QoS 2 identifiers in flight that no session holds:
    // inbound awaiting PUBREL, outbound awaiting PUBREC and PUBCOMP. Owned.
    qos2_ids *q2_in;
    qos2_ids *q2_rec;
    qos2_ids *q2_comp;
    uint32_t session_expiry_s; // MQTT 5 Session Expiry Interval of the CONNECT
    // Full mode, MQTT 5 (topic_alias.cpp): the topic set for each Topic Alias
    // the client used, indexed by alias; alias_cap entries, grown to the
    // highest alias used. Owned, like every topic in it; alias_bytes is what
    // the table and its topics take (bounded, and counted in the memory cap).
    char **alias_topics;
    uint32_t alias_cap;
    uint32_t alias_bytes;
    uint8_t no_problem_info; // CONNECT asked for Request Problem Information 0
    // Full mode, MQTT 5 will (connect.cpp, will_delay.cpp): the properties
    // forwarded with it (wire form, owned), its Message Expiry Interval and
    // its Will Delay Interval.
    uint8_t *will_props;
    size_t will_props_len;
    uint32_t will_expiry_s;
    uint8_t will_has_expiry;
    uint32_t will_delay_s;
    // Shared subscription memberships of a connection without a session
    // (shared_subs.cpp); with a session they are the session's.
    struct shared_member *shared;
    // Full mode, MQTT 5 (out_v5.cpp): what the CONNECT allows the broker to
    // send, and the state of the deliveries that follow from it.
    uint16_t receive_max;        // the client's Receive Maximum (65535 when not given)
    uint16_t alias_max;          // its Topic Alias Maximum (0: no aliases)
    uint32_t max_packet;         // its Maximum Packet Size (0: not given)
    uint32_t inflight;           // QoS 1 and 2 PUBLISH sent and not yet acknowledged
    struct out_aliases *aliases; // outbound topic aliases, allocated on first use; owned
    // QoS 1 and 2 deliveries beyond the Receive Maximum for a connection
    // without a session, oldest first; each holds a body reference. Owned.
    struct flow_wait *wait_head, *wait_tail;
    uint32_t wait_count;
    size_t wait_bytes; // body_queued_size of the waiting bodies, each counted in full
    // Fan-out scratch (fanout.cpp, under s_mutex): the message this record was
    // last found a receiver of, its subscription that decides (basic mode), and
    // where its last match lies among the message's matches (full mode).
    uint64_t fan_mark;
    const struct subscription *fan_sub;
    uint32_t fan_last;
    // Records of its subscription list filed in the topic index (topic_index.cpp).
    uint32_t subs_filed;
};

// The record is zero-filled with its connection and never constructed
// otherwise, so it must be a plain record that fits the room left for it.
static_assert(std::is_trivially_copyable_v<mqtt_conn> && std::is_standard_layout_v<mqtt_conn>);
static_assert(sizeof(mqtt_conn) <= CLIENT_ENGINE_BYTES && alignof(mqtt_conn) <= 8,
              "the engine's half no longer fits client::engine: raise CLIENT_ENGINE_BYTES");
static_assert(CLIENT_ENGINE_BYTES - sizeof(mqtt_conn) < 64,
              "client::engine is larger than the engine's half needs: lower CLIENT_ENGINE_BYTES");

// The engine's half of connection c.
inline mqtt_conn *mq(client *c) {
    return std::launder(reinterpret_cast<mqtt_conn *>(c->engine));
}
inline const mqtt_conn *mq(const client *c) {
    return std::launder(reinterpret_cast<const mqtt_conn *>(c->engine));
}

// The rules c follows: those set at its CONNECT, or before it the profile in force.
inline const conn_profile &profile_of(const client *c) {
    const conn_profile *p = mq(c)->profile;
    return p ? *p : profile_in_force();
}

// Flow control (outbound/out_v5.cpp): true when c may take one more QoS 1 or
// 2 delivery now (its Receive Maximum is not reached).
inline bool flow_window_open(const client *c) {
    return mq(c)->protocol_level != 5 || !profile_of(c).flow_control || mq(c)->receive_max == 0 ||
           mq(c)->inflight < mq(c)->receive_max;
}

// Sends an MQTT 5 DISCONNECT with this reason code and no properties
// (connection.cpp); the caller closes the connection.
void send_disconnect(client *c, uint8_t reason);
