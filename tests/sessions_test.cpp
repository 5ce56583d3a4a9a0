// Persistent sessions as records: creation and eviction, destruction, detaching,
// and the offline queue with its message and byte limits. Drives the functions directly.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cove.h"
#include "protocol/protocol.h"
#include "test_support.h"
#include "transport/transport.h"

namespace {

// Each test starts from an empty table and leaves none behind.
class Sessions : public ::testing::Test {
  protected:
    std::unique_lock<std::mutex> lock{s_mutex};
    int64_t dropped_before = 0;
    void SetUp() override {
        session_destroy_all();
        dropped_before = s_session_dropped;
    }
    void TearDown() override {
        session_destroy_all();
        EXPECT_EQ(0, s_session_count);
        EXPECT_EQ(nullptr, s_sessions);
    }
};

subscription *make_sub(const char *filter, int qos, subscription *next = nullptr) {
    subscription *s = (subscription *)calloc(1, sizeof(subscription));
    copy_text(s->filter, sizeof s->filter, filter);
    s->qos = qos;
    s->next = next;
    return s;
}

// Walks the queue and checks that its counters agree with the records.
::testing::AssertionResult queue_consistent(const session *s) {
    size_t n = 0, bytes = 0;
    const queued_msg *last = nullptr;
    for (const queued_msg *m = s->queue_head; m; m = m->next) {
        n++;
        bytes += m->payload_len;
        last = m;
    }
    if (n != s->queue_count || bytes != s->queue_bytes || last != s->queue_tail)
        return ::testing::AssertionFailure()
               << "records " << n << "/" << bytes << " counters " << s->queue_count << "/"
               << s->queue_bytes;
    return ::testing::AssertionSuccess();
}

void enqueue_text(session *s, const std::string &topic, const std::string &payload,
                  uint16_t pid = 0) {
    session_enqueue(s, topic.c_str(), (const uint8_t *)payload.data(), payload.size(), 0, pid);
}

}  // namespace

TEST_F(Sessions, CreateFindDestroy) {
    s_fs_dirty_sess = 0;
    session *a = session_create("alpha");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(1, s_fs_dirty_sess.load());
    session *b = session_create("beta");
    EXPECT_EQ(2, s_session_count);
    EXPECT_EQ(b, s_sessions) << "newest first";
    EXPECT_EQ(a, session_find("alpha"));
    EXPECT_EQ(b, session_find("beta"));
    EXPECT_EQ(nullptr, session_find("Alpha"));
    EXPECT_EQ(0, a->last_seen) << "not seen until attached";

    a->subs = make_sub("x/#", 1, make_sub("y", 0));
    enqueue_text(a, "x/1", "one");
    s_fs_dirty_sess = 0;
    session_destroy(a);
    EXPECT_EQ(1, s_fs_dirty_sess.load());
    EXPECT_EQ(1, s_session_count);
    EXPECT_EQ(nullptr, session_find("alpha"));
    EXPECT_EQ(b, session_find("beta"));
}

TEST_F(Sessions, IdentifierIsCutTo127Bytes) {
    std::string id(200, 'k');
    session *s = session_create(id.c_str());
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(std::string(127, 'k'), s->client_id);
    EXPECT_EQ(s, session_find(std::string(127, 'k').c_str()));
}

TEST_F(Sessions, QueueKeepsNewestThousandMessages) {
    session *s = session_create("q");
    for (int i = 0; i < 1001; i++) enqueue_text(s, "a", "m" + std::to_string(i));
    EXPECT_EQ(1000u, s->queue_count);
    EXPECT_EQ(dropped_before + 1, s_session_dropped);
    EXPECT_STREQ("a", s->queue_head->topic);
    EXPECT_EQ("m1", std::string((char *)s->queue_head->payload, s->queue_head->payload_len));
    EXPECT_EQ("m1000", std::string((char *)s->queue_tail->payload, s->queue_tail->payload_len));
    EXPECT_TRUE(queue_consistent(s));
}

TEST_F(Sessions, QueueByteLimitWithMegabyteMessages) {
    session *s = session_create("q");
    std::string mib(1048576, 'p');
    for (int i = 0; i < 4; i++) enqueue_text(s, "big", mib);
    EXPECT_EQ(4u, s->queue_count);
    EXPECT_EQ(dropped_before, s_session_dropped) << "exactly 4 MiB is within the limit";
    // One byte more than 1 MiB: dropping the oldest still leaves 4 MiB + 1, so
    // a second one goes too.
    enqueue_text(s, "big", mib + "!");
    EXPECT_EQ(3u, s->queue_count);
    EXPECT_EQ(2u * 1048576 + 1048577, s->queue_bytes);
    EXPECT_EQ(dropped_before + 2, s_session_dropped);
    EXPECT_TRUE(queue_consistent(s));
}

TEST_F(Sessions, FifthMegabyteMessageLeavesExactlyFourMiB) {
    session *s = session_create("q");
    std::string mib(1048576, 'p');
    for (int i = 0; i < 5; i++) enqueue_text(s, "big", mib);
    EXPECT_EQ(4u, s->queue_count);
    EXPECT_EQ(SESSION_QUEUE_MAX_BYTES, s->queue_bytes);
    EXPECT_EQ(dropped_before + 1, s_session_dropped);
}

TEST_F(Sessions, OversizedMessageStaysAloneUntilTheNext) {
    session *s = session_create("q");
    enqueue_text(s, "huge", std::string(5 * 1048576, 'h'));
    EXPECT_EQ(1u, s->queue_count);
    EXPECT_EQ(5u * 1048576, s->queue_bytes);
    EXPECT_EQ(dropped_before, s_session_dropped);
    enqueue_text(s, "small", "s");
    EXPECT_EQ(1u, s->queue_count);
    EXPECT_STREQ("small", s->queue_head->topic);
    EXPECT_EQ(dropped_before + 1, s_session_dropped);
    // Two oversized ones in a row: the older goes, the newer stays alone.
    enqueue_text(s, "huge2", std::string(5 * 1048576, 'h'));
    EXPECT_EQ(1u, s->queue_count);
    EXPECT_STREQ("huge2", s->queue_head->topic);
    EXPECT_TRUE(queue_consistent(s));
}

TEST_F(Sessions, EnqueueCopiesEveryField) {
    session *s = session_create("q");
    std::string topic(300, 't');
    const uint8_t bin[] = {0, 1, 2, 0xff};
    session_enqueue(s, topic.c_str(), bin, sizeof bin, 1, 9);
    session_enqueue(s, "empty", nullptr, 0, 0, 0);
    queued_msg *m = s->queue_head;
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(std::string(255, 't'), m->topic);
    ASSERT_EQ(sizeof bin, m->payload_len);
    EXPECT_EQ(0, memcmp(bin, m->payload, sizeof bin));
    EXPECT_NE((const uint8_t *)bin, m->payload);
    EXPECT_EQ(1, m->retain);
    EXPECT_EQ(9, m->packet_id);
    ASSERT_NE(nullptr, m->next);
    EXPECT_EQ(0u, m->next->payload_len);
    EXPECT_NE(nullptr, m->next->payload) << "even an empty payload has a block";
    EXPECT_EQ(0, m->next->packet_id);
    EXPECT_TRUE(queue_consistent(s));
}

// A full table evicts the detached session seen longest ago; ties go to the
// more recently created one (nearer the head); attached sessions never go.
TEST_F(Sessions, EvictionOfOldestDetached) {
    client holder{};  // stands for an attached connection
    for (int i = 0; i < MAX_SESSIONS; i++) {
        session *s = session_create(("s" + std::to_string(i)).c_str());
        ASSERT_NE(nullptr, s);
        s->last_seen = 1000 + i;
    }
    EXPECT_EQ(MAX_SESSIONS, s_session_count);
    // s0 is the oldest but attached; s1 and s2 tie for the oldest detached.
    session *s0 = session_find("s0");
    s0->attached_client = &holder;
    s0->last_seen = 1;
    session_find("s1")->last_seen = 5;
    session_find("s2")->last_seen = 5;
    session *n1 = session_create("new1");
    ASSERT_NE(nullptr, n1);
    n1->last_seen = 5000;  // as if attached and detached again
    EXPECT_EQ(MAX_SESSIONS, s_session_count);
    EXPECT_EQ(nullptr, session_find("s2")) << "the newer of the tied pair goes";
    EXPECT_NE(nullptr, session_find("s1"));
    EXPECT_NE(nullptr, session_find("s0"));
    ASSERT_NE(nullptr, session_create("new2"));
    EXPECT_EQ(nullptr, session_find("s1"));
    EXPECT_NE(nullptr, session_find("s3"));
    EXPECT_NE(nullptr, session_find("new1"));
    EXPECT_NE(nullptr, session_find("s0"));
    EXPECT_EQ(MAX_SESSIONS, s_session_count);
    s0->attached_client = nullptr;
}

TEST_F(Sessions, FreshSessionsWithoutAttachAreEvictedFirst) {
    for (int i = 0; i < MAX_SESSIONS; i++)
        session_create(("s" + std::to_string(i)).c_str())->last_seen = 100;
    session *fresh = session_create("fresh");  // evicts s9999 (tie at 100, nearest the head)
    EXPECT_EQ(nullptr, session_find("s9999"));
    EXPECT_EQ(0, fresh->last_seen);
    session_create("fresh2");  // fresh has last_seen 0: it is now the oldest
    EXPECT_EQ(nullptr, session_find("fresh"));
    EXPECT_EQ(MAX_SESSIONS, s_session_count);
}

TEST_F(Sessions, AllAttachedTableGrowsPastLimit) {
    client holder{};
    for (int i = 0; i < MAX_SESSIONS; i++)
        session_create(("s" + std::to_string(i)).c_str())->attached_client = &holder;
    ASSERT_NE(nullptr, session_create("extra"));
    EXPECT_EQ(MAX_SESSIONS + 1, s_session_count);
    for (session *s = s_sessions; s; s = s->next) s->attached_client = nullptr;
}

TEST_F(Sessions, DetachHandsSubscriptionsBack) {
    client c{};
    session *s = session_create("d");
    s->subs = make_sub("stale", 0);  // normally empty while attached; freed on detach
    s->attached_client = &c;
    c.session = s;
    c.subs = make_sub("a/b", 1, make_sub("c", 0));
    s_fs_dirty_sess = 0;
    time_t before = time(nullptr);
    session_detach(&c);
    EXPECT_EQ(1, s_fs_dirty_sess.load());
    EXPECT_EQ(nullptr, c.session);
    EXPECT_EQ(nullptr, c.subs);
    EXPECT_EQ(nullptr, s->attached_client);
    EXPECT_GE(s->last_seen, before);
    ASSERT_NE(nullptr, s->subs);
    EXPECT_STREQ("a/b", s->subs->filter);
    EXPECT_EQ(1, s->subs->qos);
    ASSERT_NE(nullptr, s->subs->next);
    EXPECT_STREQ("c", s->subs->next->filter);
    EXPECT_EQ(nullptr, s->subs->next->next);

    // Without a session nothing happens and nothing is marked.
    s_fs_dirty_sess = 0;
    client none{};
    session_detach(&none);
    session_detach(nullptr);
    EXPECT_EQ(0, s_fs_dirty_sess.load());
}

TEST_F(Sessions, DetachOfConnectionWhoseSessionMovedOn) {
    client first{}, second{};
    session *s = session_create("m");
    s->attached_client = &second;  // taken over by the second connection
    second.session = s;
    first.session = s;
    first.subs = make_sub("mine", 1);
    s->last_seen = 7;
    session_detach(&first);
    EXPECT_EQ(nullptr, first.session);
    EXPECT_NE(nullptr, first.subs) << "the first connection keeps its own list";
    EXPECT_EQ(&second, s->attached_client);
    EXPECT_EQ(nullptr, s->subs);
    EXPECT_EQ(7, s->last_seen);
    subs_free(first.subs);
    s->attached_client = nullptr;
    second.session = nullptr;
}

TEST_F(Sessions, DestroyOfAttachedSessionLeavesConnectionSubscriptions) {
    client c{};
    session *s = session_create("x");
    s->attached_client = &c;
    c.session = s;
    c.subs = make_sub("keep", 1);
    session_destroy(s);
    EXPECT_EQ(nullptr, c.session);
    ASSERT_NE(nullptr, c.subs);
    EXPECT_STREQ("keep", c.subs->filter);
    subs_free(c.subs);
}

TEST_F(Sessions, DestroyAllEmptiesTable) {
    for (int i = 0; i < 50; i++) {
        session *s = session_create(("s" + std::to_string(i)).c_str());
        enqueue_text(s, "t", "p");
        s->subs = make_sub("t", 1);
    }
    EXPECT_EQ(50, s_session_count);
    session_destroy_all();
    EXPECT_EQ(0, s_session_count);
    EXPECT_EQ(nullptr, s_sessions);
}
