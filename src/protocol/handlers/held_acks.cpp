// Acknowledgements that wait for the disk (held_acks.h). One queue for all
// connections, in the order the acknowledgements were due: each entry waits
// for the journal's last record at the time it was held, so the waits never
// decrease along the queue and releasing from the front while the synced
// record has reached an entry's keeps every connection's order. A count per
// connection says whether it has any waiting (its later ones queue behind).
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "core/journal_hooks.h"
#include "protocol/handlers/held_acks.h"
#include "transport/transport.h"

namespace {

struct held_ack {
    const client *c; // null once its connection ended
    uint64_t wait;   // the journal record that must be synced first
    std::vector<uint8_t> pkt;
};

struct held_acks_state {
    std::deque<held_ack> queue;
    std::unordered_map<const client *, uint32_t> per_client;
};
held_acks_state s_held;

} // namespace

void ack_send(client *c, uint64_t mark, const uint8_t *pkt, size_t len) {
    if (!s_journal_sync_acks) [[likely]] {
        client_send_packet(c, pkt, len);
        return;
    }
    const uint64_t last = jn_last();
    auto it = s_held.per_client.find(c);
    const bool behind = it != s_held.per_client.end() && it->second > 0;
    // Nothing of its own to wait for (or everything already synced), and no
    // earlier one waiting: it goes now.
    if (!behind && (last <= mark || last <= jn_synced())) {
        client_send_packet(c, pkt, len);
        return;
    }
    try {
        s_held.queue.push_back({c, last, std::vector<uint8_t>(pkt, pkt + len)});
        s_held.per_client[c]++;
    } catch (...) {
        // No memory to hold it: sending it early would break the promise, and
        // dropping it the order; the connection ends (its client sends again).
        worker_close_soon(c);
    }
}

void held_acks_release() {
    if (s_held.queue.empty()) [[likely]]
        return;
    const uint64_t synced = jn_synced();
    while (!s_held.queue.empty() && s_held.queue.front().wait <= synced) {
        held_ack &a = s_held.queue.front();
        if (a.c) {
            client *c = const_cast<client *>(a.c);
            auto it = s_held.per_client.find(a.c);
            if (it != s_held.per_client.end() && --it->second == 0) s_held.per_client.erase(it);
            client_send_packet(c, a.pkt.data(), a.pkt.size());
        }
        s_held.queue.pop_front();
    }
}

void held_acks_forget(const client *c) {
    auto it = s_held.per_client.find(c);
    if (it == s_held.per_client.end()) return;
    for (held_ack &a : s_held.queue)
        if (a.c == c) a.c = nullptr;
    s_held.per_client.erase(it);
}

size_t held_acks_count() {
    size_t n = 0;
    for (auto &[c, k] : s_held.per_client)
        n += k;
    return n;
}
