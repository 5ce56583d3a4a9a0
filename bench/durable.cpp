// `cove-durable`: acknowledged QoS 1 through a broker to a persistent session.
// A subscriber with a persistent session (clean session off) takes `durable/#`
// at QoS 1 and acknowledges every delivery. Then:
//   latency  one publisher at a fixed --rate (2,000 msg/s): publish to PUBACK,
//            p50 and p99 in microseconds ("RESULT durable_puback_p50_us", "_p99_us").
//   rate     --pubs publishers (8), each keeping --window (64) QoS 1 messages
//            in flight to durable/N: PUBACKs received per second over
//            --duration seconds after a warm-up ("RESULT durable_acked_per_s").
// Both run, in that order, unless --only names one.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_mqtt.h"

using namespace bench;

namespace {

// Checked only between calls to bm_pump, so a publisher blocked in recv notices it after the
// socket is shut down or the receive times out.
std::atomic<bool> g_stop{false};     // the publishers of the rate run
std::atomic<bool> g_sub_stop{false}; // the subscriber
constexpr size_t PAYLOAD = 64;

// PUBACK carries its identifier high byte first: 0x01 0x2C gives 300. A body that is too short
// gives 0, an identifier put_publish never uses.
uint16_t ack_id(const bm_packet &p) {
    return p.body_len >= 2 ? (uint16_t)(p.body[0] << 8 | p.body[1]) : 0;
}

// A receive timeout counts as success in bm_pump, so an idle subscriber just loops and checks the
// flag again; a closed or failed connection ends the loop.
void subscriber(int fd) {
    bm_reader rd;
    std::vector<uint8_t> out;
    while (!g_sub_stop) {
        bool ok = bm_pump(fd, rd, out, [&](const bm_packet &p) {
            bm_publish pub;
            if ((p.first >> 4) != BM_PUBLISH || !bm_parse_publish(p, pub) || pub.qos != 1) return;
            uint8_t a[4];
            bm_put_puback(a, pub.packet_id);
            out.insert(out.end(), a, a + 4);
        });
        if (!ok) break;
    }
}

// pkt must be sized to exactly one packet before put_publish is called, because the head and
// payload are written in place and the whole vector is then appended.
struct publisher_out {
    std::vector<uint8_t> pkt;
    uint16_t next = 1;
};

// Appends one QoS 1 PUBLISH to out; its packet identifier.
uint16_t put_publish(publisher_out &p, const std::string &topic, std::vector<uint8_t> &out) {
    const uint16_t id = p.next;
    const size_t off = bm_put_publish_head(p.pkt.data(), topic, PAYLOAD, 1, id);
    std::memset(p.pkt.data() + off, 'x', PAYLOAD);
    out.insert(out.end(), p.pkt.begin(), p.pkt.end());
    // Wraps from 65535 to 1, since MQTT forbids packet identifier 0.
    p.next = p.next == 65535 ? 1 : p.next + 1;
    return id;
}

// A closed loop: the opening burst fills the window, then each PUBACK releases one new message.
// With a window of 64, a read holding 10 PUBACKs queues 10 publishes in one write, and 64 are in
// flight again.
void rate_publisher(int fd, int index, unsigned window, std::atomic<uint64_t> &acked) {
    const std::string topic = "durable/" + std::to_string(index);
    publisher_out po;
    po.pkt.resize(bm_publish_size(topic.size(), PAYLOAD, 1));
    bm_reader rd;
    std::vector<uint8_t> out;
    for (unsigned i = 0; i < window; i++)
        put_publish(po, topic, out);
    if (!bm_send_all(fd, out.data(), out.size())) return;
    while (!g_stop) {
        bool ok = bm_pump(fd, rd, out, [&](const bm_packet &p) {
            if ((p.first >> 4) != BM_PUBACK) return;
            acked.fetch_add(1, std::memory_order_relaxed);
            // Appending here works because bm_pump empties out before it parses the read and sends
            // it once the callbacks are done.
            put_publish(po, topic, out);
        });
        if (!ok) break;
    }
}

// Takes nanoseconds and returns microseconds, or -1 for no samples. The rank is rounded down: for
// 1000 samples, q = 0.99 gives 989.01, so index 989. It reorders v, which does not affect later
// calls.
double percentile(std::vector<uint64_t> &v, double q) {
    if (v.empty()) return -1;
    size_t k = (size_t)(q * (double)(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + (long)k, v.end());
    return (double)v[k] / 1000.0;
}

// The caller owns the returned descriptor; on a failed handshake it is closed here.
int dial_publisher(int port, const std::string &id) {
    int fd = bm_dial((uint16_t)port);
    if (fd < 0) return -1;
    if (!bm_handshake(fd, id)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool run_rate(int port, int pubs, unsigned window, double warmup, double duration) {
    std::atomic<uint64_t> acked{0};
    std::vector<int> fds;
    for (int i = 0; i < pubs; i++) {
        // Each connection needs its own client identifier, as an MQTT broker drops the older of
        // two connections sharing one.
        int fd = dial_publisher(port, "durable-pub-" + std::to_string(i));
        if (fd < 0) {
            std::printf("FAIL durable publisher %d could not connect\n", i);
            for (int f : fds)
                close(f);
            return false;
        }
        fds.push_back(fd);
    }
    g_stop = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < pubs; i++)
        threads.emplace_back(rate_publisher, fds[(size_t)i], i, window, std::ref(acked));
    usleep((useconds_t)(warmup * 1e6));
    // Count and clock are read together at both ends, so the rate divides by the time that really
    // passed, not by the requested duration.
    const uint64_t from = acked.load(), t0 = bm_now_ns();
    usleep((useconds_t)(duration * 1e6));
    const uint64_t to = acked.load(), t1 = bm_now_ns();
    g_stop = true;
    // Shutdown wakes threads blocked in recv. The descriptors are closed only after the join, so
    // no thread can touch a reused number.
    for (int fd : fds)
        shutdown(fd, SHUT_RDWR);
    for (auto &t : threads)
        t.join();
    for (int fd : fds)
        close(fd);
    if (to == from) {
        std::printf("FAIL durable no PUBACK in the measured window\n");
        return false;
    }
    std::printf("RESULT durable_acked_per_s %.0f\n", (double)(to - from) * 1e9 / (double)(t1 - t0));
    return true;
}

// This thread sends on a fixed schedule whether or not PUBACKs return, while the reader thread
// matches each PUBACK to its send time by packet identifier.
bool run_latency(int port, double rate, double warmup, double duration) {
    int fd = dial_publisher(port, "durable-paced");
    if (fd < 0) {
        std::printf("FAIL durable paced publisher could not connect\n");
        return false;
    }
    // One slot per 16-bit identifier, all starting at zero, which the reader takes as never sent.
    std::unique_ptr<std::atomic<uint64_t>[]> sent_at(new std::atomic<uint64_t>[65536]());
    std::vector<uint64_t> lat;
    lat.reserve((size_t)(rate * duration) + 16);
    std::atomic<uint64_t> measure_from{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        bm_reader rd;
        std::vector<uint8_t> out;
        while (!done) {
            bool ok = bm_pump(fd, rd, out, [&](const bm_packet &p) {
                if ((p.first >> 4) != BM_PUBACK) return;
                const uint64_t now = bm_now_ns(), t = sent_at[ack_id(p)].load();
                // Messages sent during the warm-up are older than measure_from and are left out.
                if (t && t >= measure_from.load(std::memory_order_relaxed)) lat.push_back(now - t);
            });
            if (!ok) break;
        }
    });
    const std::string topic = "durable/paced";
    publisher_out po;
    po.pkt.resize(bm_publish_size(topic.size(), PAYLOAD, 1));
    std::vector<uint8_t> out;
    const uint64_t step = (uint64_t)(1e9 / rate), start = bm_now_ns();
    const uint64_t measure = start + (uint64_t)(warmup * 1e9);
    const uint64_t end = measure + (uint64_t)(duration * 1e9);
    measure_from = measure;
    bool ok = true;
    for (uint64_t n = 0;; n++) {
        // Due times count from start, so delays do not add up: at 2000 msg/s, step is 500,000 ns
        // and message 10 is due 5 ms in. A late loop sends without sleeping until it has caught
        // up.
        const uint64_t due = start + n * step;
        if (due >= end) break;
        const uint64_t now = bm_now_ns();
        if (due > now) {
            timespec ts{(time_t)((due - now) / 1000000000), (long)((due - now) % 1000000000)};
            nanosleep(&ts, nullptr);
        }
        out.clear();
        const uint16_t id = po.next;
        // Stored before the send, since the PUBACK may reach the reader before bm_send_all
        // returns. put_publish then uses this same identifier.
        sent_at[id] = bm_now_ns();
        put_publish(po, topic, out);
        if (!bm_send_all(fd, out.data(), out.size())) {
            ok = false;
            break;
        }
    }
    usleep(200 * 1000); // the last PUBACKs
    done = true;
    shutdown(fd, SHUT_RDWR);
    // Only the reader appends to lat, so after this join it can be read without a lock.
    reader.join();
    close(fd);
    if (!ok || lat.empty()) {
        std::printf("FAIL durable paced run got no PUBACK\n");
        return false;
    }
    std::printf("INFO durable paced %zu PUBACKs measured\n", lat.size());
    std::printf("RESULT durable_puback_p50_us %.1f\n", percentile(lat, 0.50));
    std::printf("RESULT durable_puback_p99_us %.1f\n", percentile(lat, 0.99));
    return true;
}

} // namespace

int main(int argc, char **argv) {
    int port = 0, pubs = 8;
    unsigned window = 64;
    double duration = 3, warmup = 0.5, rate = 2000;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--port")
            port = atoi(argv[i + 1]);
        else if (a == "--pubs")
            pubs = atoi(argv[i + 1]);
        else if (a == "--window")
            window = (unsigned)atoi(argv[i + 1]);
        else if (a == "--duration")
            duration = atof(argv[i + 1]);
        else if (a == "--rate")
            rate = atof(argv[i + 1]);
        else if (a == "--only")
            only = argv[i + 1];
    }
    // The window stops at 65535, the number of distinct nonzero identifiers, so that messages in
    // flight need not share one.
    if (port <= 0 || pubs < 1 || window < 1 || window > 65535 || rate <= 0) {
        std::fprintf(stderr, "usage: cove-durable --port N [--pubs 8] [--window 64] [--duration S] "
                             "[--rate 2000] [--only rate|latency]\n");
        return 2;
    }
    int sfd = bm_dial((uint16_t)port);
    if (sfd < 0 || !bm_handshake(sfd, "durable-sub", false) ||
        !bm_subscribe(sfd, {"durable/#"}, 1)) {
        std::printf("FAIL durable subscriber could not connect and subscribe\n");
        return 1;
    }
    // Runs through both measurements, so deliveries are read and acknowledged while the publishers
    // are timed.
    std::thread sub(subscriber, sfd);
    // The paced run first, on a quiet broker: after the rate run the journal
    // it grew is checkpointed, and acknowledgements wait for that meanwhile.
    bool ok = true;
    // The run stands left of && so that it happens even when ok is already false; a failed latency
    // run does not skip the rate run.
    if (only.empty() || only == "latency") ok = run_latency(port, rate, warmup, duration) && ok;
    if (only.empty() || only == "rate") ok = run_rate(port, pubs, window, warmup, duration) && ok;
    g_sub_stop = true;
    shutdown(sfd, SHUT_RDWR);
    sub.join();
    close(sfd);
    return ok ? 0 : 1;
}
