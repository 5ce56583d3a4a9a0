// CONNECT: protocol checks, client identifier, will, credentials, takeover of
// older connections with the same identifier, session binding, CONNACK and queue replay.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "core/core.h"
#include "protocol/codec/profile.h"
#include "protocol/codec/wire.h"
#include "protocol/connection.h"
#include "protocol/handlers/checks.h"
#include "protocol/handlers/handlers.h"
#include "protocol/outbound/outbound.h"
#include "protocol/policy/authorize.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"
#include "protocol/state/topic_index.h"
#include "protocol/state/will_delay.h"
#include "transport/engine.h"
#include "transport/events.h"
#include "transport/transport.h"

namespace {

// FNV-1a of an identifier; never 0, so records before CONNECT (hash 0) never match.
uint32_t id_hash(const char *id) {
    uint32_t h = 2166136261u;
    for (; *id; id++)
        h = (h ^ (uint8_t)*id) * 16777619u;
    return h ? h : 1;
}

// Every record whose identifier CONNECT has set, by identifier hash, so a
// takeover looks at the records that may share its identifier instead of
// walking all of s_broker.clients. A record is in it from the moment its identifier
// is known until free_client. Guarded by s_mutex.
constexpr size_t ID_INDEX_SIZE = 2048; // buckets; a power of two above the record limit
client *s_id_index[ID_INDEX_SIZE];

client **id_bucket(uint32_t h) {
    return &s_id_index[h & (ID_INDEX_SIZE - 1)];
}

void client_index_add(client *c) {
    if (mq(c)->id_hash) client_index_remove(c); // never listed twice
    mq(c)->id_hash = id_hash(mq(c)->client_id);
    client **b = id_bucket(mq(c)->id_hash);
    mq(c)->id_next = *b;
    *b = c;
}

// With session expiry: whether the will of o, taken over by a CONNECT with the given
// Clean Start, is published. The server closes o's connection without a
// DISCONNECT, so before MQTT 5 its will goes (MQTT-3.1.2-8). An MQTT 5 will
// waits on its session: it goes when the session ends here (o had none, or
// the new connection starts clean) and is dropped when the new connection
// resumes the session, as a resume within the Will Delay Interval drops it
// (MQTT-3.1.3-9).
bool takeover_sends_will(const client *o, bool clean) {
    if (!mq(o)->has_will || !o->connected) return false;
    if (mq(o)->protocol_level != 5) return true;
    return clean || !mq(o)->session;
}

// Takeover: every other connection with this identifier goes, by its own
// rules: without session expiry its will is dropped; with it the will goes
// when takeover_sends_will says so, and the session goes on with c.
void take_over(client *c, bool clean) {
    for (;;) {
        client *o = *id_bucket(mq(c)->id_hash);
        while (o && (o == c || mq(o)->id_hash != mq(c)->id_hash ||
                     strcmp(mq(o)->client_id, mq(c)->client_id) != 0))
            o = mq(o)->id_next;
        if (!o) return;
        // Unlinked from s_broker.clients, then freed (which also drops it from the index).
        for (client **pp = &s_broker.clients; *pp; pp = &(*pp)->next) {
            if (*pp == o) {
                *pp = o->next;
                break;
            }
        }
        const conn_profile &rules = profile_of(o);
        const bool will = rules.session_expiry && takeover_sends_will(o, clean);
        if (will)
            mq(o)->will_delay_s = 0; // its session ends now, so the will goes now
        else
            mq(o)->has_will = 0;
        if (rules.reason_codes && mq(o)->protocol_level == 5 && o->connected)
            send_disconnect(o, WIRE_RC_SESSION_TAKEN_OVER);
        // With session expiry the session goes on with the new connection,
        // also one that would end with its connection (interval 0). With a
        // will to send, free_client detaches it after publishing, so the
        // session does not queue its own connection's will.
        if (rules.session_expiry && !will) session_detach(o);
        o->closing = 1;
        o->close_reason = CLOSE_TAKEN_OVER;
        free_client(o);
    }
}

} // namespace

// The live record (this one excepted) whose identifier is id, or null.
client *client_index_find(const char *id, const client *except) {
    const uint32_t h = id_hash(id);
    for (client *o = *id_bucket(h); o; o = mq(o)->id_next)
        if (o != except && mq(o)->id_hash == h && strcmp(mq(o)->client_id, id) == 0) return o;
    return nullptr;
}

namespace {

// Next number tried for a generated identifier once the socket's own is taken.
uint32_t s_generated_id_next = 1;

// Names a client that sent an empty identifier "client_<digits>": the socket
// number as before when no live connection and no stored session has that
// name, else the next free number. An anonymous client must never take over
// a device that chose such a name, nor clear its stored session. Each try
// that fails is a distinct live record or session, so the loop ends within
// their count.
void assign_client_id(client *c) {
    unsigned n = (unsigned)(c->sock & 0xFFFF);
    for (;;) {
        snprintf(mq(c)->client_id, sizeof mq(c)->client_id, "client_%u", n);
        if (!client_index_find(mq(c)->client_id, c) && !session_find(mq(c)->client_id)) return;
        n = s_generated_id_next++;
    }
}

// Arms the will of a CONNECT: its topic, a copy of its payload (none when
// the field did not fit, or memory ran out) and its QoS and retain flag.
void arm_will(client *c, uint8_t flags, std::span<const uint8_t> topic,
              const std::span<const uint8_t> *payload) {
    // A topic too long for the record's bound is cut, as before; memory
    // running out leaves no topic, and so no will.
    constexpr size_t WILL_TOPIC_CAP = 256;
    const size_t cap = topic.size() + 1 < WILL_TOPIC_CAP ? topic.size() + 1 : WILL_TOPIC_CAP;
    free(mq(c)->will_topic);
    mq(c)->will_topic = (char *)malloc(cap);
    if (mq(c)->will_topic) copy_text_n(mq(c)->will_topic, cap, topic.data(), topic.size());
    if (payload) {
        mq(c)->will_payload = (uint8_t *)malloc(payload->size() + 1);
        if (mq(c)->will_payload) {
            if (!payload->empty()) memcpy(mq(c)->will_payload, payload->data(), payload->size());
            mq(c)->will_payload[payload->size()] = 0;
            mq(c)->will_len = payload->size();
        }
    }
    mq(c)->has_will = 1;
    mq(c)->will_qos = (flags >> 3) & 3;
    mq(c)->will_retain = (flags >> 5) & 1;
}

void send_bytes(client *c, std::initializer_list<uint8_t> b) {
    client_send_packet(c, b.begin(), b.size());
}

// A CONNECT refused for who sent it (its credentials, or a will the access
// rules refuse): CONNACK reason5 for MQTT 5, return code 5 (not authorized)
// before, in both modes; the will is disarmed and the connection closes.
handled refuse_login(client *c, uint8_t reason5, const char *why) {
    mq(c)->has_will = 0;
    if (mq(c)->protocol_level == 5)
        send_bytes(c, {WIRE_CONNACK << 4, 0x03, 0x00, reason5, 0x00});
    else
        send_bytes(c, {WIRE_CONNACK << 4, 0x02, 0x00, WIRE_CONNACK_NOT_AUTHORIZED});
    event_refused(c, why);
    c->closing = 1;
    return handled::ok;
}

// A CONNECT refused for what it carries (strict reading, properties). MQTT 5 clients get the reason
// code (and a Reason String), older ones the return code; the connection then closes. A code4 of 0
// closes an older client without an answer (a malformed CONNECT).
handled refuse(client *c, uint8_t reason5, uint8_t code4, const char *text) {
    if (mq(c)->protocol_level == 5)
        connack_send_v5(c, {reason5, false, false, -1, text});
    else if (code4)
        send_bytes(c, {WIRE_CONNACK << 4, 0x02, 0x00, code4});
    mq(c)->has_will = 0;
    c->closing = 1;
    return handled::close;
}

} // namespace

void client_index_remove(client *c) {
    if (!mq(c)->id_hash) return;
    for (client **pp = id_bucket(mq(c)->id_hash); *pp; pp = &mq(*pp)->id_next) {
        if (*pp == c) {
            *pp = mq(c)->id_next;
            break;
        }
    }
    mq(c)->id_hash = 0;
    mq(c)->id_next = nullptr;
}

namespace {

// One CONNECT as its steps read it: the reader over the body, the rules the
// connection follows from now on, and what each step leaves for the next.
// From the client identifier on, a field that does not fit (its length runs
// past the packet) is malformed under strict reading; lenient reading takes
// it as absent and still reads the fields after it. Either way nothing is
// read beyond the packet.
struct connect_in {
    wire_reader r;
    const conn_profile *rules;
    uint8_t level = 0;
    uint8_t flags = 0;
    uint16_t keepalive = 0;
    bool level5 = false;
    bool clean = false;
    // The CONNECT's properties, then (strict reader, MQTT 5) the will's.
    props_found props;
    connack_info ack{0, false, false, -1, nullptr};
    char user[128] = {0};
    // The password stays in the receive buffer: binary data, compared with
    // its length over every byte.
    std::span<const uint8_t> pass;
    session *resumed = nullptr; // the session resumed, with what it queued
    uint8_t present = 0;
};

// A step's answer when the next step is to run; a result is what
// handle_connect returns.
constexpr std::nullopt_t CONNECT_GO_ON = std::nullopt;

// A CONNECT that closes the connection without an answer (or after one sent).
handled connect_drop(client *c) {
    c->closing = 1;
    return handled::close;
}

// Protocol name and level, the flags and the keep-alive. Strict reading
// refuses Will QoS and Retain without a will, Will QoS 3 (MQTT-3.1.2-11,
// -13, -14), and before MQTT 5 a password without a user name (MQTT-3.1.2-22).
std::optional<handled> connect_header(client *c, connect_in &in) {
    wire_reader &r = in.r;
    const std::string_view name = wire_string(r);
    const uint8_t level = wire_u8(r);
    const bool v31 = in.rules->mqtt31 && r.ok && name == "MQIsdp";
    if (!r.ok || (name != "MQTT" && !v31)) return connect_drop(c);
    if (v31 ? level != 3 : level != 4 && level != 5) {
        send_bytes(c, {WIRE_CONNACK << 4, 0x02, 0x00, WIRE_CONNACK_BAD_PROTOCOL});
        return connect_drop(c);
    }
    const uint8_t flags = wire_u8(r);
    const uint16_t keepalive = wire_u16(r);
    if (!r.ok) return connect_drop(c);
    mq(c)->protocol_level = level;
    if (flags & 0x01) return connect_drop(c);
    c->keepalive_s = keepalive;
    in.level = level;
    in.flags = flags;
    in.keepalive = keepalive;
    in.level5 = level == 5;
    in.clean = (flags & 0x02) != 0;
    if (in.rules->strict) {
        const int wq = (flags >> 3) & 3;
        if (wq == 3 || (!(flags & 0x04) && (flags & 0x38)) ||
            (!in.level5 && (flags & 0x40) && !(flags & 0x80)))
            return refuse(c, WIRE_RC_MALFORMED, 0, nullptr);
    }
    return CONNECT_GO_ON;
}

// What an MQTT 5 CONNECT asks for beyond MQTT 3.1.1, and the broker's
// keep-alive cap; a profile without properties skips the block unread.
std::optional<handled> connect_properties(client *c, connect_in &in) {
    if (!in.rules->properties) {
        if (in.level5) wire_properties(in.r);
        return CONNECT_GO_ON;
    }
    if (in.level5) {
        props_found &props = in.props;
        if (const uint8_t rc = props_read(in.r, PROPS_CONNECT, &props))
            return refuse(c, rc, 0, "malformed CONNECT properties");
        // Enhanced authentication (AUTH) is not offered.
        if (props.has(WIRE_P_AUTH_METHOD))
            return refuse(c, WIRE_RC_BAD_AUTH_METHOD, 0,
                          "enhanced authentication is not supported");
        mq(c)->session_expiry_s = props.value[WIRE_P_SESSION_EXPIRY];
        // Request Problem Information 0: Reason Strings and User
        // Properties only on PUBLISH, CONNACK and DISCONNECT (MQTT-3.1.2-29).
        mq(c)->no_problem_info =
            props.has(WIRE_P_REQUEST_PROBLEM_INFO) && props.value[WIRE_P_REQUEST_PROBLEM_INFO] == 0;
        // What the client takes from the broker (0 when not given).
        mq(c)->receive_max = props.has(WIRE_P_RECEIVE_MAXIMUM)
                                 ? (uint16_t)props.value[WIRE_P_RECEIVE_MAXIMUM]
                                 : 65535;
        mq(c)->alias_max = (uint16_t)props.value[WIRE_P_TOPIC_ALIAS_MAXIMUM];
        mq(c)->max_packet = props.value[WIRE_P_MAXIMUM_PACKET_SIZE];
    }
    const int cap = s_max_keepalive_s.load(std::memory_order_relaxed);
    if (in.level5 && cap > 0 && (in.keepalive == 0 || in.keepalive > cap)) {
        c->keepalive_s = cap;
        in.ack.server_keepalive = cap;
    }
    return CONNECT_GO_ON;
}

// The client identifier, or one assigned for an empty one. From here on a
// later CONNECT with this identifier takes this one over, also if this one
// is refused below and not yet freed.
std::optional<handled> connect_client_id(client *c, connect_in &in) {
    const std::span<const uint8_t> id = wire_binary(in.r);
    if (in.rules->strict) {
        if (!in.r.ok || !check_utf8(id)) return refuse(c, WIRE_RC_MALFORMED, 0, nullptr);
        // MQTT 3.1 identifiers are 1 to 23 characters; none is kept
        // longer than the broker's record holds (it would be cut).
        if ((in.level == 3 && (id.empty() || id.size() > 23)) || id.size() >= CLIENT_ID_CAP)
            return refuse(c, WIRE_RC_CLIENT_ID_NOT_VALID, WIRE_CONNACK_ID_REJECTED,
                          "client identifier not accepted");
    }
    if (in.rules->properties) in.ack.assigned_id = in.level5 && id.empty();
    copy_text_n(mq(c)->client_id, sizeof mq(c)->client_id, id.data(), id.size());
    if (!mq(c)->client_id[0]) {
        if (!in.level5 && !in.clean) {
            send_bytes(c, {WIRE_CONNACK << 4, 0x02, 0x00, WIRE_CONNACK_ID_REJECTED});
            return connect_drop(c);
        }
        assign_client_id(c);
    }
    client_index_add(c);
    return CONNECT_GO_ON;
}

// The MQTT 5 Will Properties of a CONNECT (block: the property block with its
// length, already checked by props_read into props): the forwarded ones are
// kept on c with the will, the delay and expiry apart. False without memory.
bool will_keep_props(client *c, std::span<const uint8_t> block, const props_found &props) {
    mq(c)->will_delay_s = props.value[WIRE_P_WILL_DELAY];
    mq(c)->will_has_expiry = props.has(WIRE_P_MESSAGE_EXPIRY);
    mq(c)->will_expiry_s = props.value[WIRE_P_MESSAGE_EXPIRY];
    uint32_t plen = 0;
    size_t used = 0;
    if (wire_decode_varint(block, &plen, &used) != 0 || used + plen > block.size()) return true;
    wire_reader r{block.data() + used, plen};
    // The forwarded properties, each copied whole in the order received.
    std::vector<uint8_t> keep;
    wire_property p;
    // Each round consumes at least one byte of the block, so the loop ends with it.
    for (size_t at = r.pos; wire_next_property(r, &p) == 1; at = r.pos) {
        if (p.id == WIRE_P_WILL_DELAY || p.id == WIRE_P_MESSAGE_EXPIRY) continue;
        keep.insert(keep.end(), r.data + at, r.data + r.pos);
    }
    if (keep.empty()) return true;
    mq(c)->will_props = (uint8_t *)malloc(keep.size());
    if (!mq(c)->will_props) return false;
    memcpy(mq(c)->will_props, keep.data(), keep.size());
    mq(c)->will_props_len = keep.size();
    return true;
}

// The strict will reader: every field present and valid, and for MQTT 5 the
// will's properties checked and kept.
std::optional<handled> will_read_strict(client *c, connect_in &in) {
    wire_reader &r = in.r;
    props_found &props = in.props;
    const size_t block_at = r.pos;
    if (in.level5)
        if (const uint8_t rc = props_read(r, PROPS_WILL, &props))
            return refuse(c, rc, 0, "malformed will properties");
    const std::span<const uint8_t> block{r.data + block_at, r.pos - block_at};
    const std::span<const uint8_t> t = wire_binary(r);
    const std::span<const uint8_t> f = wire_binary(r);
    if (!r.ok) return refuse(c, WIRE_RC_MALFORMED, 0, nullptr);
    if (!check_topic_name(t) || t.size() >= TOPIC_CAP) {
        s_broker.health.invalid_topics++;
        return refuse(c, WIRE_RC_TOPIC_NAME_INVALID, WIRE_CONNACK_BAD_PROTOCOL,
                      "will topic not accepted");
    }
    if (in.level5) {
        if (props.has(WIRE_P_RESPONSE_TOPIC) &&
            !check_topic_name(props.bytes[WIRE_P_RESPONSE_TOPIC]))
            return refuse(c, WIRE_RC_PROTOCOL_ERROR, 0, "will response topic not valid");
        if (!check_payload_format(props, f))
            return refuse(c, WIRE_RC_PAYLOAD_FORMAT_INVALID, 0, "will payload is not valid UTF-8");
        if (!will_keep_props(c, block, props)) return refuse(c, WIRE_RC_UNSPECIFIED, 0, nullptr);
    }
    arm_will(c, in.flags, t, &f);
    return CONNECT_GO_ON;
}

// The lenient will reader: an MQTT 5 property block skipped, a missing topic
// or payload taken as absent (the will is armed all the same).
std::optional<handled> will_read_lenient(client *c, connect_in &in) {
    wire_reader &r = in.r;
    if (in.level5) wire_properties(r);
    if (wire_left(r) < 2) {
        arm_will(c, in.flags, {}, nullptr);
        return CONNECT_GO_ON;
    }
    const std::span<const uint8_t> t = wire_binary(r);
    // A will is published like a PUBLISH, so its topic obeys the same rule;
    // an empty one stays as before (never published).
    if (!t.empty() && !topic_name_valid(t.data(), t.size())) {
        s_broker.health.invalid_topics++;
        return connect_drop(c);
    }
    r.ok = true;
    const std::span<const uint8_t> f = wire_binary(r);
    // The payload field fit (an empty payload too), or the will has none.
    arm_will(c, in.flags, t, r.ok ? &f : nullptr);
    return CONNECT_GO_ON;
}

// The will, when the flags announce one, by the reader the profile names.
std::optional<handled> connect_will(client *c, connect_in &in) {
    if (!(in.flags & 0x04)) return CONNECT_GO_ON;
    return in.rules->strict ? will_read_strict(c, in) : will_read_lenient(c, in);
}

// User name and password, then whether the client, and its will, may come in.
std::optional<handled> connect_credentials(client *c, connect_in &in) {
    wire_reader &r = in.r;
    const bool strict = in.rules->strict;
    bool skip_creds = false;
    std::span<const uint8_t> user_field;
    if (in.flags & 0x80) {
        if (wire_left(r) < 2)
            skip_creds = true;
        else {
            const std::span<const uint8_t> u = wire_binary(r);
            if (strict && !r.ok) return refuse(c, WIRE_RC_MALFORMED, 0, nullptr);
            user_field = u;
            copy_text_n(in.user, sizeof in.user, u.data(), u.size());
        }
    }
    if ((in.flags & 0x40) && !skip_creds) in.pass = wire_binary(r);
    // Strict: every flagged field present, the user name a valid string,
    // and nothing after the last field.
    if (strict && (skip_creds || !r.ok || wire_left(r) != 0 || !check_utf8(user_field)))
        return refuse(c, WIRE_RC_MALFORMED, 0, nullptr);
    memcpy(mq(c)->username, in.user, sizeof in.user);

    if (!authorize_connect(c, in.user, in.pass.data(), in.pass.size()))
        return refuse_login(c, WIRE_RC_BAD_CREDENTIALS, "bad credentials");
    // A will is a publication: the publish rules that would refuse it as
    // a PUBLISH refuse the CONNECT, which the client sees at once,
    // rather than the will being lost when the connection ends. The
    // rules are asked again when it is published (teardown.cpp,
    // will_delay.cpp). An older connection with this identifier stays.
    if (mq(c)->has_will && mq(c)->will_topic && mq(c)->will_topic[0] &&
        !authorize_publish(c, mq(c)->will_topic))
        return refuse_login(c, WIRE_RC_NOT_AUTHORIZED, "will topic not authorized");
    return CONNECT_GO_ON;
}

// Older connections with this identifier go; then the session is resumed,
// created or cleared as the CONNECT asks. Persistent sessions are for MQTT
// 3.1.1 clients without clean session, and with session expiry for an MQTT 5
// client while it asks for one (Session Expiry Interval above 0) or resumes
// one (Clean Start 0).
std::optional<handled> connect_session(client *c, connect_in &in) {
    take_over(c, in.clean);
    session_detach(c);
    const bool expiry = in.rules->session_expiry;
    session *s = session_find(mq(c)->client_id);
    if (s && expiry && session_expired(s, time(nullptr))) { // not swept yet
        session_destroy(s);
        s = nullptr;
    }
    const bool v5_keep = expiry && in.level5 && (mq(c)->session_expiry_s > 0 || (!in.clean && s));
    if (!v5_keep && (in.level5 || in.clean)) {
        if (s) {
            state_changed(state_kind::sessions);
            session_destroy(s);
        }
        return CONNECT_GO_ON;
    }
    state_changed(state_kind::sessions);
    if (s && in.clean) { // Clean Start with a new session
        session_destroy(s);
        s = nullptr;
    }
    if (s) {
        in.present = 1;
        in.resumed = s;
    } else {
        s = session_create(mq(c)->client_id);
    }
    if (s) {
        session_attach(c, s);
        if (expiry) session_expiry_set(s, in.level5, mq(c)->session_expiry_s);
    }
    return CONNECT_GO_ON;
}

// CONNACK, then every message the resumed session queued, oldest first,
// paced to the client's reading.
handled connect_answer(client *c, connect_in &in) {
    if (in.level5 && in.rules->properties) {
        in.ack.session_present = in.present != 0;
        connack_send_v5(c, in.ack);
    } else if (in.level5) {
        send_bytes(c, {WIRE_CONNACK << 4, 0x03, 0x00, 0x00, 0x00});
    } else {
        // MQTT 3.1 has no Session Present flag: the byte is reserved.
        send_bytes(c, {WIRE_CONNACK << 4, 0x02, in.level == 3 ? (uint8_t)0 : in.present, 0x00});
    }
    c->connected = 1;
    event_connected(c, in.clean);
    if (in.resumed && in.resumed->queue_head) {
        paced_start_replay(c, in.resumed);
        paced_top_up(c);
    }
    return handled::ok;
}

} // namespace

// The rules the connection follows are fixed here, by the mode in force.
handled handle_connect(client *c, const uint8_t *body, size_t len) {
    mq(c)->profile = &profile_in_force();
    connect_in in{wire_reader_of({body, len}), mq(c)->profile};
    for (std::optional<handled> (*step)(client *, connect_in &) :
         {connect_header, connect_properties, connect_client_id, connect_will, connect_credentials,
          connect_session})
        if (const std::optional<handled> rc = step(c, in)) return *rc;
    return connect_answer(c, in);
}
