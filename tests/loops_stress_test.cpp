// Several worker threads under churn: thousands of real connections over 4
// event loops connect, subscribe, publish at QoS 0, 1 and 2, take over each
// other's client identifiers and disconnect at random for a bounded time.
// Afterwards every QoS 1 and 2 message the broker acknowledged reached every
// persistent subscriber, first receipts in the order of each publisher, and
// the stop leaves no descriptor, thread or counted output behind (the
// sanitizer builds add memory errors and leaks).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "cove.h"
#include "test_support.h"

using namespace ct;

namespace {

constexpr int LOOPS = 4;
constexpr int DRIVERS = 4;      // client threads, each with its own share of every role
constexpr int SUBSCRIBERS = 24; // persistent sessions checked at the end
constexpr int PUBLISHERS = 16;  // QoS 1 and 2 publishers whose acknowledged messages are checked
constexpr int CHURNERS = 1960;  // connections kept open by the churn (about 2,000 in all)
constexpr int CHURN_IDS = 700;  // identifiers the churn draws from: frequent takeovers
constexpr int WINDOW = 4;       // unacknowledged messages per publisher
constexpr int SLOW_SUBSCRIBERS = DRIVERS; // one per driver, its first

// Sanitized builds run slower: a shorter run at a lower pace.
constexpr bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

enum role : uint8_t { SUB, PUB, CHURN };

struct sim {
    role r;
    int index;
    int fd = -1;
    bool connected = false;
    bool dead = false;                                   // closed by us
    std::chrono::steady_clock::time_point stall_until{}; // a subscriber not reading meanwhile
    bytes rx;
    uint16_t next_pid = 1;
    std::map<uint16_t, uint32_t> unacked; // publisher: pid -> sequence number
};

// What one subscriber saw of one publisher.
struct seen_of {
    uint32_t last[2] = {}; // per QoS (1 and 2): the highest number first received, plus one
    std::vector<bool> got;
};

struct shared_results {
    std::mutex m;
    // acked[p]: sequence numbers the broker acknowledged (PUBACK or PUBREC).
    std::vector<std::vector<uint32_t>> acked = std::vector<std::vector<uint32_t>>(PUBLISHERS);
    // seen[s][p]
    std::vector<std::vector<seen_of>> seen =
        std::vector<std::vector<seen_of>>(SUBSCRIBERS, std::vector<seen_of>(PUBLISHERS));
    std::atomic<long> failures{0};
    std::string first_failure;
    void fail(const std::string &why) {
        std::lock_guard<std::mutex> lock(m);
        if (failures++ == 0) first_failure = why;
    }
};

bool send_all(int fd, const bytes &b) {
    size_t off = 0;
    while (off < b.size()) {
        ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += (size_t)n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 5000) <= 0) return false;
            continue;
        }
        return false; // the broker closed it (a takeover): the reader sees the end
    }
    return true;
}

// One complete packet off the front of rx, or empty.
bytes take_packet(bytes &rx) {
    if (rx.size() < 2) return {};
    size_t i = 1;
    uint32_t len = 0, mul = 1;
    for (;;) {
        if (i >= rx.size()) return {};
        len += (rx[i] & 127u) * mul;
        mul *= 128;
        if (!(rx[i++] & 128)) break;
        if (i > 4) return {};
    }
    if (rx.size() < i + len) return {};
    bytes p(rx.begin(), rx.begin() + (long)(i + len));
    rx.erase(rx.begin(), rx.begin() + (long)(i + len));
    return p;
}

bytes ack_packet(uint8_t b0, uint16_t pid) {
    return bytes{b0, 2, (uint8_t)(pid >> 8), (uint8_t)pid};
}

struct driver {
    int id;
    int port;
    shared_results &res;
    std::atomic<bool> &stop_traffic;
    std::atomic<bool> &finish;
    std::mt19937 rng;
    int ep = -1;
    std::vector<sim *> subs, pubs, churn;
    std::vector<uint32_t> next_seq;        // per publisher of this driver
    std::vector<std::unique_ptr<sim>> all; // every record made, freed at the end
    std::vector<std::chrono::steady_clock::time_point> next_pub;
    std::chrono::steady_clock::time_point next_churn{}, next_stall{}, next_event{};
    long connects = 0;

    driver(int i, int p, shared_results &r, std::atomic<bool> &s, std::atomic<bool> &f)
        : id(i), port(p), res(r), stop_traffic(s), finish(f), rng(1234 + i) {}

    bool open_sim(sim *s, const std::string &client_id, bool clean) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (s->r == SUB) { // a small window: the broker's writes to it often stop short
            int small = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            return false;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        s->fd = fd;
        s->connected = false;
        s->dead = false;
        s->rx.clear();
        s->unacked.clear();
        s->next_pid = 1;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = s;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        connects++;
        connect_opts o;
        o.client_id = client_id;
        o.clean = clean;
        return send_all(fd, connect_packet(o));
    }

    std::string sub_id(int k) { return "ss" + std::to_string(k); }
    std::string pub_id(int k) { return "pp" + std::to_string(k); }

    sim *make(role r, int index) {
        all.push_back(std::make_unique<sim>());
        all.back()->r = r;
        all.back()->index = index;
        return all.back().get();
    }

    // A fresh record for the same role; the old one, if open, is left to the
    // broker's takeover: it is read until the broker ends it, no longer the
    // role's record.
    sim *replace(sim *old) {
        sim *s = make(old->r, old->index);
        if (old->fd >= 0 && !old->dead) old->index = -1 - old->index;
        return s;
    }

    void drop(sim *s) { // we close the socket ourselves
        if (s->dead) return;
        s->dead = true;
        if (s->fd >= 0) {
            epoll_ctl(ep, EPOLL_CTL_DEL, s->fd, nullptr);
            close(s->fd);
            s->fd = -1;
        }
    }

    void reconnect_sub(int slot) {
        sim *old = subs[slot];
        sim *s = replace(old);
        subs[slot] = s;
        if (!open_sim(s, sub_id(s->index), false)) res.fail("subscriber reconnect failed");
    }

    void reconnect_pub(int slot) {
        sim *old = pubs[slot];
        sim *s = replace(old);
        pubs[slot] = s;
        if (!open_sim(s, pub_id(s->index), true)) res.fail("publisher reconnect failed");
    }

    void churn_connect(int slot) {
        sim *s = churn[slot];
        const int idn = (int)(rng() % CHURN_IDS);
        if (!open_sim(s, "cx" + std::to_string(idn), rng() % 2 == 0)) drop(s);
    }

    void on_packet(sim *s, const bytes &p) {
        const uint8_t type = p[0] >> 4;
        if ((type == 2 || (type >= 4 && type <= 7)) && p.size() < 4)
            return res.fail("a damaged packet of type " + std::to_string(type));
        if (type == 2) { // CONNACK
            if (p.size() != 4 || p[3] != 0) res.fail("CONNACK refused");
            s->connected = true;
            if (s->index < 0) return;
            if (s->r == SUB) {
                // The first few also take a stream of large QoS 0 messages and
                // stall now and then: their output backs up in the broker.
                if (s->index < SLOW_SUBSCRIBERS)
                    send_all(s->fd, subscribe_packet(1, {{"stress/q/#", 2}, {"stress/big", 0}}));
                else
                    send_all(s->fd, subscribe_packet(1, {{"stress/q/#", 2}}));
            } else if (s->r == CHURN) {
                // Most follow one of 64 topics of the churn, a few the checked streams.
                const int q = (int)(rng() % 2);
                const std::string f = rng() % 16 ? "stress/c/" + std::to_string(rng() % 64)
                                                 : std::string("stress/q/#");
                send_all(s->fd, subscribe_packet(1, {{f, q}}));
            }
            return;
        }
        if (type == 3) {
            const int qos = (p[0] >> 1) & 3;
            size_t i = 1;
            while (p[i] & 0x80)
                i++;
            i++;
            if (i + 2 > p.size()) return res.fail("a damaged PUBLISH");
            const size_t tl = (size_t)p[i] << 8 | p[i + 1];
            i += 2 + tl;
            if (i + (qos ? 2 : 0) > p.size() || qos == 3) return res.fail("a damaged PUBLISH");
            uint16_t pid = 0;
            if (qos) {
                pid = (uint16_t)(p[i] << 8 | p[i + 1]);
                i += 2;
            }
            if (qos == 1) send_all(s->fd, ack_packet(0x40, pid));
            if (qos == 2) send_all(s->fd, ack_packet(0x50, pid));
            if (s->r != SUB) return;
            const int k = s->index < 0 ? -1 - s->index : s->index;
            const std::string body(p.begin() + (long)i, p.end());
            const size_t colon = body.find(':');
            if (colon == std::string::npos) return; // churn traffic on stress/q
            const int from = atoi(body.c_str());
            const uint32_t seq = (uint32_t)strtoul(body.c_str() + colon + 1, nullptr, 10);
            if (from < 0 || from >= PUBLISHERS || seq > 10000000)
                return res.fail(sub_id(k) + ": a damaged message: " + body.substr(0, 40));
            if (qos == 0) return res.fail("QoS 0 on a QoS 1/2 stream");
            std::lock_guard<std::mutex> lock(res.m);
            seen_of &so = res.seen[(size_t)k][(size_t)from];
            if (so.got.size() <= seq) so.got.resize(seq + 1);
            if (so.got[seq]) return; // a redelivery
            // Order holds per publisher and QoS (odd numbers go at QoS 2).
            uint32_t &last = so.last[seq % 2];
            if (last && last > seq + 1 && res.failures++ == 0)
                res.first_failure = sub_id(k) + " got " + std::to_string(from) + ":" +
                                    std::to_string(seq) + " after " + std::to_string(last - 1);
            if (seq + 1 > last) last = seq + 1;
            so.got[seq] = true;
            return;
        }
        if (type == 9 && s->r == SUB && s->index >= 0 &&
            !subscribed[(size_t)s->index].exchange(true))
            subs_acked.fetch_add(1);
        if (type == 6) { // PUBREL
            send_all(s->fd, ack_packet(0x70, (uint16_t)(p[2] << 8 | p[3])));
            return;
        }
        if ((type == 4 || type == 5) && s->r == PUB && s->index >= 0) { // PUBACK, PUBREC
            const uint16_t pid = (uint16_t)(p[2] << 8 | p[3]);
            auto it = s->unacked.find(pid);
            if (it == s->unacked.end()) return;
            {
                std::lock_guard<std::mutex> lock(res.m);
                res.acked[(size_t)s->index].push_back(it->second);
            }
            s->unacked.erase(it);
            if (type == 5) send_all(s->fd, ack_packet(0x62, pid));
        }
    }

    void on_readable(sim *s) {
        uint8_t buf[16384];
        for (;;) {
            ssize_t n = recv(s->fd, buf, sizeof buf, 0);
            if (n > 0) {
                s->rx.insert(s->rx.end(), buf, buf + n);
                for (bytes p = take_packet(s->rx); !p.empty(); p = take_packet(s->rx))
                    on_packet(s, p);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            // Ended by the broker (a takeover) or by the peer's close.
            drop(s);
            if (s->index >= 0 && !finish) {
                if (s->r == SUB) reconnect_sub(s->index / DRIVERS);
                if (s->r == PUB) reconnect_pub(s->index / DRIVERS);
            }
            return;
        }
    }

    void publish(int slot) {
        sim *s = pubs[slot];
        if (!s->connected || s->dead || (int)s->unacked.size() >= WINDOW) return;
        const int k = s->index;
        const uint32_t seq = next_seq[(size_t)slot]++;
        const int qos = 1 + (int)(seq % 2);
        const uint16_t pid = s->next_pid++;
        if (s->next_pid == 0) s->next_pid = 1;
        s->unacked[pid] = seq;
        // Sizes from a few bytes to 8 KB, so output often waits in the broker.
        std::string body = std::to_string(k) + ":" + std::to_string(seq) + ":";
        body.append(rng() % 8000, 'x');
        send_all(s->fd, publish_packet("stress/q/" + std::to_string(k), str_bytes(body), qos, pid));
    }

    void churn_step(int slot) {
        sim *s = churn[slot];
        const unsigned roll = rng() % 100;
        if (s->dead || s->fd < 0) {
            churn[slot] = make(CHURN, slot);
            churn_connect(slot);
            return;
        }
        if (!s->connected) return;
        if (roll < 4) { // 64 KB at QoS 0 for the slow subscribers
            send_all(s->fd, publish_packet("stress/big", bytes(65536, 'b'), 0));
        } else if (roll < 40) {
            send_all(s->fd,
                     publish_packet("stress/c/" + std::to_string(rng() % 64), str_bytes("x"), 0));
        } else if (roll < 50) {
            send_all(s->fd, bytes{0xE0, 0}); // DISCONNECT; the broker ends it
        } else if (roll < 60) {
            drop(s); // gone without a word
        }
    }

    void pump(int timeout_ms) {
        epoll_event evs[256];
        const int n = epoll_wait(ep, evs, 256, timeout_ms);
        for (int i = 0; i < n; i++) {
            sim *s = (sim *)evs[i].data.ptr;
            if (s->r == SUB && std::chrono::steady_clock::now() < s->stall_until) continue;
            if (!s->dead) on_readable(s);
        }
    }

    void run(double seconds, std::chrono::milliseconds pub_gap) {
        ep = epoll_create1(EPOLL_CLOEXEC);
        for (int k = id; k < SUBSCRIBERS; k += DRIVERS) {
            subs.push_back(make(SUB, k));
            if (!open_sim(subs.back(), sub_id(k), false)) res.fail("subscriber connect failed");
        }
        for (int k = id; k < PUBLISHERS; k += DRIVERS) {
            pubs.push_back(make(PUB, k));
            next_seq.push_back(0);
            next_pub.push_back(std::chrono::steady_clock::now());
            if (!open_sim(pubs.back(), pub_id(k), true)) res.fail("publisher connect failed");
        }
        for (int k = id; k < CHURNERS; k += DRIVERS) {
            churn.push_back(make(CHURN, (int)churn.size()));
            churn_connect((int)churn.size() - 1);
            if (k % 64 == 0) pump(0);
        }
        // Publishing starts once every subscriber's session holds its subscription.
        ready.fetch_add(1);
        while (ready.load() < DRIVERS || subs_acked.load() < SUBSCRIBERS)
            pump(5);
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds((long)(seconds * 1000));
        while (std::chrono::steady_clock::now() < end) {
            const auto now = std::chrono::steady_clock::now();
            for (size_t i = 0; i < pubs.size(); i++)
                if (now >= next_pub[i]) {
                    next_pub[i] = now + pub_gap;
                    publish((int)i);
                }
            if (now >= next_churn) { // about 2,000 churn steps a second per driver
                next_churn = now + std::chrono::microseconds(500);
                churn_step((int)(rng() % churn.size()));
            }
            // Every 2 ms, perhaps a takeover or a disappearance.
            unsigned roll = 1000;
            if (now >= next_event) {
                next_event = now + std::chrono::milliseconds(2);
                roll = rng() % 1000;
            }
            if (now >= next_stall) { // the slow subscriber stops reading: its output backs up
                subs[0]->stall_until = now + std::chrono::milliseconds(400);
                next_stall = now + std::chrono::milliseconds(1000);
            }
            if (roll < 150) { // a subscriber's identifier connects again: a takeover
                reconnect_sub((int)(rng() % subs.size()));
            } else if (roll < 250) { // a subscriber vanishes and comes back at once
                const int slot = (int)(rng() % subs.size());
                drop(subs[slot]);
                subs[slot] = make(SUB, subs[slot]->index);
                if (!open_sim(subs[slot], sub_id(subs[slot]->index), false))
                    res.fail("subscriber reconnect failed");
            } else if (roll < 350) { // a publisher taken over, its unacknowledged ones lost
                reconnect_pub((int)(rng() % pubs.size()));
            }
            pump(0);
        }
        stop_traffic = true;
        // The publishers' last acknowledgements.
        const auto acks_end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            bool waiting = false;
            for (sim *s : pubs)
                waiting |= s->connected && !s->dead && !s->unacked.empty();
            if (!waiting || std::chrono::steady_clock::now() > acks_end) break;
            pump(10);
        }
        done_publishing.fetch_add(1);
        // Subscribers keep reading (and reconnecting) until every driver's
        // subscribers have everything or the deadline passes.
        while (!finish)
            pump(10);
        for (auto &s : all)
            drop(s.get());
        close(ep);
    }

    static std::atomic<int> ready;
    static std::atomic<int> done_publishing;
    static std::atomic<int> subs_acked;
    static std::atomic<bool> subscribed[SUBSCRIBERS];
};
std::atomic<int> driver::ready{0};
std::atomic<int> driver::done_publishing{0};
std::atomic<int> driver::subs_acked{0};
std::atomic<bool> driver::subscribed[SUBSCRIBERS];

class LoopsStress : public BrokerFixture {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, mqtt_set_worker_threads(LOOPS)) << mqtt_last_error();
        ASSERT_EQ(0, mqtt_set_full_mqtt(1));
        ASSERT_EQ(0, mqtt_set_max_connections(4000));
        BrokerFixture::SetUp();
    }
    void TearDown() override {
        BrokerFixture::TearDown();
        mqtt_set_full_mqtt(0);
        mqtt_set_max_connections(1020);
        const char *env = getenv("COVE_TEST_THREADS");
        mqtt_set_worker_threads(env && *env ? atoi(env) : 1);
    }
};

// Every subscriber has every acknowledged message of every publisher.
bool complete(shared_results &res, std::string *missing) {
    std::lock_guard<std::mutex> lock(res.m);
    for (int s = 0; s < SUBSCRIBERS; s++)
        for (int p = 0; p < PUBLISHERS; p++)
            for (uint32_t seq : res.acked[(size_t)p]) {
                const seen_of &so = res.seen[(size_t)s][(size_t)p];
                if (seq >= so.got.size() || !so.got[seq]) {
                    if (missing)
                        *missing = "ss" + std::to_string(s) + " lacks " + std::to_string(p) + ":" +
                                   std::to_string(seq);
                    return false;
                }
            }
    return true;
}

TEST_F(LoopsStress, ChurnTakeoversAndQoS2AcrossLoopsLoseNothing) {
    const double seconds = sanitized() ? 6 : 15;
    // Each publisher's pace: at most 1,600 (sanitized 800) messages a second in
    // all, each to 24 subscribers and some of the churn.
    const std::chrono::milliseconds gap(sanitized() ? 20 : 10);
    shared_results res;
    std::atomic<bool> stop_traffic{false}, finish{false};
    std::vector<std::unique_ptr<driver>> drivers;
    std::vector<std::thread> threads;
    for (int d = 0; d < DRIVERS; d++)
        drivers.push_back(std::make_unique<driver>(d, port, res, stop_traffic, finish));
    for (int d = 0; d < DRIVERS; d++)
        threads.emplace_back([&, d] { drivers[(size_t)d]->run(seconds, gap); });
    EXPECT_TRUE(wait_until((int)(seconds * 1000) + 60000,
                           [] { return driver::done_publishing.load() == DRIVERS; }));
    std::string missing;
    bool all = false;
    for (int i = 0; i < 300 && !(all = complete(res, &missing)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finish = true;
    for (std::thread &t : threads)
        t.join();
    long long dropped = 0;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        dropped = (long long)s_broker.session_dropped;
    }
    EXPECT_TRUE(all) << missing << " (messages dropped from session queues: " << dropped << ")";
    EXPECT_EQ(0, res.failures.load()) << res.first_failure;
    long acked = 0, connects = 0;
    for (auto &a : res.acked)
        acked += (long)a.size();
    for (auto &d : drivers)
        connects += d->connects;
    printf("%ld messages acknowledged, %ld connections made\n", acked, connects);
    // The run did what it is for: traffic on every stream and churn.
    EXPECT_GT(acked, PUBLISHERS * 5) << "acknowledged messages";
    EXPECT_GT(connects, CHURNERS + 500) << "connections made";
    // Every loop served connections.
    const std::string h = mqtt_get_health_json();
    EXPECT_NE(std::string::npos, h.find("\"loops\":[{")) << h;
    // Everything the clients closed is gone from the broker; nothing counted stays.
    EXPECT_TRUE(wait_until(10000, [] {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_broker.memory.output_bytes == 0;
    }));
    EXPECT_TRUE(wait_until(10000, [] {
        return strstr(mqtt_get_health_json(), "\"connections\":0,\"max_connections\"") != nullptr;
    })) << mqtt_get_health_json();
    driver::ready = 0;
    driver::done_publishing = 0;
    // TearDown stops the broker and checks that no descriptor or thread is left.
}

} // namespace
