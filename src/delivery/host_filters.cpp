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
    std::string_view *levels;
    size_t n;
    bool dollar; // the topic begins with '$': no wildcard takes its first level
    std::vector<hf_entry> *out;
};

void match_at(const hf_node &node, size_t i, const hf_match &m) {
    const bool first = i == 0;
    // '#' also stands for the level above it, so "a/#" matches "a".
    if (!(first && m.dollar)) m.out->insert(m.out->end(), node.hash.begin(), node.hash.end());
    if (i == m.n) {
        m.out->insert(m.out->end(), node.here.begin(), node.here.end());
        return;
    }
    auto c = node.children.find(m.levels[i]);
    if (c != node.children.end()) match_at(*c->second, i + 1, m);
    if (node.plus && !(first && m.dollar)) match_at(*node.plus, i + 1, m);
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
}

void host_filters_route(const char *topic, const uint8_t *payload, size_t len, int qos,
                        int retain) {
    if (s_hf_ids.empty()) return;
    std::string_view levels[TOPIC_CAP];
    const std::string_view t(topic);
    const size_t n = split_levels(t, levels, TOPIC_CAP);
    std::vector<hf_entry> hits;
    match_at(s_hf_root, 0, hf_match{levels, n, !t.empty() && t[0] == '$', &hits});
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
