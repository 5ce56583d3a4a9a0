// Persistent sessions as records: creation and eviction, destruction, detaching,
// and the offline queue with its message and byte limits. Drives the functions directly.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "cove.h"
#include "probe.h"
#include "protocol/connection.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"
#include "storage/storage.h"
#include "test_support.h"
#include "transport/transport.h"

namespace {

// Each test starts from an empty table and leaves none behind.
class Sessions : public ::testing::Test {
  protected:
    // Taken when the fixture is built and released only when it is destroyed, so SetUp, the test
    // body and TearDown all run with s_mutex held. Nothing called from these tests may lock
    // s_mutex again, because std::mutex is not recursive.
    std::unique_lock<std::mutex> lock{s_mutex};
    // The drop counter is compared as a difference against this baseline, so a test does not
    // depend on what earlier tests dropped.
    int64_t dropped_before = 0;
    void SetUp() override {
        session_destroy_all();
        dropped_before = s_broker.session_dropped;
    }
    void TearDown() override {
        // Destroying a session that is still attached writes to its connection. By now the clients
        // local to a test body are gone, so a test that attaches one must clear attached_client
        // before it returns.
        session_destroy_all();
        EXPECT_EQ(0, s_broker.session_count);
        EXPECT_EQ(nullptr, s_broker.sessions);
    }
};

// Builds one zeroed list node and puts it in front of next, so nested calls read in list order:
// make_sub("a/b", 1, make_sub("c", 0)) gives a/b, then c. The node belongs to the list it is hung
// on; a list still held by a connection at the end of a test has to go through subs_free.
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
    // Stays null for an empty queue, so the comparison below also demands a null tail there.
    const queued_msg *last = nullptr;
    for (const queued_msg *m = s->queue_head; m; m = m->next) {
        n++;
        // Only payload bytes count towards queue_bytes; the topic length is not part of it.
        bytes += m->body->len;
        last = m;
    }
    // The failure text shows counts and bytes only. If both pairs in it agree, the tail pointer is
    // what differs.
    if (n != s->queue_count || bytes != s->queue_bytes || last != s->queue_tail)
        return ::testing::AssertionFailure() << "records " << n << "/" << bytes << " counters "
                                             << s->queue_count << "/" << s->queue_bytes;
    return ::testing::AssertionSuccess();
}

// Queues with retain clear. The default pid of 0 marks a message that has never been sent; any
// other value is an identifier already used on the wire.
void enqueue_text(session *s, const std::string &topic, const std::string &payload,
                  uint16_t pid = 0) {
    session_enqueue(s, topic.c_str(), (const uint8_t *)payload.data(), payload.size(), 0, pid);
}

} // namespace

TEST_F(Sessions, CreateFindDestroy) {
    // Cleared first, so that the dirty check after the creation can only pass if session_create
    // itself set the mark.
    fs_state_clean(state_kind::sessions);
    session *a = session_create("alpha");
    ASSERT_NE(nullptr, a);
    EXPECT_TRUE(fs_state_dirty(state_kind::sessions));
    session *b = session_create("beta");
    EXPECT_EQ(2, s_broker.session_count);
    EXPECT_EQ(b, s_broker.sessions) << "newest first";
    EXPECT_EQ(a, session_find("alpha"));
    EXPECT_EQ(b, session_find("beta"));
    // Identifiers are compared byte for byte, so case matters.
    EXPECT_EQ(nullptr, session_find("Alpha"));
    EXPECT_EQ(0, a->last_seen) << "not seen until attached";

    // Gives the session both a subscription list and a queued message, so that its destruction has
    // to deal with each of them and not just with an empty record.
    a->subs = make_sub("x/#", 1, make_sub("y", 0));
    enqueue_text(a, "x/1", "one");
    fs_state_clean(state_kind::sessions);
    session_destroy(a);
    EXPECT_TRUE(fs_state_dirty(state_kind::sessions));
    EXPECT_EQ(1, s_broker.session_count);
    EXPECT_EQ(nullptr, session_find("alpha"));
    EXPECT_EQ(b, session_find("beta"));
}

TEST_F(Sessions, IdentifierIsCutTo127Bytes) {
    std::string id(200, 'k');
    session *s = session_create(id.c_str());
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(std::string(127, 'k'), s->client_id);
    // The stored name is the cut one, so the 127-byte form must find the session although it was
    // created with 200 bytes.
    EXPECT_EQ(s, session_find(std::string(127, 'k').c_str()));
}

TEST_F(Sessions, QueueKeepsNewestThousandMessages) {
    session *s = session_create("q");
    // Payloads run from m0 to m1000, which is 1001 messages. The last one exceeds the count limit
    // and pushes out m0, leaving m1 at the head and m1000 at the tail.
    for (int i = 0; i < 1001; i++)
        enqueue_text(s, "a", "m" + std::to_string(i));
    EXPECT_EQ(1000u, s->queue_count);
    EXPECT_EQ(dropped_before + 1, s_broker.session_dropped);
    EXPECT_STREQ("a", s->queue_head->body->topic);
    // Built from pointer and length, since the payload is a byte block and need not end in a zero.
    EXPECT_EQ("m1", std::string((char *)s->queue_head->body->data, s->queue_head->body->len));
    EXPECT_EQ("m1000", std::string((char *)s->queue_tail->body->data, s->queue_tail->body->len));
    EXPECT_TRUE(queue_consistent(s));
}

TEST_F(Sessions, QueueByteLimitWithMegabyteMessages) {
    session *s = session_create("q");
    std::string mib(1048576, 'p');
    for (int i = 0; i < 4; i++)
        enqueue_text(s, "big", mib);
    EXPECT_EQ(4u, s->queue_count);
    EXPECT_EQ(dropped_before, s_broker.session_dropped) << "exactly 4 MiB is within the limit";
    // One byte more than 1 MiB: dropping the oldest still leaves 4 MiB + 1, so
    // a second one goes too.
    enqueue_text(s, "big", mib + "!");
    EXPECT_EQ(3u, s->queue_count);
    // Traced: 4,194,304 + 1,048,577 = 5,242,881 bytes. One drop leaves 4,194,305, still one byte
    // over the limit; the second leaves 3,145,729, made up of two old messages and the new one.
    EXPECT_EQ(2u * 1048576 + 1048577, s->queue_bytes);
    EXPECT_EQ(dropped_before + 2, s_broker.session_dropped);
    EXPECT_TRUE(queue_consistent(s));
}

TEST_F(Sessions, FifthMegabyteMessageLeavesExactlyFourMiB) {
    session *s = session_create("q");
    std::string mib(1048576, 'p');
    for (int i = 0; i < 5; i++)
        enqueue_text(s, "big", mib);
    // Five messages make 5 MiB, and one drop brings that to exactly 4 MiB. Trimming must stop
    // there, because only a total above the limit is too much.
    EXPECT_EQ(4u, s->queue_count);
    EXPECT_EQ(SESSION_QUEUE_MAX_BYTES, s->queue_bytes);
    EXPECT_EQ(dropped_before + 1, s_broker.session_dropped);
}

TEST_F(Sessions, OversizedMessageStaysAloneUntilTheNext) {
    session *s = session_create("q");
    // At 5 MiB this message is over the 4 MiB limit by itself. Trimming never removes the message
    // just added, so it is kept and nothing counts as dropped.
    enqueue_text(s, "huge", std::string(5 * 1048576, 'h'));
    EXPECT_EQ(1u, s->queue_count);
    EXPECT_EQ(5u * 1048576, s->queue_bytes);
    EXPECT_EQ(dropped_before, s_broker.session_dropped);
    // The total becomes 5,242,881 bytes, so the oldest goes, and the single byte left is well
    // within the limit.
    enqueue_text(s, "small", "s");
    EXPECT_EQ(1u, s->queue_count);
    EXPECT_STREQ("small", s->queue_head->body->topic);
    EXPECT_EQ(dropped_before + 1, s_broker.session_dropped);
    // Two oversized ones in a row: the older goes, the newer stays alone.
    enqueue_text(s, "huge2", std::string(5 * 1048576, 'h'));
    EXPECT_EQ(1u, s->queue_count);
    EXPECT_STREQ("huge2", s->queue_head->body->topic);
    EXPECT_TRUE(queue_consistent(s));
}

TEST_F(Sessions, EnqueueCopiesEveryField) {
    session *s = session_create("q");
    std::string topic(300, 't');
    // Holds a zero byte at the start and 0xff at the end, so a copy that treated the payload as
    // text would lose data and fail the length or memcmp check.
    const uint8_t bin[] = {0, 1, 2, 0xff};
    session_enqueue(s, topic.c_str(), bin, sizeof bin, 1, 9);
    // A null payload is allowed when the length is 0.
    session_enqueue(s, "empty", nullptr, 0, 0, 0);
    queued_msg *m = s->queue_head;
    ASSERT_NE(nullptr, m);
    // The topic is cut to 255 bytes without an error, here from 300.
    EXPECT_EQ(std::string(255, 't'), m->body->topic);
    ASSERT_EQ(sizeof bin, m->body->len);
    EXPECT_EQ(0, memcmp(bin, m->body->data, sizeof bin));
    // The queue must own a copy. A message can wait there long after the caller's buffer is gone.
    EXPECT_NE((const uint8_t *)bin, m->body->data);
    EXPECT_EQ(1, m->retain);
    EXPECT_EQ(9, m->packet_id);
    ASSERT_NE(nullptr, m->next);
    EXPECT_EQ(0u, m->next->body->len);
    EXPECT_NE(nullptr, m->next->body->data) << "even an empty payload has a block";
    EXPECT_EQ(0, m->next->packet_id);
    EXPECT_TRUE(queue_consistent(s));
}

// A full table evicts the detached session seen longest ago; ties go to the
// more recently created one (nearer the head); attached sessions never go.
TEST_F(Sessions, EvictionOfOldestDetached) {
    client holder{}; // stands for an attached connection
    for (int i = 0; i < MAX_SESSIONS; i++) {
        session *s = session_create(("s" + std::to_string(i)).c_str());
        ASSERT_NE(nullptr, s);
        // Creation leaves last_seen at 0, which would make all of them tie. Rising values give a
        // known order, with s3 at 1003 next in line after the sessions changed below.
        s->last_seen = 1000 + i;
    }
    EXPECT_EQ(MAX_SESSIONS, s_broker.session_count);
    // s0 is the oldest but attached; s1 and s2 tie for the oldest detached.
    session *s0 = session_find("s0");
    s0->attached_client = &holder;
    // Lower than the 5 of the tied pair, so s0 would be chosen first if eviction ignored
    // attachment.
    s0->last_seen = 1;
    session_find("s1")->last_seen = 5;
    session_find("s2")->last_seen = 5;
    session *n1 = session_create("new1");
    ASSERT_NE(nullptr, n1);
    // Left at 0, new1 would itself be the oldest detached session, and creating new2 would evict
    // it instead of s1.
    n1->last_seen = 5000; // as if attached and detached again
    EXPECT_EQ(MAX_SESSIONS, s_broker.session_count);
    EXPECT_EQ(nullptr, session_find("s2")) << "the newer of the tied pair goes";
    EXPECT_NE(nullptr, session_find("s1"));
    EXPECT_NE(nullptr, session_find("s0"));
    ASSERT_NE(nullptr, session_create("new2"));
    EXPECT_EQ(nullptr, session_find("s1"));
    EXPECT_NE(nullptr, session_find("s3"));
    EXPECT_NE(nullptr, session_find("new1"));
    EXPECT_NE(nullptr, session_find("s0"));
    EXPECT_EQ(MAX_SESSIONS, s_broker.session_count);
    // The holder is local to this test, so the pointer must be gone before TearDown destroys the
    // table.
    s0->attached_client = nullptr;
}

TEST_F(Sessions, FreshSessionsWithoutAttachAreEvictedFirst) {
    for (int i = 0; i < MAX_SESSIONS; i++)
        session_create(("s" + std::to_string(i)).c_str())->last_seen = 100;
    session *fresh = session_create("fresh"); // evicts s9999 (tie at 100, nearest the head)
    // The literal name fits a limit of 10000 sessions, numbered 0 to 9999. If MAX_SESSIONS
    // changes, this name has to change with it.
    EXPECT_EQ(nullptr, session_find("s9999"));
    EXPECT_EQ(0, fresh->last_seen);
    session_create("fresh2"); // fresh has last_seen 0: it is now the oldest
    EXPECT_EQ(nullptr, session_find("fresh"));
    EXPECT_EQ(MAX_SESSIONS, s_broker.session_count);
}

TEST_F(Sessions, AllAttachedTableGrowsPastLimit) {
    client holder{};
    for (int i = 0; i < MAX_SESSIONS; i++)
        session_create(("s" + std::to_string(i)).c_str())->attached_client = &holder;
    // With every session attached there is nothing to evict. Creation must still succeed, which
    // makes MAX_SESSIONS a limit on what is kept for absent clients and not a hard cap on the
    // table.
    ASSERT_NE(nullptr, session_create("extra"));
    EXPECT_EQ(MAX_SESSIONS + 1, s_broker.session_count);
    for (session *s = s_broker.sessions; s; s = s->next)
        s->attached_client = nullptr;
}

TEST_F(Sessions, DetachHandsSubscriptionsBack) {
    client c{};
    session *s = session_create("d");
    s->subs = make_sub("stale", 0); // normally empty while attached; freed on detach
    s->attached_client = &c;
    mq(&c)->session = s;
    mq(&c)->subs = make_sub("a/b", 1, make_sub("c", 0));
    fs_state_clean(state_kind::sessions);
    // Taken before the call, so last_seen can only be equal or later. Whole seconds are compared,
    // and equality is the usual result.
    time_t before = time(nullptr);
    session_detach(&c);
    EXPECT_TRUE(fs_state_dirty(state_kind::sessions));
    EXPECT_EQ(nullptr, mq(&c)->session);
    EXPECT_EQ(nullptr, mq(&c)->subs);
    EXPECT_EQ(nullptr, s->attached_client);
    EXPECT_GE(s->last_seen, before);
    ASSERT_NE(nullptr, s->subs);
    EXPECT_STREQ("a/b", s->subs->filter);
    EXPECT_EQ(1, s->subs->qos);
    ASSERT_NE(nullptr, s->subs->next);
    EXPECT_STREQ("c", s->subs->next->filter);
    // The list ends after the two nodes of the connection, which shows that the stale one was
    // replaced and not appended.
    EXPECT_EQ(nullptr, s->subs->next->next);

    // Without a session nothing happens and nothing is marked.
    fs_state_clean(state_kind::sessions);
    client none{};
    // Neither a connection without a session nor a null pointer may be treated as an error, and
    // neither may cause a needless snapshot.
    session_detach(&none);
    session_detach(nullptr);
    EXPECT_FALSE(fs_state_dirty(state_kind::sessions));
}

TEST_F(Sessions, DetachOfConnectionWhoseSessionMovedOn) {
    client first{}, second{};
    session *s = session_create("m");
    s->attached_client = &second; // taken over by the second connection
    mq(&second)->session = s;
    mq(&first)->session = s;
    mq(&first)->subs = make_sub("mine", 1);
    // A marker value. If it is still 7 afterwards, the detach did not touch the session's time.
    s->last_seen = 7;
    // The session points at second, not at first, so the detach may only cut first's own link.
    // Moving the list or clearing attached_client here would disturb the connection that now owns
    // the session.
    session_detach(&first);
    EXPECT_EQ(nullptr, mq(&first)->session);
    EXPECT_NE(nullptr, mq(&first)->subs) << "the first connection keeps its own list";
    EXPECT_EQ(&second, s->attached_client);
    EXPECT_EQ(nullptr, s->subs);
    EXPECT_EQ(7, s->last_seen);
    // The list stayed with the connection, so no session will free it and the test has to.
    subs_free(mq(&first)->subs);
    s->attached_client = nullptr;
    mq(&second)->session = nullptr;
}

TEST_F(Sessions, DestroyOfAttachedSessionLeavesConnectionSubscriptions) {
    client c{};
    session *s = session_create("x");
    s->attached_client = &c;
    mq(&c)->session = s;
    mq(&c)->subs = make_sub("keep", 1);
    session_destroy(s);
    // The connection outlives its session, so its back pointer must be cleared or it would point
    // at freed memory.
    EXPECT_EQ(nullptr, mq(&c)->session);
    ASSERT_NE(nullptr, mq(&c)->subs);
    EXPECT_STREQ("keep", mq(&c)->subs->filter);
    subs_free(mq(&c)->subs);
}

TEST_F(Sessions, DestroyAllEmptiesTable) {
    for (int i = 0; i < 50; i++) {
        session *s = session_create(("s" + std::to_string(i)).c_str());
        enqueue_text(s, "t", "p");
        s->subs = make_sub("t", 1);
    }
    EXPECT_EQ(50, s_broker.session_count);
    session_destroy_all();
    EXPECT_EQ(0, s_broker.session_count);
    EXPECT_EQ(nullptr, s_broker.sessions);
}

// Sessions through the broker: queueing while away, resumption with session
// present, replay with stored identifiers and DUP, removal by PUBACK.
namespace {

class SessionFlow : public ct::BrokerFixture {
  protected:
    // Connects client_id persistently and expects the given session-present flag.
    void connect_persistent(ct::TestClient &c, const std::string &id, bool present) {
        // An ASSERT in this helper leaves only the helper. The calling test goes on, so a failed
        // connect may show up as further failures there.
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_TRUE(c.send(ct::connect_packet(id, 4, false)));
        // In this CONNACK the third byte is the session-present flag and the fourth is the return
        // code, 0 for accepted.
        ASSERT_TRUE(c.expect_hex(present ? "20 02 01 00" : "20 02 00 00"));
    }
    void leave(ct::TestClient &c) {
        ASSERT_TRUE(c.send_hex("E0 00"));
        ASSERT_TRUE(c.expect_closed());
        // A closed socket does not yet show that the broker has let go of the connection, so the
        // count is polled too. It must reach zero, so this helper works only when no other client
        // is connected.
        ASSERT_TRUE(ct::wait_until(2000, [] { return ct::stat("active_clients") == 0; }));
    }
    // Locks s_mutex itself and so must not be called with it held. A missing session gives the
    // largest size_t, which keeps it apart from an existing session with an empty queue.
    size_t queued(const char *id) {
        std::lock_guard<std::mutex> lock(s_mutex);
        session *s = session_find(id);
        return s ? s->queue_count : (size_t)-1;
    }
};

} // namespace

TEST_F(SessionFlow, QueuedWhileAwayAndReplayedOnResume) {
    using namespace ct;
    TestClient c;
    connect_persistent(c, "p1", false);
    ASSERT_TRUE(c.send(subscribe_packet(1, {{"q/#", 1}, {"zero", 0}})));
    ASSERT_TRUE(c.expect_hex("90 04 00 01 01 00"));
    leave(c);

    TestClient pub(port);
    ASSERT_TRUE(pub.handshake("pub"));
    ASSERT_TRUE(pub.send(publish_packet("q/a", str_bytes("from client"), 1, 5)));
    ASSERT_TRUE(pub.expect_hex("40 02 00 05"));
    ASSERT_EQ(0, mqtt_publish("q/b", "from host", 1, 1));
    ASSERT_EQ(0, mqtt_publish("q/c", "qos0 is not kept", 0, 0));
    ASSERT_EQ(0, mqtt_publish("zero", "granted qos0 is not kept", 1, 0));
    // A message is queued only if the lower of its own QoS and the granted QoS is above 0. For q/a
    // and q/b that is 1. For q/c it is min(0, 1) = 0 and for zero it is min(1, 0) = 0, so two of
    // the four stay.
    EXPECT_EQ(2, stat("session_queued"));
    EXPECT_EQ(1, stat("sessions"));

    connect_persistent(c, "p1", true);
    publish_view a = parse_publish(c.recv_packet());
    publish_view b = parse_publish(c.recv_packet());
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ("q/a", a.topic);
    EXPECT_EQ("from client", a.payload);
    // The high half 3 is PUBLISH and the 2 is QoS 1. DUP would add 8, giving 0x3A, and retain adds
    // 1, giving the 0x33 checked below.
    EXPECT_EQ(0x32, a.byte0) << "never sent before: no DUP, retain clear";
    EXPECT_EQ("q/b", b.topic);
    EXPECT_EQ(0x33, b.byte0) << "the host's retain flag is kept";
    EXPECT_NE(a.pid, b.pid);
    // Shows that the two messages not kept do not turn up late.
    EXPECT_TRUE(c.expect_silence(200));
    // The subscriptions came back with the session: live delivery works.
    ASSERT_EQ(0, mqtt_publish("q/live", "now", 1, 0));
    publish_view live = parse_publish(c.recv_packet());
    ASSERT_TRUE(live.ok);
    EXPECT_EQ("now", live.payload);
    // The two replayed messages plus the live one: a QoS 1 delivery to a connected persistent
    // client is recorded in the queue as well.
    EXPECT_EQ(3u, queued("p1")) << "kept until acknowledged";
    ASSERT_TRUE(c.send(puback(a.pid)));
    ASSERT_TRUE(c.send(puback(b.pid)));
    ASSERT_TRUE(c.send(puback(live.pid)));
    // The broker handles the PUBACKs on its own thread, so the result is polled for and not read
    // at once.
    EXPECT_TRUE(wait_until(2000, [&] { return queued("p1") == 0; }));
    EXPECT_EQ(0, stat("session_queued"));
}

// One message sent before (identifier 9) and one never sent: the first comes
// again with 9 and DUP, the second with a fresh identifier; both stay until PUBACK.
TEST_F(SessionFlow, ReplayWithStoredIdentifierAndDup) {
    using namespace ct;
    TestClient c;
    connect_persistent(c, "r", false);
    leave(c);
    {
        // Locked in a scope of its own, so that the mutex is free again before the reconnect below
        // needs the broker to work.
        std::lock_guard<std::mutex> lock(s_mutex);
        session *s = session_find("r");
        ASSERT_NE(nullptr, s);
        session_enqueue(s, "t", (const uint8_t *)"sent", 4, 0, 9);
        session_enqueue(s, "t", (const uint8_t *)"new", 3, 0, 0);
    }
    connect_persistent(c, "r", true);
    // 3A is PUBLISH with DUP and QoS 1. The remaining length of 9 is 2 for the topic length, 1 for
    // the topic, 2 for the identifier and 4 for the payload.
    EXPECT_TRUE(c.expect(concat({hex("3A 09 00 01 74 00 09"), str_bytes("sent")})));
    publish_view fresh = parse_publish(c.recv_packet());
    ASSERT_TRUE(fresh.ok);
    EXPECT_EQ(0x32, fresh.byte0);
    EXPECT_EQ("new", fresh.payload);
    EXPECT_NE(0, fresh.pid);
    EXPECT_EQ(2u, queued("r"));
    ASSERT_TRUE(c.send(puback(9)));
    ASSERT_TRUE(wait_until(2000, [&] { return queued("r") == 1; }));
    ASSERT_TRUE(c.send(puback(9))); // a second PUBACK for 9 changes nothing
    // A ping serves as a barrier. Packets of one connection are handled in order, so once the
    // reply is here the second PUBACK has been processed and the count can be read without a race.
    ASSERT_TRUE(c.send_hex("C0 00"));
    ASSERT_TRUE(c.expect_hex("D0 00"));
    EXPECT_EQ(1u, queued("r"));
    // Dropped off again before acknowledging: the stored identifier comes with DUP.
    c.close();
    ASSERT_TRUE(wait_until(2000, [] { return stat("active_clients") == 0; }));
    connect_persistent(c, "r", true);
    publish_view again = parse_publish(c.recv_packet());
    ASSERT_TRUE(again.ok);
    EXPECT_TRUE(again.dup);
    // Equal identifiers show that the fresh one was stored with the queued message when it was
    // first sent.
    EXPECT_EQ(fresh.pid, again.pid);
    EXPECT_EQ("new", again.payload);
}

TEST_F(SessionFlow, ThousandAndOneMessagesWhileAway) {
    using namespace ct;
    TestClient c;
    connect_persistent(c, "many", false);
    ASSERT_TRUE(c.send(subscribe_packet(1, {{"a", 1}})));
    ASSERT_TRUE(c.expect_hex("90 03 00 01 01"));
    leave(c);
    // Other drops may already be counted in this process, so only the difference is checked.
    long long dropped = stat("session_dropped");
    for (int i = 0; i < 1001; i++)
        ASSERT_EQ(0, mqtt_publish("a", std::to_string(i).c_str(), 1, 0));
    EXPECT_EQ(1000, stat("session_queued"));
    EXPECT_EQ(dropped + 1, stat("session_dropped"));
    connect_persistent(c, "many", true);
    publish_view first = parse_publish(c.recv_packet());
    ASSERT_TRUE(first.ok);
    EXPECT_EQ("1", first.payload) << "the oldest was dropped";
    publish_view p;
    // No PUBACK is sent during this loop, so all 1000 messages must arrive without the broker
    // waiting for acknowledgements in between.
    for (int i = 2; i <= 1000; i++) {
        p = parse_publish(c.recv_packet());
        ASSERT_TRUE(p.ok) << i;
        ASSERT_EQ(std::to_string(i), p.payload);
    }
}

// Clean connections end a stored session; MQTT 5 never gets one.
TEST_F(SessionFlow, CleanAndLevelFiveConnectsDiscardSessions) {
    using namespace ct;
    TestClient c;
    connect_persistent(c, "gone", false);
    ASSERT_TRUE(c.send(subscribe_packet(1, {{"g", 1}})));
    ASSERT_TRUE(c.expect_hex("90 03 00 01 01"));
    leave(c);
    // Leaves a message in the stored session, so the silence after the clean connect proves that
    // it was discarded and not replayed.
    ASSERT_EQ(0, mqtt_publish("g", "x", 1, 0));
    EXPECT_EQ(1, stat("sessions"));
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_TRUE(c.send(connect_packet("gone", 4, true)));
    EXPECT_TRUE(c.expect_hex("20 02 00 00"));
    EXPECT_TRUE(c.expect_silence(200));
    EXPECT_EQ(0, stat("sessions"));
    EXPECT_EQ(0, stat("session_queued"));
    leave(c);

    connect_persistent(c, "five", false);
    leave(c);
    EXPECT_EQ(1, stat("sessions"));
    ASSERT_TRUE(c.connect_to(port));
    // The clean flag is false here, so it is the protocol level alone that ends the stored
    // session.
    ASSERT_TRUE(c.send(connect_packet("five", 5, false)));
    // The level 5 reply has one byte more than the level 4 one: the last zero is the length of an
    // empty property list.
    EXPECT_TRUE(c.expect_hex("20 03 00 00 00"));
    EXPECT_EQ(0, stat("sessions"));
    leave(c);
    connect_persistent(c, "five", false); // a fresh one, session present 0
}

// A takeover by a persistent connection moves the first one's subscriptions.
TEST_F(SessionFlow, TakeoverKeepsSubscriptions) {
    using namespace ct;
    TestClient first, second;
    connect_persistent(first, "dup", false);
    ASSERT_TRUE(first.send(subscribe_packet(1, {{"k", 1}})));
    ASSERT_TRUE(first.expect_hex("90 03 00 01 01"));
    // The first connection is still open at this point. Session present must be reported although
    // the session was never detached by a disconnect.
    connect_persistent(second, "dup", true);
    EXPECT_TRUE(first.expect_closed());
    // The second connection has sent no SUBSCRIBE, so it can receive this only through the
    // subscriptions taken over.
    ASSERT_EQ(0, mqtt_publish("k", "to second", 1, 0));
    publish_view p = parse_publish(second.recv_packet());
    ASSERT_TRUE(p.ok);
    EXPECT_EQ("to second", p.payload);
    EXPECT_EQ(1, stat("sessions"));
}

// The identifier index against a walk from the head, through a seeded run of
// creations (duplicates and 127-byte cuts included), destructions and
// evictions at the limit: every lookup gives what the walk gives, and the
// back links stay whole.
TEST_F(Sessions, IndexAgreesWithAWalkFromTheHead) {
    // The reference result: the first match from the head, so the newest of several sessions with
    // the same identifier wins. The searched name is cut to 127 bytes as on creation, so 127 x's
    // followed by y matches the session named with 127 x's.
    auto walk = [](const std::string &id) -> session * {
        for (session *s = s_broker.sessions; s; s = s->next)
            if (id.compare(0, 127, s->client_id) == 0 &&
                strlen(s->client_id) == std::min<size_t>(id.size(), 127))
                return s;
        return nullptr;
    };
    // Includes the empty name, bytes outside ASCII and two names that become equal once cut. With
    // the 30 below there are 36 names, few enough for a long run to produce many duplicates.
    std::vector<std::string> pool = {
        "a", "b", "", std::string(127, 'x'), std::string(127, 'x') + "y", "caf\xC3\xA9"};
    for (int i = 0; i < 30; i++)
        pool.push_back("id" + std::to_string(i));
    uint32_t seed = 777;
    for (int step = 0; step < 4000; step++) {
        // Unsigned arithmetic wraps by definition, so the sequence, and with it any failure,
        // repeats exactly on every run.
        seed = seed * 1103515245u + 12345u;
        const std::string &id = pool[(seed >> 8) % pool.size()];
        // About one step in three destroys. The name may not be in the table, in which case
        // session_destroy gets a null pointer and must accept it.
        if ((seed >> 20) % 3 == 0)
            session_destroy(session_find(id.c_str()));
        else
            ASSERT_NE(nullptr, session_create(id.c_str())); // may duplicate an identifier
        // Every name is looked up after each step, not only the one just changed, so damage done
        // to another entry shows at the step that caused it.
        for (const std::string &q : pool)
            ASSERT_EQ(walk(q), session_find(q.c_str())) << q;
        // Null for the first pass, because the head must have no back link.
        session *prev = nullptr;
        int n = 0;
        for (session *s = s_broker.sessions; s; prev = s, s = s->next, n++)
            ASSERT_EQ(prev, s->prev);
        ASSERT_EQ(n, s_broker.session_count);
    }
    // At the limit, eviction keeps the index in step as well.
    session_destroy_all();
    // All of these are detached with last_seen 0, so the tie goes to the one nearest the head.
    // Each creation past the limit therefore evicts the session created just before it, and the
    // early names survive.
    for (int i = 0; i < MAX_SESSIONS + 50; i++)
        session_create(("e" + std::to_string(i)).c_str());
    EXPECT_EQ(MAX_SESSIONS, s_broker.session_count);
    for (int i = 0; i < MAX_SESSIONS + 50; i++) {
        std::string id = "e" + std::to_string(i);
        // For an evicted name both sides must be null; an index entry left behind would return a
        // freed session.
        EXPECT_EQ(walk(id), session_find(id.c_str())) << id;
    }
}
