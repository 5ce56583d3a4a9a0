// The history ring (geometry, ids, copies) and the hand-off of each message
// to the storage log queue with its limits. Called directly with s_mutex held.
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "protocol/routing/routing.h"
#include "protocol/state/history.h"
#include "storage/storage.h"
#include "test_support.h"
#include "transport/engine.h"

namespace {

const uint8_t *u8(const char *s) {
    return (const uint8_t *)s;
}

// True when p lies in the cap bytes from b.
bool inside(const unsigned char *p, const unsigned char *b, size_t cap) {
    return (uintptr_t)p >= (uintptr_t)b && (uintptr_t)p < (uintptr_t)b + cap;
}

void log_n(int n) {
    for (int i = 0; i < n; i++)
        log_message("t", u8("p"), 1, 0, 0, "c");
}

// Frees whatever the tests queued and switches the hand-off off again.
void drain_queue() {
    std::lock_guard<std::mutex> lock(s_fs_qmutex);
    fs_q_item *it = s_fs_q.head;
    while (it) {
        fs_q_item *next = it->next;
        free(it->payload);
        free(it);
        it = next;
    }
    s_fs_q.head = s_fs_q.tail = nullptr;
    s_fs_q.items = s_fs_q.bytes = 0;
}

class HistoryRing : public ::testing::Test {
  protected:
    void TearDown() override {
        s_fs.active = 0;
        s_fs.log_on = 0;
        s_fs.mutexes_init = false;
        drain_queue();
        std::lock_guard<std::mutex> lock(s_mutex);
        history_clear();
    }
    void enable_log() {
        s_fs.active = 1;
        s_fs.log_on = 1;
        s_fs.mutexes_init = true;
    }
};

} // namespace

TEST_F(HistoryRing, FillsThenWrapsAfter501) {
    std::lock_guard<std::mutex> lock(s_mutex);
    log_n(500);
    EXPECT_EQ(500, s_history.count);
    EXPECT_EQ(0, s_history.head);
    EXPECT_EQ(1, s_history.ring[0].id);
    EXPECT_EQ(500, s_history.ring[499].id);
    log_n(1);
    EXPECT_EQ(500, s_history.count);
    EXPECT_EQ(1, s_history.head);
    EXPECT_EQ(501, s_history.ring[0].id); // the newest overwrote slot 0
    EXPECT_EQ(2, s_history.ring[1].id);   // the oldest now sits in slot 1
    // Age order from the head: ids 2..501 without a gap.
    for (int i = 0; i < s_history.count; i++)
        EXPECT_EQ(2 + i, s_history.ring[(s_history.head + i) % LOG_RING_SIZE].id) << i;
}

TEST_F(HistoryRing, ThousandMessagesBringTheHeadBack) {
    std::lock_guard<std::mutex> lock(s_mutex);
    log_n(1000);
    EXPECT_EQ(500, s_history.count);
    EXPECT_EQ(0, s_history.head);
    for (int i = 0; i < LOG_RING_SIZE; i++)
        EXPECT_EQ(501 + i, s_history.ring[i].id) << i;
    EXPECT_EQ(1001, s_history.id_seq);
}

TEST_F(HistoryRing, EntryCopiesAndCuts) {
    std::lock_guard<std::mutex> lock(s_mutex);
    const std::string topic(300, 'T'), label(200, 'L');
    const uint8_t bin[4] = {1, 0, 2, 3};
    log_message(topic.c_str(), bin, sizeof bin, 1, 7, label.c_str());
    const log_entry &e = s_history.ring[0];
    EXPECT_EQ(std::string(255, 'T'), e.topic);
    EXPECT_EQ(std::string(127, 'L'), e.client_id);
    ASSERT_NE(nullptr, e.body);
    EXPECT_EQ(4u, e.body->len);
    EXPECT_EQ(0, memcmp(e.body->data, bin, 4));
    EXPECT_EQ(0, e.body->data[4]);
    EXPECT_EQ(1, e.qos);
    EXPECT_TRUE(e.retain);
    EXPECT_GT(e.timestamp, 0);

    log_message(nullptr, nullptr, 0, 0, 0, nullptr); // absent texts are empty
    const log_entry &f = s_history.ring[1];
    EXPECT_STREQ("", f.topic);
    EXPECT_STREQ("", f.client_id);
    ASSERT_NE(nullptr, f.body);
    EXPECT_EQ(0u, f.body->len);
    EXPECT_EQ(0, f.body->data[0]);
    EXPECT_FALSE(f.retain);
}

TEST_F(HistoryRing, ClearEmptiesButIdsKeepIncreasing) {
    std::lock_guard<std::mutex> lock(s_mutex);
    log_n(600);
    history_clear();
    EXPECT_EQ(0, s_history.count);
    EXPECT_EQ(0, s_history.head);
    for (const auto &e : s_history.ring)
        EXPECT_EQ(nullptr, e.body);
    log_n(1);
    EXPECT_EQ(1, s_history.count);
    EXPECT_EQ(601, s_history.ring[0].id);
}

TEST_F(HistoryRing, NoHandOffWhileStorageInactiveOrLogOff) {
    struct Case {
        int active, log_on;
        bool mutexes;
    } cases[] = {{0, 0, false}, {1, 0, true}, {0, 1, true}, {1, 1, false}};
    for (const auto &tc : cases) {
        s_fs.active = tc.active;
        s_fs.log_on = tc.log_on;
        s_fs.mutexes_init = tc.mutexes;
        std::lock_guard<std::mutex> lock(s_mutex);
        const int64_t before = s_history.id_seq;
        log_n(3);
        EXPECT_EQ(before + 3, s_history.id_seq);
        EXPECT_EQ(nullptr, s_fs_q.head);
        EXPECT_EQ(0u, s_fs_q.items);
        EXPECT_EQ(0u, s_fs_stats.log_dropped);
    }
}

TEST_F(HistoryRing, HandOffQueuesCopiesInOrder) {
    enable_log();
    std::lock_guard<std::mutex> lock(s_mutex);
    const std::string topic(300, 'T'), label(200, 'L');
    log_message(topic.c_str(), u8("abc"), 3, 1, 1, label.c_str());
    log_message("e", nullptr, 0, 0, 0, "broker");
    ASSERT_EQ(2u, s_fs_q.items);
    EXPECT_EQ(3u, s_fs_q.bytes);
    const fs_q_item *a = s_fs_q.head;
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(std::string(255, 'T'), a->topic);
    EXPECT_EQ(std::string(127, 'L'), a->client);
    EXPECT_EQ(1, a->qos);
    EXPECT_TRUE(a->retain);
    ASSERT_EQ(3u, a->payload_len);
    EXPECT_EQ(0, memcmp(a->payload, "abc", 3));
    const int64_t now_ms = (int64_t)time(nullptr) * 1000;
    EXPECT_LE(std::llabs(a->ts_ms - now_ms), 2000);
    const fs_q_item *b = a->next;
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(b, s_fs_q.tail);
    EXPECT_EQ(nullptr, b->next);
    EXPECT_EQ(nullptr, b->payload); // an empty payload has no block
    EXPECT_EQ(0u, b->payload_len);
    EXPECT_STREQ("broker", b->client);
    EXPECT_EQ(0u, s_fs_stats.log_dropped);
}

TEST_F(HistoryRing, HandOffUsesTheStorageClockOffset) {
    enable_log();
    s_fs_cfg.clock_offset_s = 86400;
    std::lock_guard<std::mutex> lock(s_mutex);
    log_n(1);
    s_fs_cfg.clock_offset_s = 0;
    ASSERT_NE(nullptr, s_fs_q.head);
    const int64_t want = ((int64_t)time(nullptr) + 86400) * 1000;
    EXPECT_LE(std::llabs(s_fs_q.head->ts_ms - want), 2000);
}

TEST_F(HistoryRing, QueueLimitsDropAndCount) {
    enable_log();
    std::lock_guard<std::mutex> lock(s_mutex);
    // Item limit: with 50,000 waiting the next one is dropped, however small.
    {
        std::lock_guard<std::mutex> q(s_fs_qmutex);
        s_fs_q.items = 50000;
    }
    log_message("t", nullptr, 0, 0, 0, "c");
    EXPECT_EQ(1u, s_fs_stats.log_dropped);
    EXPECT_EQ(nullptr, s_fs_q.head);
    {
        std::lock_guard<std::mutex> q(s_fs_qmutex);
        s_fs_q.items = 49999;
    }
    log_message("t", nullptr, 0, 0, 0, "c");
    EXPECT_EQ(1u, s_fs_stats.log_dropped);
    EXPECT_EQ(50000u, s_fs_q.items);
    drain_queue();

    // Byte limit: exactly 64 MiB in the queue is allowed, one byte more is not.
    {
        std::lock_guard<std::mutex> q(s_fs_qmutex);
        s_fs_q.bytes = 67108864 - 10;
    }
    const uint8_t payload[11] = {};
    log_message("t", payload, 11, 0, 0, "c");
    EXPECT_EQ(2u, s_fs_stats.log_dropped);
    EXPECT_EQ(0u, s_fs_q.items);
    log_message("t", payload, 10, 0, 0, "c");
    EXPECT_EQ(2u, s_fs_stats.log_dropped);
    EXPECT_EQ(1u, s_fs_q.items);
    EXPECT_EQ(67108864u, s_fs_q.bytes);
    // Drops never touch the ring.
    EXPECT_EQ(4, s_history.count);
}

// A large payload inside a receive buffer that the worker offers stays where
// it is: the ring takes the whole buffer and hands back one at least as large.
// Only one payload per offer is taken; a second one is copied.
TEST_F(HistoryRing, OfferedBufferIsTakenForOneLargePayload) {
    std::lock_guard<std::mutex> lock(s_mutex);
    const size_t cap = 200000, off = 20, len = 180000;
    auto *buf = (unsigned char *)malloc(cap);
    ASSERT_NE(nullptr, buf);
    memset(buf, 'x', cap);
    ring_block_offer o{buf, cap, false, nullptr, 0};
    s_ring_offer = &o;
    log_message("big", buf + off, len, 0, 0, "c");
    log_message("again", buf + off, len, 0, 0, "c");
    s_ring_offer = nullptr;
    ASSERT_TRUE(o.taken);
    EXPECT_EQ(buf, s_history.ring[0].body->block);
    EXPECT_EQ(buf + off, s_history.ring[0].body->data);
    EXPECT_EQ(len, s_history.ring[0].body->len);
    ASSERT_NE(nullptr, o.exchange);
    EXPECT_NE(buf, o.exchange);
    EXPECT_GE(o.exchange_cap, cap);
    const log_entry &copy = s_history.ring[1];
    EXPECT_EQ(copy.body->block, copy.body->data);
    EXPECT_NE(buf, copy.body->block);
    EXPECT_EQ(0, memcmp(copy.body->data, buf + off, len));
    EXPECT_EQ(0, copy.body->data[len]);
    free(o.exchange);
}

// Payloads the ring must copy even while a buffer is offered.
TEST_F(HistoryRing, OfferedBufferIsLeftForPayloadsItDoesNotFit) {
    struct Case {
        const char *name;
        size_t cap, off, len;
        bool outside; // the payload lies in another allocation
    };
    const Case cases[] = {
        {"below the size worth taking", 100000, 10, (size_t)RING_TAKE_MIN - 1, false},
        {"no byte behind the payload for its NUL", 100000, 10, 100000 - 10, false},
        {"buffer far larger than the payload", 400000, 10, 100000, false},
        {"payload outside the buffer (a will, say)", 200000, 0, 150000, true},
    };
    std::lock_guard<std::mutex> lock(s_mutex);
    for (const Case &k : cases) {
        auto *buf = (unsigned char *)malloc(k.cap);
        auto *other = (unsigned char *)malloc(k.len);
        ASSERT_TRUE(buf && other);
        memset(buf, 'b', k.cap);
        memset(other, 'o', k.len);
        const unsigned char *payload = k.outside ? other : buf + k.off;
        ring_block_offer o{buf, k.cap, false, nullptr, 0};
        s_ring_offer = &o;
        log_message("t", payload, k.len, 0, 0, "c");
        s_ring_offer = nullptr;
        const log_entry &e = s_history.ring[s_history.count - 1];
        EXPECT_FALSE(o.taken) << k.name;
        EXPECT_EQ(nullptr, o.exchange) << k.name;
        ASSERT_NE(nullptr, e.body) << k.name;
        EXPECT_FALSE(inside(e.body->data, buf, k.cap)) << k.name;
        EXPECT_FALSE(inside(e.body->data, other, k.len)) << k.name;
        EXPECT_NE(buf, e.body->block) << k.name;
        EXPECT_EQ(0, memcmp(e.body->data, payload, k.len)) << k.name;
        EXPECT_EQ(0, e.body->data[k.len]) << k.name;
        free(buf);
        free(other);
    }
}

// Once the ring is full, the overwritten entry's block goes back to the
// connection when it is large enough; a smaller one is released and a new
// buffer allocated (the leak checker of the sanitizer build sees the rest).
TEST_F(HistoryRing, OverwrittenBlockBecomesTheExchangeWhenLargeEnough) {
    std::lock_guard<std::mutex> lock(s_mutex);
    const size_t cap = 150000, len = 140000;
    std::vector<unsigned char> big(cap + 10, 'p');
    log_message("first", big.data(), cap + 10, 0, 0, "c"); // copied: a block above cap
    unsigned char *oldest = s_history.ring[0].body->block;
    log_n(LOG_RING_SIZE - 1);
    auto offer_one = [&](ring_block_offer &o) {
        auto *buf = (unsigned char *)malloc(cap);
        memset(buf, 'n', cap);
        o = ring_block_offer{buf, cap, false, nullptr, 0};
        s_ring_offer = &o;
        log_message("next", buf + 8, len, 0, 0, "c");
        s_ring_offer = nullptr;
    };
    ring_block_offer o{};
    offer_one(o); // overwrites slot 0, the large copy
    ASSERT_TRUE(o.taken);
    EXPECT_EQ(oldest, o.exchange);
    EXPECT_GE(o.exchange_cap, cap);
    free(o.exchange);

    ring_block_offer p{};
    offer_one(p); // overwrites slot 1, a one-byte copy
    ASSERT_TRUE(p.taken);
    ASSERT_NE(nullptr, p.exchange);
    EXPECT_GE(p.exchange_cap, cap);
    free(p.exchange);
    EXPECT_EQ(o.block, s_history.ring[0].body->block);
    EXPECT_EQ(p.block, s_history.ring[1].body->block);
}
