// Host threads and clients at once: host publishing and every report running
// in loops while clients publish, subscribe and come and go with persistent
// sessions. Nothing may deadlock, every report must stay valid JSON, and every
// delivered message must arrive intact and complete.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cove.h"
#include "probe.h"
#include "storage_test_support.h"
#include "test_support.h"
#include "ws_test_support.h"

using namespace ct;

namespace {

// A payload that can be checked on arrival: "<source>:<seq>:" and a body whose
// length and letters follow from seq.
std::string make_payload(const std::string &src, int seq) {
    std::string p = src + ":" + std::to_string(seq) + ":";
    size_t n = (size_t)(seq * 7 % 300);
    for (size_t i = 0; i < n; i++)
        p.push_back((char)('a' + (seq + i) % 26));
    return p;
}

// Source and sequence number of an intact payload; false when it is damaged.
bool check_payload(const std::string &p, std::string &src, int &seq) {
    size_t a = p.find(':');
    if (a == std::string::npos) return false;
    size_t b = p.find(':', a + 1);
    if (b == std::string::npos) return false;
    src = p.substr(0, a);
    seq = std::stoi(p.substr(a + 1, b - a - 1));
    return p == make_payload(src, seq);
}

class Concurrency : public BrokerFixture {
  protected:
    void run_load(bool storage);
};

} // namespace

void Concurrency::run_load(bool storage) {
    constexpr int CLIENT_PUBLISHERS = 3;
    constexpr int PER_PUBLISHER = 1000;
    constexpr int HOST_MESSAGES = 1000;
    const int expected = CLIENT_PUBLISHERS * PER_PUBLISHER + HOST_MESSAGES;

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::mutex note_mutex;
    std::vector<std::string> notes;
    auto fail = [&](const std::string &why) {
        failures++;
        std::lock_guard<std::mutex> l(note_mutex);
        if (notes.size() < 20) notes.push_back(why);
    };

    // The subscriber that must see every message exactly once, intact.
    TestClient sub(port);
    ASSERT_TRUE(sub.handshake("all"));
    ASSERT_TRUE(sub.send(subscribe_packet(1, {{"load/#", 0}})));
    ASSERT_TRUE(sub.expect_hex("90 03 00 01 00"));
    std::map<std::string, std::vector<int>> seen;
    std::atomic<int> received{0};
    std::thread reader([&] {
        while (received < expected && !stop) {
            bytes pkt = sub.recv_packet(500);
            if (pkt.empty()) continue;
            publish_view p = parse_publish(pkt);
            std::string src;
            int seq;
            if (!p.ok || !check_payload(p.payload, src, seq) || p.topic.rfind("load/", 0) != 0) {
                fail("damaged delivery: " + to_hex(pkt));
                continue;
            }
            seen[src].push_back(seq);
            received++;
        }
    });

    std::vector<std::thread> threads;
    for (int k = 0; k < CLIENT_PUBLISHERS; k++) {
        threads.emplace_back([&, k] {
            TestClient c(port);
            std::string id = "pub" + std::to_string(k);
            if (!c.handshake(id)) return fail(id + ": no CONNACK");
            for (int i = 0; i < PER_PUBLISHER; i++) {
                uint16_t pid = (uint16_t)(i % 60000 + 1);
                c.send(publish_packet("load/" + id, str_bytes(make_payload(id, i)), 1, pid));
                bytes ack = c.recv_packet(10000);
                if (ack != puback(pid)) return fail(id + ": bad PUBACK " + to_hex(ack));
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < HOST_MESSAGES; i++) {
            // Every tenth message is retained on one of a few topics.
            bool retain = i % 10 == 0;
            std::string topic = retain ? "load/host/r" + std::to_string(i % 50) : "load/host";
            if (mqtt_publish(topic.c_str(), make_payload("host", i).c_str(), 1, retain) != 0)
                fail("mqtt_publish failed");
        }
    });
    // A persistent client that keeps leaving and coming back, so sessions
    // detach, queue and replay while the reports run.
    std::thread churn([&] {
        int round = 0;
        while (!stop && round < 200) {
            TestClient c(port);
            if (!c.send(connect_packet("churn", 4, false))) break;
            bytes ack = c.recv_packet(5000);
            if (ack.size() != 4 || ack[0] != 0x20 || ack[3] != 0) return fail("churn CONNACK");
            if (round == 0) {
                c.send(subscribe_packet(1, {{"load/host/#", 1}}));
            }
            // Read a little, acknowledging some; whatever arrives must be intact.
            for (int i = 0; i < 5; i++) {
                bytes pkt = c.recv_packet(20);
                if (pkt.empty()) break;
                if ((pkt[0] & 0xF0) == 0x90) continue;
                publish_view p = parse_publish(pkt);
                std::string src;
                int seq;
                if (!p.ok || !check_payload(p.payload, src, seq)) fail("churn damaged delivery");
                if (p.qos == 1 && i % 2 == 0) c.send(puback(p.pid));
            }
            if (round % 2) c.send_hex("E0 00"); // clean and unclean ends in turn
            c.close();
            round++;
        }
    });

    // Host report threads: one per report, since each report's text is only
    // valid until that report's next call.
    std::atomic<int> polls{0}, listings{0}, stats{0};
    std::thread poller([&] {
        while (!stop) {
            json_doc d(mqtt_poll_messages_json(polls % 3 == 0 ? 0 : 50));
            if (!yyjson_is_arr(d.root()) || d.size() > 500) fail("bad poll report");
            polls++;
        }
    });
    std::thread lister([&] {
        while (!stop) {
            json_doc d(mqtt_get_topics_json());
            if (!yyjson_is_arr(d.root())) fail("bad topic report");
            listings++;
        }
    });
    std::thread stater([&] {
        while (!stop) {
            json_doc d(mqtt_get_stats_json());
            if (str_of(d.root(), "status") != "running") fail("bad statistics");
            stats++;
        }
    });
    // With storage on, the writer thread snapshots sessions and retained
    // messages and appends the log while the host flushes and asks for status.
    std::thread storer([&] {
        while (storage && !stop) {
            json_doc d(mqtt_get_storage_status_json());
            if (!yyjson_is_obj(d.root())) fail("bad storage status");
            if (mqtt_storage_flush() != 0) fail(std::string("flush: ") + mqtt_last_error());
        }
    });

    for (auto &t : threads)
        t.join();
    bool all = wait_until(120000, [&] { return received >= expected || failures > 0; });
    stop = true;
    reader.join();
    churn.join();
    poller.join();
    lister.join();
    stater.join();
    storer.join();

    for (auto &n : notes)
        ADD_FAILURE() << n;
    EXPECT_EQ(0, failures.load());
    EXPECT_TRUE(all) << "received " << received << " of " << expected;
    // Every source's messages arrived once each, in order.
    EXPECT_EQ((size_t)CLIENT_PUBLISHERS + 1, seen.size());
    for (auto &[src, seqs] : seen) {
        int want = src == "host" ? HOST_MESSAGES : PER_PUBLISHER;
        ASSERT_EQ((size_t)want, seqs.size()) << src;
        for (int i = 0; i < want; i++)
            ASSERT_EQ(i, seqs[i]) << src;
    }
    EXPECT_GT(polls.load(), 0);
    EXPECT_GT(listings.load(), 0);
    EXPECT_GT(stats.load(), 0);
    EXPECT_EQ(CLIENT_PUBLISHERS * PER_PUBLISHER, stat("total_received"));
    EXPECT_EQ(HOST_MESSAGES, stat("total_published"));
}

TEST_F(Concurrency, HostThreadsReportsAndClients) {
    run_load(false);
}

TEST_F(Concurrency, SameWithStorageWriterAndLog) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    ASSERT_EQ(0, mqtt_set_storage_dir(dir.path().c_str()));
    ASSERT_EQ(0, mqtt_set_log_enabled(1));
    ASSERT_EQ(0, start()) << mqtt_last_error();
    run_load(true);
    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    // The final snapshot holds the persistent client's session.
    EXPECT_NE(std::string::npos, read_file(dir.file("sessions.json")).find("churn"));
    ASSERT_EQ(0, mqtt_set_storage_dir(""));
}

namespace {

bytes unsubscribe_packet(uint16_t pid, const std::string &filter) {
    bytes body{(uint8_t)(pid >> 8), (uint8_t)pid};
    bytes f = mqtt_str(filter);
    body.insert(body.end(), f.begin(), f.end());
    return packet(0xA2, body);
}

// A WebSocket client that has upgraded and had its CONNECT accepted.
bool ws_open_mqtt(WsClient &w, int ws_port, bool deflate, const bytes &connect) {
    if (!w.upgrade(ws_port, deflate)) return false;
    if (!w.send_mqtt(connect, deflate)) return false;
    bytes ack = w.recv_mqtt(10000);
    return ack.size() == 4 && ack[0] == 0x20 && ack[3] == 0;
}

} // namespace

// Every exported function from host threads at once, while TCP and WebSocket
// clients (with and without per-message deflate) publish, subscribe,
// unsubscribe, connect and disconnect, with snapshots and the daily log on.
TEST_F(Concurrency, WholeApiOverTcpAndWebSocket) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    ASSERT_EQ(0, mqtt_set_storage_dir(dir.path().c_str()));
    ASSERT_EQ(0, mqtt_set_log_enabled(1));
    ASSERT_EQ(0, start(1)) << mqtt_last_error();
    ASSERT_GT(ws_port, 0);

    constexpr int PER_SOURCE = 300;
    // Sources: two TCP publishers, a plain and a deflate WebSocket publisher, the host.
    const std::vector<std::string> sources = {"tcp0", "tcp1", "wsp", "wsd", "host"};
    const int expected = (int)sources.size() * PER_SOURCE;

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::mutex note_mutex;
    std::vector<std::string> notes;
    auto fail = [&](const std::string &why) {
        failures++;
        std::lock_guard<std::mutex> l(note_mutex);
        if (notes.size() < 20) notes.push_back(why);
    };

    // Two subscribers that must each see every message once, in order per
    // source: one over TCP, one over WebSocket with deflate.
    TestClient tsub(port);
    ASSERT_TRUE(tsub.handshake("tsub"));
    ASSERT_TRUE(tsub.send(subscribe_packet(1, {{"mix/#", 0}})));
    ASSERT_TRUE(tsub.expect_hex("90 03 00 01 00"));
    WsClient wsub;
    ASSERT_TRUE(ws_open_mqtt(wsub, ws_port, true, connect_packet("wsub")));
    ASSERT_TRUE(wsub.send_mqtt(subscribe_packet(1, {{"mix/#", 0}}), true));
    ASSERT_EQ("90 03 00 01 00", to_hex(wsub.recv_mqtt(10000)));

    std::map<std::string, std::vector<int>> seen_tcp, seen_ws;
    std::atomic<int> got_tcp{0}, got_ws{0};
    auto take = [&](const bytes &pkt, std::map<std::string, std::vector<int>> &seen,
                    std::atomic<int> &got, const char *who) {
        publish_view p = parse_publish(pkt);
        std::string src;
        int seq;
        if (!p.ok || p.topic.rfind("mix/", 0) != 0 || !check_payload(p.payload, src, seq)) {
            fail(std::string(who) + ": damaged delivery " + to_hex(pkt));
            return;
        }
        seen[src].push_back(seq);
        got++;
    };
    std::thread tcp_reader([&] {
        while (got_tcp < expected && !stop) {
            bytes pkt = tsub.recv_packet(500);
            if (!pkt.empty()) take(pkt, seen_tcp, got_tcp, "tcp subscriber");
        }
    });
    std::thread ws_reader([&] {
        while (got_ws < expected && !stop) {
            bytes pkt = wsub.recv_mqtt(500);
            if (!pkt.empty()) take(pkt, seen_ws, got_ws, "ws subscriber");
        }
    });

    // Publishers: QoS 1, each message acknowledged before the next.
    std::vector<std::thread> pubs;
    for (int k = 0; k < 2; k++) {
        pubs.emplace_back([&, k] {
            std::string id = sources[(size_t)k];
            TestClient c(port);
            if (!c.handshake(id)) return fail(id + ": no CONNACK");
            for (int i = 0; i < PER_SOURCE; i++) {
                uint16_t pid = (uint16_t)(i + 1);
                c.send(publish_packet("mix/" + id, str_bytes(make_payload(id, i)), 1, pid));
                bytes ack = c.recv_packet(10000);
                if (ack != puback(pid)) return fail(id + ": bad PUBACK " + to_hex(ack));
            }
        });
    }
    for (int k = 0; k < 2; k++) {
        pubs.emplace_back([&, k] {
            bool deflate = k == 1;
            std::string id = deflate ? "wsd" : "wsp";
            WsClient w;
            if (!ws_open_mqtt(w, ws_port, deflate, connect_packet(id)))
                return fail(id + ": no CONNACK");
            for (int i = 0; i < PER_SOURCE; i++) {
                uint16_t pid = (uint16_t)(i + 1);
                w.send_mqtt(publish_packet("mix/" + id, str_bytes(make_payload(id, i)), 1, pid),
                            deflate);
                bytes ack = w.recv_mqtt(10000);
                if (ack != puback(pid)) return fail(id + ": bad PUBACK " + to_hex(ack));
            }
        });
    }
    pubs.emplace_back([&] {
        for (int i = 0; i < PER_SOURCE; i++) {
            std::string topic = i % 10 == 0 ? "mix/host/r" + std::to_string(i % 30) : "mix/host";
            if (mqtt_publish(topic.c_str(), make_payload("host", i).c_str(), 1, i % 10 == 0) != 0)
                fail("mqtt_publish failed");
        }
    });

    // Churn over both transports: persistent and clean sessions that
    // subscribe, unsubscribe, publish QoS 0 and end cleanly or not.
    std::atomic<int> tcp_rounds{0}, ws_rounds{0};
    std::thread tcp_churn([&] {
        for (int round = 0; round < 150; round++) {
            TestClient c(port);
            bool persistent = round % 2 == 0;
            if (!c.send(connect_packet(persistent ? "tchurn" : "tclean", 4, !persistent))) break;
            bytes ack = c.recv_packet(10000);
            if (ack.size() != 4 || ack[0] != 0x20 || ack[3] != 0) return fail("tcp churn CONNACK");
            c.send(subscribe_packet(2, {{"mix/host/#", 1}, {"other/+", 0}}));
            c.send(publish_packet("other/t", str_bytes("x"), 0));
            if (round % 3 == 0) c.send(unsubscribe_packet(3, "other/+"));
            // The PINGRESP says the broker has handled the PUBLISH: a takeover
            // by the next round could otherwise drop it unread.
            c.send_hex("C0 00");
            bool pong = false;
            for (int i = 0; i < 1000 && !pong; i++) {
                bytes pkt = c.recv_packet(10000);
                if (pkt.empty()) break;
                pong = pkt == hex("D0 00");
                if ((pkt[0] & 0xF0) != 0x30) continue;
                publish_view p = parse_publish(pkt);
                if (p.ok && p.qos == 1) c.send(puback(p.pid));
            }
            if (!pong) return fail("tcp churn: no PINGRESP");
            if (round % 4 < 2) c.send_hex("E0 00");
            c.close();
            tcp_rounds++;
        }
    });
    std::thread ws_churn([&] {
        for (int round = 0; round < 100; round++) {
            WsClient w;
            bool deflate = round % 2 == 1;
            bool persistent = round % 4 < 2;
            if (!ws_open_mqtt(w, ws_port, deflate,
                              connect_packet(persistent ? "wchurn" : "wclean", 4, !persistent)))
                return fail("ws churn CONNACK");
            w.send_mqtt(subscribe_packet(2, {{"mix/host/#", 1}}), deflate);
            w.send_mqtt(publish_packet("other/w", str_bytes(make_payload("w", round)), 0), deflate);
            if (round % 3 == 0) w.send_mqtt(unsubscribe_packet(3, "mix/host/#"), deflate);
            w.send_mqtt(hex("C0 00"), deflate);
            bool pong = false;
            for (int i = 0; i < 1000 && !pong; i++) {
                bytes pkt = w.recv_mqtt(10000);
                if (pkt.empty()) break;
                pong = pkt == hex("D0 00");
            }
            if (!pong) return fail("ws churn: no PINGRESP");
            if (round % 2 == 0)
                w.send_mqtt(hex("E0 00"), deflate);
            else if (round % 5 == 0)
                w.send_frame(0x88, hex("03 E8")); // WebSocket close
            w.close();
            ws_rounds++;
        }
    });

    // Host threads: every report, every setter that may be used while
    // running, the flush, and the plain getters.
    std::atomic<int> host_rounds{0};
    std::vector<std::thread> host;
    host.emplace_back([&] {
        while (!stop) {
            json_doc d(mqtt_poll_messages_json(host_rounds % 2 ? 20 : 0));
            if (!yyjson_is_arr(d.root())) fail("bad poll report");
        }
    });
    host.emplace_back([&] {
        while (!stop) {
            json_doc d(mqtt_get_topics_json());
            if (!yyjson_is_arr(d.root())) fail("bad topic report");
        }
    });
    host.emplace_back([&] {
        while (!stop) {
            json_doc d(mqtt_get_stats_json());
            if (str_of(d.root(), "status") != "running") fail("bad statistics");
            if (mqtt_broker_status() != 1) fail("status not running");
            if (std::string(mqtt_version()) != "1.5.0") fail("version");
            (void)strlen(mqtt_last_error());
        }
    });
    host.emplace_back([&] {
        for (int i = 0; !stop; i++) {
            json_doc d(mqtt_get_storage_status_json());
            if (!yyjson_is_obj(d.root()) || !bool_of(d.root(), "active"))
                fail("bad storage status");
            if (mqtt_storage_flush() != 0) fail(std::string("flush: ") + mqtt_last_error());
            host_rounds++;
        }
    });
    host.emplace_back([&] {
        for (int i = 0; !stop; i++) {
            if (mqtt_set_log_enabled(i % 4 != 3) != 0) fail("set_log_enabled");
            if (mqtt_set_log_limits(i % 2 ? 30 : -1, i % 3 ? 1024 : 0, i % 5 ? 64 : 1) != 0)
                fail("set_log_limits");
            mqtt_debug_set_clock_offset(i % 7 == 0 ? 86400 : 0);
            // Calls refused while running, and a start of a running broker.
            if (mqtt_set_storage_dir(dir.path().c_str()) != -1) fail("set_storage_dir accepted");
            if (mqtt_set_persistence_enabled(1) != -1) fail("set_persistence_enabled accepted");
            if (mqtt_reset_state() != -1) fail("reset_state accepted");
            if (mqtt_broker_start(port, ws_port, nullptr) != 0) fail("second start failed");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    for (auto &t : pubs)
        t.join();
    tcp_churn.join();
    ws_churn.join();
    bool all = wait_until(
        120000, [&] { return (got_tcp >= expected && got_ws >= expected) || failures > 0; });
    stop = true;
    tcp_reader.join();
    ws_reader.join();
    for (auto &t : host)
        t.join();
    mqtt_debug_set_clock_offset(0);
    mqtt_set_log_limits(30, 1024, 64);
    mqtt_set_log_enabled(1);

    for (auto &n : notes)
        ADD_FAILURE() << n;
    EXPECT_EQ(0, failures.load());
    EXPECT_TRUE(all) << "tcp " << got_tcp << ", ws " << got_ws << " of " << expected;
    for (auto *seen : {&seen_tcp, &seen_ws}) {
        EXPECT_EQ(sources.size(), seen->size());
        for (auto &[src, seqs] : *seen) {
            ASSERT_EQ((size_t)PER_SOURCE, seqs.size()) << src;
            for (int i = 0; i < PER_SOURCE; i++)
                ASSERT_EQ(i, seqs[(size_t)i]) << src;
        }
    }
    EXPECT_EQ(150, tcp_rounds.load());
    EXPECT_EQ(100, ws_rounds.load());
    EXPECT_GT(host_rounds.load(), 0);
    // Each churn round published one QoS 0 message before it ended.
    const long long want_received = 4 * PER_SOURCE + tcp_rounds.load() + ws_rounds.load();
    EXPECT_TRUE(wait_until(10000, [&] { return stat("total_received") == want_received; }))
        << stat("total_received") << " received, " << want_received << " sent";

    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    json_doc st(mqtt_get_storage_status_json());
    EXPECT_EQ(0, int_of(st.root(), "write_errors")) << str_of(st.root(), "warning");
    EXPECT_GT(int_of(st.root(), "log_written"), 0);
    std::string sessions = read_file(dir.file("sessions.json"));
    EXPECT_NE(std::string::npos, sessions.find("tchurn"));
    EXPECT_NE(std::string::npos, sessions.find("wchurn"));
    ASSERT_EQ(0, mqtt_set_storage_dir(""));
}

// One host thread stops and starts the broker over and over while other host
// threads call every other function and a client keeps connecting: calls made
// while stopped are refused or work on the stored state, never on freed state.
TEST_F(Concurrency, StartAndStopWhileTheRestOfTheApiRuns) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    ASSERT_EQ(0, mqtt_set_storage_dir(dir.path().c_str()));
    ASSERT_EQ(0, mqtt_set_log_enabled(1));
    ASSERT_EQ(0, start(1)) << mqtt_last_error();
    const int tcp = port, ws = ws_port;

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, published{0}, cycles{0}, sessions_made{0};
    std::thread cycler([&] {
        for (int i = 0; i < 20; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (mqtt_broker_stop() != 0) failures++;
            // The settings that only a stopped broker takes, while the
            // storage status is read on another thread.
            if (mqtt_set_storage_dir(dir.path().c_str()) != 0) failures++;
            if (mqtt_set_persistence_enabled(1) != 0) failures++;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (mqtt_broker_start(tcp, ws, nullptr) != 0) failures++;
            cycles++;
        }
        stop = true;
    });
    std::thread publisher([&] {
        for (int i = 0; !stop; i++) {
            std::string topic = "cycle/" + std::to_string(i % 20);
            if (mqtt_publish(topic.c_str(), make_payload("host", i).c_str(), i % 2, i % 3 == 0) !=
                0)
                failures++;
            published++;
        }
    });
    std::thread reporter([&] {
        while (!stop) {
            json_doc a(mqtt_get_stats_json());
            json_doc b(mqtt_get_topics_json());
            json_doc c(mqtt_poll_messages_json(10));
            if (!yyjson_is_obj(a.root()) || !yyjson_is_arr(b.root()) || !yyjson_is_arr(c.root()))
                failures++;
            (void)mqtt_broker_status();
            (void)strlen(mqtt_last_error());
        }
    });
    std::thread storage_user([&] {
        for (int i = 0; !stop; i++) {
            json_doc d(mqtt_get_storage_status_json());
            if (!yyjson_is_obj(d.root())) failures++;
            (void)mqtt_storage_flush(); // refused while storage is not active
            mqtt_set_log_enabled(i % 3 != 0);
            mqtt_set_log_limits(i % 2 ? 30 : -1, -1, i % 4 ? 64 : 1);
            mqtt_debug_set_clock_offset(i % 5 == 0 ? 3600 : 0);
        }
    });
    std::thread connector([&] {
        for (int i = 0; !stop; i++) {
            // Connections may fail while the broker is stopped; a CONNACK, when
            // one comes, must be an acceptance.
            TestClient c(tcp);
            // Persistent and clean clients use different ids: a clean one
            // would end the persistent session of its id.
            std::string id = (i % 2 ? "cycc" : "cycp") + std::to_string(i % 3);
            if (c.fd() < 0 || !c.send(connect_packet(id, 4, i % 2))) continue;
            bytes ack = c.recv_packet(1000);
            if (ack.empty()) continue;
            if (ack.size() != 4 || ack[0] != 0x20 || ack[3] != 0) failures++;
            if (!(i % 2)) sessions_made++;
            c.send(subscribe_packet(1, {{"cycle/#", 1}}));
            c.send(publish_packet("cycle/c", str_bytes("x"), 1, 1));
            c.recv_packet(50);
        }
    });
    for (std::thread *t : {&cycler, &publisher, &reporter, &storage_user, &connector})
        t->join();
    mqtt_debug_set_clock_offset(0);
    mqtt_set_log_limits(30, 1024, 64);
    mqtt_set_log_enabled(1);

    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(20, cycles.load());
    EXPECT_EQ(1, mqtt_broker_status());
    EXPECT_EQ(published.load(), stat("total_published"));
    EXPECT_EQ(20, stat("retained_count")); // cycle/0..19, every third message retained
    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    if (sessions_made > 0)
        EXPECT_NE(std::string::npos, read_file(dir.file("sessions.json")).find("cycp"));
    ASSERT_EQ(0, mqtt_set_storage_dir(""));
}

// A flush that runs into a stop on another thread either finishes before the
// stop's final files or is refused; once the stop has returned and the host
// has named another directory, nothing may be written into that directory.
TEST_F(Concurrency, FlushRacingAStopWritesNothingIntoTheNextDirectory) {
    TempDir a, b;
    ASSERT_FALSE(a.path().empty());
    ASSERT_FALSE(b.path().empty());
    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(0, mqtt_set_storage_dir(a.path().c_str()));
        ASSERT_EQ(0, start()) << mqtt_last_error();
        std::atomic<bool> stop{false};
        std::atomic<int> flushes{0};
        std::thread flusher([&] {
            while (!stop) {
                mqtt_storage_flush();
                flushes++;
            }
        });
        ASSERT_TRUE(wait_until(5000, [&] { return flushes > 2; }));
        ASSERT_EQ(0, mqtt_broker_stop());
        started = false;
        // Refused only while the stop's file work is still going on.
        ASSERT_TRUE(wait_until(5000, [&] { return mqtt_set_storage_dir(b.path().c_str()) == 0; }));
        int seen = flushes;
        ASSERT_TRUE(wait_until(5000, [&] { return flushes > seen + 2; }));
        stop = true;
        flusher.join();
        EXPECT_EQ(std::vector<std::string>{}, list_dir(b.path()));
        if (!list_dir(b.path()).empty()) break;
    }
    ASSERT_EQ(0, mqtt_set_storage_dir(""));
}
