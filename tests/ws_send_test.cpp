// Tests of the WebSocket send path on a connection record: frame headers,
// per-message compression and what a client's inflater makes of it.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>

#include "cove.h"
#include "transport/transport.h"
#include "transport/worker_internal.h"
#include "ws_test_support.h"

using ct::bytes;

namespace {

// A zero-filled WebSocket record on one end of a socket pair. What the send
// path produced is what already reached the peer (large packets may be
// written at once) followed by what waits in the outbound queue.
struct ws_record {
    client *c = nullptr;
    int peer = -1;
    explicit ws_record(bool deflate) {
        c = (client *)calloc(1, sizeof(client));
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) == 0) {
            int big = 4 << 20;
            setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
            setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
            c->sock = sv[0];
            peer = sv[1];
        } else {
            c->sock = -1;
        }
        c->is_ws = 1;
        c->ws_open = 1;
        c->ws_deflate = deflate ? 1 : 0;
    }
    ~ws_record() {
        std::lock_guard<std::mutex> lock(s_mutex);
        out_list_remove(c);
        if (c->sock >= 0) close(c->sock);
        if (peer >= 0) close(peer);
        free(c->out_buf);
        free(c);
    }
    bytes send(const bytes &packet) {
        std::lock_guard<std::mutex> lock(s_mutex);
        ws_send_packet(c, packet.data(), packet.size());
        bytes out;
        uint8_t buf[65536];
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, 0)) > 0)
            out.insert(out.end(), buf, buf + n);
        out.insert(out.end(), c->out_buf + c->out_off, c->out_buf + c->out_len);
        c->out_off = c->out_len = 0;
        return out;
    }
};

// Splits one server frame into header and payload; false when malformed.
bool split_frame(const bytes &f, bytes &header, bytes &payload) {
    if (f.size() < 2 || (f[1] & 0x80)) return false;
    uint64_t n = f[1] & 0x7F;
    size_t h = 2;
    if (n == 126 && f.size() >= 4) {
        n = (uint64_t)f[2] << 8 | f[3];
        h = 4;
    } else if (n == 127 && f.size() >= 10) {
        n = 0;
        for (int i = 0; i < 8; i++)
            n = n << 8 | f[2 + i];
        h = 10;
    }
    if (f.size() != h + n) return false;
    header.assign(f.begin(), f.begin() + (long)h);
    payload.assign(f.begin() + (long)h, f.end());
    return true;
}

bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto &x : b)
        x = (uint8_t)rng();
    return b;
}

bool ends_with_tail(const bytes &b) {
    size_t n = b.size();
    return n >= 4 && b[n - 4] == 0 && b[n - 3] == 0 && b[n - 2] == 0xFF && b[n - 1] == 0xFF;
}

TEST(WsSend, UncompressedHeaderForms) {
    struct {
        size_t len;
        const char *header;
    } cases[] = {
        {2, "82 02"},
        {125, "82 7D"},
        {126, "82 7E 00 7E"},
        {65535, "82 7E FF FF"},
        {65536, "82 7F 00 00 00 00 00 01 00 00"},
        {1048581, "82 7F 00 00 00 00 00 10 00 05"},
    };
    ws_record r(false);
    for (auto &c : cases) {
        bytes packet = random_bytes(c.len, (uint32_t)c.len);
        bytes got = r.send(packet);
        bytes header, payload;
        ASSERT_TRUE(split_frame(got, header, payload)) << c.len;
        EXPECT_EQ(ct::hex(c.header), header) << c.len;
        EXPECT_EQ(packet, payload) << c.len;
    }
    EXPECT_EQ(ct::hex("82 02 D0 00"), r.send(ct::hex("D0 00")));
}

TEST(WsSend, EmptyPacketIsNeverCompressed) {
    for (bool deflate : {false, true}) {
        ws_record r(deflate);
        EXPECT_EQ(ct::hex("82 00"), r.send({})) << deflate;
    }
}

TEST(WsSend, CompressedConnackInflatesBack) {
    ws_record r(true);
    bytes got = r.send(ct::hex("20 02 00 00"));
    bytes header, payload;
    ASSERT_TRUE(split_frame(got, header, payload));
    EXPECT_EQ(0xC2, header[0]);
    EXPECT_FALSE(ends_with_tail(payload));
    for (bool keep : {false, true}) {
        ct::ws_inflater inf(keep);
        bytes plain;
        ASSERT_TRUE(inf.inflate_msg(payload, plain));
        EXPECT_EQ(ct::hex("20 02 00 00"), plain);
    }
}

// Every message is compressed on its own, so an inflater that resets per
// message and one that keeps its context both read the whole sequence.
TEST(WsSend, EachMessageInflatesWithOrWithoutContext) {
    std::vector<bytes> packets = {
        ct::hex("D0 00"),
        ct::publish_packet("a/b", ct::str_bytes(std::string(300, 'x'))),
        ct::publish_packet("a/b", ct::str_bytes(std::string(300, 'x'))),
        ct::publish_packet("big/text", ct::str_bytes(std::string(200000, 'q'))),
        ct::publish_packet("big/rand", random_bytes(200000, 7)),
        ct::publish_packet("limit", random_bytes(1048576 - 9, 8)),
        ct::hex("90 03 00 01 00"),
    };
    ws_record r(true);
    ct::ws_inflater reset(false), keep(true);
    std::vector<bytes> frames;
    for (size_t i = 0; i < packets.size(); i++) {
        bytes header, payload;
        frames.push_back(r.send(packets[i]));
        ASSERT_TRUE(split_frame(frames.back(), header, payload)) << i;
        EXPECT_EQ(0xC2, header[0]) << i;
        EXPECT_FALSE(ends_with_tail(payload)) << i;
        bytes a, b;
        ASSERT_TRUE(reset.inflate_msg(payload, a)) << i;
        ASSERT_TRUE(keep.inflate_msg(payload, b)) << i;
        EXPECT_EQ(packets[i], a) << i;
        EXPECT_EQ(packets[i], b) << i;
    }
    // Nothing of one packet's compression carries over to the next.
    EXPECT_EQ(frames[1], frames[2]);
}

// Size of the raw deflate output with its sync flush, made in one go.
size_t reference_size(const bytes &in) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    bytes out(in.size() + in.size() / 8 + 1024);
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = (uInt)in.size();
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_SYNC_FLUSH);
    size_t n = z.total_out;
    deflateEnd(&z);
    return n;
}

// Incompressible data whose compressed form ends exactly where one 16 KiB
// output step ends: the flush is completed in a further call, and the frame
// still carries a complete stream without the tail.
TEST(WsSend, FlushEndingOnOutputStep) {
    bytes base = random_bytes(300000, 99);
    size_t len = 200000;
    bool found = false;
    for (int step = 0; step < 64 && !found; step++) {
        size_t s = reference_size(bytes(base.begin(), base.begin() + (long)len));
        size_t over = s % 16384;
        if (over == 0) {
            found = true;
            break;
        }
        // Random data grows the output about one byte per input byte.
        if (over <= 8192)
            len -= over;
        else
            len += 16384 - over;
    }
    ASSERT_TRUE(found) << "no length found near 200000";
    bytes packet(base.begin(), base.begin() + (long)len);
    ws_record r(true);
    bytes header, payload;
    ASSERT_TRUE(split_frame(r.send(packet), header, payload));
    EXPECT_EQ(0xC2, header[0]);
    EXPECT_FALSE(ends_with_tail(payload));
    ct::ws_inflater inf(false);
    bytes plain;
    ASSERT_TRUE(inf.inflate_msg(payload, plain));
    EXPECT_EQ(packet, plain);
}

// The compressed form kept for repeated packets is used only for equal bytes.
TEST(WsSend, RepeatedPacketsReuseOnlyEqualBytes) {
    bytes a = ct::publish_packet("t", ct::str_bytes("payload one"));
    bytes b = a;
    b.back() ^= 1;                                               // same length, one bit apart
    bytes big = ct::publish_packet("t", random_bytes(70000, 3)); // above the kept size
    ws_record r1(true), r2(true);
    ct::ws_inflater inf(false);
    std::vector<bytes> order = {a, a, b, a, big, big, b, b, a};
    for (size_t i = 0; i < order.size(); i++) {
        bytes header, payload, plain;
        ASSERT_TRUE(split_frame((i % 2 ? r1 : r2).send(order[i]), header, payload)) << i;
        EXPECT_EQ(0xC2, header[0]) << i;
        ASSERT_TRUE(inf.inflate_msg(payload, plain)) << i;
        EXPECT_EQ(order[i], plain) << i;
    }
}

// A message fanned out to several WebSocket subscribers with deflate, at
// QoS 0 (equal bytes for all) and QoS 1 (a packet identifier of their own).
class WsFanout : public ct::BrokerFixture {};

TEST_F(WsFanout, EverySubscriberGetsItsOwnPacket) {
    ASSERT_EQ(0, start(1)) << mqtt_last_error();
    constexpr int kSubs = 4;
    ct::WsClient subs[kSubs];
    for (int i = 0; i < kSubs; i++) {
        ASSERT_TRUE(subs[i].upgrade(ws_port, true)) << i;
        ASSERT_TRUE(subs[i].send_mqtt(ct::connect_packet("fan" + std::to_string(i)), true));
        ASSERT_EQ(ct::hex("20 02 00 00"), subs[i].recv_mqtt()) << i;
        ASSERT_TRUE(subs[i].send_mqtt(ct::subscribe_packet(1, {{"f/#", 1}}), true));
        ASSERT_EQ(ct::hex("90 03 00 01 01"), subs[i].recv_mqtt()) << i;
    }
    ct::TestClient pub(port);
    ASSERT_TRUE(pub.handshake("fan-pub"));
    bytes text = ct::str_bytes(std::string(5000, 'z'));
    ASSERT_TRUE(pub.send(ct::publish_packet("f/0", text, 0)));
    ASSERT_TRUE(pub.send(ct::publish_packet("f/1", text, 1, 9)));
    EXPECT_TRUE(pub.expect_hex("40 02 00 09"));
    bytes want0 = ct::publish_packet("f/0", text, 0);
    std::vector<uint16_t> pids;
    for (int i = 0; i < kSubs; i++) {
        EXPECT_EQ(want0, subs[i].recv_mqtt()) << i;
        bytes got1 = subs[i].recv_mqtt();
        ASSERT_GT(got1.size(), text.size() + 2) << i;
        size_t at = got1.size() - text.size() - 2; // the identifier precedes the payload
        uint16_t pid = (uint16_t)(got1[at] << 8 | got1[at + 1]);
        EXPECT_EQ(ct::publish_packet("f/1", text, 1, pid), got1) << i;
        pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids.end(), std::adjacent_find(pids.begin(), pids.end())) << "identifiers repeat";
}

TEST(WsSend, ClosedRecordSendsNothing) {
    ws_record r(true);
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        close(r.c->sock);
        r.c->sock = -1;
    }
    EXPECT_TRUE(r.send(ct::hex("D0 00")).empty());
}

} // namespace
