// The topic index against a plain walk over the same state: matching for a
// table of filters and topics, receivers and their order for many
// connections and sessions built through the real handlers (randomized,
// seeded), ownership moves, memory returned; then delivery and identifier
// order over real sockets, with sessions attached, detached, taken over and loaded.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/core.h"
#include "cove.h"
#include "protocol/codec/topics.h"
#include "protocol/connection.h"
#include "protocol/routing/routing.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"
#include "protocol/state/topic_index.h"
#include "storage_test_support.h"
#include "test_support.h"
#include "transport/engine.h"
#include "transport/transport.h"
#include "transport/worker_internal.h"

using namespace ct;

namespace {

// The plain walk the index replaces: every connection (newest first) that is
// live or has a session, then every detached session, each with the first
// record of its list that matches.
std::vector<fanout_target> plain_walk(const char *topic) {
    std::vector<fanout_target> out;
    for (client *c = s_broker.clients; c; c = c->next) {
        if ((c->closing || c->sock < 0) && !mq(c)->session) continue;
        for (const subscription *x = mq(c)->subs; x; x = x->next)
            if (topic_matches(x->filter, topic)) {
                out.push_back({c, nullptr, x});
                break;
            }
    }
    for (session *s = s_broker.sessions; s; s = s->next) {
        if (s->attached_client) continue;
        for (const subscription *x = s->subs; x; x = x->next)
            if (topic_matches(x->filter, topic)) {
                out.push_back({nullptr, s, x});
                break;
            }
    }
    return out;
}

std::string describe(const std::vector<fanout_target> &v) {
    std::string out;
    for (const auto &t : v)
        out += std::string(t.c ? "conn " : "session ") +
               (t.c ? mq(t.c)->client_id : t.s->client_id) + " '" + t.sub->filter + "' q" +
               std::to_string(t.sub->qos) + "; ";
    return out;
}

::testing::AssertionResult same_as_walk(const std::string &topic) {
    std::vector<fanout_target> got;
    fanout_targets(topic.c_str(), got);
    const auto want = plain_walk(topic.c_str());
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < got.size(); i++)
        same = got[i].c == want[i].c && got[i].s == want[i].s && got[i].sub == want[i].sub;
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "topic '" << topic << "'\n index: " << describe(got)
                                         << "\n walk:  " << describe(want);
}

// Every record of every list is found by its owner and filter (the one
// nearest the head where a loaded list repeats a filter), a probe filter is
// found exactly where the list holds it, and each owner's count of filed
// records is its list's length.
::testing::AssertionResult lookups_agree(const std::string &probe) {
    auto check = [&](const client *c, const session *s, subscription *list,
                     uint32_t filed) -> std::string {
        const std::string who = c ? mq(c)->client_id : s->client_id;
        uint32_t n = 0;
        for (subscription *x = list; x; x = x->next, n++)
            if (tindex_find(c, s, x->filter) != subs_find(list, x->filter))
                return who + ": '" + x->filter + "' not found as held";
        if (tindex_find(c, s, probe.c_str()) != subs_find(list, probe.c_str()))
            return who + ": probe '" + probe + "'";
        if (n != filed) return who + ": holds " + std::to_string(n) + ", " + std::to_string(filed);
        return "";
    };
    for (client *c = s_broker.clients; c; c = c->next)
        if (std::string e = check(c, nullptr, mq(c)->subs, mq(c)->subs_filed); !e.empty())
            return ::testing::AssertionFailure() << e;
    for (session *s = s_broker.sessions; s; s = s->next)
        if (std::string e = check(nullptr, s, s->subs, s->subs_filed); !e.empty())
            return ::testing::AssertionFailure() << e;
    return ::testing::AssertionSuccess();
}

// Connection records driven through the packet handlers without a running
// broker, the way the worker feeds them. The far end of each socket pair is
// kept open (and read from time to time) so answers never fail. Caller holds s_mutex.
struct conns {
    uint64_t seq = 0;
    std::vector<std::pair<client *, int>> open; // record, far end

    client *accept() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return nullptr;
        client *c = (client *)calloc(1, sizeof(client));
        c->sock = sv[0];
        c->seq = ++seq; // head insert with a growing seq keeps s_broker.clients sorted
        c->next = s_broker.clients;
        s_broker.clients = c;
        s_worker.client_count++;
        open.push_back({c, sv[1]});
        return c;
    }
    void feed(client *c, const bytes &b) {
        size_t off = 0;
        while (off < b.size() && !c->closing) {
            size_t used = 0;
            if (process_single_mqtt_packet(c, b.data() + off, b.size() - off, &used) != handled::ok)
                break;
            off += used;
        }
        drain();
    }
    // Frees records a takeover already freed from the list of open ones.
    void forget_freed() {
        std::erase_if(open, [](const std::pair<client *, int> &o) {
            for (client *c = s_broker.clients; c; c = c->next)
                if (c == o.first) return false;
            ::close(o.second);
            return true;
        });
    }
    void drain() {
        char buf[65536];
        for (auto &o : open)
            while (::read(o.second, buf, sizeof buf) > 0) {
            }
    }
    // Unlinks and frees a record as the worker's freeing pass does.
    void drop(client *c) {
        for (client **pp = &s_broker.clients; *pp; pp = &(*pp)->next)
            if (*pp == c) {
                *pp = c->next;
                break;
            }
        free_client(c);
        forget_freed();
    }
    void drop_all() {
        while (s_broker.clients)
            drop(s_broker.clients);
    }
};

bytes unsubscribe_packet(uint16_t pid, const std::vector<std::string> &filters) {
    bytes body{(uint8_t)(pid >> 8), (uint8_t)pid};
    for (const auto &f : filters) {
        bytes s = mqtt_str(f);
        body.insert(body.end(), s.begin(), s.end());
    }
    return packet(0xA2, body);
}

// Appends filters to a detached session's list by hand and files the list the
// way the state loader does; the only way irregular filters reach a list.
void load_filters(session *s, const std::vector<std::pair<std::string, int>> &filters) {
    subscription **tail = &s->subs;
    while (*tail)
        tail = &(*tail)->next;
    for (const auto &[f, q] : filters) {
        subscription *x = (subscription *)calloc(1, sizeof *x);
        copy_text(x->filter, sizeof x->filter, f.c_str());
        x->qos = q;
        *tail = x;
        tail = &x->next;
    }
    tindex_own(s->subs, nullptr, s);
}

::testing::AssertionResult index_empty() {
    if (tindex_record_count() == 0 && tindex_node_count() == 0 && tindex_outside_count() == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "records " << tindex_record_count() << " nodes " << tindex_node_count() << " outside "
           << tindex_outside_count();
}

const char *const k_filters[] = {
    "#",      "+",   "+/+",   "/+",      "+/",  "/",     "a",  "a/",        "/a",   "a//b",
    "a/b",    "a/+", "a/+/b", "a/#",     "+/#", "a/+/#", "/#", "+/+/#",     "$SYS", "$SYS/#",
    "$SYS/+", "+/x", "$",     "a/b/c/#", "ab",  "a/bc",  "//", "\xC3\xA9/+"};
// Filters SUBSCRIBE refuses but a loaded sessions.json may hold.
const char *const k_irregular[] = {"a#", "a/b+", "#/a", "+a/b", "a/#/b", "$SYS#", "a+", "+#"};
const char *const k_topics[] = {
    "a",        "a/",  "/a",   "a//b", "a/b", "a/b/c", "a/b/c/d", "$SYS", "$SYS/x",
    "$SYS/x/y", "/",   "//",   "",     "+",   "#",     "a/+",     "a/#",  "$",
    "ab",       "abc", "a/bc", "b",    "x/x", "$a/x",  "a/b/",    "/a/b", "\xC3\xA9/z"};

} // namespace

// Every pair of the table: what the index finds for the topic is exactly the
// set of filters topic_matches accepts, irregular filters included.
TEST(TopicIndex, MatchesEqualTheMatcherForTheTable) {
    std::lock_guard<std::mutex> lock(s_mutex);
    conns cs;
    client *c = cs.accept();
    cs.feed(c, connect_packet("t"));
    for (const char *f : k_filters)
        ASSERT_EQ(0, subs_add_client(c, f, 0)) << f;
    session *s = session_create("loaded");
    ASSERT_NE(nullptr, s);
    std::vector<std::pair<std::string, int>> irregular;
    for (const char *f : k_irregular)
        irregular.push_back({f, 1});
    load_filters(s, irregular);
    ASSERT_TRUE(tindex_exact());

    for (const char *t : k_topics) {
        std::vector<subscription *> got;
        tindex_match(t, got);
        std::multiset<std::string> found, want;
        for (const subscription *x : got)
            found.insert(x->filter);
        for (const char *f : k_filters)
            if (topic_matches(f, t)) want.insert(f);
        for (const char *f : k_irregular)
            if (topic_matches(f, t)) want.insert(f);
        EXPECT_EQ(want, found) << "topic '" << t << "'";
    }
    // The rules the tree itself has to get right, not only the confirmation.
    struct rule {
        const char *filter, *topic;
    } must[] = {{"a/#", "a"},     {"+/#", "a"},       {"a/+/#", "a/b"}, {"/#", ""},
                {"+", ""},        {"a/+", "a/"},      {"+/+", "/"},     {"//", "//"},
                {"a//b", "a//b"}, {"$SYS/#", "$SYS"}, {"a#", "ab"}};
    for (const auto &r : must) {
        std::vector<subscription *> got;
        tindex_match(r.topic, got);
        EXPECT_TRUE(
            std::any_of(got.begin(), got.end(),
                        [&](const subscription *x) { return !strcmp(x->filter, r.filter); }))
            << r.filter << " on '" << r.topic << "'";
    }
    std::vector<subscription *> got;
    tindex_match("$SYS/x", got);
    for (const subscription *x : got)
        EXPECT_NE('#', x->filter[0]) << x->filter;

    cs.drop_all();
    session_destroy_all();
    EXPECT_TRUE(index_empty());
}

// Random connections, persistent sessions, subscriptions, unsubscriptions,
// takeovers, closing records and loaded irregular filters; after every step
// the receivers of a few topics, their order and the deciding record must
// equal the plain walk's, and every owner's filters be found through the
// index as in its list. Seeded, so a failure repeats.
TEST(TopicIndex, RandomStateAgreesWithThePlainWalk) {
    const char *const levels[] = {"a", "b", "", "$s", "ab"};
    const char *const topic_levels[] = {"a", "b", "", "$s", "ab", "+", "#"};
    for (unsigned seed = 1; seed <= 6; seed++) {
        std::lock_guard<std::mutex> lock(s_mutex);
        std::mt19937 rng(seed);
        auto pick = [&](size_t n) { return (size_t)(rng() % n); };
        auto make_filter = [&] {
            std::string f;
            const size_t depth = 1 + pick(4);
            for (size_t i = 0; i < depth; i++) {
                if (i) f += '/';
                const size_t k = pick(8);
                if (k == 7 && i + 1 == depth)
                    f += '#';
                else if (k >= 5)
                    f += '+';
                else
                    f += levels[k];
            }
            return f;
        };
        auto make_topic = [&] {
            std::string t;
            const size_t depth = 1 + pick(5);
            for (size_t i = 0; i < depth; i++) {
                if (i) t += '/';
                t += topic_levels[pick(std::size(topic_levels))];
            }
            return t;
        };
        conns cs;
        uint16_t pid = 1;
        for (int step = 0; step < 500; step++) {
            std::vector<client *> live;
            for (client *c = s_broker.clients; c; c = c->next)
                live.push_back(c);
            const size_t op = pick(10);
            if (op < 2 || live.empty()) {
                if (live.size() >= 40) continue;
                // A fixed pool of identifiers, so takeovers and resumed sessions happen.
                connect_opts o;
                o.client_id = "id" + std::to_string(pick(14));
                o.clean = pick(3) == 0;
                o.level = pick(6) == 0 ? 5 : 4;
                client *c = cs.accept();
                cs.feed(c, connect_packet(o));
                cs.forget_freed();
            } else if (op < 5) {
                client *c = live[pick(live.size())];
                std::vector<std::pair<std::string, int>> f;
                for (size_t n = 1 + pick(3); n > 0; n--)
                    f.push_back({make_filter(), (int)pick(2)});
                cs.feed(c, subscribe_packet(pid++, f));
            } else if (op == 5) {
                client *c = live[pick(live.size())];
                std::vector<std::string> f{make_filter()};
                if (mq(c)->subs && pick(2)) f.push_back(mq(c)->subs->filter);
                cs.feed(c, unsubscribe_packet(pid++, f));
            } else if (op == 6) {
                cs.drop(live[pick(live.size())]);
            } else if (op == 7) {
                live[pick(live.size())]->closing = 1; // going, not yet freed
            } else if (op == 8) {
                std::vector<session *> away;
                for (session *s = s_broker.sessions; s; s = s->next)
                    if (!s->attached_client) away.push_back(s);
                if (away.empty()) continue;
                load_filters(away[pick(away.size())],
                             {{k_irregular[pick(std::size(k_irregular))], (int)pick(2)},
                              {make_filter(), (int)pick(2)}});
            }
            ASSERT_TRUE(tindex_exact()) << "seed " << seed << " step " << step;
            for (int i = 0; i < 6; i++)
                ASSERT_TRUE(same_as_walk(make_topic())) << "seed " << seed << " step " << step;
            ASSERT_TRUE(lookups_agree(make_filter())) << "seed " << seed << " step " << step;
        }
        cs.drop_all();
        session_destroy_all();
        ASSERT_TRUE(index_empty()) << "seed " << seed;
    }
}

// Ownership moves through the real paths leave no record behind: attach,
// detach, takeover, destruction of a session with a connection attached,
// eviction at the session limit, and the two ends of the broker's life.
TEST(TopicIndex, OwnershipMovesAndRelease) {
    std::lock_guard<std::mutex> lock(s_mutex);
    conns cs;
    connect_opts persistent;
    persistent.client_id = "p";
    persistent.clean = false;
    client *p = cs.accept();
    cs.feed(p, connect_packet(persistent));
    cs.feed(p, subscribe_packet(1, {{"p/#", 1}, {"p/x", 0}}));
    ASSERT_EQ(2u, tindex_record_count());
    session *s = mq(p)->session;
    ASSERT_NE(nullptr, s);

    auto owners = [](const char *topic) {
        std::vector<fanout_target> t;
        fanout_targets(topic, t);
        return t;
    };
    // Attached: found as the connection, with the head record (p/x, QoS 0) deciding.
    auto t = owners("p/x");
    ASSERT_EQ(1u, t.size());
    EXPECT_EQ(p, t[0].c);
    EXPECT_STREQ("p/x", t[0].sub->filter);

    cs.drop(p); // detach: the list and its records go to the session
    t = owners("p/x");
    ASSERT_EQ(1u, t.size());
    EXPECT_EQ(s, t[0].s);
    EXPECT_STREQ("p/x", t[0].sub->filter);
    EXPECT_EQ(2u, tindex_record_count());

    client *back = cs.accept(); // resume: the list moves to the new connection
    cs.feed(back, connect_packet(persistent));
    t = owners("p/y");
    ASSERT_EQ(1u, t.size());
    EXPECT_EQ(back, t[0].c);

    client *taker = cs.accept(); // takeover: freed, handed to the session, then to the taker
    cs.feed(taker, connect_packet(persistent));
    cs.forget_freed();
    t = owners("p/y");
    ASSERT_EQ(1u, t.size());
    EXPECT_EQ(taker, t[0].c);
    EXPECT_EQ(2u, tindex_record_count());

    // Destroying the attached session leaves the connection its list.
    session_destroy(mq(taker)->session);
    EXPECT_EQ(2u, tindex_record_count());
    cs.drop(taker);
    EXPECT_TRUE(index_empty());

    // Eviction at the limit frees the evicted session's records.
    for (int i = 0; i < MAX_SESSIONS; i++) {
        session *x = session_create(("e" + std::to_string(i)).c_str());
        x->last_seen = 1000 + i;
    }
    session *oldest = nullptr;
    for (session *x = s_broker.sessions; x; x = x->next)
        if (!strcmp(x->client_id, "e0")) oldest = x;
    ASSERT_NE(nullptr, oldest);
    load_filters(oldest, {{"e/#", 1}, {"e/+", 1}});
    EXPECT_EQ(2u, tindex_record_count());
    ASSERT_NE(nullptr, session_create("newcomer")); // evicts e0, seen longest ago
    EXPECT_TRUE(index_empty());
    t = owners("e/1");
    EXPECT_TRUE(t.empty());
    session_destroy_all();
    EXPECT_TRUE(index_empty());
}

// A list built by subs_add (owner unknown) is held outside the index; fan-out
// then walks every list and still finds it, until the record is released or
// its list is filed through a move.
TEST(TopicIndex, ListsBuiltByHandAreStillFound) {
    std::lock_guard<std::mutex> lock(s_mutex);
    conns cs;
    client *c = cs.accept();
    cs.feed(c, connect_packet("live"));
    cs.feed(c, subscribe_packet(1, {{"h/#", 0}}));
    session *s = session_create("hand");
    ASSERT_EQ(0, subs_add(&s->subs, "h/+", 1));
    EXPECT_FALSE(tindex_exact());
    EXPECT_EQ(1u, tindex_outside_count());
    std::vector<fanout_target> t;
    fanout_targets("h/1", t);
    ASSERT_EQ(2u, t.size());
    EXPECT_EQ(c, t[0].c);
    EXPECT_EQ(s, t[1].s);
    tindex_own(s->subs, nullptr, s); // filed now, found through the index
    EXPECT_TRUE(tindex_exact());
    EXPECT_TRUE(same_as_walk("h/1"));
    cs.drop_all();
    session_destroy_all();
    EXPECT_TRUE(index_empty());
}

namespace {

class IndexOrder : public BrokerFixture {
  protected:
    // Deliveries here go through the tree however few connections there are
    // (a small broker is otherwise served by the plain walk).
    IndexOrder() { s_fanout_walk_owners = -1; }
    static void set_pid(uint16_t v) {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_broker.out_pkt_id = v;
    }
    static void publish(const char *topic, const char *payload, int qos) {
        std::lock_guard<std::mutex> lock(s_mutex);
        dispatch_to_subscribers(topic, (const uint8_t *)payload, strlen(payload), qos, 0);
    }
    static void subscribe(TestClient &c, uint16_t pid,
                          const std::vector<std::pair<std::string, int>> &f) {
        ASSERT_TRUE(c.send(subscribe_packet(pid, f)));
        bytes ack = c.recv_packet();
        ASSERT_FALSE(ack.empty());
        ASSERT_EQ(0x90, ack[0]);
    }
    void connect_persistent(TestClient &c, const std::string &id, bool present) {
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_TRUE(c.send(connect_packet(id, 4, false)));
        ASSERT_TRUE(c.expect(bytes{0x20, 0x02, (uint8_t)(present ? 1 : 0), 0x00}));
    }
    static bool session_away(const char *id) {
        std::lock_guard<std::mutex> lock(s_mutex);
        for (session *s = s_broker.sessions; s; s = s->next)
            if (!strcmp(s->client_id, id)) return s->attached_client == nullptr;
        return false;
    }
};

// The packet a QoS 1 delivery of payload "m" on "o/x" carries with identifier pid.
bytes qos1(uint16_t pid) {
    return concat(
        {hex("32 08 00 03 6F 2F 78"), bytes{(uint8_t)(pid >> 8), (uint8_t)pid}, hex("6D")});
}
const char *const k_qos0 = "30 06 00 03 6F 2F 78 6D";

} // namespace

// Overlapping filters on several connections and a persistent session moving
// between connections: who receives, at which QoS and with which identifier,
// in connection order (newest first), through attach, detach and takeover.
TEST_F(IndexOrder, DeliveryAndIdentifiersThroughSessionMoves) {
    TestClient a, b, p;
    ASSERT_TRUE(a.connect_to(port));
    ASSERT_TRUE(a.handshake("a"));
    subscribe(a, 1, {{"o/#", 1}});
    // b: o/# (QoS 1) first, then o/x (QoS 0) at the head; re-subscribing o/#
    // keeps it second, so o/x still decides.
    ASSERT_TRUE(b.connect_to(port));
    ASSERT_TRUE(b.handshake("b"));
    subscribe(b, 1, {{"o/#", 1}});
    subscribe(b, 2, {{"o/x", 0}});
    subscribe(b, 3, {{"o/#", 1}});
    connect_persistent(p, "p", false);
    subscribe(p, 1, {{"o/+", 1}, {"z", 0}});

    set_pid(200);
    publish("o/x", "m", 1);
    EXPECT_TRUE(p.expect(qos1(200))); // newest first
    EXPECT_TRUE(b.expect_hex(k_qos0));
    EXPECT_TRUE(a.expect(qos1(201)));
    ASSERT_TRUE(p.send_hex("40 02 00 C8"));

    // Detached: the session queues with no identifier taken.
    p.close();
    ASSERT_TRUE(wait_until(2000, [] { return session_away("p"); }));
    set_pid(300);
    publish("o/x", "m", 1);
    EXPECT_TRUE(b.expect_hex(k_qos0));
    EXPECT_TRUE(a.expect(qos1(300)));

    // Resumed on a new connection: the replay takes 301, and the connection
    // is now the newest, so it comes first again.
    TestClient p2;
    connect_persistent(p2, "p", true);
    EXPECT_TRUE(p2.expect(qos1(301)));
    ASSERT_TRUE(p2.send_hex("40 02 01 2D"));
    publish("o/x", "m", 1);
    EXPECT_TRUE(p2.expect(qos1(302)));
    EXPECT_TRUE(b.expect_hex(k_qos0));
    EXPECT_TRUE(a.expect(qos1(303)));
    ASSERT_TRUE(p2.send_hex("40 02 01 2E"));

    // Takeover: the older connection goes, the list follows to the new one.
    // The acknowledgement must be in first: a takeover resends what is unacknowledged.
    ASSERT_TRUE(wait_until(2000, [] {
        std::lock_guard<std::mutex> lock(s_mutex);
        for (session *s = s_broker.sessions; s; s = s->next)
            if (!strcmp(s->client_id, "p")) return s->queue_count == 0;
        return false;
    }));
    TestClient p3;
    connect_persistent(p3, "p", true);
    EXPECT_TRUE(p2.expect_closed());
    publish("o/x", "m", 1);
    EXPECT_TRUE(p3.expect(qos1(304)));
    EXPECT_TRUE(b.expect_hex(k_qos0));
    EXPECT_TRUE(a.expect(qos1(305)));
    for (TestClient *c : {&a, &b, &p3})
        EXPECT_TRUE(c->expect_silence(100));

    // Stop and reset leave the index empty.
    a.close();
    b.close();
    p3.close();
    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    ASSERT_EQ(0, mqtt_reset_state());
    std::lock_guard<std::mutex> lock(s_mutex);
    EXPECT_TRUE(index_empty());
}

namespace {

// A session loaded from sessions.json with its filters in file order, the
// first one deciding, and an irregular filter among them.
class LoadedOrder : public IndexOrder {
  protected:
    TempDir dir;
    void SetUp() override {
        ASSERT_TRUE(write_file(dir.file("sessions.json"),
                               "{\"next_pid\":1,\"sessions\":[{\"client_id\":\"l\",\"subs\":["
                               "{\"filter\":\"o/x\",\"qos\":0},{\"filter\":\"o/#\",\"qos\":1},"
                               "{\"filter\":\"q#\",\"qos\":1}]}]}"));
        ASSERT_EQ(0, mqtt_set_storage_dir(dir.path().c_str()));
        IndexOrder::SetUp();
    }
    void TearDown() override {
        IndexOrder::TearDown();
        mqtt_reset_state();
        mqtt_set_storage_dir("");
    }
};

} // namespace

TEST_F(LoadedOrder, FileOrderDecidesAndIrregularFiltersMatch) {
    ASSERT_TRUE(session_away("l"));
    publish("o/x", "m", 1); // o/x at QoS 0 comes first: not queued
    publish("qq", "m", 1);  // "q#" matches "qq" the way the matcher reads it
    publish("o/y", "m", 1); // o/# at QoS 1
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        ASSERT_TRUE(tindex_exact());
        session *s = s_broker.sessions;
        ASSERT_NE(nullptr, s);
        ASSERT_EQ(2u, s->queue_count);
        EXPECT_STREQ("qq", s->queue_head->body->topic);
        EXPECT_STREQ("o/y", s->queue_tail->body->topic);
    }
    // Resumed, then subscribed at the head: the new filter decides from now on.
    TestClient l;
    connect_persistent(l, "l", true);
    bytes replay1 = l.recv_packet(), replay2 = l.recv_packet();
    ASSERT_EQ(0x32, replay1.empty() ? 0 : replay1[0]);
    ASSERT_EQ(0x32, replay2.empty() ? 0 : replay2[0]);
    subscribe(l, 1, {{"o/+", 1}});
    set_pid(40);
    publish("o/x", "m", 1);
    EXPECT_TRUE(l.expect(qos1(40)));
}
