// Load generator scenarios that measure how the broker's stores grow: the
// retained store (storing many distinct topics, then one subscriber that gets
// them all) and the memory held by many offline persistent sessions. Client
// side only, blocking sockets; each prints RESULT lines like the other scenarios.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_mqtt.h"
#include "scn_store.h"

using namespace bench;

namespace {

// Six significant digits, so a rate of 1234567 is printed as 1.23457e+06 and whatever reads RESULT
// lines must accept exponents.
void st_result(const char *name, double v) {
    std::printf("RESULT %s %.6g\n", name, v);
}

// A QoS 1 PUBLISH on a topic of its own, then its PUBACK: every packet this
// connection sent before it has been handled by the broker.
bool st_barrier(int fd, uint16_t id) {
    std::string topic = "bench/store-barrier";
    // The size and the head are both asked for with a payload of 1 byte at QoS 1. The two calls
    // have to agree, because the head is written straight into this buffer and the payload goes at
    // the offset it returns.
    std::vector<uint8_t> pkt(bm_publish_size(topic.size(), 1, 1));
    size_t off = bm_put_publish_head(pkt.data(), topic, 1, 1, id);
    pkt[off] = 'b';
    if (!bm_send_all(fd, pkt.data(), pkt.size())) return false;
    std::vector<uint8_t> in;
    for (;;) {
        if (!bm_read_packet(fd, in)) return false;
        // Packets other than the awaited PUBACK are skipped. The identifier is big-endian behind
        // the two header bytes: 1 and 2 give (1 << 8) | 2 = 258.
        if ((in[0] >> 4) == BM_PUBACK && in.size() >= 4 && ((in[2] << 8) | in[3]) == id)
            return true;
    }
}

// CONNECT with clean session off, so the broker keeps a session for the client.
bool st_connect_persistent(int fd, const std::string &id) {
    // Protocol name with its length, level 4, connect flags 0x00 and a keep-alive of 60 seconds.
    // The client id follows with a two-byte length, high byte first.
    std::vector<uint8_t> body = {0, 4, 'M', 'Q', 'T', 'T', 4, 0x00, 0, 60};
    body.push_back((uint8_t)(id.size() >> 8));
    body.push_back((uint8_t)id.size());
    body.insert(body.end(), id.begin(), id.end());
    // The length field varies in size, so the body is built first. With a 16-character id the body
    // is 10 + 2 + 16 = 28 bytes, which needs one length byte and makes a packet of 30.
    std::vector<uint8_t> pkt(1 + bm_varlen_size((uint32_t)body.size()));
    pkt[0] = 0x10;
    bm_put_varlen(pkt.data() + 1, (uint32_t)body.size());
    pkt.insert(pkt.end(), body.begin(), body.end());
    if (!bm_send_all(fd, pkt.data(), pkt.size())) return false;
    std::vector<uint8_t> in;
    // Only the return code in the last byte must be 0. The session-present byte before it is not
    // looked at.
    return bm_read_packet(fd, in) && in.size() == 4 && in[0] == 0x20 && in[3] == 0;
}

// Closes the descriptor even when the send failed; the result only tells whether the DISCONNECT
// went out.
bool st_disconnect(int fd) {
    const uint8_t d[2] = {0xE0, 0x00};
    bool ok = bm_send_all(fd, d, 2);
    // Wait for the broker to close, so the session is detached before we go on.
    uint8_t b;
    // Bytes that still arrive are thrown away. The loop ends on an orderly close (0) as well as on
    // an error (-1).
    while (recv(fd, &b, 1, 0) > 0) {
    }
    close(fd);
    return ok;
}

} // namespace

// Publishes at QoS 0, which has no acknowledgement of its own, so each chunk is timed up to the
// answer of a barrier. Returns 0 once the subscriber has counted every topic, 1 on any failure.
int lg_scn_retained(uint16_t port, int count) {
    constexpr int CHUNK = 10000;
    // At least two chunks, so the first and the last rate come from different ones: a count of
    // 5000 becomes 20000.
    if (count < 2 * CHUNK) count = 2 * CHUNK;
    int fd = bm_dial(port);
    if (fd < 0 || !bm_handshake(fd, "bench-retained-pub-" + std::to_string(getpid()))) {
        std::printf("FAIL retained could not connect\n");
        return 1;
    }
    std::vector<uint8_t> batch;
    std::vector<double> rates;
    uint16_t id = 1;
    // The process id gives a run its own subtree, so retained topics left by a run with another id
    // do not match the subscriber's filter and are not counted.
    const std::string prefix = "bench/ret/" + std::to_string(getpid()) + "/";
    for (int base = 0; base < count; base += CHUNK) {
        batch.clear();
        for (int i = base; i < base + CHUNK && i < count; i++) {
            std::string topic = prefix + std::to_string(i);
            // Kept as an offset, not a pointer, because the resize below may move the buffer.
            size_t at = batch.size();
            batch.resize(at + bm_publish_size(topic.size(), 64, 0));
            size_t off = bm_put_publish_head(batch.data() + at, topic, 64, 0, 0);
            batch[at] |= 0x01; // retain
            std::memset(batch.data() + at + off, 'r', 64);
        }
        // The clock starts once the chunk is built, so formatting the topics does not count
        // against the broker.
        uint64_t t0 = bm_now_ns();
        if (!bm_send_all(fd, batch.data(), batch.size()) || !st_barrier(fd, id++)) {
            std::printf("FAIL retained the broker closed the publisher at %d topics\n", base);
            close(fd);
            return 1;
        }
        rates.push_back(CHUNK / ((double)(bm_now_ns() - t0) / 1e9));
    }
    close(fd);
    st_result("retained_first_per_s", rates.front());
    st_result("retained_last_per_s", rates.back());
    // Near 1 means storing a topic costs the same however many are held; 0.5 means the last chunk
    // ran at half the speed of the first.
    st_result("retained_last_over_first", rates.back() / rates.front());

    // One new subscriber to everything under the prefix receives every topic.
    int sub = bm_dial(port);
    if (sub < 0 || !bm_handshake(sub, "bench-retained-sub-" + std::to_string(getpid()))) {
        std::printf("FAIL retained subscriber could not connect\n");
        return 1;
    }
    std::string filter = prefix + "#";
    // Taken before the SUBSCRIBE, so the replay rate includes the broker's work in answering it.
    uint64_t t0 = bm_now_ns();
    if (!bm_subscribe(sub, {filter}, 0)) {
        std::printf("FAIL retained subscribe refused\n");
        close(sub);
        return 1;
    }
    bm_reader rd;
    int got = 0;
    while (got < count) {
        ssize_t r = recv(sub, rd.buf.data() + rd.len, rd.buf.size() - rd.len, 0);
        // The socket blocks, so a broker that sends too few topics but stays connected makes this
        // wait rather than fail.
        if (r <= 0) {
            std::printf("FAIL retained subscriber got %d of %d, then the stream ended\n", got,
                        count);
            close(sub);
            return 1;
        }
        bm_reader_feed(rd, (size_t)r, [&](const bm_packet &p) {
            if ((p.first >> 4) == BM_PUBLISH) got++;
        });
    }
    double s = (double)(bm_now_ns() - t0) / 1e9;
    close(sub);
    st_result("retained_replay_per_s", count / s);
    std::printf("INFO retained topics=%d replay_s=%.3f chunk_rates_k=", count, s);
    for (double r : rates)
        std::printf("%.0f ", r / 1000);
    std::printf("\n");
    return 0;
}

// Every session matches every message, so the growth shows whether queues share a message. With
// 1000 sessions and 100 messages of 16 KiB, shared bodies take about 1600 KiB and a copy per
// session about 1600000 KiB. A pid of 0 turns measuring off: the readings are -1 and the cap
// cannot trigger.
int lg_scn_memory(uint16_t port, int pid, int sessions, int messages, long rss_cap_kib) {
    const long before = pid ? bm_vmrss_kib(pid) : -1;
    const std::string tag = std::to_string(getpid());
    std::atomic<int> next{0}, failed{0};
    auto make = [&]() {
        // The atomic counter hands each index to one thread, so no two use the same client id. A
        // failure in one thread stops the others before their next session.
        for (int i; (i = next++) < sessions && !failed;) {
            int fd = bm_dial(port);
            std::string id = "bench-mem-" + tag + "-" + std::to_string(i);
            if (fd < 0 || !st_connect_persistent(fd, id) || !bm_subscribe(fd, {"#"}, 1) ||
                !st_disconnect(fd))
                failed++;
        }
    };
    std::vector<std::thread> th;
    for (int t = 0; t < 8; t++)
        th.emplace_back(make);
    for (auto &t : th)
        t.join();
    if (failed) {
        std::printf("FAIL memory could not set up the sessions\n");
        return 1;
    }
    // Read after the joins, so it covers all the sessions and none of the messages.
    const long with_sessions = pid ? bm_vmrss_kib(pid) : -1;
    int fd = bm_dial(port);
    if (fd < 0 || !bm_handshake(fd, "bench-mem-pub-" + tag)) {
        std::printf("FAIL memory publisher could not connect\n");
        return 1;
    }
    std::string topic = "bench/mem";
    std::vector<uint8_t> pkt(bm_publish_size(topic.size(), 16384, 1));
    int sent = 0;
    long rss = with_sessions;
    for (; sent < messages; sent++) {
        size_t off = bm_put_publish_head(pkt.data(), topic, 16384, 1, (uint16_t)(sent + 1));
        std::memset(pkt.data() + off, 'm', 16384);
        std::vector<uint8_t> in;
        // Reading one packet back per message keeps a single message in flight, so the resident
        // size below is taken after the broker has answered.
        if (!bm_send_all(fd, pkt.data(), pkt.size()) || !bm_read_packet(fd, in)) {
            std::printf("FAIL memory publisher closed after %d messages\n", sent);
            close(fd);
            return 1;
        }
        rss = pid ? bm_vmrss_kib(pid) : -1;
        if (rss_cap_kib > 0 && rss > rss_cap_kib) {
            std::printf("INFO memory stopped at %d messages: resident %ld KiB above the cap\n",
                        sent + 1, rss);
            // The break skips the loop's own increment, so the message that crossed the cap is
            // counted here.
            sent++;
            break;
        }
    }
    close(fd);
    st_result("memory_rss_mib", (double)rss / 1024.0);
    std::printf("INFO memory sessions=%d messages=%d rss_before_kib=%ld rss_sessions_kib=%ld "
                "rss_after_kib=%ld\n",
                sessions, sent, before, with_sessions, rss);
    // Stopping at the cap fails the scenario unless it happened on the last message: crossing at
    // the 40th of 100 returns 1.
    return sent == messages ? 0 : 1;
}
