// `cove-qos2bench`: QoS 2 throughput through a broker. --pubs publishers (1 for
// 1 to 1, more for fan-in) each keep --window QoS 2 exchanges in flight to one
// subscriber granted QoS 2; every exchange runs to its end (PUBREC, PUBREL,
// PUBCOMP on both sides). Prints "RESULT qos2_msgs_per_s N": messages the
// subscriber received per second over --duration seconds after a warm-up.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_mqtt.h"

using namespace bench;

namespace {

// Measures QoS 2 message rate with one subscriber thread and one thread per publisher, each on its
// own connection. Publishers fill their window once, then send a new message only when an exchange
// completes, so the broker's pace sets the load. The subscriber answers each step and shares its
// running count through an atomic, which main samples twice to get a rate. Main sets this flag to
// end the loops, and joins the threads before the counter they refer to goes away.
std::atomic<bool> g_stop{false};

void put_ack(std::vector<uint8_t> &out, uint8_t type_flags, uint16_t pid) {
    // The packet id goes high byte first: 300 becomes 1, 44. The 2 is the remaining length, the id
    // alone.
    const uint8_t a[4] = {type_flags, 2, (uint8_t)(pid >> 8), (uint8_t)pid};
    out.insert(out.end(), a, a + 4);
}

void subscriber(int fd, std::atomic<uint64_t> &received) {
    bm_reader rd;
    std::vector<uint8_t> out;
    uint64_t n = 0;
    while (!g_stop) {
        bool ok = bm_pump(fd, rd, out, [&](const bm_packet &p) {
            const uint8_t type = p.first >> 4;
            if (type == 3 && p.body_len >= 2) {
                bm_publish pub;
                if (!bm_parse_publish(p, pub) || pub.qos != 2) return;
                // Counted when the PUBLISH arrives, not when its PUBREL does.
                n++;
                put_ack(out, 0x50, pub.packet_id);
            } else if (type == 6 && p.body_len >= 2) {
                put_ack(out, 0x70, (uint16_t)(p.body[0] << 8 | p.body[1]));
            }
        });
        // Relaxed order is enough, as main reads only the number and no other data depends on it.
        received.store(n, std::memory_order_relaxed);
        if (!ok) break;
    }
}

void publisher(int fd, int index, unsigned window) {
    const std::string topic = "q2/" + std::to_string(index);
    const size_t plen = 64;
    std::vector<uint8_t> pkt(bm_publish_size(topic.size(), plen, 2));
    bm_reader rd;
    std::vector<uint8_t> out;
    uint16_t next = 1;
    unsigned inflight = 0;
    auto publish = [&] {
        const size_t off = bm_put_publish_head(pkt.data(), topic, plen, 2, next);
        std::memset(pkt.data() + off, 'x', plen);
        out.insert(out.end(), pkt.begin(), pkt.end());
        // MQTT forbids packet id 0, so 65535 is followed by 1.
        next = next == 65535 ? 1 : next + 1;
        inflight++;
    };
    out.clear();
    while (inflight < window)
        publish();
    bm_send_all(fd, out.data(), out.size());
    while (!g_stop) {
        bool ok = bm_pump(fd, rd, out, [&](const bm_packet &p) {
            const uint8_t type = p.first >> 4;
            if (p.body_len < 2) return;
            const uint16_t pid = (uint16_t)(p.body[0] << 8 | p.body[1]);
            // PUBREL must carry flag bits 0010, hence 0x62 and not 0x60.
            if (type == 5) put_ack(out, 0x62, pid);
            if (type == 7) { // one exchange ended: the next message
                // One down and one up: inflight returns to the window size after each PUBCOMP.
                inflight--;
                publish();
            }
        });
        if (!ok) break;
    }
}

} // namespace

int main(int argc, char **argv) {
    int port = 0, pubs = 1;
    unsigned window = 32;
    double duration = 3, warmup = 0.5;
    // Options are read in pairs; an unknown pair is skipped and a last option without a value is
    // ignored.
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
    }
    // The subscription comes before any publisher starts, so the first messages already have a
    // receiver.
    int sfd = bm_dial((uint16_t)port);
    if (sfd < 0 || !bm_handshake(sfd, "q2-sub") || !bm_subscribe(sfd, {"q2/#"}, 2)) {
        std::printf("FAIL qos2 subscriber could not connect and subscribe\n");
        return 1;
    }
    std::atomic<uint64_t> received{0};
    std::vector<std::thread> threads;
    threads.emplace_back(subscriber, sfd, std::ref(received));
    std::vector<int> pfds;
    for (int i = 0; i < pubs; i++) {
        int fd = bm_dial((uint16_t)port);
        if (fd < 0 || !bm_handshake(fd, "q2-pub-" + std::to_string(i))) {
            std::printf("FAIL qos2 publisher could not connect\n");
            g_stop = true;
            shutdown(sfd, SHUT_RDWR);
            for (auto &t : threads)
                t.join();
            return 1;
        }
        pfds.push_back(fd);
        threads.emplace_back(publisher, fd, i, window);
    }
    usleep((useconds_t)(warmup * 1e6));
    // The warm-up count is subtracted later, so only messages after this point matter.
    const uint64_t from = received.load(), t0 = bm_now_ns();
    usleep((useconds_t)(duration * 1e6));
    const uint64_t to = received.load(), t1 = bm_now_ns();
    g_stop = true;
    // The loops test the flag only between pumps; shutting the sockets down ends a read that is
    // still waiting, so the joins can finish.
    shutdown(sfd, SHUT_RDWR);
    for (int fd : pfds)
        shutdown(fd, SHUT_RDWR);
    for (auto &t : threads)
        t.join();
    // Uses the measured time, not the requested one: 150000 messages in 3e9 ns give 50000.
    std::printf("RESULT qos2_msgs_per_s %.0f\n", (double)(to - from) * 1e9 / (double)(t1 - t0));
    return 0;
}
