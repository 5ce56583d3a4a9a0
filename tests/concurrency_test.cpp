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

using namespace ct;

namespace {

// A payload that can be checked on arrival: "<source>:<seq>:" and a body whose
// length and letters follow from seq.
std::string make_payload(const std::string &src, int seq) {
    std::string p = src + ":" + std::to_string(seq) + ":";
    size_t n = (size_t)(seq * 7 % 300);
    for (size_t i = 0; i < n; i++) p.push_back((char)('a' + (seq + i) % 26));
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

}  // namespace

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
            if (round % 2) c.send_hex("E0 00");  // clean and unclean ends in turn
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

    for (auto &t : threads) t.join();
    bool all = wait_until(120000, [&] { return received >= expected || failures > 0; });
    stop = true;
    reader.join();
    churn.join();
    poller.join();
    lister.join();
    stater.join();
    storer.join();

    for (auto &n : notes) ADD_FAILURE() << n;
    EXPECT_EQ(0, failures.load());
    EXPECT_TRUE(all) << "received " << received << " of " << expected;
    // Every source's messages arrived once each, in order.
    EXPECT_EQ((size_t)CLIENT_PUBLISHERS + 1, seen.size());
    for (auto &[src, seqs] : seen) {
        int want = src == "host" ? HOST_MESSAGES : PER_PUBLISHER;
        ASSERT_EQ((size_t)want, seqs.size()) << src;
        for (int i = 0; i < want; i++) ASSERT_EQ(i, seqs[i]) << src;
    }
    EXPECT_GT(polls.load(), 0);
    EXPECT_GT(listings.load(), 0);
    EXPECT_GT(stats.load(), 0);
    EXPECT_EQ(CLIENT_PUBLISHERS * PER_PUBLISHER, stat("total_received"));
    EXPECT_EQ(HOST_MESSAGES, stat("total_published"));
}

TEST_F(Concurrency, HostThreadsReportsAndClients) { run_load(false); }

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
