// The outbound queue of each bridge: messages matched by its out mappings,
// oldest first, kept until the remote acknowledges them (QoS 1 and 2) or
// until they are written (QoS 0); bounded by message count and bytes; saved
// as bridge-NAME.json in the storage directory and loaded at start. With a
// journal, each QoS 1 and 2 message queued and each one leaving the queue is
// also a journal record (bridge_journal.cpp), and the file is a checkpoint.
#include <unistd.h>
#include <yyjson.h>

#include <cstdlib>
#include <cstring>

#include "bridge/bridge.h"
#include "core/base64.h"
#include "core/body.h"
#include "core/core.h"
#include "core/journal_hooks.h"
#include "protocol/codec/topics.h"
#include "protocol/handlers/checks.h"
#include "protocol/outlets.h"
#include "storage/journal_store.h"
#include "storage/storage.h"

bridge *s_bridge_origin = nullptr;

namespace {

void item_erase(bridge *b, size_t i) {
    bridge_item &it = b->queue[i];
    if (s_journal_on && it.seq) [[unlikely]]
        bridge_journal_done(b, it);
    b->queue_bytes -= it.body ? it.body->len : 0;
    if (it.qos == 0) b->qos0_count--;
    body_release(it.body);
    free(it.remote_topic);
    if (i < b->sent_count) b->sent_count--;
    b->queue.erase(b->queue.begin() + (ptrdiff_t)i);
    bridge_queue_changed(b);
}

// Makes room for a message of len bytes: the oldest unsent QoS 0 message goes
// first, then the oldest unsent one, then the oldest in flight. Each counted.
void make_room(bridge *b, size_t len) {
    const bridge_config &c = b->cfg;
    while (!b->queue.empty() &&
           (b->queue.size() >= c.queue_max_messages || b->queue_bytes + len > c.queue_max_bytes)) {
        size_t victim = b->queue.size();
        if (b->qos0_count > 0)
            for (size_t i = b->sent_count; i < b->queue.size(); i++)
                if (b->queue[i].qos == 0) {
                    victim = i;
                    break;
                }
        if (victim == b->queue.size()) victim = b->sent_count < b->queue.size() ? b->sent_count : 0;
        item_erase(b, victim);
        b->dropped++;
    }
}

// Takes over body and remote_topic (either way).
void push(bridge *b, uint16_t mapping, msg_body *body, int qos, int retain,
          char *remote_topic = nullptr, uint64_t seq = 0) {
    const size_t len = body->len;
    if (len > b->cfg.queue_max_bytes) {
        body_release(body);
        free(remote_topic);
        b->dropped++;
        return;
    }
    make_room(b, len);
    bridge_item it{body,         (uint8_t)qos, (uint8_t)(retain ? 1 : 0), BQ_UNSENT, 0, 0, mapping,
                   remote_topic, seq};
    b->queue.push_back(it);
    b->queue_bytes += len;
    if (qos == 0) b->qos0_count++;
    // A message the remote is to acknowledge is a journal record (QoS 0 may
    // be lost: it is saved with the queue's next checkpoint).
    if (s_journal_on && qos > 0) [[unlikely]]
        bridge_journal_queued(b, b->queue.back());
    // QoS 0 while the link is up goes out at once; nothing to save for it.
    if (qos > 0 || b->state != BRIDGE_CONNECTED) bridge_queue_changed(b);
}

} // namespace

void bridge_queue_changed(bridge *b) {
    b->dirty = true;
    state_changed(state_kind::bridge_queue);
}

void bridge_route(const char *topic, msg_body *body, const uint8_t *payload, size_t len, int qos,
                  int retain) {
    if (s_bridges.list.empty()) return;
    for (auto &bp : s_bridges.list) {
        bridge *b = bp.get();
        if (b == s_bridge_origin) continue; // came in over this bridge: never back out
        const auto &maps = b->cfg.topics;
        for (size_t i = 0; i < maps.size(); i++) {
            const bridge_mapping &m = maps[i];
            if (!(m.dir & BRIDGE_DIR_OUT)) continue;
            if (!topic_matches(m.local_filter.c_str(), topic)) continue;
            // The topic must carry the local prefix it is stripped of.
            if (strncmp(topic, m.local_prefix.c_str(), m.local_prefix.size()) != 0) continue;
            msg_body *held = body ? body_hold(body) : body_new(topic, payload, len);
            if (!held) {
                b->dropped++;
                break;
            }
            push(b, (uint16_t)i, held, qos < m.qos ? qos : m.qos, retain);
            if (b->state == BRIDGE_CONNECTED) bridge_pump(b);
            break; // one copy per bridge: the first matching mapping decides
        }
    }
}

void bridge_queue_erase(bridge *b, size_t i) {
    if (i < b->queue.size()) item_erase(b, i);
}

int bridge_item_topic(const bridge *b, const bridge_item &it, char *out, size_t cap) {
    int n;
    if (it.remote_topic) {
        n = snprintf(out, cap, "%s", it.remote_topic);
    } else {
        // The local prefix stripped, the remote prefix added.
        const bridge_mapping &m = b->cfg.topics[it.mapping];
        const msg_body *body = it.body;
        const size_t skip =
            m.local_prefix.size() <= body->topic_len ? m.local_prefix.size() : body->topic_len;
        n = snprintf(out, cap, "%s%s", m.remote_prefix.c_str(), body->topic + skip);
    }
    return n > 0 && (size_t)n < cap ? n : -1;
}

void bridge_queue_clear(bridge *b) {
    for (bridge_item &it : b->queue) {
        body_release(it.body);
        free(it.remote_topic);
    }
    b->queue.clear();
    b->queue_bytes = 0;
    b->qos0_count = 0;
    b->sent_count = 0;
    b->next_seq = 1;
}

void bridge_queue_push_loaded(bridge *b, msg_body *body, int qos, int retain, char *remote_topic,
                              uint64_t seq) {
    push(b, 0, body, qos, retain, remote_topic, seq);
    if (seq >= b->next_seq) b->next_seq = seq + 1;
}

void bridge_queue_rewind(bridge *b) {
    b->sent_count = 0;
}

bridge_item *bridge_queue_find(bridge *b, uint16_t id) {
    for (size_t i = 0; i < b->sent_count; i++)
        if (b->queue[i].packet_id == id && b->queue[i].qos > 0) return &b->queue[i];
    return nullptr;
}

void bridge_queue_remove(bridge *b, bridge_item *it) {
    for (size_t i = 0; i < b->sent_count; i++)
        if (&b->queue[i] == it) {
            item_erase(b, i);
            return;
        }
}

// ---- The queue file ----

std::string bridge_file_name(const std::string &bridge_name) {
    return "bridge-" + bridge_name + ".json";
}

bool bridge_file_write(const bridge_file &c, bool temp_only) {
    const std::string name = bridge_file_name(c.name);
    char *b64 = (char *)malloc(base64_encoded_size(FS_B64_CHUNK));
    FILE *f = b64 ? fs_atomic_begin(name.c_str()) : nullptr;
    bool ok = false;
    if (f) {
        fs_json_out w{f, b64, true};
        fs_json_raw(&w, "{", 1);
        fs_json_key(&w, "version", true);
        fs_json_int(&w, 2);
        fs_json_key(&w, "bridge", false);
        fs_json_str(&w, (const unsigned char *)c.name.data(), c.name.size());
        fs_json_key(&w, "messages", false);
        fs_json_raw(&w, "[", 1);
        bool first = true;
        for (const bridge_file_item &it : c.items) {
            if (!first) fs_json_raw(&w, ",", 1);
            first = false;
            fs_json_raw(&w, "{", 1);
            // The message as it goes to the remote: a restart with other
            // mappings sends it where it was meant to go.
            fs_json_text(&w, "remote_topic", (const unsigned char *)it.topic.data(),
                         it.topic.size(), true);
            fs_json_key(&w, "qos", false);
            fs_json_int(&w, it.qos);
            fs_json_key(&w, "retain", false);
            fs_json_bool(&w, it.retain != 0);
            fs_json_text(&w, "payload", it.body->data, it.body->len, false);
            // MQTT 5: the message's properties and expiry, when it has them.
            if (it.body->props_len) {
                fs_json_key(&w, "props_b64", false);
                fs_json_b64(&w, it.body->props, it.body->props_len);
            }
            if (it.body->expiry_ms) {
                fs_json_key(&w, "expiry_ms", false);
                fs_json_int(&w, it.body->expiry_ms);
            }
            fs_json_raw(&w, "}", 1);
        }
        fs_json_raw(&w, "]}", 2);
        if (!temp_only) {
            ok = fs_atomic_commit(name.c_str(), f, w.ok) == 0;
        } else {
            // Synced, left under its temporary name for the checkpoint's rename.
            ok = w.ok && fflush(f) == 0 && fsync(fileno(f)) == 0;
            ok = fclose(f) == 0 && ok;
            if (!ok) {
                char tmp[FS_PATH_CAP];
                fs_join(tmp, sizeof tmp, (name + ".tmp").c_str());
                unlink(tmp);
            }
        }
    }
    free(b64);
    return ok;
}

bool bridge_file_capture(bridge *b, bridge_file *c, bool number) {
    try {
        c->name = b->cfg.name;
        c->items.reserve(b->queue.size());
        char topic[BRIDGE_REMOTE_TOPIC_CAP];
        for (const bridge_item &it : b->queue) {
            const int n = bridge_item_topic(b, it, topic, sizeof topic);
            if (n < 0) continue; // could never be sent either
            c->items.push_back({it.body, it.qos, it.retain, std::string(topic, n)});
        }
    } catch (...) {
        c->items.clear();
        return false;
    }
    for (bridge_file_item &it : c->items)
        body_hold(it.body);
    if (number) bridge_queue_number(b);
    return true;
}

uint64_t bridge_queue_number(bridge *b) {
    uint64_t k = 0;
    char topic[BRIDGE_REMOTE_TOPIC_CAP];
    for (bridge_item &it : b->queue)
        it.seq = bridge_item_topic(b, it, topic, sizeof topic) < 0 ? 0 : ++k;
    b->next_seq = k + 1;
    return k;
}

void bridge_file_release(bridge_file &c) {
    for (bridge_file_item &it : c.items)
        body_release(it.body);
    c.items.clear();
}

void bridge_persist(bool force) {
    fs_mutexes_ready();
    if (!s_fs_cfg.persist || !s_fs.usable) return;
    // With a journal the files are checkpoints, written with the other state files.
    if (fs_journal_keeps()) return;
    std::vector<bridge_file> caps;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        const int64_t now = fs_now_ms();
        for (auto &bp : s_bridges.list) {
            bridge *b = bp.get();
            if (!b->dirty && !force) continue;
            if (!force && now - b->persist_ms < FS_SNAPSHOT_MIN_GAP_MS) continue;
            bridge_file c;
            if (!bridge_file_capture(b, &c, false)) continue; // stays dirty: tried again
            b->dirty = false;
            b->persist_ms = now;
            caps.push_back(std::move(c));
        }
    }
    for (bridge_file &c : caps) {
        bool ok = bridge_file_write(c, false);
        bridge_file_release(c);
        if (!ok) {
            {
                std::lock_guard<std::mutex> lock(s_mutex);
                for (auto &bp : s_bridges.list)
                    if (bp->cfg.name == c.name) bp->dirty = true;
            }
            {
                std::lock_guard<std::mutex> lock(s_fs_qmutex);
                s_fs_stats.write_errors++;
            }
            fs_set_warning("storage: bridge %s queue write failed; will retry", c.name.c_str());
        }
    }
}

namespace {

// The body of a saved message: its payload, and its MQTT 5 properties and
// expiry when the entry has them (properties that are not a whole block of
// forwardable ones are left out). Null when memory ran out.
msg_body *load_body(yyjson_val *m, const unsigned char *payload, size_t plen) {
    yyjson_val *e = yyjson_obj_get(m, "expiry_ms");
    const int64_t expiry = yyjson_is_int(e) && yyjson_get_sint(e) > 0 ? yyjson_get_sint(e) : 0;
    size_t n = 0;
    yyjson_val *pv = yyjson_obj_get(m, "props_b64");
    unsigned char *props = pv ? fs_b64_decode_val(pv, &n) : nullptr;
    if (props && (n == 0 || !check_forwardable_props({props, n}))) {
        free(props);
        props = nullptr;
        n = 0;
    }
    msg_body *body = props || expiry ? body_new_props(nullptr, payload, plen, props, n, expiry)
                                     : body_new(nullptr, payload, plen);
    free(props);
    return body;
}

} // namespace

void bridge_queue_load(bridge *b) {
    if (!s_fs_cfg.persist || !s_fs.usable) return;
    const std::string file = bridge_file_name(b->cfg.name);
    const char *name = file.c_str();
    size_t len = 0;
    fs_read_status st;
    char *text = fs_read_whole(name, &len, &st);
    if (!text) {
        if (st != FS_READ_ABSENT)
            fs_set_warning("storage: bridge %s: cannot read %s", b->cfg.name.c_str(), name);
        return;
    }
    yyjson_doc *doc = yyjson_read_opts(text, len, YYJSON_READ_INSITU, nullptr, nullptr);
    yyjson_val *msgs = doc ? yyjson_obj_get(yyjson_doc_get_root(doc), "messages") : nullptr;
    if (!msgs || !yyjson_is_arr(msgs)) {
        yyjson_doc_free(doc);
        free(text);
        fs_quarantine(name);
        fs_set_warning("storage: bridge %s: %s is damaged; set aside", b->cfg.name.c_str(), name);
        return;
    }
    // The file replaces what the queue held: it was written from it at the last stop.
    bridge_queue_clear(b);
    b->queue_known = true;
    size_t idx, max, bad = 0;
    yyjson_val *m;
    yyjson_arr_foreach(msgs, idx, max, m) {
        unsigned char *tfree = nullptr, *rfree = nullptr, *pfree = nullptr;
        size_t tlen = 0, rlen = 0, plen = 0;
        // Entries carry the topic at the remote; files of the first format
        // carry the local topic and the index of the mapping to take.
        const unsigned char *rtopic = fs_get_text(m, "remote_topic", &rfree, &rlen);
        const unsigned char *topic = rtopic ? nullptr : fs_get_text(m, "topic", &tfree, &tlen);
        const unsigned char *payload = fs_get_text(m, "payload", &pfree, &plen);
        yyjson_val *q = yyjson_obj_get(m, "qos");
        yyjson_val *mp = yyjson_obj_get(m, "mapping");
        const int64_t qos = yyjson_is_int(q) ? yyjson_get_sint(q) : -1;
        const int64_t map = yyjson_is_int(mp) ? yyjson_get_sint(mp) : 0;
        const int retain = yyjson_get_bool(yyjson_obj_get(m, "retain"));
        bool ok = payload && qos >= 0 && qos <= 2;
        if (ok && rtopic) {
            ok = rlen > 0 && rlen < BRIDGE_REMOTE_TOPIC_CAP && topic_name_valid(rtopic, rlen) &&
                 !memchr(rtopic, '+', rlen) && !memchr(rtopic, '#', rlen);
            char *rt = ok ? (char *)malloc(rlen + 1) : nullptr;
            msg_body *body = rt ? load_body(m, payload, plen) : nullptr;
            if (body) {
                memcpy(rt, rtopic, rlen);
                rt[rlen] = 0;
                // Numbered in file order, as the checkpoint that wrote it numbered them.
                bridge_queue_push_loaded(b, body, (int)qos, retain, rt, idx + 1);
            } else {
                free(rt);
                ok = false;
            }
        } else if (ok) {
            ok = topic && tlen > 0 && tlen < TOPIC_CAP && map >= 0 &&
                 (size_t)map < b->cfg.topics.size() && topic_name_valid(topic, tlen);
            char tbuf[TOPIC_CAP];
            msg_body *body = nullptr;
            if (ok) {
                memcpy(tbuf, topic, tlen);
                tbuf[tlen] = 0;
                body = body_new(tbuf, payload, plen);
            }
            if (body)
                push(b, (uint16_t)map, body, (int)qos, retain, nullptr, idx + 1);
            else
                ok = false;
        }
        if (!ok) bad++;
        free(tfree);
        free(rfree);
        free(pfree);
    }
    b->next_seq = max + 1;
    yyjson_doc_free(doc);
    free(text);
    b->dirty = false;
    if (bad)
        fs_set_warning("storage: bridge %s: %zu damaged messages in %s skipped",
                       b->cfg.name.c_str(), bad, name);
}
