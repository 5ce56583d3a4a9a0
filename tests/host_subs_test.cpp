// Host subscriptions and the event callback: delivery on the library's own
// thread in publish order, retained messages first, the same matching as for
// clients, drop counting behind a slow callback while clients keep their
// round trips, unsubscribe and stop while deliveries are pending, and the
// connection events with their reasons.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "cove.h"
#include "delivery/delivery.h"
#include "probe.h"
#include "protocol/codec/topics.h"
#include "test_support.h"

using namespace ct;

namespace {

struct got_msg {
    std::string topic, payload;
    int qos, retain;
    bool props_null;
    std::thread::id thread;
};

// What one subscription received, safe to read from the test thread.
struct sink {
    std::mutex m;
    std::vector<got_msg> got;
    size_t size() {
        std::lock_guard<std::mutex> l(m);
        return got.size();
    }
    std::vector<got_msg> copy() {
        std::lock_guard<std::mutex> l(m);
        return got;
    }
    static void fn(void *ctx, const char *topic, const void *payload, size_t len, int qos,
                   int retain, const char *props) {
        sink *s = (sink *)ctx;
        std::lock_guard<std::mutex> l(s->m);
        s->got.push_back({topic, std::string((const char *)payload, len), qos, retain,
                          props == nullptr, std::this_thread::get_id()});
    }
};

// A callback that blocks until released, to stand for a slow host.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
    int calls = 0;
    void release() {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
    static void fn(void *ctx, const char *, const void *, size_t, int, int, const char *) {
        gate *g = (gate *)ctx;
        std::unique_lock<std::mutex> l(g->m);
        g->entered++;
        g->cv.wait(l, [g] { return g->open; });
        g->calls++;
    }
    int entered_now() {
        std::lock_guard<std::mutex> l(m);
        return entered;
    }
};

struct event_sink {
    std::mutex m;
    std::vector<std::string> texts;
    static void fn(void *ctx, const char *json) {
        event_sink *s = (event_sink *)ctx;
        std::lock_guard<std::mutex> l(s->m);
        s->texts.push_back(json);
    }
    // The first event named name (and for client_id, when given), parsed; wait up to 5 s.
    std::string find(const std::string &name, const std::string &client = "") {
        std::string hit;
        wait_until(5000, [&] {
            std::lock_guard<std::mutex> l(m);
            for (const std::string &t : texts) {
                json_doc d(t.c_str());
                if (str_of(d.root(), "event") == name &&
                    (client.empty() || str_of(d.root(), "client_id") == client)) {
                    hit = t;
                    return true;
                }
            }
            return false;
        });
        return hit;
    }
};

class HostSubs : public BrokerFixture {
  protected:
    void TearDown() override {
        mqtt_set_event_callback(nullptr, nullptr);
        for (int id : ids)
            mqtt_host_unsubscribe(id);
        mqtt_set_host_queue_limit(DEFAULT_HOST_QUEUE_LIMIT);
        BrokerFixture::TearDown();
    }
    void expect_matching(const std::vector<const char *> &filters);
    int sub(const char *filter, int qos, sink &s) {
        int id = mqtt_host_subscribe(filter, qos, sink::fn, &s);
        if (id > 0) ids.push_back(id);
        return id;
    }
    std::vector<int> ids;
};

} // namespace

TEST_F(HostSubs, RetainedFirstThenPublishOrderOnTheDeliveryThread) {
    mqtt_publish("o/r1", "old", 1, 1);
    mqtt_publish("o/r2", "new", 0, 1);
    sink s;
    ASSERT_GE(sub("o/#", 1, s), 1);
    // Host publishes and a client's, interleaved; the order must hold across both.
    TestClient pub(port);
    ASSERT_TRUE(pub.handshake("pub"));
    for (int i = 0; i < 200; i++) {
        if (i % 2) {
            ASSERT_EQ(0, mqtt_publish("o/x", std::to_string(i).c_str(), 1, 0));
        } else {
            ASSERT_TRUE(pub.send(publish_packet("o/x", str_bytes(std::to_string(i)), 1, 1 + i)));
            ASSERT_TRUE(pub.expect(puback(1 + i))); // each lands before the next host message
        }
    }
    ASSERT_TRUE(wait_until(10000, [&] { return s.size() == 202; })) << s.size();
    std::vector<got_msg> got = s.copy();
    EXPECT_EQ("o/r2", got[0].topic); // newest retained first, as clients get them
    EXPECT_EQ("o/r1", got[1].topic);
    EXPECT_EQ(1, got[0].retain);
    EXPECT_EQ(0, got[0].qos);
    EXPECT_EQ(1, got[1].qos);
    for (int i = 0; i < 200; i++) {
        EXPECT_EQ(std::to_string(i), got[2 + i].payload) << i;
        EXPECT_EQ(0, got[2 + i].retain);
        EXPECT_TRUE(got[2 + i].props_null);
    }
    for (const got_msg &g : got) {
        EXPECT_NE(std::this_thread::get_id(), g.thread);
        EXPECT_EQ(got[0].thread, g.thread); // one thread for all
    }
    EXPECT_EQ(0, mqtt_host_dropped(ids[0]));
}

// The host filter index agrees with the client matcher on every pair of this table.
// Subscribes every filter, publishes a table of topics and compares what
// each filter received with the client-side matching rule.
void HostSubs::expect_matching(const std::vector<const char *> &filters) {
    const char *topics[] = {"a",  "a/b",    "a/b/c", "a//b", "/",     "/a",  "b",
                            "a/", "$SYS/x", "$SYS",  "$x",   "a/x/c", "x/b", "a/b/c/d"};
    const size_t nf = filters.size();
    std::vector<sink> sinks(nf + 1);
    for (size_t i = 0; i < nf; i++)
        ASSERT_GE(sub(filters[i], 1, sinks[i]), 1) << filters[i];
    // The end mark's own filter: once it has the mark, every earlier delivery is done (one FIFO).
    ASSERT_GE(sub("end/mark", 1, sinks[nf]), 1);
    for (const char *t : topics)
        ASSERT_EQ(0, mqtt_publish(t, "p", 0, 0));
    mqtt_publish("end/mark", "p", 0, 0);
    ASSERT_TRUE(wait_until(5000, [&] { return sinks[nf].size() >= 1; }));
    for (size_t i = 0; i < nf; i++) {
        std::vector<std::string> want, have;
        for (const char *t : topics)
            if (topic_matches(filters[i], t)) want.push_back(t);
        if (topic_matches(filters[i], "end/mark")) want.push_back("end/mark");
        for (const got_msg &g : sinks[i].copy())
            have.push_back(g.topic);
        EXPECT_EQ(want, have) << "filter " << filters[i];
    }
    // Unsubscribing prunes the index: nothing is left filed.
    for (int id : ids)
        EXPECT_EQ(0, mqtt_host_unsubscribe(id));
    ids.clear();
    EXPECT_EQ(0u, host_filters_count());
}

TEST_F(HostSubs, MatchesLikeClientSubscriptions) {
    expect_matching({"#", "+", "a/#", "a/+", "a/b", "+/+", "+/#", "a/+/#", "a//b", "a/+/c",
                     "$SYS/#", "$SYS/+", "+/b", "/#", "/+", "a/b/#", "$x", "a/"});
}

// Without a wildcard at the first level, topics whose first level no filter
// names are answered without a walk: that shortcut must not lose a match
// (an empty first level is a topic starting with '/').
TEST_F(HostSubs, FiltersWithLiteralFirstLevelsMatchLikeClientSubscriptions) {
    expect_matching({"a/#", "a/+", "a/b", "a//b", "a/+/c", "$SYS/#", "$SYS/+", "/#", "/+", "a/b/#",
                     "$x", "a/"});
    expect_matching({"/+"});
}

TEST_F(HostSubs, RefusesBadArguments) {
    sink s;
    struct {
        const char *filter;
        int qos;
        bool fn;
    } bad[] = {{nullptr, 0, true}, {"", 0, true},   {"a/#/b", 0, true}, {"a+", 0, true},
               {"a", 3, true},     {"a", -1, true}, {"a", 0, false}};
    for (auto &b : bad) {
        EXPECT_EQ(-1, mqtt_host_subscribe(b.filter, b.qos, b.fn ? sink::fn : nullptr, &s))
            << (b.filter ? b.filter : "(null)");
        EXPECT_NE(std::string(""), mqtt_last_error());
    }
    EXPECT_EQ(-1, mqtt_host_unsubscribe(12345));
    EXPECT_EQ(-1, mqtt_host_dropped(12345));
    EXPECT_EQ(-1, mqtt_set_host_queue_limit(0));
    // QoS 2 is granted as 1.
    ASSERT_GE(sub("q", 2, s), 1);
    mqtt_publish("q", "x", 2, 0);
    ASSERT_TRUE(wait_until(5000, [&] { return s.size() == 1; }));
    EXPECT_EQ(1, s.copy()[0].qos);
}

// A callback that does not return fills its own bound; the rest is counted,
// and clients keep their round trips meanwhile.
TEST_F(HostSubs, SlowCallbackDropsBeyondItsBoundWhileClientsRun) {
    ASSERT_EQ(0, mqtt_set_host_queue_limit(5));
    gate g;
    int id = mqtt_host_subscribe("s/#", 0, gate::fn, &g);
    ASSERT_GE(id, 1);
    ids.push_back(id);
    TestClient sub(port), pub(port);
    ASSERT_TRUE(sub.handshake("sub"));
    ASSERT_TRUE(sub.send(subscribe_packet(1, {{"s/t", 1}})));
    ASSERT_TRUE(sub.expect_hex("90 03 00 01 01"));
    ASSERT_TRUE(pub.handshake("pub"));
    ASSERT_EQ(0, mqtt_publish("s/first", "x", 0, 0));
    ASSERT_TRUE(wait_until(5000, [&] { return g.entered_now() == 1; }));
    // One message sits in the callback; 5 more fit the queue.
    for (int i = 0; i < 100; i++) {
        ASSERT_TRUE(pub.send(publish_packet("s/t", str_bytes("m" + std::to_string(i)), 1, 1 + i)));
        ASSERT_TRUE(pub.expect(puback(1 + i), 5000)) << i;
        publish_view p = parse_publish(sub.recv_packet(5000));
        ASSERT_TRUE(p.ok) << i;
        EXPECT_EQ("m" + std::to_string(i), p.payload);
        ASSERT_TRUE(sub.send(puback(p.pid)));
    }
    EXPECT_EQ(95, mqtt_host_dropped(id));
    EXPECT_EQ(95, mqtt_host_dropped(0));
    EXPECT_NE(std::string::npos, std::string(mqtt_get_health_json()).find("\"host_dropped\":95,"))
        << mqtt_get_health_json();
    g.release();
    ASSERT_TRUE(wait_until(5000, [&] {
        std::lock_guard<std::mutex> l(g.m);
        return g.calls == 6;
    }));
    // Room again: the next message is delivered, not dropped.
    mqtt_publish("s/again", "x", 0, 0);
    ASSERT_TRUE(wait_until(5000, [&] {
        std::lock_guard<std::mutex> l(g.m);
        return g.calls == 7;
    }));
    EXPECT_EQ(95, mqtt_host_dropped(id));
}

// Unsubscribe from another thread waits for the running callback and
// discards the queue; from inside a callback it returns at once.
TEST_F(HostSubs, UnsubscribeDuringDelivery) {
    gate g;
    int id = mqtt_host_subscribe("u", 0, gate::fn, &g);
    ASSERT_GE(id, 1);
    for (int i = 0; i < 10; i++)
        mqtt_publish("u", "x", 0, 0);
    ASSERT_TRUE(wait_until(5000, [&] { return g.entered_now() == 1; }));
    std::atomic<bool> returned{false};
    std::thread t([&] {
        EXPECT_EQ(0, mqtt_host_unsubscribe(id));
        returned = true;
    });
    // Still blocked in the callback, so the unsubscribe has not returned.
    EXPECT_FALSE(wait_until(300, [&] { return returned.load(); }));
    g.release();
    t.join();
    {
        std::lock_guard<std::mutex> l(g.m);
        EXPECT_EQ(1, g.calls); // the 9 queued behind it are gone
    }
    mqtt_publish("u", "x", 0, 0);
    sink mark;
    ASSERT_GE(sub("m", 0, mark), 1);
    mqtt_publish("m", "x", 0, 0);
    ASSERT_TRUE(wait_until(5000, [&] { return mark.size() == 1; }));
    {
        std::lock_guard<std::mutex> l(g.m);
        EXPECT_EQ(1, g.calls);
    }

    // A callback that unsubscribes itself gets no further call.
    struct self {
        std::atomic<int> id{0}, calls{0}, rc{1};
        static void fn(void *ctx, const char *, const void *, size_t, int, int, const char *) {
            self *s = (self *)ctx;
            s->calls++;
            s->rc = mqtt_host_unsubscribe(s->id);
        }
    } me;
    me.id = mqtt_host_subscribe("self", 0, self::fn, &me);
    ASSERT_GE(me.id.load(), 1);
    for (int i = 0; i < 5; i++)
        mqtt_publish("self", "x", 0, 0);
    mqtt_publish("m", "x", 0, 0);
    ASSERT_TRUE(wait_until(5000, [&] { return mark.size() == 2; }));
    EXPECT_EQ(1, me.calls.load());
    EXPECT_EQ(0, me.rc.load());
}

// A stop delivers what was queued before it returns; nothing runs after it.
// Messages published while stopped wait for the next start.
TEST_F(HostSubs, StopWithCallbacksPending) {
    struct slow {
        std::atomic<int> calls{0};
        std::atomic<int> stop_rc{0};
        static void fn(void *ctx, const char *, const void *, size_t, int, int, const char *) {
            slow *s = (slow *)ctx;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (s->calls++ == 0) s->stop_rc = mqtt_broker_stop();
        }
    } sl;
    int id = mqtt_host_subscribe("p", 0, slow::fn, &sl);
    ASSERT_GE(id, 1);
    ids.push_back(id);
    for (int i = 0; i < 40; i++)
        mqtt_publish("p", "x", 0, 0);
    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    EXPECT_EQ(40, sl.calls.load());
    EXPECT_EQ(-1, sl.stop_rc.load()); // refused from the callback instead of deadlocking
    mqtt_publish("p", "x", 0, 0);
    EXPECT_EQ(40, sl.calls.load()); // no thread while stopped
    ASSERT_EQ(0, start());
    ASSERT_TRUE(wait_until(5000, [&] { return sl.calls.load() == 41; }));
}

TEST_F(HostSubs, WorksForMqtt5Clients) {
    sink s;
    ASSERT_GE(sub("v5/+", 1, s), 1);
    TestClient pub(port);
    ASSERT_TRUE(pub.handshake("p5", 5));
    ASSERT_TRUE(pub.send(publish_packet("v5/a", str_bytes("five"), 1, 7, false, 5)));
    ASSERT_TRUE(wait_until(5000, [&] { return s.size() == 1; }));
    auto g = s.copy();
    EXPECT_EQ("five", g[0].payload);
    EXPECT_EQ(1, g[0].qos);
    EXPECT_TRUE(g[0].props_null);
}

// Every event, with its reason where a connection ended.
TEST_F(HostSubs, EventsCarryTheirDetails) {
    event_sink ev;
    ASSERT_EQ(0, start(0, R"([{"username":"alice","password":"pw"}])"));
    mqtt_set_event_callback(event_sink::fn, &ev);

    TestClient a;
    connect_opts o;
    o.client_id = "alice1";
    o.keepalive = 1;
    o.has_user = o.has_pass = true;
    o.user = "alice";
    o.pass = "pw";
    ASSERT_TRUE(a.connect_to(port));
    ASSERT_TRUE(a.send(connect_packet(o)));
    ASSERT_TRUE(a.expect_hex("20 02 00 00"));
    {
        json_doc d(ev.find("connected", "alice1").c_str());
        ASSERT_TRUE(d.root());
        EXPECT_EQ("alice", str_of(d.root(), "username"));
        EXPECT_EQ("127.0.0.1", str_of(d.root(), "peer"));
        EXPECT_GT(int_of(d.root(), "peer_port"), 0);
        EXPECT_EQ(4, int_of(d.root(), "protocol_level"));
        EXPECT_EQ(1, int_of(d.root(), "keepalive"));
        EXPECT_TRUE(bool_of(d.root(), "clean_start"));
        EXPECT_FALSE(bool_of(d.root(), "tls"));
    }
    ASSERT_TRUE(a.send(subscribe_packet(1, {{"e/#", 1}})));
    ASSERT_TRUE(a.expect_hex("90 03 00 01 01"));
    {
        json_doc d(ev.find("subscribed", "alice1").c_str());
        EXPECT_EQ("e/#", str_of(d.root(), "filter"));
        EXPECT_EQ(1, int_of(d.root(), "qos"));
    }
    ASSERT_TRUE(a.send_hex("a2 07 00 02 00 03 65 2f 23"));
    ASSERT_TRUE(a.expect_hex("b0 02 00 02"));
    EXPECT_EQ("e/#", str_of(json_doc(ev.find("unsubscribed", "alice1").c_str()).root(), "filter"));
    // Silent past 1.5 keep-alive periods.
    EXPECT_EQ("keepalive_timeout",
              str_of(json_doc(ev.find("disconnected", "alice1").c_str()).root(), "reason"));

    struct {
        const char *id;
        const char *reason;
    } ends[] = {{"bye", "disconnect"},
                {"lost", "connection_lost"},
                {"twice", "taken_over"},
                {"bad", "protocol_error"},
                {"stay", "broker_stop"}};
    std::vector<std::unique_ptr<TestClient>> conns;
    for (auto &e : ends) {
        auto c = std::make_unique<TestClient>(port);
        connect_opts co;
        co.client_id = e.id;
        co.has_user = co.has_pass = true;
        co.user = "alice";
        co.pass = "pw";
        ASSERT_TRUE(c->send(connect_packet(co)));
        ASSERT_TRUE(c->expect_hex("20 02 00 00"));
        conns.push_back(std::move(c));
    }
    ASSERT_TRUE(conns[0]->send_hex("e0 00"));
    conns[1]->close();
    TestClient again(port);
    {
        connect_opts co;
        co.client_id = "twice";
        co.has_user = co.has_pass = true;
        co.user = "alice";
        co.pass = "pw";
        ASSERT_TRUE(again.send(connect_packet(co)));
        ASSERT_TRUE(again.expect_hex("20 02 00 00"));
    }
    ASSERT_TRUE(conns[3]->send_hex("10 00")); // a second CONNECT
    TestClient refused(port);
    {
        connect_opts co;
        co.client_id = "mallory";
        co.has_user = co.has_pass = true;
        co.user = "alice";
        co.pass = "wrong";
        ASSERT_TRUE(refused.send(connect_packet(co)));
        ASSERT_TRUE(refused.expect_hex("20 02 00 05"));
    }
    {
        json_doc d(ev.find("refused", "mallory").c_str());
        EXPECT_EQ("bad credentials", str_of(d.root(), "reason"));
        EXPECT_EQ("alice", str_of(d.root(), "username"));
    }
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(ends[i].reason,
                  str_of(json_doc(ev.find("disconnected", ends[i].id).c_str()).root(), "reason"))
            << ends[i].id;
    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    // The stop queued its disconnects before joining the delivery thread.
    {
        std::lock_guard<std::mutex> l(ev.m);
        bool seen = false;
        for (const std::string &t : ev.texts) {
            json_doc d(t.c_str());
            if (str_of(d.root(), "event") == "disconnected" &&
                str_of(d.root(), "client_id") == "stay")
                seen = str_of(d.root(), "reason") == "broker_stop";
        }
        EXPECT_TRUE(seen);
    }
    mqtt_set_event_callback(nullptr, nullptr);
}
