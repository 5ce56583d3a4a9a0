// The host filter index: every host subscription filed under its filter's
// levels in a small tree of its own, so routing a message visits the levels
// of its topic instead of every host filter. Matching follows the rules of
// topic_matches (fanout.cpp). Guarded by s_mutex.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "delivery/delivery.h"

namespace {

struct hf_entry {
    int id;
    int qos;
};

struct hf_node {
    std::map<std::string, std::unique_ptr<hf_node>, std::less<>> children; // literal levels
    std::unique_ptr<hf_node> plus;                                         // a '+' level
    std::vector<hf_entry> here; // filters that end at this node
    std::vector<hf_entry> hash; // filters that end with '#' after this node's level
};

hf_node s_hf_root;
// The first bytes of the root's literal levels, and whether anything at the
// root takes every topic ('+', '#'): most messages on a broker with a few host
// filters match none, and this answers them without a walk.
uint64_t s_hf_first[4];
bool s_hf_root_wild = false;

void refresh_root_summary() {
    for (uint64_t &w : s_hf_first)
        w = 0;
    for (const auto &[level, node] : s_hf_root.children) {
        // An empty first level is a topic that begins with its separator.
        const unsigned char b = level.empty() ? (unsigned char)'/' : (unsigned char)level[0];
        s_hf_first[b >> 6] |= 1ull << (b & 63);
    }
    s_hf_root_wild = s_hf_root.plus || !s_hf_root.hash.empty() || !s_hf_root.here.empty();
}

bool root_may_match(const char *topic) {
    if (s_hf_root_wild) return true;
    const unsigned char b = (unsigned char)topic[0];
    return (s_hf_first[b >> 6] >> (b & 63)) & 1;
}
// Where each id is filed, to remove it without a search: the filter text.
std::map<int, std::string> s_hf_ids;

// Splits a topic or filter into at most TOPIC_CAP levels (a text of 255 bytes has fewer).
size_t split_levels(std::string_view text, std::string_view *out, size_t cap) {
    size_t n = 0, start = 0;
    for (size_t i = 0; i <= text.size() && n < cap; i++) {
        if (i == text.size() || text[i] == '/') {
            out[n++] = text.substr(start, i - start);
            start = i + 1;
        }
    }
    return n;
}

void remove_entry(std::vector<hf_entry> &v, int id) {
    for (size_t i = 0; i < v.size(); i++)
        if (v[i].id == id) {
            v.erase(v.begin() + (ptrdiff_t)i);
            return;
        }
}

struct hf_match {
    bool dollar; // the topic begins with '$': no wildcard takes its first level
    std::vector<hf_entry> *out;
};

// Matches the levels of `rest` (the topic from level `first ? 0 : i` on;
// `done` once every level was taken) below `node`. The levels are cut as the
// walk reaches them, so a message that matches nothing costs one lookup per
// level it gets through and no copy of the topic.
void match_at(const hf_node &node, std::string_view rest, bool done, bool first,
              const hf_match &m) {
    // '#' also stands for the level above it, so "a/#" matches "a".
    if (!(first && m.dollar)) m.out->insert(m.out->end(), node.hash.begin(), node.hash.end());
    if (done) {
        m.out->insert(m.out->end(), node.here.begin(), node.here.end());
        return;
    }
    const size_t cut = rest.find('/');
    const std::string_view level = rest.substr(0, cut);
    const bool last = cut == std::string_view::npos;
    const std::string_view next = last ? std::string_view() : rest.substr(cut + 1);
    auto c = node.children.find(level);
    if (c != node.children.end()) match_at(*c->second, next, last, false, m);
    if (node.plus && !(first && m.dollar)) match_at(*node.plus, next, last, false, m);
}

} // namespace

void host_filters_add(int id, const char *filter, int qos) {
    std::string_view levels[TOPIC_CAP];
    const size_t n = split_levels(filter, levels, TOPIC_CAP);
    hf_node *node = &s_hf_root;
    for (size_t i = 0; i < n; i++) {
        if (levels[i] == "#") {
            node->hash.push_back({id, qos}); // SUBSCRIBE-style validation put it last
            s_hf_ids[id] = filter;
            refresh_root_summary();
            return;
        }
        std::unique_ptr<hf_node> *next;
        if (levels[i] == "+") {
            next = &node->plus;
        } else {
            auto it = node->children.find(levels[i]);
            if (it == node->children.end())
                it = node->children.emplace(std::string(levels[i]), nullptr).first;
            next = &it->second;
        }
        if (!*next) *next = std::make_unique<hf_node>();
        node = next->get();
    }
    node->here.push_back({id, qos});
    s_hf_ids[id] = filter;
    refresh_root_summary();
}

void host_filters_remove(int id) {
    auto f = s_hf_ids.find(id);
    if (f == s_hf_ids.end()) return;
    std::string_view levels[TOPIC_CAP];
    const size_t n = split_levels(f->second, levels, TOPIC_CAP);
    // The path down, so emptied nodes can be pruned on the way back up.
    hf_node *path[TOPIC_CAP + 1];
    path[0] = &s_hf_root;
    size_t depth = 0;
    bool hash = false;
    for (size_t i = 0; i < n; i++) {
        if (levels[i] == "#") {
            hash = true;
            break;
        }
        hf_node *node = path[depth];
        hf_node *next = nullptr;
        if (levels[i] == "+") {
            next = node->plus.get();
        } else {
            auto it = node->children.find(levels[i]);
            if (it != node->children.end()) next = it->second.get();
        }
        if (!next) break; // not reached: every filed filter has its path
        path[++depth] = next;
    }
    remove_entry(hash ? path[depth]->hash : path[depth]->here, id);
    for (size_t d = depth; d > 0; d--) {
        hf_node *node = path[d];
        if (!node->here.empty() || !node->hash.empty() || node->plus || !node->children.empty())
            break;
        hf_node *parent = path[d - 1];
        if (parent->plus.get() == node) {
            parent->plus.reset();
        } else {
            for (auto it = parent->children.begin(); it != parent->children.end(); ++it)
                if (it->second.get() == node) {
                    parent->children.erase(it);
                    break;
                }
        }
    }
    s_hf_ids.erase(f);
    refresh_root_summary();
}

void host_filters_route(const char *topic, const uint8_t *payload, size_t len, int qos,
                        int retain) {
    if (s_hf_ids.empty() || !root_may_match(topic)) return;
    const std::string_view t(topic);
    std::vector<hf_entry> hits;
    match_at(s_hf_root, t, false, true, hf_match{!t.empty() && t[0] == '$', &hits});
    if (hits.empty()) return;
    auto body = std::make_shared<host_body>();
    body->topic = topic;
    if (payload && len) body->payload.assign((const char *)payload, len);
    body->qos = qos;
    // The subscription order decides the delivery order among subscriptions of one message.
    for (const hf_entry &h : hits)
        delivery_offer(h.id, body, qos < h.qos ? qos : h.qos, retain);
}

size_t host_filters_count() {
    return s_hf_ids.size();
}
