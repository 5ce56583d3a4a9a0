// Shared subscriptions: the groups keyed by (share name, filter), their
// members (a connection without a session, or a session and through it the
// connection attached to it), the round-robin cursor of each group, the tree
// of group filters that finds the groups a topic matches, the in-flight
// deliveries of members without a session, handed to another member when
// the member goes, and each group's queue of QoS 1 and 2 messages that no
// member had room for. Every function here needs s_mutex held.
//
// No message a group accepted is lost while a member remains:
//  1. a QoS 1 or 2 message goes only to a member with room: its Receive
//     Maximum not reached, and what it holds unacknowledged (a member
//     without a session: its tracked deliveries; with one: its session
//     queue) below the bound that would make it forget one;
//  2. when no online member has room, the message waits in the group's
//     queue (bounded like a session queue, oldest dropped first and
//     counted) and goes out in order as members acknowledge;
//  3. a member without a session that goes hands every delivery it did not
//     acknowledge to the others (or to the group's queue), oldest first;
//     a member with a session keeps them in its session for its return.
#include "protocol/state/shared_subs.h"

#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/body.h"
#include "core/core.h"
#include "core/memory_cap.h"
#include "protocol/codec/topics.h"
#include "protocol/connection.h"
#include "protocol/state/limits.h"
#include "protocol/state/onward.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"
#include "transport/transport.h"

namespace {

struct shared_group;

// A QoS 1 or 2 delivery to a member without a session, not yet acknowledged.
struct shared_inflight {
    msg_body *body; // one reference
    uint16_t pid;
    uint8_t qos; // as published: the next member's own granted QoS applies
    uint8_t retain;
};

// A QoS 1 or 2 message waiting in its group's queue for a member with room.
struct shared_waiting {
    msg_body *body; // one reference, counted by the memory cap
    uint8_t qos;
    uint8_t retain;
};

} // namespace

struct shared_member {
    shared_group *group;
    client *c;  // the owner when it has no session, else null
    session *s; // the owner session; its attached connection receives
    // Granted QoS and the group's filter; a record of its own, never filed
    // in the topic index, handed to the delivery path as the subscription.
    subscription sub;
    shared_member *owner_next; // next membership of the same owner
    std::deque<shared_inflight> inflight;
};

namespace {

// One level of the group filter tree.
struct shared_node {
    std::unordered_map<std::string, std::unique_ptr<shared_node>> kids; // by level text
    std::vector<shared_group *> groups; // groups whose filter ends here
    shared_node *parent = nullptr;      // null for the root
    std::string level;                  // this node's key in its parent
};

struct shared_group {
    std::string key; // NAME, NUL, FILTER
    std::vector<shared_member *> members;
    size_t cursor = 0; // where the next round-robin search starts
    shared_node *node;
    std::deque<shared_waiting> queue; // oldest first
    size_t queue_bytes = 0;           // body_queued_size of each entry
};

// The groups by key and the tree of their filters. Guarded by s_mutex.
struct shared_state {
    std::unordered_map<std::string, std::unique_ptr<shared_group>> groups;
    shared_node root;
    std::vector<shared_group *> scratch; // matches of one dispatch
    bool scratch_busy = false;
};
shared_state s_shared;

std::string group_key(const char *text, size_t name_len, const char *filter) {
    std::string k(text + 7, name_len);
    k.push_back('\0');
    k.append(filter);
    return k;
}

// Calls fn with each level of the filter or topic text (empty levels included).
template <class Fn> void each_level(const char *text, Fn &&fn) {
    const char *p = text;
    for (;;) {
        const char *slash = strchr(p, '/');
        const size_t n = slash ? (size_t)(slash - p) : strlen(p);
        fn(std::string_view(p, n));
        if (!slash) return;
        p = slash + 1;
    }
}

shared_node *node_for(const char *filter) {
    shared_node *n = &s_shared.root;
    each_level(filter, [&](std::string_view level) {
        auto &kid = n->kids[std::string(level)];
        if (!kid) {
            kid = std::make_unique<shared_node>();
            kid->parent = n;
            kid->level = level;
        }
        n = kid.get();
    });
    return n;
}

// Adds every group under n that matches the topic levels [i, end) to out.
// Each node is reached along one path only, so the walk visits at most the
// nodes of the tree, and a level deeper per topic level.
void match(const shared_node *n, const std::vector<std::string_view> &levels, size_t i, bool dollar,
           std::vector<shared_group *> &out) {
    // "#" takes what is left, also nothing (the parent level: "a/#" matches "a").
    // Neither wildcard takes the first level of a topic that starts with '$'.
    const bool wild_ok = !(dollar && i == 0);
    if (wild_ok) {
        auto h = n->kids.find("#");
        if (h != n->kids.end())
            out.insert(out.end(), h->second->groups.begin(), h->second->groups.end());
    }
    if (i == levels.size()) {
        out.insert(out.end(), n->groups.begin(), n->groups.end());
        return;
    }
    auto e = n->kids.find(std::string(levels[i]));
    if (e != n->kids.end() && levels[i] != "+" && levels[i] != "#")
        match(e->second.get(), levels, i + 1, dollar, out);
    if (wild_ok) {
        auto p = n->kids.find("+");
        if (p != n->kids.end()) match(p->second.get(), levels, i + 1, dollar, out);
    }
}

client *member_client(const shared_member *m) {
    return m->s ? m->s->attached_client : m->c;
}

bool online(const client *c) {
    return c && c->connected && !c->closing && c->sock >= 0;
}

// Output below the paced low-water mark: a member that reads slowly is
// passed over while another keeps up (for QoS 0 too).
bool reads_fast(const client *c) {
    return client_output_pending(c) < PACED_LOW_WATER;
}

// True when m, online, may take one more message of this QoS without going
// beyond its window or making its holder forget one it has not acknowledged.
bool has_room(const shared_member *m, const client *c, int qos) {
    if (qos == 0) return true;
    if (!flow_window_open(c)) return false;
    if (m->s)
        return m->s->queue_count < SESSION_QUEUE_MAX_MSGS &&
               m->s->queue_bytes < SESSION_QUEUE_MAX_BYTES;
    return m->inflight.size() < SHARED_INFLIGHT_MAX;
}

// The member the next message goes to: round robin among the online members
// with room that read fast, else among the online ones with room; only when
// no member is online, among the detached sessions whose queues have room
// (QoS 1 and 2). Null when none can take it. At most three walks over the
// group's members.
shared_member *pick(shared_group *g, int qos, const shared_member *except) {
    const size_t n = g->members.size();
    bool any_online = false;
    for (int pass = 0; pass < 3; pass++) {
        if (pass == 2 && (any_online || qos == 0)) break;
        for (size_t k = 0; k < n; k++) {
            const size_t at = (g->cursor + k) % n;
            shared_member *m = g->members[at];
            if (m == except) continue;
            const client *c = member_client(m);
            bool ok;
            if (pass < 2) {
                if (!online(c)) continue;
                any_online = true;
                ok = has_room(m, c, qos) && (pass == 1 || reads_fast(c));
            } else {
                ok = m->s && !m->s->attached_client && m->s->queue_count < SESSION_QUEUE_MAX_MSGS &&
                     m->s->queue_bytes < SESSION_QUEUE_MAX_BYTES;
            }
            if (!ok) continue;
            g->cursor = at + 1;
            return m;
        }
    }
    return nullptr;
}

// Sends the message to m; a member without a session keeps its QoS 1 and 2
// deliveries until acknowledged (pick saw to it that it has room for one
// more). body may be null (made on need).
void give(shared_member *m, const char *topic, const uint8_t *payload, size_t len, int qos,
          int retain, msg_body *body) {
    client *c = member_client(m);
    const fanout_target t{online(c) ? c : nullptr, m->s, &m->sub};
    if (!t.c && !t.s) return;
    const queued_msg *tail = m->s ? m->s->queue_tail : nullptr;
    const uint16_t pid = fanout_deliver_one(topic, payload, len, qos, retain, body, t);
    if (m->s) {
        // The session queue holds it until acknowledged, as the group's.
        if (m->s->queue_tail && m->s->queue_tail != tail) m->s->queue_tail->shared = 1;
        return;
    }
    if (pid == 0) return;
    msg_body *b = body ? body_hold(body) : body_new(topic, payload, len);
    if (!b) return;
    try {
        m->inflight.push_back({b, pid, (uint8_t)qos, (uint8_t)(retain ? 1 : 0)});
    } catch (const std::bad_alloc &) {
        body_release(b);
    }
}

void count_dropped() {
    s_broker.session_dropped++;
    s_broker.health.shared_dropped++;
}

void queue_pop_front(shared_group *g) {
    shared_waiting &w = g->queue.front();
    g->queue_bytes -= body_queued_size(w.body);
    memcap_body_dropped(w.body);
    body_release(w.body);
    g->queue.pop_front();
}

// Puts a message into g's queue (its reference taken over): at the back, or
// at the front for one older than the queue. Beyond the limits of a session
// queue (or the broker-wide memory cap) the oldest go first, the newest
// always stays.
void queue_add(shared_group *g, msg_body *b, int qos, int retain, bool front) {
    const shared_waiting w{b, (uint8_t)qos, (uint8_t)(retain ? 1 : 0)};
    try {
        if (front)
            g->queue.push_front(w);
        else
            g->queue.push_back(w);
    } catch (const std::bad_alloc &) {
        body_release(b);
        count_dropped();
        return;
    }
    memcap_body_held(b);
    const size_t len = body_queued_size(b);
    g->queue_bytes += len;
    while (g->queue.size() > 1 &&
           (g->queue.size() > SESSION_QUEUE_MAX_MSGS || g->queue_bytes > SESSION_QUEUE_MAX_BYTES)) {
        queue_pop_front(g);
        count_dropped();
    }
    for (size_t given = 0; given < len && g->queue.size() > 1 && memcap_queue_over();) {
        given += g->queue.front().body->len;
        queue_pop_front(g);
        count_dropped();
        memcap_count_queue_drop();
    }
}

// Hands g's queued messages, oldest first, to members with room, until one
// finds none. A message expired meanwhile goes unsent.
void queue_drain(shared_group *g) {
    const int64_t now = g->queue.empty() ? 0 : wall_clock_ms();
    while (!g->queue.empty()) {
        const shared_waiting w = g->queue.front();
        shared_member *m = body_expired(w.body, now) ? nullptr : pick(g, w.qos, nullptr);
        if (!m && !body_expired(w.body, now)) return;
        body_hold(w.body);
        queue_pop_front(g);
        if (m) give(m, w.body->topic, w.body->data, w.body->len, w.qos, w.retain, w.body);
        body_release(w.body);
    }
}

shared_member **owner_list(client *c, session *s) {
    return s ? (shared_member **)&s->shared : &mq(c)->shared;
}

// Takes m out of its group and its owner's list and frees it (its in-flight
// deliveries must be gone already). A group left empty goes with its node's entry.
void member_free(shared_member *m, shared_member **list) {
    for (shared_member **pp = list; *pp; pp = &(*pp)->owner_next) {
        if (*pp == m) {
            *pp = m->owner_next;
            break;
        }
    }
    shared_group *g = m->group;
    std::erase(g->members, m);
    if (g->cursor >= g->members.size()) g->cursor = 0;
    for (shared_inflight &f : m->inflight)
        body_release(f.body);
    delete m;
    if (!g->members.empty()) return;
    // Nobody is left to receive what waited.
    while (!g->queue.empty()) {
        queue_pop_front(g);
        count_dropped();
    }
    shared_node *n = g->node;
    std::erase(n->groups, g);
    s_shared.groups.erase(g->key); // frees g
    // Nodes that lead to no group any more go, so the tree stays as large as the groups.
    while (n->parent && n->groups.empty() && n->kids.empty()) {
        shared_node *up = n->parent;
        up->kids.erase(n->level); // frees n
        n = up;
    }
}

shared_member *find_member(shared_member *list, const std::string &key) {
    for (; list; list = list->owner_next)
        if (list->group->key == key) return list;
    return nullptr;
}

int add_member(client *c, session *s, const char *text, int granted) {
    size_t name_len = 0;
    const char *filter = shared_parse(text, &name_len);
    if (!filter) return -1;
    try {
        const std::string key = group_key(text, name_len, filter);
        shared_member **list = owner_list(c, s);
        if (shared_member *m = find_member(*list, key)) {
            m->sub.qos = granted;
            return 0;
        }
        // Memberships count against the per-connection subscription cap
        // apart from the connection's own list; the walk stops at the cap.
        const int cap = s_max_subscriptions.load(std::memory_order_relaxed);
        int held = 0;
        for (const shared_member *m = *list; cap > 0 && m && held < cap; m = m->owner_next)
            held++;
        if (cap > 0 && held >= cap) {
            s_broker.health.subscription_cap++;
            return -2;
        }
        auto &slot = s_shared.groups[key];
        if (!slot) {
            slot = std::make_unique<shared_group>();
            slot->key = key;
            slot->node = node_for(filter);
            slot->node->groups.push_back(slot.get());
        }
        shared_member *m = new shared_member{};
        m->group = slot.get();
        m->c = s ? nullptr : c;
        m->s = s;
        copy_text(m->sub.filter, sizeof m->sub.filter, filter);
        m->sub.qos = granted;
        slot->members.push_back(m);
        m->owner_next = *list;
        *list = m;
        queue_drain(slot.get()); // a member with room: what waited goes out
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

// Ends membership m (in its owner's list) and gives the deliveries it did not
// acknowledge (references taken over) to the other members, each once,
// oldest first: straight to members with room while nothing waits, the rest
// ahead of what waits in the group's queue, as they are older.
void hand_over(shared_member *m, shared_member **list, std::deque<shared_inflight> &pending) {
    shared_group *g = m->group;
    const bool last = g->members.size() == 1;
    member_free(m, list); // frees g when it was the last member
    size_t given = 0;
    for (; !last && given < pending.size() && g->queue.empty(); given++) {
        const shared_inflight &f = pending[given];
        shared_member *to = pick(g, f.qos, nullptr);
        if (!to) break;
        give(to, f.body->topic, f.body->data, f.body->len, f.qos, f.retain, f.body);
        body_release(f.body);
    }
    for (size_t k = pending.size(); k > given; k--) {
        const shared_inflight &f = pending[k - 1];
        if (last)
            body_release(f.body);
        else
            queue_add(g, f.body, f.qos, f.retain, true);
    }
    if (!last) queue_drain(g);
}

session *own_session(client *c) {
    session *s = mq(c)->session;
    return s && s->attached_client == c ? s : nullptr;
}

} // namespace

bool shared_is_shared(const char *text) {
    return strncmp(text, "$share/", 7) == 0;
}

const char *shared_parse(const char *text, size_t *name_len) {
    if (!shared_is_shared(text)) return nullptr;
    const char *name = text + 7;
    size_t n = 0;
    for (; name[n] && name[n] != '/'; n++)
        if (name[n] == '+' || name[n] == '#') return nullptr;
    if (n == 0 || name[n] != '/') return nullptr;
    const char *filter = name + n + 1;
    if (!subs_filter_valid(filter)) return nullptr;
    if (name_len) *name_len = n;
    return filter;
}

int shared_subscribe(client *c, const char *text, int granted) {
    return add_member(c, own_session(c), text, granted);
}

namespace {
bool remove_member(client *c, session *s, const char *text) {
    size_t name_len = 0;
    const char *filter = shared_parse(text, &name_len);
    if (!filter) return false;
    shared_member **list = owner_list(c, s);
    shared_member *m = find_member(*list, group_key(text, name_len, filter));
    if (!m) return false;
    member_free(m, list);
    return true;
}
} // namespace

bool shared_unsubscribe(client *c, const char *text) {
    return remove_member(c, own_session(c), text);
}

bool shared_session_remove(session *s, const char *text) {
    return remove_member(nullptr, s, text);
}

void shared_dispatch(const char *topic, const uint8_t *payload, size_t len, int qos, int retain,
                     msg_body *body) {
    if (s_shared.groups.empty() || !topic) return;
    std::vector<shared_group *> local;
    std::vector<shared_group *> &found = s_shared.scratch_busy ? local : s_shared.scratch;
    try {
        std::vector<std::string_view> levels;
        each_level(topic, [&](std::string_view l) { levels.push_back(l); });
        found.clear();
        match(&s_shared.root, levels, 0, topic[0] == '$', found);
    } catch (const std::bad_alloc &) {
        return;
    }
    // Delivery frees no member or group, so the matches stay valid.
    const bool was_busy = s_shared.scratch_busy;
    s_shared.scratch_busy = true;
    for (shared_group *g : found) {
        // Behind messages already waiting, a QoS 1 or 2 message waits too.
        shared_member *m = qos > 0 && !g->queue.empty() ? nullptr : pick(g, qos, nullptr);
        if (m) {
            give(m, topic, payload, len, qos, retain, body);
        } else if (qos > 0) {
            msg_body *b = body ? body_hold(body) : body_new(topic, payload, len);
            if (!b) {
                count_dropped();
                continue;
            }
            queue_add(g, b, qos, retain, false);
            queue_drain(g);
        }
    }
    s_shared.scratch_busy = was_busy;
}

void shared_acked(client *c, uint16_t pid) {
    // The memberships of one connection are few; the acknowledged delivery is
    // nearly always the oldest of its member's.
    for (shared_member *m = mq(c)->shared; m; m = m->owner_next) {
        for (auto it = m->inflight.begin(); it != m->inflight.end(); ++it) {
            if (it->pid != pid) continue;
            body_release(it->body);
            m->inflight.erase(it);
            return;
        }
    }
}

void shared_room(client *c) {
    for (shared_member *m = mq(c)->shared; m; m = m->owner_next)
        if (!m->group->queue.empty()) queue_drain(m->group);
    if (session *s = own_session(c))
        for (shared_member *m = s->shared; m; m = m->owner_next)
            if (!m->group->queue.empty()) queue_drain(m->group);
}

void shared_client_gone(client *c) {
    while (shared_member *m = mq(c)->shared) {
        std::deque<shared_inflight> pending;
        pending.swap(m->inflight);
        hand_over(m, &mq(c)->shared, pending);
    }
}

void shared_session_gone(session *s, bool hand_on) {
    while (shared_member *m = s->shared) {
        // What the group gave this session and it has not acknowledged (a QoS
        // 2 message it received, waiting for PUBCOMP, stays) goes on, each
        // record to one group only.
        std::deque<shared_inflight> pending;
        for (queued_msg *q = s->queue_head; hand_on && q; q = q->next) {
            if (!q->shared || q->qos2 == QOS2_PUBREL ||
                !topic_matches(m->sub.filter, q->body->topic))
                continue;
            q->shared = 0;
            try {
                pending.push_back({body_hold(q->body), 0, (uint8_t)(q->qos2 ? 2 : 1), q->retain});
            } catch (const std::bad_alloc &) {
                body_release(q->body);
            }
        }
        hand_over(m, (shared_member **)&s->shared, pending);
    }
}

void shared_session_each(const session *s, void (*fn)(void *ctx, const char *text, int qos),
                         void *ctx) {
    for (const shared_member *m = s->shared; m; m = m->owner_next) {
        const std::string &k = m->group->key;
        const std::string text = "$share/" + k.substr(0, k.find('\0')) + "/" + m->sub.filter;
        fn(ctx, text.c_str(), m->sub.qos);
    }
}

int shared_session_add(session *s, const char *text, int granted) {
    return add_member(nullptr, s, text, granted);
}

size_t shared_group_count() {
    return s_shared.groups.size();
}

size_t shared_member_count() {
    size_t n = 0;
    for (const auto &g : s_shared.groups)
        n += g.second->members.size();
    return n;
}

const shared_member *shared_member_next(const shared_member *m) {
    return m->owner_next;
}
