// The bridges' outbound queues in the journal: the records of a message
// queued and of one leaving the queue, their replay into the queues at load,
// and the queues' part of a checkpoint (numbered anew, written as
// bridge-NAME.json through the checkpoint's generation).
//
// A queued message is named by its number (bridge_item::seq):
//  1. The loader numbers a file's messages 1..n in file order; a checkpoint
//     numbers the live queue the same way as it captures it for the file it
//     writes, and hands over a JOURNAL_BRIDGE_CUT in the same hold of s_mutex,
//     right after the cut. So the records after a checkpoint's cut name the
//     messages as the loader of that checkpoint's file numbers them.
//  2. A replay that starts from an older file (a crash during the compaction,
//     or a checkpoint whose files were not written) meets the cut in the
//     middle: the queue it rebuilt is the captured one, and it numbers it
//     anew as the capture did. The first cut of the journal its file follows
//     is the one that wrote the file, already numbered by the load: skipped.
//  3. QoS 1 and 2 messages are journaled; QoS 0 ones only reach the file at
//     the next checkpoint (and a record then names them as the others).
//  4. A record of a bridge not configured at load is counted and warned,
//     never applied; one naming a number the queue does not hold is skipped.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "bridge/bridge.h"
#include "core/body.h"
#include "core/core.h"
#include "core/journal_hooks.h"
#include "protocol/handlers/checks.h"
#include "storage/journal.h"
#include "storage/journal_store.h"
#include "storage/storage.h"

struct fs_bridge_capture {
    std::vector<bridge_file> files;
};

namespace {

constexpr size_t UNCONFIGURED_NAMES_MAX = 256; // bytes of names the warning lists

bridge *find_bridge(std::string_view name) {
    for (auto &bp : s_bridges.list)
        if (bp->cfg.name == name) return bp.get();
    return nullptr;
}

// The replay's facts about b, made when its first record comes.
fs_bridge_replay::seen &seen_of(fs_bridge_replay &ctx, const journal_plan &plan, bridge *b) {
    for (auto &s : ctx.bridges)
        if (s.bridge == b) return s;
    ctx.bridges.push_back({b, journal_plan_from(plan, bridge_file_name(b->cfg.name)), 0});
    return ctx.bridges.back();
}

void note_unconfigured(fs_bridge_replay &ctx, std::string_view name) {
    ctx.unconfigured++;
    const std::string quoted = "'" + std::string(name) + "'";
    if (ctx.unconfigured_names.find(quoted) != std::string::npos) return;
    if (ctx.unconfigured_names.size() + quoted.size() > UNCONFIGURED_NAMES_MAX) return;
    if (!ctx.unconfigured_names.empty()) ctx.unconfigured_names += ", ";
    ctx.unconfigured_names += quoted;
}

bool apply_queued(fs_bridge_replay &ctx, bridge *b, const journal_bridge_queued &r) {
    const uint8_t *t = (const uint8_t *)r.topic.data();
    // As the file's loader checks a remote topic: a name, no wildcard, room for it.
    if (r.topic.size() >= BRIDGE_REMOTE_TOPIC_CAP || !topic_name_valid(t, r.topic.size()) ||
        memchr(t, '+', r.topic.size()) || memchr(t, '#', r.topic.size()) ||
        memchr(t, 0, r.topic.size()))
        return ++ctx.skipped, true;
    std::span<const uint8_t> props{(const uint8_t *)r.props.data(), r.props.size()};
    if (!props.empty() && !check_forwardable_props(props)) props = {};
    char *rt = (char *)malloc(r.topic.size() + 1);
    msg_body *body = rt ? body_new_props(nullptr, (const uint8_t *)r.payload.data(),
                                         r.payload.size(), props.data(), props.size(), r.expiry_ms)
                        : nullptr;
    if (!body) {
        free(rt);
        return ++ctx.skipped, true;
    }
    memcpy(rt, r.topic.data(), r.topic.size());
    rt[r.topic.size()] = 0;
    bridge_queue_push_loaded(b, body, r.qos, r.retain, rt, r.seq);
    return true;
}

void apply_done(fs_bridge_replay &ctx, bridge *b, uint64_t seq) {
    // Acknowledgements come in queue order: the match is near the front.
    for (size_t i = 0; i < b->queue.size(); i++)
        if (b->queue[i].seq == seq) {
            bridge_queue_erase(b, i);
            return;
        }
    ctx.skipped++;
}

} // namespace

// ---- records of the running broker (s_mutex held, journal on) ----

void bridge_journal_queued(bridge *b, bridge_item &it) {
    char topic[BRIDGE_REMOTE_TOPIC_CAP];
    const int n = bridge_item_topic(b, it, topic, sizeof topic);
    if (n < 0) return; // never sent, never saved: nothing to record
    it.seq = b->next_seq++;
    jn_bridge_queued(b->cfg.name, it.seq, {topic, (size_t)n}, it.body, it.qos, it.retain);
}

void bridge_journal_done(const bridge *b, const bridge_item &it) {
    jn_bridge_done(b->cfg.name, it.seq);
}

// ---- load ----

std::vector<std::string> bridge_journal_store_names() {
    std::vector<std::string> names;
    for (auto &bp : s_bridges.list)
        names.push_back(bridge_file_name(bp->cfg.name));
    return names;
}

void bridge_journal_load(bool fresh) {
    for (auto &bp : s_bridges.list) {
        bridge *b = bp.get();
        // What a checkpoint stopped by a crash left under the temporary name.
        char tmp[FS_PATH_CAP];
        fs_join(tmp, sizeof tmp, (bridge_file_name(b->cfg.name) + ".tmp").c_str());
        unlink(tmp);
        if (fresh || !b->queue_known) bridge_queue_load(b);
        b->queue_loaded = true;
    }
}

bool bridge_journal_apply(fs_bridge_replay &ctx, const journal_plan &plan, uint64_t generation,
                          uint16_t type, std::span<const uint8_t> payload) {
    journal_bridge_queued q;
    journal_bridge_done d;
    journal_bridge_cut c;
    std::string_view name;
    switch (type) {
    case JOURNAL_BRIDGE_QUEUED:
        if (!journal_decode(payload, &q)) return false;
        name = q.bridge;
        break;
    case JOURNAL_BRIDGE_DONE:
        if (!journal_decode(payload, &d)) return false;
        name = d.bridge;
        break;
    case JOURNAL_BRIDGE_CUT:
        if (!journal_decode(payload, &c)) return false;
        name = c.bridge;
        break;
    default:
        return false;
    }
    bridge *b = find_bridge(name);
    if (!b) {
        note_unconfigured(ctx, name);
        return true;
    }
    fs_bridge_replay::seen &s = seen_of(ctx, plan, b);
    if (generation < s.from) return true; // the file is newer: it holds this change
    switch (type) {
    case JOURNAL_BRIDGE_QUEUED:
        return apply_queued(ctx, b, q);
    case JOURNAL_BRIDGE_DONE:
        apply_done(ctx, b, d.seq);
        return true;
    default: {
        // Rule 2: the first cut of the file's own journal wrote that file.
        const bool own = generation == s.from && s.cut_gen != generation + 1;
        s.cut_gen = generation + 1;
        if (!own) bridge_queue_number(b);
        return true;
    }
    }
}

void bridge_journal_replayed(const fs_bridge_replay &ctx) {
    if (ctx.unconfigured)
        fs_set_warning("storage: journal replay skipped %llu records of bridges not configured "
                       "(%s)",
                       (unsigned long long)ctx.unconfigured, ctx.unconfigured_names.c_str());
}

// ---- checkpoints ----

fs_bridge_capture *bridge_journal_capture() {
    fs_bridge_capture *c = new (std::nothrow) fs_bridge_capture;
    if (!c) return nullptr;
    try {
        c->files.reserve(s_bridges.list.size());
        for (auto &bp : s_bridges.list) {
            c->files.emplace_back();
            if (!bridge_file_capture(bp.get(), &c->files.back(), false)) throw std::bad_alloc();
        }
    } catch (...) {
        bridge_journal_capture_free(c);
        return nullptr;
    }
    // Numbered only once the whole capture is made, so that a capture that
    // fails changes nothing the journal's records rely on.
    for (auto &bp : s_bridges.list)
        jn_bridge_cut(bp->cfg.name, bridge_queue_number(bp.get()));
    return c;
}

void bridge_journal_capture_free(fs_bridge_capture *c) {
    if (!c) return;
    for (bridge_file &f : c->files)
        bridge_file_release(f);
    delete c;
}

bool bridge_journal_write_temps(fs_bridge_capture *c, std::vector<journal_snapshot_file> *files) {
    bool ok = true;
    std::vector<std::string> written;
    for (const bridge_file &f : c->files) {
        const std::string name = bridge_file_name(f.name);
        if (!bridge_file_write(f, true)) {
            ok = false;
            break;
        }
        written.push_back(name);
    }
    if (ok) {
        for (const std::string &n : written)
            files->push_back({n, n + ".tmp"});
    } else {
        for (const std::string &n : written) {
            char path[FS_PATH_CAP];
            fs_join(path, sizeof path, (n + ".tmp").c_str());
            unlink(path);
        }
    }
    bridge_journal_capture_free(c);
    return ok;
}

void bridge_journal_prune(journal_generation *gen,
                          const std::vector<journal_snapshot_file> &files) {
    auto &stores = gen->stores;
    for (size_t i = 0; i < stores.size();) {
        const std::string &n = stores[i].name;
        bool listed = false;
        for (const journal_snapshot_file &f : files)
            listed = listed || f.name == n;
        if (!listed && n.starts_with("bridge-") && n.ends_with(".json"))
            stores.erase(stores.begin() + (ptrdiff_t)i);
        else
            i++;
    }
}
