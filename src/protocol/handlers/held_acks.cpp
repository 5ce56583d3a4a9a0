// Packets that wait for the disk (held_acks.h). One queue for all
// connections, in the order the packets were due: each entry waits for the
// journal's last record at the time it was held, so the waits never
// decrease along the queue and releasing from the front while the synced
// record has reached an entry's keeps every connection's order. A count and
// the bytes per connection say whether it has any waiting (its later packets
// queue behind) and bound what one connection may hold: beyond
// OUT_BACKLOG_MAX it is ended, as a reader whose output backlog grew past it.
// Held bytes count in the memory cap as output.
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "core/journal_hooks.h"
#include "core/memory_cap.h"
#include "protocol/handlers/held_acks.h"
#include "transport/transport.h"

namespace {

struct held_ack {
    const client *c; // null once its connection ended
    uint64_t wait;   // the journal record that must be synced first
    bool owed;       // paced work's delivery (client_send_owed)
    std::vector<uint8_t> pkt;
};

struct held_conn {
    uint32_t count = 0;
    size_t bytes = 0;
};

struct held_acks_state {
    std::deque<held_ack> queue;
    std::unordered_map<const client *, held_conn> per_client;
};
held_acks_state s_held;

// Whether c has packets waiting (then every later one queues behind them).
held_conn *waiting_of(const client *c) {
    if (s_held.queue.empty()) [[likely]]
        return nullptr;
    auto it = s_held.per_client.find(c);
    return it == s_held.per_client.end() ? nullptr : &it->second;
}

void hold(client *c, uint64_t wait, const uint8_t *a, size_t alen, const uint8_t *b, size_t blen,
          bool owed) {
    const size_t n = alen + blen;
    try {
        held_conn &h = s_held.per_client[c];
        if (h.bytes + n > OUT_BACKLOG_MAX) {
            if (h.count == 0) s_held.per_client.erase(c);
            worker_close_soon(c);
            return;
        }
        std::vector<uint8_t> pkt(n);
        if (alen) memcpy(pkt.data(), a, alen);
        if (blen) memcpy(pkt.data() + alen, b, blen);
        s_held.queue.push_back({c, wait, owed, std::move(pkt)});
        h.count++;
        h.bytes += n;
        memcap_output((int64_t)n);
    } catch (...) {
        // No memory to hold it: sending it early would break the promise, and
        // dropping it the order; the connection ends (its client sends again).
        worker_close_soon(c);
    }
}

} // namespace

void ack_send(client *c, uint64_t mark, const uint8_t *pkt, size_t len) {
    if (!s_journal_sync_acks) [[likely]] {
        client_send_packet(c, pkt, len);
        return;
    }
    const uint64_t last = jn_last();
    // Nothing of its own to wait for (or everything already synced), and no
    // earlier one waiting: it goes now.
    if (!waiting_of(c) && (last <= mark || last <= jn_synced())) {
        client_send_packet(c, pkt, len);
        return;
    }
    hold(c, last, pkt, len, nullptr, 0, false);
}

void held_send(client *c, const uint8_t *a, size_t alen, const uint8_t *b, size_t blen, bool owed) {
    if (!waiting_of(c)) {
        if (owed)
            client_send_owed(c, a, alen);
        else if (b)
            client_send_packet2(c, a, alen, b, blen);
        else
            client_send_packet(c, a, alen);
        return;
    }
    // Behind the last one held: it waits for nothing more than they do.
    hold(c, s_held.queue.back().wait, a, alen, b, blen, owed);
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
            if (it != s_held.per_client.end()) {
                it->second.bytes -= a.pkt.size();
                if (--it->second.count == 0) s_held.per_client.erase(it);
            }
            memcap_output(-(int64_t)a.pkt.size());
            if (a.owed)
                client_send_owed(c, a.pkt.data(), a.pkt.size());
            else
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
    memcap_output(-(int64_t)it->second.bytes);
    s_held.per_client.erase(it);
}

size_t held_acks_count() {
    size_t n = 0;
    for (auto &[c, h] : s_held.per_client)
        n += h.count;
    return n;
}

size_t held_acks_bytes(const client *c) {
    const held_conn *h = waiting_of(c);
    return h ? h->bytes : 0;
}
