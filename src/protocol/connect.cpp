// CONNECT: protocol checks, client identifier, will, credentials, takeover of
// older connections with the same identifier, session binding, CONNACK and queue replay.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "protocol/authorize.h"
#include "protocol/events.h"
#include "protocol/full_mqtt.h"
#include "protocol/protocol.h"
#include "protocol/topic_index.h"
#include "protocol/wire.h"
#include "storage/storage.h"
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
    if (c->id_hash) client_index_remove(c); // never listed twice
    c->id_hash = id_hash(c->client_id);
    client **b = id_bucket(c->id_hash);
    c->id_next = *b;
    *b = c;
}

// Full mode: whether the will of o, taken over by a CONNECT with the given
// Clean Start, is published. The server closes o's connection without a
// DISCONNECT, so before MQTT 5 its will goes (MQTT-3.1.2-8). An MQTT 5 will
// waits on its session: it goes when the session ends here (o had none, or
// the new connection starts clean) and is dropped when the new connection
// resumes the session, as a resume within the Will Delay Interval drops it
// (MQTT-3.1.3-9).
bool takeover_sends_will(const client *o, bool clean) {
    if (!o->has_will || !o->connected) return false;
    if (o->protocol_level != 5) return true;
    return clean || !o->session;
}

// Takeover: every other connection with this identifier goes. Basic mode
// drops its will; full mode sends it when takeover_sends_will says so.
void take_over(client *c, bool clean) {
    for (;;) {
        client *o = *id_bucket(c->id_hash);
        while (o && (o == c || o->id_hash != c->id_hash || strcmp(o->client_id, c->client_id) != 0))
            o = o->id_next;
        if (!o) return;
        // Unlinked from s_broker.clients, then freed (which also drops it from the index).
        for (client **pp = &s_broker.clients; *pp; pp = &(*pp)->next) {
            if (*pp == o) {
                *pp = o->next;
                break;
            }
        }
        const bool will = full_mqtt() && takeover_sends_will(o, clean);
        if (will)
            o->will_delay_s = 0; // its session ends now, so the will goes now
        else
            o->has_will = 0;
        if (full_mqtt()) {
            if (o->protocol_level == 5 && o->connected)
                send_disconnect(o, WIRE_RC_SESSION_TAKEN_OVER);
            // The session goes on with the new connection, also one that
            // would end with its connection (interval 0). With a will to
            // send, free_client detaches it after publishing, so the session
            // does not queue its own connection's will.
            if (!will) session_detach(o);
        }
        o->closing = 1;
        o->close_reason = CLOSE_TAKEN_OVER;
        free_client(o);
    }
}

// The live record (this one excepted) whose identifier is id, or null.
client *client_index_find(const char *id, const client *except) {
    const uint32_t h = id_hash(id);
    for (client *o = *id_bucket(h); o; o = o->id_next)
        if (o != except && o->id_hash == h && strcmp(o->client_id, id) == 0) return o;
    return nullptr;
}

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
        snprintf(c->client_id, sizeof c->client_id, "client_%u", n);
        if (!client_index_find(c->client_id, c) && !session_find(c->client_id)) return;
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
    free(c->will_topic);
    c->will_topic = (char *)malloc(cap);
    if (c->will_topic) copy_text_n(c->will_topic, cap, topic.data(), topic.size());
    if (payload) {
        c->will_payload = (uint8_t *)malloc(payload->size() + 1);
        if (c->will_payload) {
            if (!payload->empty()) memcpy(c->will_payload, payload->data(), payload->size());
            c->will_payload[payload->size()] = 0;
            c->will_len = payload->size();
        }
    }
    c->has_will = 1;
    c->will_qos = (flags >> 3) & 3;
    c->will_retain = (flags >> 5) & 1;
}

void send_bytes(client *c, std::initializer_list<uint8_t> b) {
    client_send_packet(c, b.begin(), b.size());
}

// A CONNECT refused for who sent it (its credentials, or a will the access
// rules refuse): CONNACK reason5 for MQTT 5, return code 5 (not authorized)
// before, in both modes; the will is disarmed and the connection closes.
int refuse_login(client *c, uint8_t reason5, const char *why) {
    c->has_will = 0;
    if (c->protocol_level == 5)
        send_bytes(c, {WIRE_CONNACK << 4, 0x03, 0x00, reason5, 0x00});
    else
        send_bytes(c, {WIRE_CONNACK << 4, 0x02, 0x00, WIRE_CONNACK_NOT_AUTHORIZED});
    event_refused(c, why);
    c->closing = 1;
    return 1;
}

// Full mode: a refused CONNECT. MQTT 5 clients get the reason code (and a
// Reason String), older ones the return code; the connection then closes.
// A code4 of 0 closes an older client without an answer (a malformed CONNECT).
int refuse(client *c, uint8_t reason5, uint8_t code4, const char *text) {
    if (c->protocol_level == 5)
        connack_send_v5(c, {reason5, false, false, -1, text});
    else if (code4)
        send_bytes(c, {WIRE_CONNACK << 4, 0x02, 0x00, code4});
    c->has_will = 0;
    c->closing = 1;
    return -1;
}

} // namespace

void client_index_remove(client *c) {
    if (!c->id_hash) return;
    for (client **pp = id_bucket(c->id_hash); *pp; pp = &(*pp)->id_next) {
        if (*pp == c) {
            *pp = c->id_next;
            break;
        }
    }
    c->id_hash = 0;
    c->id_next = nullptr;
}

int handle_connect(client *c, const uint8_t *body, size_t len) {
    wire_reader r = wire_reader_of({body, len});
    const bool full = full_mqtt();
    {
        const std::string_view name = wire_string(r);
        const uint8_t level = wire_u8(r);
        // Full mode takes MQTT 3.1 as well: protocol name "MQIsdp", level 3.
        const bool v31 = full && r.ok && name == "MQIsdp";
        if (!r.ok || (name != "MQTT" && !v31)) goto fail;
        if (v31 ? level != 3 : level != 4 && level != 5) {
            send_bytes(c, {WIRE_CONNACK << 4, 0x02, 0x00, WIRE_CONNACK_BAD_PROTOCOL});
            goto fail;
        }
        const uint8_t flags = wire_u8(r);
        const uint16_t keepalive = wire_u16(r);
        if (!r.ok) goto fail;
        c->protocol_level = level;
        if (flags & 0x01) goto fail;
        c->keepalive_s = keepalive;
        const bool level5 = c->protocol_level == 5;
        // Full mode: what the CONNECT asks for beyond MQTT 3.1.1.
        props_found props;
        connack_info ack{0, false, false, -1, nullptr};
        if (full) {
            // Will QoS and Retain without a will, Will QoS 3 (MQTT-3.1.2-11,
            // -13, -14), and before MQTT 5 a password without a user name
            // (MQTT-3.1.2-22) are malformed.
            const int wq = (flags >> 3) & 3;
            if (wq == 3 || (!(flags & 0x04) && (flags & 0x38)) ||
                (!level5 && (flags & 0x40) && !(flags & 0x80)))
                return refuse(c, WIRE_RC_MALFORMED, 0, nullptr);
            if (level5) {
                if (const uint8_t rc = props_read(r, PROPS_CONNECT, &props))
                    return refuse(c, rc, 0, "malformed CONNECT properties");
                // Enhanced authentication (AUTH) is not offered.
                if (props.has(WIRE_P_AUTH_METHOD))
                    return refuse(c, WIRE_RC_BAD_AUTH_METHOD, 0,
                                  "enhanced authentication is not supported");
                c->session_expiry_s = props.value[WIRE_P_SESSION_EXPIRY];
                // Request Problem Information 0: Reason Strings and User
                // Properties only on PUBLISH, CONNACK and DISCONNECT (MQTT-3.1.2-29).
                c->no_problem_info = props.has(WIRE_P_REQUEST_PROBLEM_INFO) &&
                                     props.value[WIRE_P_REQUEST_PROBLEM_INFO] == 0;
                // What the client takes from the broker (0 when not given).
                c->receive_max = props.has(WIRE_P_RECEIVE_MAXIMUM)
                                     ? (uint16_t)props.value[WIRE_P_RECEIVE_MAXIMUM]
                                     : 65535;
                c->alias_max = (uint16_t)props.value[WIRE_P_TOPIC_ALIAS_MAXIMUM];
                c->max_packet = props.value[WIRE_P_MAXIMUM_PACKET_SIZE];
            }
            const int cap = s_max_keepalive_s.load(std::memory_order_relaxed);
            if (level5 && cap > 0 && (keepalive == 0 || keepalive > cap)) {
                c->keepalive_s = cap;
                ack.server_keepalive = cap;
            }
        } else if (level5) {
            wire_properties(r);
        }

        // From here on a field that does not fit (its length runs past the
        // packet) is malformed in full mode; otherwise it is read as absent
        // and the fields after it are still read, as clients have always
        // been served. Either way nothing is read beyond the packet.
        const std::span<const uint8_t> id = wire_binary(r);
        if (full) {
            if (!r.ok || !check_utf8(id)) return refuse(c, WIRE_RC_MALFORMED, 0, nullptr);
            // MQTT 3.1 identifiers are 1 to 23 characters; none is kept
            // longer than the broker's record holds (it would be cut).
            if ((level == 3 && (id.empty() || id.size() > 23)) || id.size() >= CLIENT_ID_CAP)
                return refuse(c, WIRE_RC_CLIENT_ID_NOT_VALID, WIRE_CONNACK_ID_REJECTED,
                              "client identifier not accepted");
            ack.assigned_id = level5 && id.empty();
        }
        copy_text_n(c->client_id, sizeof c->client_id, id.data(), id.size());
        const bool clean = (flags & 0x02) != 0;
        if (!c->client_id[0]) {
            if (!level5 && !clean) {
                send_bytes(c, {WIRE_CONNACK << 4, 0x02, 0x00, WIRE_CONNACK_ID_REJECTED});
                goto fail;
            }
            assign_client_id(c);
        }
        // From here on a later CONNECT with this identifier takes this one
        // over, also if this one is refused below and not yet freed.
        client_index_add(c);

        if ((flags & 0x04) && full) {
            // Full mode reads the will strictly: every field present and valid.
            const size_t block_at = r.pos;
            if (level5)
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
            if (level5) {
                if (props.has(WIRE_P_RESPONSE_TOPIC) &&
                    !check_topic_name(props.bytes[WIRE_P_RESPONSE_TOPIC]))
                    return refuse(c, WIRE_RC_PROTOCOL_ERROR, 0, "will response topic not valid");
                if (!check_payload_format(props, f))
                    return refuse(c, WIRE_RC_PAYLOAD_FORMAT_INVALID, 0,
                                  "will payload is not valid UTF-8");
                if (!will_keep_props(c, block, props))
                    return refuse(c, WIRE_RC_UNSPECIFIED, 0, nullptr);
            }
            arm_will(c, flags, t, &f);
        } else if (flags & 0x04) {
            if (level5) wire_properties(r);
            if (wire_left(r) >= 2) {
                const std::span<const uint8_t> t = wire_binary(r);
                // A will is published like a PUBLISH, so its topic obeys the
                // same rule; an empty one stays as before (never published).
                if (!t.empty() && !topic_name_valid(t.data(), t.size())) {
                    s_broker.health.invalid_topics++;
                    goto fail;
                }
                r.ok = true;
                const std::span<const uint8_t> f = wire_binary(r);
                // The payload field fit (an empty payload too), or the will has none.
                arm_will(c, flags, t, r.ok ? &f : nullptr);
            } else {
                arm_will(c, flags, {}, nullptr);
            }
        }

        char user[128] = {0};
        bool skip_creds = false;
        std::span<const uint8_t> user_field;
        if (flags & 0x80) {
            if (wire_left(r) < 2)
                skip_creds = true;
            else {
                const std::span<const uint8_t> u = wire_binary(r);
                if (full && !r.ok) return refuse(c, WIRE_RC_MALFORMED, 0, nullptr);
                user_field = u;
                copy_text_n(user, sizeof user, u.data(), u.size());
            }
        }
        // The password stays in the receive buffer: binary data, compared
        // with its length over every byte.
        std::span<const uint8_t> pass;
        if ((flags & 0x40) && !skip_creds) pass = wire_binary(r);
        // Full mode: every flagged field present, the user name a valid
        // string, and nothing after the last field.
        if (full && (skip_creds || !r.ok || wire_left(r) != 0 || !check_utf8(user_field)))
            return refuse(c, WIRE_RC_MALFORMED, 0, nullptr);
        memcpy(c->username, user, sizeof user);

        if (!authorize_connect(c, user, pass.data(), pass.size()))
            return refuse_login(c, WIRE_RC_BAD_CREDENTIALS, "bad credentials");
        // A will is a publication: the publish rules that would refuse it as
        // a PUBLISH refuse the CONNECT, which the client sees at once,
        // rather than the will being lost when the connection ends. The
        // rules are asked again when it is published (teardown.cpp,
        // will_delay.cpp). An older connection with this identifier stays.
        if (c->has_will && c->will_topic && c->will_topic[0] &&
            !authorize_publish(c, c->will_topic))
            return refuse_login(c, WIRE_RC_NOT_AUTHORIZED, "will topic not authorized");

        take_over(c, clean);

        // Persistent sessions are for MQTT 3.1.1 clients without clean session.
        session_detach(c);
        uint8_t present = 0;
        session *s = session_find(c->client_id);
        if (s && full && session_expired(s, time(nullptr))) { // not swept yet
            session_destroy(s);
            s = nullptr;
        }
        // Full mode: an MQTT 5 client has a session while it asks for one
        // (Session Expiry Interval above 0) or resumes one (Clean Start 0).
        const bool v5_keep = full && level5 && (c->session_expiry_s > 0 || (!clean && s));
        if (!v5_keep && (level5 || clean)) {
            if (s) {
                s_fs_dirty_sess = 1;
                session_destroy(s);
            }
        } else {
            s_fs_dirty_sess = 1;
            if (s && clean) { // Clean Start with a new session
                session_destroy(s);
                s = nullptr;
            }
            if (s) {
                present = 1;
            } else {
                s = session_create(c->client_id);
            }
            if (s) {
                session_attach(c, s);
                if (full) session_expiry_set(s, level5, c->session_expiry_s);
            }
        }

        if (level5 && full) {
            ack.session_present = present != 0;
            connack_send_v5(c, ack);
        } else if (level5) {
            send_bytes(c, {0x20, 0x03, 0x00, 0x00, 0x00});
        } else {
            // MQTT 3.1 has no Session Present flag: the byte is reserved.
            send_bytes(c, {0x20, 0x02, level == 3 ? (uint8_t)0 : present, 0x00});
        }
        c->connected = 1;
        event_connected(c, clean);
        if (present && s->queue_head) {
            // Every queued message, oldest first, paced to the client's reading.
            paced_start_replay(c, s);
            paced_top_up(c);
        }
        return 1;
    }
fail:
    c->closing = 1;
    return -1;
}
