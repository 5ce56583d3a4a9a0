// CONNECT: protocol checks, client identifier, will, credentials, takeover of
// older connections with the same identifier, session binding, CONNACK and queue replay.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "protocol/protocol.h"
#include "storage/storage.h"
#include "transport/transport.h"

namespace {

// Reads one length-prefixed field at *p of a body of len bytes. When the whole
// field fits, copies at most cap-1 bytes (the text ends at a NUL) and moves
// past it; when only the length fits, moves past the length; else stays.
// Returns a view of the field's bytes (null when it did not fit).
const uint8_t *read_field(const uint8_t *body, size_t len, size_t *p, size_t *n_out) {
    *n_out = 0;
    if (*p + 2 > len) return nullptr;
    size_t n = ((size_t)body[*p] << 8) | body[*p + 1];
    if (*p + 2 + n > len) {
        *p += 2;
        return nullptr;
    }
    const uint8_t *f = body + *p + 2;
    *p += 2 + n;
    *n_out = n;
    return f;
}

void read_text(const uint8_t *body, size_t len, size_t *p, char *dst, size_t cap) {
    size_t n;
    const uint8_t *f = read_field(body, len, p, &n);
    if (f) copy_text_n(dst, cap, f, n);
}

// Skips an MQTT 5 property block at *p, when one can be decoded.
void skip_properties(const uint8_t *body, size_t len, size_t *p) {
    if (*p >= len) return;
    uint32_t plen;
    size_t used;
    if (mqtt_decode_varlen(body + *p, len - *p, &plen, &used) == 0) {
        // A block announced beyond the body leaves nothing further to read.
        *p = (*p + used + plen > len) ? len : *p + used + plen;
    }
}

// FNV-1a of an identifier; never 0, so records before CONNECT (hash 0) never match.
uint32_t id_hash(const char *id) {
    uint32_t h = 2166136261u;
    for (; *id; id++) h = (h ^ (uint8_t)*id) * 16777619u;
    return h ? h : 1;
}

// Every record whose identifier CONNECT has set, by identifier hash, so a
// takeover looks at the records that may share its identifier instead of
// walking all of s_clients. A record is in it from the moment its identifier
// is known until free_client. Guarded by s_mutex.
constexpr size_t ID_INDEX_SIZE = 2048;  // buckets; a power of two above the record limit
client *s_id_index[ID_INDEX_SIZE];

client **id_bucket(uint32_t h) { return &s_id_index[h & (ID_INDEX_SIZE - 1)]; }

void client_index_add(client *c) {
    if (c->id_hash) client_index_remove(c);  // never listed twice
    c->id_hash = id_hash(c->client_id);
    client **b = id_bucket(c->id_hash);
    c->id_next = *b;
    *b = c;
}

// Takeover: every other connection with this identifier goes, silently.
void take_over(client *c) {
    for (;;) {
        client *o = *id_bucket(c->id_hash);
        while (o && (o == c || o->id_hash != c->id_hash || strcmp(o->client_id, c->client_id) != 0))
            o = o->id_next;
        if (!o) return;
        // Unlinked from s_clients, then freed (which also drops it from the index).
        for (client **pp = &s_clients; *pp; pp = &(*pp)->next) {
            if (*pp == o) {
                *pp = o->next;
                break;
            }
        }
        o->has_will = 0;
        o->closing = 1;
        free_client(o);
    }
}

void send_bytes(client *c, std::initializer_list<uint8_t> b) {
    client_send_packet(c, b.begin(), b.size());
}

}  // namespace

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
    if (len < 2) goto fail;
    {
        size_t name_len = ((size_t)body[0] << 8) | body[1];
        if (name_len > len - 2 || name_len != 4 || memcmp(body + 2, "MQTT", 4) != 0 || len < 7)
            goto fail;
    }
    if (body[6] != 4 && body[6] != 5) {
        send_bytes(c, {0x20, 0x02, 0x00, 0x01});
        goto fail;
    }
    if (len < 10) goto fail;
    c->protocol_level = body[6];
    {
        const uint8_t flags = body[7];
        if (flags & 0x01) goto fail;
        c->keepalive_s = (body[8] << 8) | body[9];
        const bool level5 = c->protocol_level == 5;
        size_t p = 10;
        if (level5 && len > 10) skip_properties(body, len, &p);

        read_text(body, len, &p, c->client_id, sizeof c->client_id);
        const bool clean = (flags & 0x02) != 0;
        if (!c->client_id[0]) {
            if (!level5 && !clean) {
                send_bytes(c, {0x20, 0x02, 0x00, 0x02});
                goto fail;
            }
            snprintf(c->client_id, sizeof c->client_id, "client_%u",
                     (unsigned)(c->sock & 0xFFFF));
        }
        // From here on a later CONNECT with this identifier takes this one
        // over, also if this one is refused below and not yet freed.
        client_index_add(c);

        if (flags & 0x04) {
            if (level5 && p < len) skip_properties(body, len, &p);
            if (p + 2 <= len) {
                read_text(body, len, &p, c->will_topic, sizeof c->will_topic);
                size_t n;
                const uint8_t *f = read_field(body, len, &p, &n);
                if (f) {
                    c->will_payload = (uint8_t *)malloc(n + 1);
                    if (c->will_payload) {
                        memcpy(c->will_payload, f, n);
                        c->will_payload[n] = 0;
                        c->will_len = n;
                    }
                }
            }
            c->has_will = 1;
            c->will_qos = (flags >> 3) & 3;
            c->will_retain = (flags >> 5) & 1;
        }

        char user[128] = {0}, pass[128] = {0};
        bool skip_creds = false;
        if (flags & 0x80) {
            if (p + 2 > len) skip_creds = true;
            else read_text(body, len, &p, user, sizeof user);
        }
        if ((flags & 0x40) && !skip_creds) read_text(body, len, &p, pass, sizeof pass);
        memcpy(c->username, user, sizeof user);

        if (!auth_check(user, pass)) {
            c->has_will = 0;
            if (level5) send_bytes(c, {0x20, 0x03, 0x00, 0x86, 0x00});
            else send_bytes(c, {0x20, 0x02, 0x00, 0x05});
            c->closing = 1;
            memset(pass, 0, sizeof pass);
            return 1;
        }
        memset(pass, 0, sizeof pass);

        take_over(c);

        // Persistent sessions are for MQTT 3.1.1 clients without clean session.
        session_detach(c);
        uint8_t present = 0;
        session *s = session_find(c->client_id);
        if (level5 || clean) {
            if (s) {
                s_fs_dirty_sess = 1;
                session_destroy(s);
            }
        } else {
            s_fs_dirty_sess = 1;
            if (s) {
                present = 1;
            } else {
                s = session_create(c->client_id);
            }
            if (s) {
                if (s->attached_client) {
                    s->attached_client->session = nullptr;
                    s->attached_client = nullptr;
                }
                subs_free(c->subs);
                c->subs = s->subs;
                s->subs = nullptr;
                s->attached_client = c;
                s->last_seen = time(nullptr);
                c->session = s;
            }
        }

        if (level5) send_bytes(c, {0x20, 0x03, 0x00, 0x00, 0x00});
        else send_bytes(c, {0x20, 0x02, present, 0x00});
        c->connected = 1;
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
