// Message bodies: one body per message, however many holders share it, and
// every holder giving its reference back exactly once. Live bodies are counted
// through s_body_live, so a reference never given back shows as a body left
// over; one given back twice is a use after free that the sanitizer build
// reports (and shows here as a count below the baseline).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/body.h"
#include "core/core.h"
#include "cove.h"
#include "protocol/connection.h"
#include "protocol/handlers/handlers.h"
#include "protocol/outbound/outbound.h"
#include "protocol/routing/routing.h"
#include "protocol/state/history.h"
#include "protocol/state/records.h"
#include "protocol/state/retained.h"
#include "protocol/state/sessions.h"
#include "protocol/state/topic_index.h"
#include "state_test_support.h"
#include "storage/storage.h"
#include "storage_test_support.h"
#include "test_support.h"
#include "transport/transport.h"

using namespace ct;

namespace {

int64_t live() {
    return s_body_live.load();
}

uint32_t refs(const msg_body *b) {
    return b->refs.load();
}

// A detached persistent session subscribed to filter at QoS 1. Caller holds s_mutex.
session *offline_session(const std::string &id, const char *filter = "#") {
    session *s = session_create(id.c_str());
    add_sub(&s->subs, filter, 1);
    tindex_own(s->subs, nullptr, s);
    return s;
}

const msg_body *newest_ring_body() {
    return s_history.ring[(s_history.head + s_history.count - 1) % LOG_RING_SIZE].body;
}

class BodyShare : public BrokerFixture {};

} // namespace

// Persistent sessions made by real clients, then one retained QoS 1 message of
// 20,000 bytes: every queue, the ring and the retained store hold the same body.
TEST_F(BodyShare, OneMessageToManyOfflineSessionsStoresOneBody) {
    constexpr int N = 50;
    for (int i = 0; i < N; i++) {
        TestClient c(port);
        ASSERT_TRUE(c.handshake("away-" + std::to_string(i), 4, false));
        ASSERT_TRUE(c.send(subscribe_packet(1, {{"#", 1}})));
        ASSERT_TRUE(c.expect_hex("90 03 00 01 01"));
    }
    ASSERT_TRUE(wait_until(10000, [] {
        std::lock_guard<std::mutex> lock(s_mutex);
        int detached = 0;
        for (session *s = s_broker.sessions; s; s = s->next)
            detached += s->attached_client ? 0 : 1;
        return detached == N;
    }));
    const int64_t before = live();
    const std::string payload(20000, 'p');
    TestClient pub(port);
    ASSERT_TRUE(pub.handshake("pub"));
    ASSERT_TRUE(pub.send(publish_packet("big/t", str_bytes(payload), 1, 1, true)));
    ASSERT_TRUE(pub.expect_hex("40 02 00 01"));
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        EXPECT_EQ(before + 1, live()) << "one body for the message, whoever holds it";
        const msg_body *b = newest_ring_body();
        ASSERT_NE(nullptr, b);
        ASSERT_NE(nullptr, s_broker.retained);
        EXPECT_EQ(b, s_broker.retained->body);
        EXPECT_EQ((uint32_t)N + 2, refs(b)) << "the queues, the ring and the retained store";
        EXPECT_EQ(payload.size(), b->len);
        EXPECT_EQ(0, memcmp(payload.data(), b->data, payload.size()));
        EXPECT_STREQ("big/t", b->topic);
        for (session *s = s_broker.sessions; s; s = s->next) {
            ASSERT_EQ(1u, s->queue_count) << s->client_id;
            EXPECT_EQ(b, s->queue_head->body) << s->client_id;
            EXPECT_EQ(payload.size(), s->queue_bytes) << "a shared body counts in full";
        }
    }
    // The same topic again: the retained store moves to the new body, the
    // queues keep both.
    ASSERT_TRUE(pub.send(publish_packet("big/t", str_bytes("second"), 1, 2, true)));
    ASSERT_TRUE(pub.expect_hex("40 02 00 02"));
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        EXPECT_EQ(before + 2, live());
        EXPECT_EQ((uint32_t)N + 1, refs(s_broker.sessions->queue_head->body));
        EXPECT_EQ((uint32_t)N + 2, refs(s_broker.retained->body));
    }
    pub.close();
    EXPECT_EQ(0, mqtt_broker_stop());
    started = false;
    EXPECT_EQ(before + 2, live()) << "a stopped broker keeps its state";
    EXPECT_EQ(0, mqtt_reset_state());
    EXPECT_EQ(0, live()) << "the reset gives back every body";
}

// Every road by which a holder lets go of a body, each from an empty state and
// checked against the live count, under the lock as the broker runs them.
TEST(BodyRelease, EveryHolderReleasesOnce) {
    std::unique_lock<std::mutex> lock(s_mutex);
    const std::vector<uint8_t> big(70000, 'b'); // a payload block of its own
    struct Case {
        const char *name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"queue limit drops the oldest, destroy takes the rest",
         [&] {
             session *s = offline_session("q");
             msg_body *b = body_new("t", big.data(), 100);
             for (size_t i = 0; i < SESSION_QUEUE_MAX_MSGS + 5; i++)
                 session_enqueue_body(s, b, 0, 0);
             EXPECT_EQ(SESSION_QUEUE_MAX_MSGS + 1, refs(b));
             body_release(b);
             EXPECT_EQ(1, live());
             session_destroy(s);
         }},
        {"byte limit counts the shared body in full",
         [&] {
             session *s = offline_session("q");
             msg_body *b = body_new("t", big.data(), big.size());
             const size_t fit = SESSION_QUEUE_MAX_BYTES / big.size();
             for (size_t i = 0; i < fit + 3; i++)
                 session_enqueue_body(s, b, 0, 0);
             EXPECT_EQ(fit, s->queue_count);
             EXPECT_EQ(fit * big.size(), s->queue_bytes);
             EXPECT_EQ(fit + 1, refs(b));
             body_release(b);
             session_destroy(s);
         }},
        {"PUBACK removes the in-flight message",
         [&] {
             session *s = offline_session("q");
             session_enqueue(s, "t", big.data(), 10, 0, 7);
             session_enqueue(s, "t", big.data(), 10, 0, 8);
             client c{};
             c.sock = -1;
             mq(&c)->session = s;
             const uint8_t ack[2] = {0, 7};
             handle_puback(&c, ack, sizeof ack);
             EXPECT_EQ(1u, s->queue_count);
             EXPECT_EQ(1, live());
             session_destroy(s);
         }},
        {"ring overwrite and clear",
         [&] {
             log_message("first", big.data(), big.size(), 0, 0, "c");
             for (int i = 0; i < LOG_RING_SIZE; i++)
                 log_message("t", big.data(), 3, 0, 0, "c");
             EXPECT_EQ(LOG_RING_SIZE, live()) << "the overwritten entry's body went";
             history_clear();
         }},
        {"ring overwrite of a body a queue still holds",
         [&] {
             session *s = offline_session("q");
             route_message("a", big.data(), big.size(), 1, 0, 0, "c");
             for (int i = 0; i < LOG_RING_SIZE; i++)
                 log_message("t", big.data(), 3, 0, 0, "c");
             ASSERT_EQ(1u, s->queue_count);
             const msg_body *b = s->queue_head->body;
             EXPECT_EQ(1u, refs(b));
             EXPECT_EQ(0, memcmp(big.data(), b->data, big.size())) << "its block stayed with it";
             history_clear();
             EXPECT_EQ(1, live());
             session_destroy(s);
         }},
        {"retained replaced and removed while a paced delivery holds the record",
         [&] {
             set_retained_message("r", big.data(), 5, 1);
             client c{};
             c.sock = -1;
             paced_add_retained(&c, "#", 1);
             ASSERT_EQ(1u, mq(&c)->paced_count);
             set_retained_message("r", big.data(), 6, 1);
             EXPECT_EQ(1, live()) << "the replaced body went at once";
             set_retained_message("r", nullptr, 0, 0);
             EXPECT_EQ(0, live()) << "a removed record gives back its body at once";
             paced_release(&c);
         }},
        {"reset of a stopped broker",
         [&] {
             offline_session("a");
             offline_session("b");
             route_message("x", big.data(), 9, 1, 1, 0, "c");
             EXPECT_EQ(1, live());
             retained_free_all();
             session_destroy_all();
             history_clear();
         }},
    };
    ASSERT_EQ(0, live());
    for (const Case &k : cases) {
        k.run();
        EXPECT_EQ(0, live()) << k.name;
        EXPECT_EQ(0, s_broker.session_count) << k.name;
        EXPECT_EQ(nullptr, s_broker.retained) << k.name;
    }
}

// The snapshot writer releases its capture's references on its own thread
// while publishes drop and add queued bodies under the lock.
TEST(BodyRelease, SnapshotCaptureRacingPublishes) {
    TempDir d;
    prepare(d);
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        for (int i = 0; i < 20; i++)
            offline_session("s" + std::to_string(i));
    }
    const std::vector<uint8_t> payload(100, 'q');
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done)
            snap(1);
    });
    auto snapshots = [] {
        std::lock_guard<std::mutex> q(s_fs_qmutex);
        return s_fs_stats.snapshots;
    };
    const int64_t snapshots_before = snapshots();
    // Beyond the queue limit, so old bodies are dropped while captures hold
    // them; on until the writer has taken a few captures meanwhile.
    constexpr int MESSAGES = 3000;
    int i = 0;
    for (; i < MESSAGES || (snapshots() - snapshots_before < 5 && i < 1000000); i++) {
        std::lock_guard<std::mutex> lock(s_mutex);
        const std::string topic = "m/" + std::to_string(i);
        route_message(topic.c_str(), payload.data(), payload.size(), 1, i % 7 == 0, 0, "c");
    }
    done = true;
    writer.join();
    EXPECT_GE(snapshots() - snapshots_before, 5);
    snap(1);
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        // What remains is held by the state alone: the queues (one body per
        // message, shared by all 20), the ring and the retained store.
        ASSERT_EQ(SESSION_QUEUE_MAX_MSGS, s_broker.sessions->queue_count);
        for (session *s = s_broker.sessions; s; s = s->next)
            EXPECT_EQ(s_broker.sessions->queue_head->body, s->queue_head->body);
        const uint32_t retained = (i - 1) % 7 == 0 ? 1 : 0;
        EXPECT_EQ(20 + 1 + retained, refs(s_broker.sessions->queue_tail->body))
            << "the queues, the ring (and the retained store): the capture gave its reference back";
        EXPECT_EQ(i - 1, atoi(s_broker.sessions->queue_tail->body->topic + 2));
        const std::string file = read_file(d.file("sessions.json"));
        EXPECT_NE(std::string::npos, file.find("\"topic\":\"m/" + std::to_string(i - 1) + "\""));
        retained_free_all();
        session_destroy_all();
        history_clear();
    }
    EXPECT_EQ(0, live());
}

// A body rewritten in place under its own topic: only while its one holder is
// the caller, its payload inline and its allocation fits; the properties and
// expiry are replaced (or dropped) with the payload, and a refusal changes nothing.
TEST(BodyRefill, SameTopicOnlyForTheOnlyHolderAndWhenItFits) {
    const std::string props("\x03\x00\x02"
                            "ab",
                            5);
    const std::string big(100, 'P');
    msg_body *b = body_new("a/b", (const uint8_t *)big.data(), big.size());
    ASSERT_NE(nullptr, b);
    const auto *pp = (const uint8_t *)props.data();
    ASSERT_TRUE(body_refill_same_topic(b, (const uint8_t *)"short", 5, pp, props.size(), 77));
    EXPECT_EQ("a/b", std::string(b->topic, b->topic_len));
    EXPECT_EQ("short", std::string((const char *)b->data, b->len));
    EXPECT_EQ(0, b->data[b->len]);
    EXPECT_EQ(props, std::string((const char *)b->props, b->props_len));
    EXPECT_EQ(77, b->expiry_ms);
    ASSERT_TRUE(body_refill_same_topic(b, (const uint8_t *)"plain", 5, nullptr, 0, 0));
    EXPECT_EQ(nullptr, b->props);
    EXPECT_EQ(0u, b->props_len);
    EXPECT_EQ(0, b->expiry_ms);
    EXPECT_EQ("plain", std::string((const char *)b->data, b->len));
    // Refused: a second holder, a payload larger than the allocation, one
    // that would live in a block of its own.
    const std::string larger(400, 'L'), huge(BODY_BLOCK_MIN, 'H');
    body_hold(b);
    EXPECT_FALSE(body_refill_same_topic(b, (const uint8_t *)"other", 5, nullptr, 0, 0));
    body_release(b);
    EXPECT_FALSE(
        body_refill_same_topic(b, (const uint8_t *)larger.data(), larger.size(), nullptr, 0, 0));
    EXPECT_FALSE(
        body_refill_same_topic(b, (const uint8_t *)huge.data(), huge.size(), nullptr, 0, 0));
    EXPECT_EQ("plain", std::string((const char *)b->data, b->len));
    body_release(b);
}
