// The load generator `cove-loadgen`: runs one benchmark scenario against a broker (or the raw
// relay) on a loopback port and prints RESULT lines. Client side only; it links no broker code.
//
// Every stream scenario has the same shape: subscribers connect and subscribe first (blocking
// set-up), then publishers write stamped PUBLISH packets as fast as a window allows. The window
// keeps each publisher at most `window` messages ahead of its slowest subscriber, so the broker
// is kept saturated without being asked to buffer without bound (a broker may rightly drop or
// disconnect a reader that falls hopelessly behind, and that is not what is measured here).
// Publishers batch many packets per write and subscribers read 256 KiB at a time, so the
// generator spends a few syscalls per thousand messages and is never the bottleneck.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_mqtt.h"
#include "bench_tls.h"
#include "bench_ws.h"
#include "scn_store.h"

using namespace bench;

namespace {

constexpr size_t LG_WRITE_BATCH = 64 * 1024; // bytes of small packets per write
constexpr int LG_MAX_EVENTS = 128;
constexpr uint64_t LG_STALL_NS = 200000000; // a shut window reopens after 200 ms

struct lg_cfg {
    uint16_t port = 0;
    int pid = 0;             // broker process, for resident memory
    double warmup_s = 0.5;   // traffic before the measured window
    double duration_s = 3.0; // the measured window
    size_t window_kib = 256; // bytes in flight per subscriber, in KiB
    int sub_threads = 2;
    int pub_threads = 2;
    bool raw = false; // the peer is the raw relay: no MQTT handshake
    int conns = 1000;
    int rate = 2000;
    int dial_threads = 4;     // idle: connecting threads
    int concurrency = 16;     // idle: handshakes in progress per thread
    int compress = 1;         // WebSocket: offer permessage-deflate
    int fanout_subs = 100;    // fanout: subscribers
    bool own_topics = false;  // fanout: each subscriber also subscribes to a topic of its own
    int sessions = 10000;     // sessions: offline persistent sessions at the last step;
                              // memory: offline persistent sessions on "#"
    int filters = 10000;      // filters: non-matching filters at the second step
    int store_count = 100000; // retained: distinct topics
    int store_messages = 200; // memory: QoS 1 messages of 16 KiB
    long rss_cap_mib = 8192;  // memory: stop once the broker holds more
    bool tls = false;         // stream scenarios: every connection over TLS
    uint16_t sub_port = 0;    // bridge: the remote broker the subscriber reads from
    int qos = 0;              // bridge: QoS of the stream (0 or 1)
    int pairs = 64;           // pairs: publisher and subscriber pairs, each on a topic of its own
    int topic_base = 0; // pairs: the first pair's topic number (to share a run among processes)
    bool cpu_figures = false; // report the generator's and the broker's CPU as RESULT lines
};

lg_cfg s_cfg;

// Client identifiers unique per process and run, so a broker never sees a new connection
// take over one of a previous run that it has not finished closing.
std::string lg_client_id(const char *scenario, const char *role, int i) {
    static std::atomic<unsigned> s_serial{0};
    return std::string(scenario) + "-" + role + "-" + std::to_string(i) + "-" +
           std::to_string(getpid()) + "." + std::to_string(++s_serial);
}

struct lg_counter {
    alignas(64) std::atomic<uint64_t> v{0};
};

// Everything the threads of one measured phase share.
struct lg_run {
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::mutex fail_mutex;
    std::string fail_reason;
    uint64_t window = 0;          // messages per publisher ahead of its slowest subscriber
    uint64_t measure_from_ns = 0; // latency samples count only from here
    uint64_t measure_to_ns = ~0ull;
};

void lg_fail(lg_run &run, const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(run.fail_mutex);
    if (!run.failed.load()) run.fail_reason = buf;
    run.failed = true;
    run.stop = true;
}

struct lg_sub {
    int fd = -1;
    ws_conn *ws = nullptr;   // set on WebSocket connections
    tls_conn *tls = nullptr; // set on TLS connections
    bm_reader rd;
    int npubs = 0;
    std::unique_ptr<uint64_t[]> seen; // highest sequence seen per publisher
    std::unique_ptr<std::atomic<uint64_t>[]> seen_shared;
    uint64_t lost = 0;
    bool member = false; // in a shared subscription group: it sees a part only, no gaps counted
    std::vector<uint8_t> out; // PUBACKs not yet written
    bool out_armed = false;
};

struct lg_pub {
    int fd = -1;
    ws_conn *ws = nullptr;
    tls_conn *tls = nullptr;
    uint32_t index = 0;
    std::vector<uint8_t> tmpl; // one complete PUBLISH packet; the stamp is patched per message
    size_t stamp_off = 0;
    int qos = 0;          // QoS 1: each message gets its own packet identifier
    uint16_t next_id = 1; // and the PUBACKs are read and dropped
    std::vector<uint8_t> ack_scratch;
    uint64_t next_seq = 1;
    uint64_t budget = 0;
    uint64_t blocked_since_ns = 0; // window shut since then; 0 while open
    uint64_t stalls = 0;
    std::vector<uint8_t> out;
    size_t out_pos = 0, out_len = 0;
    lg_counter sent;
};

struct lg_stream {
    std::vector<std::unique_ptr<lg_sub>> subs;
    std::vector<std::unique_ptr<lg_pub>> pubs;
    int bystander = -1; // a connection that holds filters and receives nothing
    bool pairs = false; // each publisher has a subscriber of its own (same index)
};

void lg_close_stream(lg_stream &st) {
    for (auto &s : st.subs) {
        if (s->ws) ws_free(s->ws);
        tls_free(s->tls);
        if (s->fd >= 0) close(s->fd);
    }
    for (auto &p : st.pubs) {
        if (p->ws) ws_free(p->ws);
        tls_free(p->tls);
        if (p->fd >= 0) close(p->fd);
    }
    if (st.bystander >= 0) close(st.bystander);
}

void lg_sleep_s(double s) {
    timespec ts;
    ts.tv_sec = (time_t)s;
    ts.tv_nsec = (long)((s - (double)ts.tv_sec) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// One non-blocking send; returns bytes taken, 0 on EAGAIN, -1 on a dead connection.
ssize_t lg_send(int fd, const uint8_t *p, size_t n) {
    for (;;) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w >= 0) return w;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// Reads once into the subscriber's reader window (unwrapping WebSocket frames when needed);
// returns bytes added, 0 when nothing was ready, -1 when the peer closed or failed.
ssize_t lg_read(int fd, ws_conn *ws, tls_conn *tls, bm_reader &rd) {
    if (ws) return ws_read(ws, fd, rd.buf.data() + rd.len, rd.buf.size() - rd.len);
    if (tls) return tls_read(tls, rd.buf.data() + rd.len, rd.buf.size() - rd.len);
    for (;;) {
        ssize_t r = recv(fd, rd.buf.data() + rd.len, rd.buf.size() - rd.len, 0);
        if (r > 0) return r;
        if (r == 0) return -1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

void lg_flush_sub(lg_run &run, int ep, lg_sub &s) {
    if (s.out.empty()) return;
    size_t done = 0;
    if (s.ws) {
        if (ws_write_packet(s.ws, s.fd, s.out.data(), s.out.size()) < 0) {
            lg_fail(run, "write to a subscriber failed");
            return;
        }
        done = s.out.size();
    } else {
        ssize_t w = s.tls ? tls_write(s.tls, s.out.data(), s.out.size())
                          : lg_send(s.fd, s.out.data(), s.out.size());
        if (w < 0) {
            lg_fail(run, "write to a subscriber failed");
            return;
        }
        done = (size_t)w;
    }
    s.out.erase(s.out.begin(), s.out.begin() + (ptrdiff_t)done);
    bool want = !s.out.empty();
    if (want != s.out_armed) {
        epoll_event ev{};
        ev.events = EPOLLIN | (want ? (uint32_t)EPOLLOUT : 0u);
        ev.data.ptr = &s;
        epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
        s.out_armed = want;
    }
}

// Subscriber thread: reads, counts deliveries and losses, answers QoS 1 with PUBACK, and
// optionally records publish-to-delivery latencies.
void lg_sub_thread(lg_run &run, std::vector<lg_sub *> mine, lg_counter &delivered,
                   std::vector<uint64_t> *latencies) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (lg_sub *s : mine) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = s;
        epoll_ctl(ep, EPOLL_CTL_ADD, s->fd, &ev);
    }
    epoll_event evs[LG_MAX_EVENTS];
    uint64_t local = 0;
    while (!run.stop.load(std::memory_order_relaxed)) {
        int n = epoll_wait(ep, evs, LG_MAX_EVENTS, 20);
        for (int i = 0; i < n; i++) {
            lg_sub &s = *(lg_sub *)evs[i].data.ptr;
            if (evs[i].events & EPOLLOUT) lg_flush_sub(run, ep, s);
            if (!(evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
            // A WebSocket connection may hold decoded bytes beyond one read's room: go on
            // until it has handed them all out.
            bool more = true;
            while (more) {
                ssize_t r = lg_read(s.fd, s.ws, s.tls, s.rd);
                // So may a TLS session, whose socket then reports nothing more.
                more = (s.ws && ws_pending(s.ws)) || (s.tls && tls_pending(s.tls));
                if (r == 0) continue;
                if (r < 0) {
                    if (!run.stop.load()) lg_fail(run, "the broker closed a subscriber connection");
                    break;
                }
                uint64_t now = bm_now_ns();
                bool ok = bm_reader_feed(s.rd, (size_t)r, [&](const bm_packet &pkt) {
                    if ((pkt.first >> 4) != BM_PUBLISH) return;
                    bm_publish pub;
                    if (!bm_parse_publish(pkt, pub)) return;
                    local++;
                    if (pub.qos == 1) {
                        uint8_t ack[4];
                        bm_put_puback(ack, pub.packet_id);
                        s.out.insert(s.out.end(), ack, ack + 4);
                    }
                    bm_stamp st;
                    if (!bm_get_stamp(pub.payload, pub.payload_avail, st)) return;
                    if (st.publisher >= (uint32_t)s.npubs) return;
                    uint64_t &seen = s.seen[st.publisher];
                    if (st.seq > seen + 1 && !s.member) s.lost += st.seq - seen - 1;
                    if (st.seq > seen) seen = st.seq;
                    if (latencies && st.sent_ns >= run.measure_from_ns &&
                        st.sent_ns < run.measure_to_ns)
                        latencies->push_back(now - st.sent_ns);
                });
                if (!ok) {
                    lg_fail(run, "malformed packet from the broker");
                    more = false;
                    break;
                }
                for (int p = 0; p < s.npubs; p++)
                    if (s.seen_shared[p].load(std::memory_order_relaxed) != s.seen[p])
                        s.seen_shared[p].store(s.seen[p], std::memory_order_release);
                delivered.v.store(local, std::memory_order_relaxed);
                lg_flush_sub(run, ep, s);
            }
        }
    }
    close(ep);
}

// How many more messages a publisher may send before it is `window` ahead of the slowest
// subscriber. Costs one load per subscriber, so it is only asked once a budget is used up.
uint64_t lg_budget(const lg_run &run, const lg_stream &st, const lg_pub &p) {
    uint64_t slowest = ~0ull;
    if (st.pairs)
        slowest = st.subs[p.index]->seen_shared[p.index].load(std::memory_order_acquire);
    else
        for (auto &s : st.subs)
            slowest = std::min(slowest, s->seen_shared[p.index].load(std::memory_order_acquire));
    uint64_t ahead = (p.next_seq - 1) - slowest;
    return ahead >= run.window ? 0 : run.window - ahead;
}

enum lg_pump_result { LG_PROGRESS, LG_WINDOW, LG_BLOCKED };

// A QoS 1 publisher's PUBACKs: read and dropped, so that the broker's output never backs up.
bool lg_drain_acks(lg_pub &p) {
    if (p.ack_scratch.empty()) p.ack_scratch.resize(65536);
    for (;;) {
        ssize_t r = recv(p.fd, p.ack_scratch.data(), p.ack_scratch.size(), MSG_DONTWAIT);
        if (r > 0) continue;
        if (r == 0) return false;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

lg_pump_result lg_pump(lg_run &run, const lg_stream &st, lg_pub &p) {
    if (p.qos && !lg_drain_acks(p)) {
        if (!run.stop.load()) lg_fail(run, "the broker closed a publisher connection");
        return LG_BLOCKED;
    }
    if (p.out_pos == p.out_len) {
        if (!p.budget) p.budget = lg_budget(run, st, p);
        if (!p.budget) {
            // A broker that drops the last packets of a burst (QoS 0 allows it) would leave
            // the window shut for ever: after LG_STALL_NS without progress, open it again.
            uint64_t now = bm_now_ns();
            if (!p.blocked_since_ns) p.blocked_since_ns = now;
            if (now - p.blocked_since_ns < LG_STALL_NS) return LG_WINDOW;
            p.budget = run.window;
            p.stalls++;
        }
        p.blocked_since_ns = 0;
        size_t psize = p.tmpl.size();
        uint64_t k = std::max<uint64_t>(1, LG_WRITE_BATCH / psize);
        k = std::min(k, p.budget);
        p.out_len = (size_t)k * psize;
        if (p.out.size() < p.out_len) p.out.resize(p.out_len);
        p.out_pos = 0;
        uint64_t now = bm_now_ns();
        for (uint64_t i = 0; i < k; i++) {
            uint8_t *dst = p.out.data() + i * psize;
            std::memcpy(dst, p.tmpl.data(), psize);
            bm_put_stamp(dst + p.stamp_off, bm_stamp{p.index, BM_STAMP_MAGIC, p.next_seq++, now});
            if (p.qos) {
                dst[p.stamp_off - 2] = (uint8_t)(p.next_id >> 8);
                dst[p.stamp_off - 1] = (uint8_t)p.next_id;
                p.next_id = p.next_id == 65535 ? 1 : p.next_id + 1;
            }
        }
        p.budget -= k;
        p.sent.v.store(p.next_seq - 1, std::memory_order_relaxed);
    }
    if (p.ws) {
        // WebSocket: the batch goes out as one binary message (blocking write, so that
        // frames are never cut).
        if (ws_write_packet(p.ws, p.fd, p.out.data() + p.out_pos, p.out_len - p.out_pos) < 0) {
            lg_fail(run, "write to a publisher failed");
            return LG_BLOCKED;
        }
        p.out_pos = p.out_len;
        return LG_PROGRESS;
    }
    ssize_t w = p.tls ? tls_write(p.tls, p.out.data() + p.out_pos, p.out_len - p.out_pos)
                      : lg_send(p.fd, p.out.data() + p.out_pos, p.out_len - p.out_pos);
    if (w < 0) {
        if (!run.stop.load()) lg_fail(run, "the broker closed a publisher connection");
        return LG_BLOCKED;
    }
    if (w == 0) return LG_BLOCKED;
    p.out_pos += (size_t)w;
    return LG_PROGRESS;
}

void lg_pub_thread(lg_run &run, const lg_stream &st, std::vector<lg_pub *> mine) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (lg_pub *p : mine) {
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLET;
        ev.data.ptr = p;
        epoll_ctl(ep, EPOLL_CTL_ADD, p->fd, &ev);
    }
    epoll_event evs[LG_MAX_EVENTS];
    while (!run.stop.load(std::memory_order_relaxed)) {
        bool progress = false, window = false;
        for (lg_pub *p : mine) {
            lg_pump_result r = lg_pump(run, st, *p);
            progress |= r == LG_PROGRESS;
            window |= r == LG_WINDOW;
        }
        if (progress) continue;
        if (window)
            lg_sleep_s(
                20e-6); // subscribers are catching up; they publish progress without a wake-up
        else
            epoll_wait(ep, evs, LG_MAX_EVENTS, 10);
    }
    close(ep);
}

// Opens a connection for the stream: TCP (or WebSocket when `ws_path` is set), the MQTT
// handshake unless the peer is the raw relay, and the subscription when filters are given.
// CONNECT (and SUBSCRIBE) over a TLS session, as bm_handshake and bm_subscribe do in the clear.
bool lg_tls_setup(tls_conn *t, const std::string &id, const std::vector<std::string_view> &filters,
                  uint8_t qos) {
    std::vector<uint8_t> pkt;
    bm_build_connect(pkt, id, 60);
    uint8_t in[512];
    size_t n = 0;
    if (!tls_send_all(t, pkt.data(), pkt.size()) || !tls_read_packet(t, in, sizeof in, n) ||
        n != 4 || in[0] != 0x20 || in[3] != 0)
        return false;
    if (filters.empty()) return true;
    pkt.clear();
    bm_build_subscribe(pkt, 1, filters, qos);
    if (!tls_send_all(t, pkt.data(), pkt.size()) || !tls_read_packet(t, in, sizeof in, n) ||
        n != 4 + filters.size() || in[0] != 0x90)
        return false;
    for (size_t i = 4; i < n; i++)
        if (in[i] & 0x80) return false;
    return true;
}

int lg_open(const std::string &id, const std::vector<std::string_view> &filters, uint8_t qos,
            ws_conn **ws, tls_conn **tls = nullptr, uint16_t port = 0) {
    int fd = bm_dial(port ? port : s_cfg.port);
    if (fd < 0) return -1;
    if (tls) {
        *tls = filters.size() <= 32 ? tls_client(fd) : nullptr;
        if (!*tls || !lg_tls_setup(*tls, id, filters, qos)) {
            tls_free(*tls);
            *tls = nullptr;
            close(fd);
            return -1;
        }
    } else if (ws) {
        *ws = ws_handshake(fd, s_cfg.compress != 0);
        if (!*ws) {
            close(fd);
            return -1;
        }
        if (!ws_mqtt_handshake(*ws, fd, id) ||
            (!filters.empty() && !ws_mqtt_subscribe(*ws, fd, filters, qos))) {
            ws_free(*ws);
            *ws = nullptr;
            close(fd);
            return -1;
        }
    } else if (!s_cfg.raw) {
        if (!bm_handshake(fd, id) || (!filters.empty() && !bm_subscribe(fd, filters, qos))) {
            close(fd);
            return -1;
        }
    }
    bm_set_nonblocking(fd);
    return fd;
}

struct lg_stream_plan {
    const char *name;
    int npubs;
    int nsubs;
    size_t payload;
    std::string topic;
    bool own_topics = false;   // each subscriber also subscribes to a topic of its own
    int extra_filters = 0;     // the first subscriber also holds this many non-matching filters
    int bystander_filters = 0; // a third connection holds this many filters (f/N/+/x) first
    uint64_t window_msgs = 0;  // 0: derived from the window in bytes
    bool websocket = false;
    bool shared = false;   // subscribers form one shared subscription group on the topic
    int qos = 0;           // of the publishers' messages and the subscriptions
    uint16_t sub_port = 0; // subscribers connect here; 0: where the publishers do
    bool pairs = false;    // publisher i to subscriber i alone, on topic "<topic>/<base + i>"
};

struct lg_stream_result {
    bool ok = false;
    std::string reason;
    double delivered_per_s = 0;
    double sent_per_s = 0;
    uint64_t lost = 0;
    uint64_t stalls = 0;
    int ws_deflate = -1;      // WebSocket runs: whether permessage-deflate was negotiated
    double broker_cpu_s = -1; // CPU time of the --pid process in the measured window
    double gen_cpu_s = -1;    // CPU time of this process in the measured window
    double window_s = 0;      // the measured window's length
    double delivered = 0;     // messages delivered in the measured window
    // The bystander's subscribing: the broker's CPU seconds and the wall seconds it took.
    double bystander_cpu_s = -1;
    double bystander_wall_s = 0;
};

// CPU seconds (user and system) the process has used so far, or -1.
double lg_cpu_s(int pid) {
    if (pid <= 0) return -1;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = std::fopen(path, "r");
    if (!f) return -1;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Fields after the command name, which ends with the last ')': state is field 3,
    // utime and stime are fields 14 and 15.
    const char *p = std::strrchr(buf, ')');
    if (!p) return -1;
    unsigned long long ut = 0, st = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
        return -1;
    return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

lg_stream_result lg_run_stream(const lg_stream_plan &plan) {
    lg_stream_result res;
    lg_run run;
    lg_stream st;
    st.pairs = plan.pairs;
    // Pair topics are numbered with a fixed width, so every publisher's packets have one size.
    auto pair_topic = [&](int i) {
        char n[16];
        std::snprintf(n, sizeof n, "/%06d", s_cfg.topic_base + i);
        return plan.topic + n;
    };
    size_t psize = bm_publish_size(plan.pairs ? pair_topic(0).size() : plan.topic.size(),
                                   plan.payload, plan.qos);
    run.window =
        plan.window_msgs
            ? plan.window_msgs
            : std::max<uint64_t>(2, s_cfg.window_kib * 1024 / psize / (uint64_t)plan.npubs);

    if (plan.bystander_filters > 0) {
        // Its filters never match the stream's topic; it never reads after its SUBACKs.
        std::vector<std::string> own;
        for (int k = 0; k < plan.bystander_filters; k++)
            own.push_back("f/" + std::to_string(k) + "/+/x");
        std::vector<std::string_view> filters(own.begin(), own.end());
        const double c0 = lg_cpu_s(s_cfg.pid);
        const uint64_t t0 = bm_now_ns();
        st.bystander =
            lg_open(lg_client_id(plan.name, "bystander", 0), filters, 0, nullptr, nullptr);
        res.bystander_wall_s = (double)(bm_now_ns() - t0) / 1e9;
        const double c1 = lg_cpu_s(s_cfg.pid);
        if (c0 >= 0 && c1 >= c0) res.bystander_cpu_s = c1 - c0;
        if (st.bystander < 0) {
            res.reason = "the bystander could not connect and subscribe";
            return res;
        }
    }
    for (int i = 0; i < plan.nsubs; i++) {
        auto s = std::make_unique<lg_sub>();
        std::string own = "bench/own/" + std::to_string(i);
        const std::string group = "$share/bench/" + plan.topic;
        const std::string mine = plan.pairs ? pair_topic(i) : plan.topic;
        std::vector<std::string_view> filters;
        if (plan.own_topics) filters.push_back(own);
        filters.push_back(plan.shared ? std::string_view(group) : std::string_view(mine));
        // Filters that never match the stream's topic, of several shapes (literal, '+' in the
        // middle, '+' first, '#' last). Subscribed after the matching one: a broker that keeps a
        // connection's filters newest first in a list finds the matching one last.
        std::vector<std::string> extra;
        for (int k = 0; i == 0 && k < plan.extra_filters; k++) {
            const std::string n = std::to_string(k);
            const char *shape[] = {"bench/filt/", "bench/filt/+/", "+/filt/", "bench/other/"};
            extra.push_back(shape[k % 4] + n + (k % 4 == 3 ? "/#" : ""));
        }
        for (const std::string &f : extra)
            filters.push_back(f);
        s->fd = lg_open(lg_client_id(plan.name, "sub", i), filters, (uint8_t)plan.qos,
                        plan.websocket ? &s->ws : nullptr, s_cfg.tls ? &s->tls : nullptr,
                        plan.sub_port);
        if (s->fd < 0) {
            res.reason = "subscriber " + std::to_string(i) + " could not connect and subscribe";
            lg_close_stream(st);
            return res;
        }
        s->npubs = plan.npubs;
        s->member = plan.shared;
        s->seen = std::make_unique<uint64_t[]>((size_t)plan.npubs);
        s->seen_shared = std::make_unique<std::atomic<uint64_t>[]>((size_t)plan.npubs);
        for (int p = 0; p < plan.npubs; p++) {
            s->seen[p] = 0;
            s->seen_shared[p] = 0;
        }
        st.subs.push_back(std::move(s));
    }
    for (int i = 0; i < plan.npubs; i++) {
        auto p = std::make_unique<lg_pub>();
        p->fd = lg_open(lg_client_id(plan.name, "pub", i), {}, 0, plan.websocket ? &p->ws : nullptr,
                        s_cfg.tls ? &p->tls : nullptr);
        if (p->fd < 0) {
            res.reason = "publisher " + std::to_string(i) + " could not connect";
            lg_close_stream(st);
            return res;
        }
        p->index = (uint32_t)i;
        p->tmpl.assign(psize, 0);
        p->qos = plan.qos;
        p->stamp_off = bm_put_publish_head(p->tmpl.data(), plan.pairs ? pair_topic(i) : plan.topic,
                                           plan.payload, plan.qos, plan.qos);
        for (size_t b = p->stamp_off + BM_STAMP_LEN; b < psize; b++)
            p->tmpl[b] = (uint8_t)('a' + b % 26);
        st.pubs.push_back(std::move(p));
    }

    if (plan.websocket) res.ws_deflate = ws_deflate_negotiated(st.subs[0]->ws) ? 1 : 0;
    int nsub_threads = std::max(1, std::min(plan.nsubs, s_cfg.sub_threads));
    int npub_threads = std::max(1, std::min(plan.npubs, s_cfg.pub_threads));
    std::vector<std::unique_ptr<lg_counter>> delivered;
    std::vector<std::thread> threads;
    for (int t = 0; t < nsub_threads; t++) {
        std::vector<lg_sub *> mine;
        for (size_t i = (size_t)t; i < st.subs.size(); i += (size_t)nsub_threads)
            mine.push_back(st.subs[i].get());
        delivered.push_back(std::make_unique<lg_counter>());
        threads.emplace_back(lg_sub_thread, std::ref(run), mine, std::ref(*delivered.back()),
                             nullptr);
    }
    for (int t = 0; t < npub_threads; t++) {
        std::vector<lg_pub *> mine;
        for (size_t i = (size_t)t; i < st.pubs.size(); i += (size_t)npub_threads)
            mine.push_back(st.pubs[i].get());
        threads.emplace_back(lg_pub_thread, std::ref(run), std::cref(st), mine);
    }

    auto total_delivered = [&] {
        uint64_t n = 0;
        for (auto &c : delivered)
            n += c->v.load(std::memory_order_relaxed);
        return n;
    };
    auto total_sent = [&] {
        uint64_t n = 0;
        for (auto &p : st.pubs)
            n += p->sent.v.load(std::memory_order_relaxed);
        return n;
    };
    lg_sleep_s(s_cfg.warmup_s);
    const double c0 = lg_cpu_s(s_cfg.pid), g0 = lg_cpu_s(getpid());
    uint64_t t0 = bm_now_ns(), d0 = total_delivered(), s0 = total_sent();
    lg_sleep_s(s_cfg.duration_s);
    uint64_t t1 = bm_now_ns(), d1 = total_delivered(), s1 = total_sent();
    const double c1 = lg_cpu_s(s_cfg.pid), g1 = lg_cpu_s(getpid());
    if (c0 >= 0 && c1 >= c0) res.broker_cpu_s = c1 - c0;
    if (g0 >= 0 && g1 >= g0) res.gen_cpu_s = g1 - g0;
    run.stop = true;
    for (auto &t : threads)
        t.join();
    lg_close_stream(st);

    if (run.failed) {
        res.reason = run.fail_reason;
        return res;
    }
    double dt = (double)(t1 - t0) / 1e9;
    res.window_s = dt;
    res.delivered_per_s = (double)(d1 - d0) / dt;
    res.sent_per_s = (double)(s1 - s0) / dt;
    res.delivered = (double)(d1 - d0);
    for (auto &s : st.subs)
        res.lost += s->lost;
    if (d1 == d0) {
        res.reason = "no message was delivered in the measured window";
        return res;
    }
    res.ok = true;
    return res;
}

void lg_result(const char *name, double v) {
    std::printf("RESULT %s %.6g\n", name, v);
}

int lg_report_stream(const char *figure, const lg_stream_result &r, double scale = 1.0) {
    if (!r.ok) {
        std::printf("FAIL %s %s\n", figure, r.reason.c_str());
        return 1;
    }
    lg_result(figure, r.delivered_per_s * scale);
    std::printf("INFO %s sent/s=%.0f delivered/s=%.0f lost=%llu stalls=%llu\n", figure,
                r.sent_per_s, r.delivered_per_s, (unsigned long long)r.lost,
                (unsigned long long)r.stalls);
    if (r.ws_deflate >= 0)
        std::printf("INFO %s permessage-deflate=%s\n", figure, r.ws_deflate ? "yes" : "no");
    // CPU over the measured window, in cores: this generator process's and the broker's.
    if (s_cfg.cpu_figures && r.window_s > 0) {
        if (r.gen_cpu_s >= 0) lg_result("gen_cores", r.gen_cpu_s / r.window_s);
        if (r.broker_cpu_s >= 0) lg_result("broker_cores", r.broker_cpu_s / r.window_s);
    }
    return 0;
}

// --pairs publishers, each to a subscriber of its own on its own topic (bench/pair/N, N from
// --topic-base), QoS 0, 64 B. Several processes with distinct --topic-base values share one run.
int lg_scn_pairs() {
    lg_stream_plan plan{"pairs", s_cfg.pairs, s_cfg.pairs, 64, "bench/pair"};
    plan.pairs = true;
    return lg_report_stream("pairs_msgs_per_s", lg_run_stream(plan));
}

// One publisher to a shared subscription group of 10: each message goes to one member. The
// window still follows the slowest member's highest sequence, which trails the newest by about
// the group's size, so the publisher runs as far ahead as in the other streams.
int lg_scn_shared() {
    lg_stream_plan plan{"shared", 1, 10, 64, "bench/shared"};
    plan.shared = true;
    return lg_report_stream("shared_deliveries_per_s", lg_run_stream(plan));
}

int lg_scn_fanin() {
    lg_stream_plan plan{"fanin", 8, 1, 64, "bench/fanin"};
    return lg_report_stream(s_cfg.tls ? "tls_fanin_msgs_per_s" : "fanin_msgs_per_s",
                            lg_run_stream(plan));
}

int lg_scn_fanout() {
    lg_stream_plan plan{"fanout", 1, s_cfg.fanout_subs, 64, "bench/fanout"};
    plan.own_topics = s_cfg.own_topics;
    return lg_report_stream("fanout_deliveries_per_s", lg_run_stream(plan));
}

// The fan-out over MQTT 5: without properties, then without properties but
// with the payload grown to make packets of the same size, then with two
// User Properties on every message, which every subscriber receives. The
// ratio compares the last two: what carrying properties costs the broker,
// apart from the bytes they add.
int lg_scn_fanout_props() {
    bm_level = 5;
    std::vector<uint8_t> props;
    for (const char *name : {"trace-id", "app"}) {
        props.push_back(0x26); // User Property: name, value
        for (const char *t : {name, "0123456789abcdef"}) {
            const size_t n = std::strlen(t);
            props.push_back((uint8_t)(n >> 8));
            props.push_back((uint8_t)n);
            props.insert(props.end(), t, t + n);
        }
    }
    struct step {
        const char *name, *figure;
        bool with_props;
        size_t payload;
    } steps[] = {
        {"fanout-v5", "fanout_v5_deliveries_per_s", false, 64},
        {"fanout-v5-same-size", "fanout_v5_same_size_deliveries_per_s", false, 64 + props.size()},
        {"fanout-props", "fanout_props_deliveries_per_s", true, 64},
    };
    int rc = 0;
    double rate[3] = {0, 0, 0};
    for (int i = 0; i < 3; i++) {
        bm_pub_props = steps[i].with_props ? props : std::vector<uint8_t>{};
        lg_stream_plan plan{steps[i].name, 1, s_cfg.fanout_subs, steps[i].payload, "bench/fanout"};
        const lg_stream_result r = lg_run_stream(plan);
        rate[i] = r.delivered_per_s;
        rc |= lg_report_stream(steps[i].figure, r);
    }
    bm_level = 4;
    bm_pub_props.clear();
    if (rc == 0 && rate[1] > 0) lg_result("fanout_props_ratio", rate[2] / rate[1]);
    return rc;
}

int lg_scn_throughput() {
    lg_stream_plan plan{"tp", 1, 1, 64, "bench/tp"};
    return lg_report_stream(s_cfg.raw   ? "relay_throughput_msgs_per_s"
                            : s_cfg.tls ? "tls_throughput_msgs_per_s"
                                        : "throughput_msgs_per_s",
                            lg_run_stream(plan));
}

// The largest PUBLISH every broker in the comparison accepts: a Remaining Length of exactly
// 1 MiB (topic and its length field included).
int lg_scn_big() {
    std::string topic = "bench/big";
    lg_stream_plan plan{"big", 1, 1, 1048576 - 2 - topic.size(), topic};
    plan.window_msgs = 4;
    lg_stream_result r = lg_run_stream(plan);
    return lg_report_stream(s_cfg.raw ? "relay_big_mb_per_s" : "big_mb_per_s", r,
                            (double)plan.payload / 1e6);
}

// Waits until a message published on --port arrives at a subscriber on --sub-port: the
// bridge between the two brokers is up and forwarding.
bool lg_bridge_ready(double timeout_s) {
    int sfd = lg_open(lg_client_id("bridge", "ready-sub", 0), {"bench/ready"}, 0, nullptr, nullptr,
                      s_cfg.sub_port);
    int pfd = sfd >= 0 ? lg_open(lg_client_id("bridge", "ready-pub", 0), {}, 0, nullptr) : -1;
    bool up = false;
    std::vector<uint8_t> pkt(bm_publish_size(11, 1, 0));
    bm_put_publish_head(pkt.data(), "bench/ready", 1, 0, 0);
    pkt.back() = 'r';
    bm_reader rd;
    const uint64_t end = bm_now_ns() + (uint64_t)(timeout_s * 1e9);
    while (pfd >= 0 && !up && bm_now_ns() < end) {
        if (!bm_send_all(pfd, pkt.data(), pkt.size())) break;
        for (int k = 0; k < 10 && !up; k++) {
            lg_sleep_s(0.01);
            ssize_t r = lg_read(sfd, nullptr, nullptr, rd);
            if (r < 0) break;
            if (r > 0)
                bm_reader_feed(rd, (size_t)r, [&](const bm_packet &pk) {
                    if ((pk.first >> 4) == BM_PUBLISH) up = true;
                });
        }
    }
    if (sfd >= 0) close(sfd);
    if (pfd >= 0) close(pfd);
    return up;
}

// 4 publishers on the edge broker (--port), whose bridge forwards to the remote (--sub-port),
// where 1 subscriber reads: messages per second delivered at the remote, at --qos 0 or 1.
int lg_scn_bridge() {
    const std::string fig = "bridge_qos" + std::to_string(s_cfg.qos) + "_msgs_per_s";
    if (!s_cfg.sub_port || s_cfg.qos < 0 || s_cfg.qos > 1) {
        std::printf("FAIL %s needs --sub-port and --qos 0 or 1\n", fig.c_str());
        return 1;
    }
    if (!lg_bridge_ready(20)) {
        std::printf("FAIL %s the bridge forwarded nothing within 20 s\n", fig.c_str());
        return 1;
    }
    lg_stream_plan plan{"bridge", 4, 1, 64, "bench/bridge"};
    plan.qos = s_cfg.qos;
    plan.sub_port = s_cfg.sub_port;
    const lg_stream_result r = lg_run_stream(plan);
    const int rc = lg_report_stream(fig.c_str(), r);
    // The remote is the same broker for every edge and may be what limits the rate: what
    // the edge itself spends per message is reported beside it.
    if (rc == 0 && r.broker_cpu_s >= 0 && r.delivered > 0) {
        const std::string cpu = "bridge_qos" + std::to_string(s_cfg.qos) + "_edge_cpu_us_per_msg";
        lg_result(cpu.c_str(), r.broker_cpu_s * 1e6 / r.delivered);
    }
    return rc;
}

int lg_scn_scaling() {
    int rc = 0;
    double rate[2] = {0, 0};
    int sizes[2] = {10, s_cfg.conns};
    for (int i = 0; i < 2; i++) {
        lg_stream_plan plan{"scale", 1, sizes[i], 64, "bench/shared"};
        plan.own_topics = true;
        lg_stream_result r = lg_run_stream(plan);
        std::string fig = "scaling_" + std::to_string(sizes[i]) + "_deliveries_per_s";
        rc |= lg_report_stream(fig.c_str(), r);
        rate[i] = r.ok ? r.delivered_per_s : 0;
    }
    if (rc == 0) lg_result("scaling_ratio", rate[1] / rate[0]);
    return rc;
}

// Offline persistent sessions: each connects with clean session off, subscribes at QoS 1 to a
// topic of its own and disconnects, from `dial_threads` threads. Sessions [from, to) are made;
// false (with the reason) when any failed.
bool lg_make_sessions(int from, int to, std::string &reason) {
    std::atomic<int> next{from};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < s_cfg.dial_threads; t++) {
        threads.emplace_back([&] {
            for (int i; !failed && (i = next.fetch_add(1)) < to;) {
                int fd = bm_dial(s_cfg.port);
                const std::string own = "bench/session/" + std::to_string(i);
                bool ok = fd >= 0 && bm_handshake(fd, lg_client_id("sess", "off", i), false) &&
                          bm_subscribe(fd, {own}, 1);
                static const uint8_t disconnect[2] = {0xE0, 0x00};
                if (ok) ok = bm_send_all(fd, disconnect, sizeof disconnect);
                if (fd >= 0) close(fd);
                if (!ok) failed = true;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    if (failed) reason = "a persistent session could not be made";
    return !failed;
}

// 1 to 1 throughput with 0, 1,000 and --sessions offline persistent sessions subscribed to
// other topics: the sessions must cost a publish nothing.
int lg_scn_sessions() {
    int rc = 0;
    const int sizes[3] = {0, std::min(1000, s_cfg.sessions), s_cfg.sessions};
    double rate[3] = {0, 0, 0};
    int made = 0;
    for (int i = 0; i < 3; i++) {
        std::string fig = "sessions_" + std::to_string(sizes[i]) + "_msgs_per_s";
        std::string reason;
        if (!lg_make_sessions(made, sizes[i], reason)) {
            std::printf("FAIL %s %s\n", fig.c_str(), reason.c_str());
            return 1;
        }
        if (sizes[i] > made) lg_sleep_s(1.0); // the broker notes the last disconnects
        made = std::max(made, sizes[i]);
        lg_stream_plan plan{"sessions", 1, 1, 64, "bench/tp"};
        lg_stream_result r = lg_run_stream(plan);
        rc |= lg_report_stream(fig.c_str(), r);
        rate[i] = r.ok ? r.delivered_per_s : 0;
    }
    if (rc == 0) lg_result("sessions_ratio", rate[2] / rate[0]);
    return rc;
}

// 1 to 1 throughput to a subscriber holding 10 filters, then 10,000 more plus the matching one.
int lg_scn_filters() {
    int rc = 0;
    double rate[2] = {0, 0};
    const int extra[2] = {9, s_cfg.filters};
    for (int i = 0; i < 2; i++) {
        lg_stream_plan plan{"filters", 1, 1, 64, "bench/filters"};
        plan.extra_filters = extra[i];
        lg_stream_result r = lg_run_stream(plan);
        std::string fig = "filters_" + std::to_string(i == 0 ? 10 : s_cfg.filters) + "_msgs_per_s";
        rc |= lg_report_stream(fig.c_str(), r);
        rate[i] = r.ok ? r.delivered_per_s : 0;
    }
    if (rc == 0) lg_result("filters_ratio", rate[1] / rate[0]);
    return rc;
}

// 1 to 1 throughput on a topic of its own while a third connection holds 10 filters, then
// --filters, none of which match: a connection that receives nothing must cost nothing.
// Also the broker's CPU time for the bystander's subscribing at the second step.
int lg_scn_bystander() {
    int rc = 0;
    double rate[2] = {0, 0};
    const int held[2] = {10, s_cfg.filters};
    for (int i = 0; i < 2; i++) {
        lg_stream_plan plan{"bystander", 1, 1, 64, "bench/bystander"};
        plan.bystander_filters = held[i];
        lg_stream_result r = lg_run_stream(plan);
        std::string fig = "bystander_" + std::to_string(held[i]) + "_msgs_per_s";
        rc |= lg_report_stream(fig.c_str(), r);
        rate[i] = r.ok ? r.delivered_per_s : 0;
        if (i == 1 && r.ok) {
            if (r.bystander_cpu_s >= 0)
                lg_result("bystander_subscribe_cpu_ms", r.bystander_cpu_s * 1e3);
            std::printf("INFO bystander subscribed to %d filters in %.3f s\n", held[i],
                        r.bystander_wall_s);
        }
    }
    if (rc == 0) lg_result("bystander_ratio", rate[1] / rate[0]);
    return rc;
}

int lg_scn_ws() {
    lg_stream_plan plan{"ws", 1, 1, 64, "bench/ws"};
    plan.websocket = true;
    return lg_report_stream("ws_msgs_per_s", lg_run_stream(plan));
}

// --- QoS 1 latency at a fixed rate ---

double lg_percentile(std::vector<uint64_t> &v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(q * (double)v.size());
    if (i >= v.size()) i = v.size() - 1;
    return (double)v[i] / 1000.0;
}

// Publishes QoS 1 packets on a timer, one every 1/rate seconds, and records publish-to-PUBACK
// latencies. Packet identifiers never wrap within a run (rate x run time < 65,535).
void lg_paced_thread(lg_run &run, int fd, std::vector<uint64_t> &acks) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    long interval_ns = 1000000000L / s_cfg.rate;
    itimerspec its{};
    its.it_interval.tv_nsec = interval_ns;
    its.it_value.tv_nsec = interval_ns;
    timerfd_settime(tfd, 0, &its, nullptr);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = tfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, tfd, &ev);
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);

    std::string topic = "bench/qos1";
    std::vector<uint64_t> sent_at(65536, 0);
    std::vector<uint8_t> pkt(bm_publish_size(topic.size(), 64, 1), 'x');
    std::vector<uint8_t> pending; // bytes the socket did not take yet
    bm_reader rd;
    uint16_t next_id = 1;
    uint64_t seq = 1;
    epoll_event evs[4];
    while (!run.stop.load(std::memory_order_relaxed)) {
        int n = epoll_wait(ep, evs, 4, 20);
        for (int i = 0; i < n; i++) {
            if (evs[i].data.fd == tfd) {
                uint64_t due = 0;
                if (read(tfd, &due, sizeof due) != (ssize_t)sizeof due) continue;
                for (uint64_t k = 0; k < due; k++) {
                    uint16_t id = next_id;
                    next_id = next_id == 65535 ? 1 : next_id + 1;
                    size_t off = bm_put_publish_head(pkt.data(), topic, 64, 1, id);
                    uint64_t now = bm_now_ns();
                    bm_put_stamp(pkt.data() + off, bm_stamp{0, BM_STAMP_MAGIC, seq++, now});
                    sent_at[id] = now;
                    pending.insert(pending.end(), pkt.begin(), pkt.end());
                }
                ssize_t w = lg_send(fd, pending.data(), pending.size());
                if (w < 0) {
                    lg_fail(run, "the broker closed the publisher connection");
                    break;
                }
                pending.erase(pending.begin(), pending.begin() + w);
                continue;
            }
            for (;;) {
                ssize_t r = recv(fd, rd.buf.data() + rd.len, rd.buf.size() - rd.len, 0);
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                    lg_fail(run, "the broker closed the publisher connection");
                    break;
                }
                if (r < 0) break;
                uint64_t now = bm_now_ns();
                bm_reader_feed(rd, (size_t)r, [&](const bm_packet &p) {
                    if ((p.first >> 4) != BM_PUBACK || p.body_len < 2) return;
                    uint16_t id = (uint16_t)(p.body[0] << 8 | p.body[1]);
                    uint64_t t = sent_at[id];
                    sent_at[id] = 0;
                    if (t && t >= run.measure_from_ns && t < run.measure_to_ns)
                        acks.push_back(now - t);
                });
            }
        }
    }
    close(tfd);
    close(ep);
}

int lg_scn_qos1() {
    lg_run run;
    lg_stream st;
    auto s = std::make_unique<lg_sub>();
    s->fd = lg_open(lg_client_id("qos1", "sub", 0), {"bench/qos1"}, 1, nullptr);
    int pfd = lg_open(lg_client_id("qos1", "pub", 0), {}, 0, nullptr);
    if (s->fd < 0 || pfd < 0) {
        std::printf("FAIL qos1 could not connect and subscribe\n");
        if (pfd >= 0) close(pfd);
        st.subs.push_back(std::move(s));
        lg_close_stream(st);
        return 1;
    }
    s->npubs = 1;
    s->seen = std::make_unique<uint64_t[]>(1);
    s->seen[0] = 0;
    s->seen_shared = std::make_unique<std::atomic<uint64_t>[]>(1);
    s->seen_shared[0] = 0;
    lg_sub *sub = s.get();
    st.subs.push_back(std::move(s));

    uint64_t start = bm_now_ns();
    run.measure_from_ns = start + (uint64_t)(s_cfg.warmup_s * 1e9);
    run.measure_to_ns = run.measure_from_ns + (uint64_t)(s_cfg.duration_s * 1e9);
    std::vector<uint64_t> acks, deliveries;
    lg_counter delivered;
    std::thread ts(lg_sub_thread, std::ref(run), std::vector<lg_sub *>{sub}, std::ref(delivered),
                   &deliveries);
    std::thread tp(lg_paced_thread, std::ref(run), pfd, std::ref(acks));
    // Run a little past the window so the last packets' answers arrive.
    lg_sleep_s(s_cfg.warmup_s + s_cfg.duration_s + 0.2);
    run.stop = true;
    ts.join();
    tp.join();
    close(pfd);
    lg_close_stream(st);
    if (run.failed) {
        std::printf("FAIL qos1 %s\n", run.fail_reason.c_str());
        return 1;
    }
    uint64_t expected = (uint64_t)(s_cfg.rate * s_cfg.duration_s);
    if (acks.size() < expected * 9 / 10 || deliveries.size() < expected * 9 / 10) {
        std::printf("FAIL qos1 only %zu PUBACKs and %zu deliveries of about %llu\n", acks.size(),
                    deliveries.size(), (unsigned long long)expected);
        return 1;
    }
    size_t nacks = acks.size(), ndel = deliveries.size();
    lg_result("qos1_puback_p50_us", lg_percentile(acks, 0.50));
    lg_result("qos1_puback_p99_us", lg_percentile(acks, 0.99));
    lg_result("qos1_delivery_p50_us", lg_percentile(deliveries, 0.50));
    lg_result("qos1_delivery_p99_us", lg_percentile(deliveries, 0.99));
    std::printf("INFO qos1 pubacks=%zu deliveries=%zu lost=%llu\n", nacks, ndel,
                (unsigned long long)sub->lost);
    return 0;
}

// --- idle connections: connects/s and resident memory ---

struct lg_dialer {
    int fd = -1;
    int state = 0; // 0 connecting, 1 awaiting CONNACK, 2 done
    uint8_t ack[4];
    size_t ack_len = 0;
};

// Opens `count` connections, `concurrency` handshakes at a time; every connection stays open.
void lg_dial_thread(lg_run &run, std::vector<lg_dialer> &mine, int concurrency, int id,
                    uint64_t &finished_ns) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    size_t next = 0, done = 0;
    int inflight = 0;
    auto start_one = [&]() {
        lg_dialer &d = mine[next];
        d.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(s_cfg.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (d.fd < 0 || (connect(d.fd, (sockaddr *)&a, sizeof a) != 0 && errno != EINPROGRESS)) {
            lg_fail(run, "connect failed: %s", std::strerror(errno));
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.ptr = &d;
        epoll_ctl(ep, EPOLL_CTL_ADD, d.fd, &ev);
        next++;
        inflight++;
    };
    std::vector<uint8_t> connect_pkt;
    epoll_event evs[LG_MAX_EVENTS];
    uint64_t deadline = bm_now_ns() + 30000000000ull;
    while (done < mine.size() && !run.stop.load()) {
        while (inflight < concurrency && next < mine.size() && !run.stop.load())
            start_one();
        int n = epoll_wait(ep, evs, LG_MAX_EVENTS, 100);
        if (bm_now_ns() > deadline) {
            lg_fail(run, "only %zu of %zu connections were accepted within 30 s", done,
                    mine.size());
            break;
        }
        for (int i = 0; i < n; i++) {
            lg_dialer &d = *(lg_dialer *)evs[i].data.ptr;
            if (d.state == 0) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(d.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err) {
                    lg_fail(run, "connect failed: %s", std::strerror(err));
                    break;
                }
                connect_pkt.clear();
                bm_build_connect(
                    connect_pkt,
                    lg_client_id("idle", std::to_string(id).c_str(), (int)(&d - mine.data())), 60);
                if (lg_send(d.fd, connect_pkt.data(), connect_pkt.size()) !=
                    (ssize_t)connect_pkt.size()) {
                    lg_fail(run, "CONNECT could not be written");
                    break;
                }
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.ptr = &d;
                epoll_ctl(ep, EPOLL_CTL_MOD, d.fd, &ev);
                d.state = 1;
                continue;
            }
            ssize_t r = recv(d.fd, d.ack + d.ack_len, 4 - d.ack_len, 0);
            if (r <= 0) {
                if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                lg_fail(run, "the broker closed a new connection before CONNACK");
                break;
            }
            d.ack_len += (size_t)r;
            if (d.ack_len < 4) continue;
            if (d.ack[0] != 0x20 || d.ack[3] != 0) {
                lg_fail(run, "CONNACK refused the connection");
                break;
            }
            epoll_ctl(ep, EPOLL_CTL_DEL, d.fd, nullptr);
            d.state = 2;
            done++;
            inflight--;
        }
    }
    finished_ns = bm_now_ns();
    close(ep);
}

int lg_scn_idle() {
    int threads = s_cfg.dial_threads, concurrency = s_cfg.concurrency;
    lg_run run;
    long before = s_cfg.pid ? bm_vmrss_kib(s_cfg.pid) : -1;
    std::vector<std::vector<lg_dialer>> parts((size_t)threads);
    for (int i = 0; i < s_cfg.conns; i++)
        parts[(size_t)(i % threads)].emplace_back();
    std::vector<uint64_t> finished((size_t)threads, 0);
    std::vector<std::thread> ts;
    uint64_t t0 = bm_now_ns();
    for (int t = 0; t < threads; t++)
        ts.emplace_back(lg_dial_thread, std::ref(run), std::ref(parts[(size_t)t]), concurrency, t,
                        std::ref(finished[(size_t)t]));
    for (auto &t : ts)
        t.join();
    uint64_t t1 = *std::max_element(finished.begin(), finished.end());
    int rc = 0;
    if (run.failed) {
        std::printf("FAIL idle %s\n", run.fail_reason.c_str());
        rc = 1;
    } else {
        lg_result("idle_connects_per_s", s_cfg.conns / ((double)(t1 - t0) / 1e9));
        if (before > 0) {
            lg_sleep_s(0.3); // let the broker finish its bookkeeping of the last connections
            long after = bm_vmrss_kib(s_cfg.pid);
            lg_result("idle_kib_per_conn", (double)(after - before) / s_cfg.conns);
            std::printf("INFO idle rss_before_kib=%ld rss_after_kib=%ld\n", before, after);
        }
    }
    for (auto &p : parts)
        for (auto &d : p)
            if (d.fd >= 0) close(d.fd);
    return rc;
}

// --- helpers for the driver script ---

// True while the process exists and has not exited (a zombie counts as gone).
bool lg_process_alive(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = std::fopen(path, "r");
    if (!f) return false;
    char line[512];
    bool alive = false;
    if (std::fgets(line, sizeof line, f)) {
        const char *end = std::strrchr(line, ')'); // the name may hold blanks and parentheses
        alive = end && end[1] == ' ' && end[2] != 'Z' && end[2] != 'X';
    }
    std::fclose(f);
    return alive;
}

int lg_probe(double timeout_s) {
    uint64_t deadline = bm_now_ns() + (uint64_t)(timeout_s * 1e9);
    while (bm_now_ns() < deadline) {
        if (s_cfg.pid && !lg_process_alive(s_cfg.pid)) break;
        int fd = bm_dial(s_cfg.port);
        if (fd >= 0) {
            close(fd);
            return 0;
        }
        lg_sleep_s(0.01);
    }
    std::fprintf(stderr, "cove-loadgen: nothing listens on port %u\n", s_cfg.port);
    return 1;
}

// A port below the kernel's ephemeral range, so that no client socket can hold it as its source
// port, and the probe's dial cannot connect a socket to itself (which a connect to an unused
// ephemeral port can, with the source port the kernel picks equal to the destination).
int lg_free_port() {
    int low = 0;
    if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &low) != 1) low = 0;
        std::fclose(f);
    }
    std::srand((unsigned)(bm_now_ns() ^ (uint64_t)getpid()));
    for (int attempt = 0; attempt < 200; attempt++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return 1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int want = low > 11000 ? 10000 + std::rand() % (low - 10000) : 0;
        a.sin_port = htons((uint16_t)want);
        socklen_t len = sizeof a;
        bool ok =
            bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0;
        close(fd);
        if (ok) {
            std::printf("%u\n", ntohs(a.sin_port));
            return 0;
        }
    }
    return 1;
}

// TLS connection set-ups per second: --dial-threads threads, each in a loop of TCP connect,
// full TLS handshake (no resumption), MQTT CONNECT and CONNACK, DISCONNECT and close.
int lg_scn_tls_handshake() {
    lg_run run;
    std::vector<std::unique_ptr<lg_counter>> done;
    std::vector<std::thread> threads;
    for (int t = 0; t < s_cfg.dial_threads; t++) {
        done.push_back(std::make_unique<lg_counter>());
        threads.emplace_back([&run, &c = *done.back(), t] {
            static const uint8_t disconnect[2] = {0xE0, 0x00};
            for (uint64_t k = 0; !run.stop.load(std::memory_order_relaxed); k++) {
                int fd = bm_dial(s_cfg.port);
                if (fd < 0) {
                    lg_fail(run, "connect failed");
                    return;
                }
                tls_conn *tls = tls_client(fd);
                bool ok = tls && lg_tls_setup(tls, lg_client_id("tlshs", "c", t), {}, 0) &&
                          tls_send_all(tls, disconnect, sizeof disconnect);
                tls_free(tls);
                close(fd);
                if (!ok) {
                    if (!run.stop.load()) lg_fail(run, "a TLS handshake or CONNECT failed");
                    return;
                }
                c.v.store(k + 1, std::memory_order_relaxed);
            }
        });
    }
    auto total = [&] {
        uint64_t n = 0;
        for (auto &c : done)
            n += c->v.load(std::memory_order_relaxed);
        return n;
    };
    lg_sleep_s(s_cfg.warmup_s);
    const double c0 = lg_cpu_s(s_cfg.pid), g0 = lg_cpu_s(getpid());
    uint64_t t0 = bm_now_ns(), n0 = total();
    lg_sleep_s(s_cfg.duration_s);
    uint64_t t1 = bm_now_ns(), n1 = total();
    const double c1 = lg_cpu_s(s_cfg.pid), g1 = lg_cpu_s(getpid());
    run.stop = true;
    for (auto &t : threads)
        t.join();
    if (run.failed) {
        std::printf("FAIL tls_handshakes_per_s %s\n", run.fail_reason.c_str());
        return 1;
    }
    const double dt = (double)(t1 - t0) / 1e9;
    lg_result("tls_handshakes_per_s", (double)(n1 - n0) / dt);
    if (s_cfg.cpu_figures) {
        if (g0 >= 0 && g1 >= g0) lg_result("gen_cores", (g1 - g0) / dt);
        if (c0 >= 0 && c1 >= c0) lg_result("broker_cores", (c1 - c0) / dt);
    }
    return 0;
}

void lg_usage(FILE *to) {
    std::fprintf(
        to, "usage: cove-loadgen SCENARIO --port N [options]\n"
            "scenarios:\n"
            "  fanin        8 publishers to 1 subscriber, QoS 0, 64 B: delivered msg/s\n"
            "  fanout       1 publisher to 100 subscribers, QoS 0, 64 B: deliveries/s\n"
            "  pairs        --pairs publishers, each to a subscriber of its own topic, QoS 0,\n"
            "               64 B: msg/s\n"
            "  shared       1 publisher to a shared subscription group of 10, QoS 0, 64 B:\n"
            "               deliveries/s\n"
            "  fanout-props the fan-out over MQTT 5, without and then with two User\n"
            "               Properties per message: deliveries/s of each, and their ratio\n"
            "  throughput   1 to 1 pipelined, QoS 0, 64 B: msg/s\n"
            "  qos1         QoS 1 at a fixed rate: publish-to-PUBACK and -delivery p50/p99\n"
            "  big          1 MiB packets 1 to 1: MB/s\n"
            "  idle         open --conns idle connections: connects/s, KiB per connection\n"
            "  scaling      1 publisher, 10 then --conns subscribers (own topic + shared)\n"
            "  sessions     1 to 1 with 0, 1,000, --sessions offline persistent sessions\n"
            "               subscribed to other topics: msg/s at each, and last over first\n"
            "  filters      1 to 1, the subscriber holding 10 filters, then --filters more\n"
            "               plus the matching one: msg/s at each, and their ratio\n"
            "  bystander    1 to 1 while a third connection holds 10, then --filters\n"
            "               non-matching filters (f/N/+/x): msg/s at each, their ratio, and\n"
            "               the broker's CPU seconds for the second set's SUBSCRIBEs (--pid)\n"
            "  ws           1 to 1 over WebSocket (permessage-deflate offered), 64 B: msg/s\n"
            "  retained     store --topics distinct retained topics (100000): the rate of the\n"
            "               first and last 10,000, then one subscriber receives them all\n"
            "  memory       --sessions offline persistent sessions on \"#\" (10000), then\n"
            "               --messages QoS 1 messages of 16 KiB (200): resident MiB\n"
            "               (stops above --rss-cap-mib, 8192)\n"
            "  tls-throughput, tls-fanin\n"
            "               throughput and fanin with every connection over TLS\n"
            "  tls-handshake\n"
            "               --dial-threads loops of connect, full TLS handshake, CONNECT,\n"
            "               DISCONNECT: set-ups per second\n"
            "  bridge       4 publishers on --port, 1 subscriber on --sub-port (the remote\n"
            "               the broker on --port bridges to), --qos 0 or 1, 64 B: msg/s\n"
            "  probe        wait until the port accepts TCP connections (--timeout S;\n"
            "               gives up early once the --pid process has ended)\n"
            "  free-port    print a free loopback port\n"
            "options:\n"
            "  --pid P          broker process id (idle: resident memory)\n"
            "  --warmup S       seconds of traffic before measuring (0.5)\n"
            "  --duration S     seconds measured (3)\n"
            "  --window-kib K   bytes in flight per subscriber (256 KiB)\n"
            "  --sub-threads N  subscriber threads (2); --pub-threads N (2)\n"
            "  --conns N        connections for idle and scaling (1000)\n"
            "  --rate N         qos1 messages per second (2000)\n"
            "  --dial-threads N idle: connecting threads (4); --concurrency N per thread (16)\n"
            "  --raw            the peer is the raw relay (throughput, big, fanout)\n"
            "  --subs N         fanout: subscribers (100); --own-topics: each also\n"
            "                   subscribes to a topic of its own (as in scaling)\n"
            "  --sessions N     sessions: offline sessions at the last step (10000);\n"
            "                   memory: offline sessions on \"#\" (10000)\n"
            "  --filters N      filters, bystander: non-matching filters at the second\n"
            "                   step (10000)\n"
            "  --no-deflate     ws: do not offer permessage-deflate\n"
            "  --topics N       retained: distinct topics (100000)\n"
            "  --messages N     memory: QoS 1 messages of 16 KiB (200)\n"
            "  --rss-cap-mib N  memory: stop once the broker holds more (8192; 0: no cap)\n"
            "  --sub-port N     bridge: the remote broker's port\n"
            "  --qos N          bridge: QoS of the stream, 0 or 1 (0)\n"
            "  --pairs N        pairs: publisher/subscriber pairs, a topic each (64)\n"
            "  --topic-base N   pairs: the first pair's topic number (0)\n"
            "  --cpu-figures    stream scenarios, tls-handshake: the generator's and the\n"
            "                   broker's CPU in the window, in cores (RESULT gen_cores,\n"
            "                   broker_cores)\n");
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        lg_usage(stderr);
        return 2;
    }
    std::string scenario = argv[1];
    double timeout_s = 5;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        auto num = [&]() -> double {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "cove-loadgen: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            char *end = nullptr;
            double v = std::strtod(argv[++i], &end);
            if (*end || v < 0) {
                std::fprintf(stderr, "cove-loadgen: bad value for %s\n", a.c_str());
                std::exit(2);
            }
            return v;
        };
        if (a == "--port")
            s_cfg.port = (uint16_t)num();
        else if (a == "--pid")
            s_cfg.pid = (int)num();
        else if (a == "--warmup")
            s_cfg.warmup_s = num();
        else if (a == "--duration")
            s_cfg.duration_s = num();
        else if (a == "--window-kib")
            s_cfg.window_kib = (size_t)num();
        else if (a == "--sub-threads")
            s_cfg.sub_threads = std::max(1, (int)num());
        else if (a == "--pub-threads")
            s_cfg.pub_threads = std::max(1, (int)num());
        else if (a == "--conns")
            s_cfg.conns = std::max(1, (int)num());
        else if (a == "--rate")
            s_cfg.rate = std::max(1, (int)num());
        else if (a == "--dial-threads")
            s_cfg.dial_threads = std::max(1, (int)num());
        else if (a == "--concurrency")
            s_cfg.concurrency = std::max(1, (int)num());
        else if (a == "--timeout")
            timeout_s = num();
        else if (a == "--raw")
            s_cfg.raw = true;
        else if (a == "--subs")
            s_cfg.fanout_subs = std::max(1, (int)num());
        else if (a == "--own-topics")
            s_cfg.own_topics = true;
        else if (a == "--sessions")
            s_cfg.sessions = std::max(1, (int)num());
        else if (a == "--filters")
            s_cfg.filters = std::max(1, (int)num());
        else if (a == "--no-deflate")
            s_cfg.compress = 0;
        else if (a == "--topics")
            s_cfg.store_count = std::max(1, (int)num());
        else if (a == "--messages")
            s_cfg.store_messages = std::max(1, (int)num());
        else if (a == "--rss-cap-mib")
            s_cfg.rss_cap_mib = (long)num();
        else if (a == "--sub-port")
            s_cfg.sub_port = (uint16_t)num();
        else if (a == "--qos")
            s_cfg.qos = (int)num();
        else if (a == "--pairs")
            s_cfg.pairs = std::max(1, (int)num());
        else if (a == "--topic-base")
            s_cfg.topic_base = (int)num();
        else if (a == "--cpu-figures")
            s_cfg.cpu_figures = true;
        else {
            std::fprintf(stderr, "cove-loadgen: unknown option %s\n", a.c_str());
            lg_usage(stderr);
            return 2;
        }
    }
    if (scenario == "free-port") return lg_free_port();
    if (scenario == "--help" || scenario == "help") {
        lg_usage(stdout);
        return 0;
    }
    if (!s_cfg.port) {
        std::fprintf(stderr, "cove-loadgen: --port is required\n");
        return 2;
    }
    // A thousand connections need more descriptors than the usual soft limit of 1024.
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // Grow the descriptor table now, while this process has one thread: once the
    // dialing threads run, each growth step (64, 128, ... slots) waits for an RCU
    // grace period of 10-15 ms inside socket(), which would be timed as the broker's.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur > 64) {
        rlim_t top = std::min<rlim_t>(rl.rlim_cur - 1, (rlim_t)s_cfg.conns * 2 + 256);
        int any = epoll_create1(EPOLL_CLOEXEC);
        int fd = any >= 0 ? fcntl(any, F_DUPFD_CLOEXEC, (int)top) : -1;
        if (fd >= 0) close(fd);
        if (any >= 0) close(any);
    }
    if (scenario == "probe") return lg_probe(timeout_s);
    if (scenario == "fanin") return lg_scn_fanin();
    if (scenario == "fanout") return lg_scn_fanout();
    if (scenario == "pairs") return lg_scn_pairs();
    if (scenario == "shared") return lg_scn_shared();
    if (scenario == "fanout-props") return lg_scn_fanout_props();
    if (scenario == "throughput") return lg_scn_throughput();
    if (scenario == "qos1") return lg_scn_qos1();
    if (scenario == "big") return lg_scn_big();
    if (scenario == "idle") return lg_scn_idle();
    if (scenario == "scaling") return lg_scn_scaling();
    if (scenario == "sessions") return lg_scn_sessions();
    if (scenario == "filters") return lg_scn_filters();
    if (scenario == "bystander") return lg_scn_bystander();
    if (scenario == "ws") return lg_scn_ws();
    if (scenario == "tls-throughput" || scenario == "tls-fanin") {
        s_cfg.tls = true;
        return scenario == "tls-fanin" ? lg_scn_fanin() : lg_scn_throughput();
    }
    if (scenario == "tls-handshake") return lg_scn_tls_handshake();
    if (scenario == "bridge") return lg_scn_bridge();
    if (scenario == "retained") return lg_scn_retained(s_cfg.port, s_cfg.store_count);
    if (scenario == "memory")
        return lg_scn_memory(s_cfg.port, s_cfg.pid, s_cfg.sessions, s_cfg.store_messages,
                             s_cfg.rss_cap_mib * 1024);
    std::fprintf(stderr, "cove-loadgen: unknown scenario %s\n", scenario.c_str());
    lg_usage(stderr);
    return 2;
}
