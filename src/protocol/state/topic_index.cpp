// Topic index: a tree of filter levels (literal children by their text, one '+'
// child, one '#' child) holding every filed subscription record at the node
// where its filter ends, the side list of irregular filters, the count of
// records held outside, and a hash of every filed record by its owner and
// filter text (how a SUBSCRIBE finds what the connection already holds).
// Owns the nodes and the hash; the records belong to their lists.
//
// Filters that subs_filter_valid rejects can still reach a list (a loaded
// sessions.json); topic_matches gives a '#' or '+' inside a level a
// meaning of its own, so such filters are kept on a side list (normally
// empty) that every match checks with topic_matches. Every candidate the
// tree yields is confirmed with topic_matches as well (once per node:
// the records at a node share their filter text), so the result is exactly
// what a walk over every list would find.
#include "protocol/state/topic_index.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/core.h"
#include "core/hash_index.h"
#include "protocol/codec/topics.h"
#include "protocol/connection.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"
#include "transport/transport.h"

namespace {

// Filters are at most 255 bytes, so a filed filter has at most 128 levels.
constexpr size_t FILTER_LEVELS_MAX = 128;

// Levels are short: a byte-wise hash with a final mix costs a third of the
// library's string hash for them, and every publish hashes each of its levels.
struct level_hash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return (size_t)hash_key(v.data(), v.size()); }
};

struct level_equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

} // namespace

struct tindex_node {
    tindex_node *parent = nullptr;
    std::string key; // the level text of a literal child
    std::unordered_map<std::string, tindex_node *, level_hash, level_equal> literal;
    tindex_node *plus = nullptr;
    tindex_node *hash = nullptr;
    subscription *subs = nullptr; // records whose filter ends here, linked by tprev/tnext
};

namespace {

// Never destroyed: a host may call exit() while the worker still matches.
tindex_node &s_root = *new tindex_node;
tindex_node &s_irregular = *new tindex_node; // side list: only its subs are used
size_t s_records = 0;
size_t s_nodes = 0;
size_t s_outside = 0;
// Order keys: each head insert takes a larger one than any key handed out before.
uint64_t s_order_next = 0;
// Every filed record under owner_key; a record is in it exactly while it is
// filed, and counted in its owner's subs_filed.
hash_index s_owned;

uint64_t owner_key(const client *c, const session *s, const char *filter) {
    const uintptr_t who = c ? (uintptr_t)c : (uintptr_t)s;
    uint64_t m = (uint64_t)who * 0x9E3779B97F4A7C15ull;
    m ^= m >> 32; // the slot is picked by the low bits: let every bit of the address reach them
    const uint64_t h = hash_key(filter, strlen(filter)) ^ m;
    return h > 1 ? h : h + 2; // 0 and 1 mark free and removed slots
}

uint64_t owner_key(const subscription *sub) {
    return owner_key(sub->owner_client, sub->owner_session, sub->filter);
}

uint32_t &filed_count(const subscription *sub) {
    return sub->owner_client ? mq(sub->owner_client)->subs_filed : sub->owner_session->subs_filed;
}

bool node_empty(const tindex_node *n) {
    return !n->subs && !n->plus && !n->hash && n->literal.empty();
}

// Frees n and every ancestor left empty by that, up to the root.
void prune(tindex_node *n) {
    while (n != &s_root && node_empty(n)) {
        tindex_node *p = n->parent;
        if (p->plus == n)
            p->plus = nullptr;
        else if (p->hash == n)
            p->hash = nullptr;
        else
            p->literal.erase(n->key);
        delete n;
        s_nodes--;
        n = p;
    }
}

tindex_node *new_child(tindex_node *parent, std::string_view key) {
    tindex_node *n = new (std::nothrow) tindex_node;
    if (!n) return nullptr;
    n->parent = parent;
    try {
        n->key.assign(key);
    } catch (const std::bad_alloc &) {
        delete n;
        return nullptr;
    }
    s_nodes++;
    return n;
}

// The child for one filter level, made when missing; null when out of memory.
tindex_node *child_for(tindex_node *n, std::string_view level) {
    if (level == "+") {
        if (!n->plus) n->plus = new_child(n, {});
        return n->plus;
    }
    if (level == "#") {
        if (!n->hash) n->hash = new_child(n, {});
        return n->hash;
    }
    auto it = n->literal.find(level);
    if (it != n->literal.end()) return it->second;
    tindex_node *c = new_child(n, level);
    if (!c) return nullptr;
    try {
        n->literal.emplace(c->key, c);
    } catch (const std::bad_alloc &) {
        delete c;
        s_nodes--;
        return nullptr;
    }
    return c;
}

// The node where a valid filter ends, made as needed; null when out of memory
// (nodes made on the way are freed again).
tindex_node *node_for(const char *filter) {
    tindex_node *n = &s_root;
    std::string_view rest(filter);
    for (size_t depth = 0; depth <= FILTER_LEVELS_MAX; depth++) {
        const size_t slash = rest.find('/');
        tindex_node *c = child_for(n, rest.substr(0, slash));
        if (!c) {
            prune(n);
            return nullptr;
        }
        n = c;
        if (slash == std::string_view::npos) return n;
        rest.remove_prefix(slash + 1);
    }
    prune(n); // unreachable for filters that fit a record
    return nullptr;
}

void node_link(tindex_node *n, subscription *sub) {
    sub->tnode = n;
    sub->tprev = nullptr;
    sub->tnext = n->subs;
    if (n->subs) n->subs->tprev = sub;
    n->subs = sub;
    s_records++;
}

// Takes a filed record off its node, pruning what that leaves empty.
void node_unlink(subscription *sub) {
    tindex_node *n = sub->tnode;
    if (sub->tprev)
        sub->tprev->tnext = sub->tnext;
    else
        n->subs = sub->tnext;
    if (sub->tnext) sub->tnext->tprev = sub->tprev;
    sub->tnode = nullptr;
    sub->tprev = sub->tnext = nullptr;
    s_records--;
    if (n != &s_irregular) prune(n);
}

void set_outside(subscription *sub, bool outside) {
    if (outside && !sub->outside) s_outside++;
    if (!outside && sub->outside) s_outside--;
    sub->outside = outside ? 1 : 0;
}

// Files sub (owner already set). False when no node or hash slot could be made.
bool file(subscription *sub) {
    tindex_node *n = subs_filter_valid(sub->filter) ? node_for(sub->filter) : &s_irregular;
    if (!n) return false;
    node_link(n, sub);
    if (!hash_insert(s_owned, owner_key(sub), sub)) {
        node_unlink(sub);
        return false;
    }
    filed_count(sub)++;
    return true;
}

// The reverse of file: sub is no longer filed (its owner fields stay).
void unfile(subscription *sub) {
    hash_erase(s_owned, owner_key(sub), sub);
    filed_count(sub)--;
    node_unlink(sub);
}

// Every record at one node has the same filter text (the node is its
// levels), so one comparison decides for the whole list; none is needed for
// a node reached through literal levels alone (`literal`): its filter is the
// topic itself, level by level.
void add_all(const subscription *list, const char *topic, std::vector<subscription *> &out,
             bool literal = false) {
    if (!list || (!literal && !topic_matches(list->filter, topic))) return;
    for (const subscription *s = list; s; s = s->tnext)
        out.push_back(const_cast<subscription *>(s));
}

// What matches at the node a topic's last level led to: filters ending here,
// and "x/#" filters through the parent-level rule.
void match_end(const tindex_node *n, const char *topic, std::vector<subscription *> &out,
               bool literal) {
    add_all(n->subs, topic, out, literal);
    if (n->hash) add_all(n->hash->subs, topic, out);
}

// level points at the start of a topic level under node n, reached through
// literal levels alone when `literal` holds. The recursion descends one tree
// level per call, so its depth is bounded by the tree's (FILTER_LEVELS_MAX +
// 1), whatever the topic.
void match_level(const tindex_node *n, const char *topic, const char *level,
                 std::vector<subscription *> &out, bool literal) {
    const char *end = level;
    while (*end && *end != '/')
        end++;
    // Wildcards at the first level never take a topic beginning with '$'.
    const bool wild = !(n == &s_root && topic[0] == '$');
    if (wild && n->hash) add_all(n->hash->subs, topic, out);
    if (wild && n->plus) {
        if (*end == 0)
            match_end(n->plus, topic, out, false);
        else
            match_level(n->plus, topic, end + 1, out, false);
    }
    if (n->literal.empty()) return;
    auto it = n->literal.find(std::string_view(level, (size_t)(end - level)));
    if (it == n->literal.end()) return;
    if (*end == 0)
        match_end(it->second, topic, out, literal);
    else
        match_level(it->second, topic, end + 1, out, literal);
}

} // namespace

void tindex_add_head(subscription *sub, client *c, session *s) {
    sub->owner_client = c;
    sub->owner_session = s;
    sub->order = ++s_order_next;
    if (!file(sub)) set_outside(sub, true);
}

void tindex_add_unowned(subscription *sub) {
    sub->order = ++s_order_next;
    set_outside(sub, true);
}

void tindex_remove(subscription *sub) {
    set_outside(sub, false);
    if (sub->tnode) unfile(sub);
}

void tindex_unfile(subscription *list) {
    for (subscription *x = list; x; x = x->next)
        tindex_remove(x);
}

void tindex_own(subscription *list, client *c, session *s) {
    size_t count = 0;
    for (const subscription *x = list; x; x = x->next)
        count++;
    // Keys count down along the list, all above every key handed out so far.
    uint64_t key = s_order_next + count;
    s_order_next += count;
    for (subscription *x = list; x; x = x->next) {
        x->order = key--;
        if (x->tnode && x->owner_client == c && x->owner_session == s) continue;
        if (x->tnode) {
            // Filed under the list's former owner: its node stays, its key changes.
            hash_erase(s_owned, owner_key(x), x);
            filed_count(x)--;
            x->owner_client = c;
            x->owner_session = s;
            if (hash_insert(s_owned, owner_key(x), x)) {
                filed_count(x)++;
                continue;
            }
            node_unlink(x);
            set_outside(x, true);
            continue;
        }
        x->owner_client = c;
        x->owner_session = s;
        set_outside(x, !file(x));
    }
}

subscription *tindex_find(const client *c, const session *s, const char *filter) {
    // A list holds each filter once, but a loaded file may repeat one: then the
    // record nearest the head counts, as for a walk of the list.
    subscription *best = nullptr;
    hash_find(s_owned, owner_key(c, s, filter), [&](void *v) {
        subscription *x = (subscription *)v;
        if (x->owner_client == c && x->owner_session == s && strcmp(x->filter, filter) == 0 &&
            (!best || x->order > best->order))
            best = x;
        return false; // every candidate is seen
    });
    return best;
}

bool tindex_exact() {
    return s_outside == 0;
}

void tindex_match(const char *topic, std::vector<subscription *> &out) {
    if (!topic) return;
    match_level(&s_root, topic, topic, out, true);
    // The side list's filters differ from record to record: each is checked.
    for (const subscription *s = s_irregular.subs; s; s = s->tnext)
        if (topic_matches(s->filter, topic)) out.push_back(const_cast<subscription *>(s));
}

size_t tindex_record_count() {
    return s_records;
}
size_t tindex_node_count() {
    return s_nodes;
}
size_t tindex_outside_count() {
    return s_outside;
}
