// Tests of the WebSocket upgrade: SHA-1 and Base64 helpers, header lookup,
// and the handshake on a live broker (answer text, refusals, waiting).
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/sha1.h"
#include "cove.h"
#include "transport/transport.h"
#include "ws_test_support.h"

using ct::bytes;

namespace {

// Checks the upgrade from the bottom up: the hash and Base64 helpers against known values, the
// header lookup on plain text blocks, then whole handshakes over sockets to a running broker. The
// handshake tests send a raw request, collect the answer up to its blank line and compare it byte
// for byte with text joined from shared constants, so a changed header order or line end fails
// them. Refused requests must instead end in a closed connection with the broker still serving
// others.
std::string sha1_hex(const bytes &data, size_t chunk) {
    sha1_ctx ctx;
    sha1_init(&ctx);
    // The chunk must be above zero or the loop would never advance. Empty data skips the loop, so
    // the digest is that of no input.
    for (size_t i = 0; i < data.size(); i += chunk)
        sha1_update(&ctx, data.data() + i, std::min(chunk, data.size() - i));
    uint8_t d[20];
    sha1_final(&ctx, d);
    static const char *hx = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += hx[b >> 4];
        s += hx[b & 15];
    }
    return s;
}

bytes pattern(size_t n) {
    bytes b(n);
    // Gives 3, 10, 17 and so on. As 7 is odd, no value repeats within 256 bytes, so swapped or
    // dropped bytes change the digest.
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)((i * 7 + 3) & 255);
    return b;
}

TEST(QzHash, Sha1KnownDigests) {
    struct {
        bytes data;
        const char *digest;
    } cases[] = {
        {ct::str_bytes(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {ct::str_bytes("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {ct::str_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        // Lengths around the 56-byte padding edge and the 64-byte block.
        {pattern(55), "ddf57317ef34bfee3b6df83d359098930eb278bc"},
        {pattern(56), "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},
        {pattern(63), "c55856749bef509bdfe6bfebfc7bf4e793e82132"},
        {pattern(64), "bede92be29c3874e1b54ddc77988d606fc857a8e"},
        {pattern(65), "b05a80522b053d6dc7e0a517d0e70212c7dad11f"},
        {pattern(119), "504e27376a6e0f0dba8295b85cb25dc4dfa17d23"},
        {pattern(120), "82134b02fb3f702491be9bed581eeab59334acb2"},
        {pattern(128), "a09133e6730ffe899efb70204cb5646cd5dc24ee"},
    };
    // 55 bytes plus the 0x80 marker and the 8-byte length fill one block, while 56 spill into a
    // second; 119 and 120 are the same edge one block later. Chunks of 1, 3 and 63 leave partial
    // blocks in the context between calls, 64 matches the block, and 1000 passes each input in one
    // call.
    for (auto &c : cases)
        for (size_t chunk : {1, 3, 63, 64, 1000})
            EXPECT_EQ(c.digest, sha1_hex(c.data, chunk))
                << c.data.size() << " bytes, chunk " << chunk;
    // 4093 is 63 blocks and 61 bytes, so successive calls start at shifting offsets within a
    // block.
    EXPECT_EQ("34aa973cd4c4daa4f61eeb2bdbad27316534016f", sha1_hex(bytes(1000000, 'a'), 4093));
}

TEST(QzHash, TransformIsOneCompressionStep) {
    // The padded one-block message "abc" through the compression step alone.
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    // The message length in bits, 3 * 8 = 24, is in the last byte of the big-endian length field.
    block[63] = 24;
    // The standard SHA-1 starting state, given by hand because sha1_init is not used here.
    uint32_t st[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    sha1_transform(st, block);
    // These are the five words of the "abc" digest in the table above, so the transform itself
    // must add its result to the incoming state.
    const uint32_t want[5] = {0xa9993e36u, 0x4706816au, 0xba3e2571u, 0x7850c26cu, 0x9cd0d89du};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(want[i], st[i]) << i;
}

TEST(QzHash, Base64EncodeAndCapacity) {
    struct {
        const char *in;
        // The capacity includes the NUL. "foobar" needs 8 + 1 bytes, so at 8 only one group of
        // four still fits with its terminator, and at 4 none does.
        size_t cap;
        const char *out;
    } cases[] = {
        {"", 64, ""},
        {"f", 64, "Zg=="},
        {"fo", 64, "Zm8="},
        {"foo", 64, "Zm9v"},
        {"foob", 64, "Zm9vYg=="},
        {"fooba", 64, "Zm9vYmE="},
        {"foobar", 64, "Zm9vYmFy"},
        {"foobar", 9, "Zm9vYmFy"}, // 8 characters and the NUL fit exactly
        {"foobar", 8, "Zm9v"},     // cut after the last whole group that fits
        {"foobar", 5, "Zm9v"},
        {"foobar", 4, ""},
        {"foobar", 1, ""},
        {"\xff\xfe\xfd", 64, "//79"},
    };
    for (auto &c : cases) {
        char buf[64];
        // The filler makes a missing terminator show up as trailing X characters in the
        // comparison.
        memset(buf, 'X', sizeof buf);
        base64_encode((const uint8_t *)c.in, strlen(c.in), buf, c.cap);
        EXPECT_STREQ(c.out, buf) << c.in << " cap " << c.cap;
    }
    char untouched = 'X';
    // With capacity 0 there is no room even for the NUL, so nothing may be written.
    base64_encode((const uint8_t *)"a", 1, &untouched, 0);
    EXPECT_EQ('X', untouched);
}

TEST(WsHeaderValue, LookupRules) {
    struct {
        const char *block;
        const char *name;
        int want; // offset of the value start, -1 for none
    } cases[] = {
        {"GET / HTTP/1.1\r\nSec-WebSocket-Key: abc\r\nX: y", "Sec-WebSocket-Key", 35},
        {"GET / HTTP/1.1\r\nSec-WebSocket-Key:\t \tabc", "Sec-WebSocket-Key", 37},
        {"GET / HTTP/1.1\r\nsec-websocket-key: abc", "Sec-WebSocket-Key", -1},   // case-sensitive
        {"GET / HTTP/1.1\r\nX-Sec-WebSocket-Key: abc", "Sec-WebSocket-Key", 37}, // any position
        {"GET / HTTP/1.1\r\nSec-WebSocket-Key abc", "Sec-WebSocket-Key", -1},    // no colon
        {"A: 1\r\nA: 2", "A", 3},                                                // first wins
        {"GET / \r\nKey:   ", "Key", 15}, // only blanks: the value starts at the end
        {"GET / \r\nKey:", "Key", -1},    // the colon is the last byte of the block
        {"GET / \r\nKey: x", "Key", 13},
    };
    for (auto &c : cases) {
        size_t n = strlen(c.block);
        // The result may point just past the block: for the key followed only by blanks it is
        // offset 15, equal to n. A caller must compare it with the end before reading a byte.
        const char *v = ws_header_value(c.block, n, c.name);
        int got = v ? (int)(v - c.block) : -1;
        EXPECT_EQ(c.want, got) << c.block;
    }
}

// The answer of the broker to a request, up to and including its blank line.
std::string read_answer(ct::TestClient &t) {
    std::string a;
    // Reads single bytes so that nothing behind the blank line is taken from the socket; later
    // checks for silence or a frame depend on that. The count stops an answer that never ends.
    for (int i = 0; i < 1024; i++) {
        bytes b;
        // A failed read returns what came so far, so the mismatch shows the partial answer.
        if (!t.recv_exact(1, b)) break;
        a.push_back((char)b[0]);
        if (a.size() >= 4 && a.compare(a.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    return a;
}

// The accept value belongs to the sample key of the WebSocket standard, so this text fits only
// requests that send that key. The closing blank line is left out because optional lines may
// follow.
const std::string kAnswerHead =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
// Comes before the protocol line even when the request names the protocol first, and repeats none
// of the client's parameters.
const std::string kExtLine = "Sec-WebSocket-Extensions: permessage-deflate\r\n";
const std::string kProtoLine = "Sec-WebSocket-Protocol: mqtt\r\n";

class WsHandshake : public ct::BrokerFixture {
  protected:
    void SetUp() override {
        ct::BrokerFixture::SetUp();
        // A fatal failure here makes GoogleTest skip the test body, so no test connects to a port
        // that was never opened.
        ASSERT_EQ(0, start(1)) << mqtt_last_error();
        ASSERT_GT(ws_port, 0);
    }
};

// Requests with the sample key and the answer each must get, byte for byte.
TEST_F(WsHandshake, AnswerTextBySelection) {
    struct {
        const char *extra;
        // An offer that does not match is no refusal: the upgrade succeeds and the line is just
        // left out. Tokens are split at commas and compared whole and by case, so "mqttv3.1" and
        // "MQTT" do not select mqtt.
        std::string answer;
    } cases[] = {
        {"", kAnswerHead + "\r\n"},
        {"Sec-WebSocket-Protocol: mqtt\r\n", kAnswerHead + kProtoLine + "\r\n"},
        {"Sec-WebSocket-Protocol: mqtt\r\n"
         "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n",
         kAnswerHead + kExtLine + kProtoLine + "\r\n"},
        {"Sec-WebSocket-Extensions: permessage-deflate\r\n", kAnswerHead + kExtLine + "\r\n"},
        {"Sec-WebSocket-Protocol: foo, mqtt\r\n", kAnswerHead + kProtoLine + "\r\n"},
        {"Sec-WebSocket-Protocol: ,, foo,mqtt\r\n", kAnswerHead + kProtoLine + "\r\n"},
        {"Sec-WebSocket-Protocol: MQTT\r\n", kAnswerHead + "\r\n"},
        {"Sec-WebSocket-Protocol: mqtt , foo\r\n",
         kAnswerHead + "\r\n"}, // "mqtt " is another token
        {"Sec-WebSocket-Protocol: mqttv3.1\r\n", kAnswerHead + "\r\n"},
        {"Sec-WebSocket-Extensions: x-webkit-deflate-frame\r\n", kAnswerHead + "\r\n"},
        {"Sec-WebSocket-Extensions: foo, permessage-deflate; server_no_context_takeover\r\n",
         kAnswerHead + kExtLine + "\r\n"},
        {"Sec-WebSocket-Extensions: permessage-deflat\r\n", kAnswerHead + "\r\n"},
    };
    for (auto &c : cases) {
        ct::TestClient t(ws_port);
        ASSERT_TRUE(t.send(ct::str_bytes(ct::ws_request(c.extra))));
        EXPECT_EQ(c.answer, read_answer(t)) << c.extra;
        // Silence after the blank line shows that the answer has no extra bytes.
        EXPECT_TRUE(t.expect_silence(20)) << c.extra;
    }
}

TEST_F(WsHandshake, AnyPathIsAccepted) {
    ct::TestClient t(ws_port);
    ASSERT_TRUE(t.send(ct::str_bytes(ct::ws_request("", "/elsewhere?x=1"))));
    EXPECT_EQ(kAnswerHead + "\r\n", read_answer(t));
}

// Requests refused without any answer.
TEST_F(WsHandshake, RefusalsCloseWithoutAnswer) {
    // One byte more than the longest accepted key, which KeyOf127BytesIsAccepted covers.
    std::string key128(128, 'k');
    std::vector<std::string> cases = {
        "POST /mqtt HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
        "get /mqtt HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
        "GET /mqtt HTTP/1.1\r\nHost: x\r\n\r\n",                        // no key
        "GET /mqtt HTTP/1.1\r\nSec-WebSocket-Key: \r\nHost: x\r\n\r\n", // empty key
        "GET /mqtt HTTP/1.1\r\nSec-WebSocket-Key:   \r\n\r\n",          // value at the block end
        "GET /mqtt HTTP/1.1\r\nSec-WebSocket-Key: " + key128 + "\r\n\r\n",
        "GET\r\n\r\n",
        "\r\n\r\n",
    };
    // Each request ends in a blank line. Without it the broker would wait for more header instead
    // of refusing.
    for (auto &req : cases) {
        ct::TestClient t(ws_port);
        ASSERT_TRUE(t.send(ct::str_bytes(req)));
        EXPECT_TRUE(t.expect_closed()) << req;
    }
    // The broker is still serving.
    ct::TestClient tcp(port);
    EXPECT_TRUE(tcp.handshake("alive"));
}

TEST_F(WsHandshake, KeyOf127BytesIsAccepted) {
    std::string key(127, 'k');
    ct::TestClient t(ws_port);
    ASSERT_TRUE(t.send(ct::str_bytes("GET / HTTP/1.1\r\nSec-WebSocket-Key: " + key + "\r\n\r\n")));
    // The accept value is the Base64 SHA-1 of the key and the fixed GUID.
    std::string keyed = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, (const uint8_t *)keyed.data(), keyed.size());
    uint8_t d[20];
    sha1_final(&ctx, d);
    char b64[64];
    base64_encode(d, 20, b64, sizeof b64);
    // 20 bytes make seven groups of four characters, the last padded with one equals sign.
    EXPECT_EQ(28u, strlen(b64));
    // Written out because kAnswerHead carries the accept value of the sample key.
    std::string want = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                       "Upgrade\r\nSec-WebSocket-Accept: " +
                       std::string(b64) + "\r\n\r\n";
    EXPECT_EQ(want, read_answer(t));
}

TEST_F(WsHandshake, RequestSplitOverReads) {
    std::string req = ct::ws_request("Sec-WebSocket-Protocol: mqtt\r\n");
    ct::TestClient t(ws_port);
    // The cuts fall inside and right after the method, further into the request, before the final
    // CRLF and between its CR and LF. Only the last piece completes the blank line.
    size_t cuts[] = {2, 3, 30, req.size() - 2, req.size() - 1, req.size()};
    size_t at = 0;
    for (size_t cut : cuts) {
        ASSERT_TRUE(t.send(ct::str_bytes(req.substr(at, cut - at))));
        at = cut;
        // The wait also keeps the pieces apart, so that they are likely to reach the broker in
        // separate reads. It is skipped after the last piece, when the answer is due.
        if (at < req.size()) ASSERT_TRUE(t.expect_silence(60)) << "answered early at " << at;
    }
    EXPECT_EQ(kAnswerHead + kProtoLine + "\r\n", read_answer(t));
}

TEST_F(WsHandshake, HeaderBoundOf8192Bytes) {
    std::string req = "GET / HTTP/1.1\r\n";
    while (req.size() < 8192)
        req += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    // Cuts the last filler line to land on exactly 8192 bytes. No blank line occurs in them, so
    // the header is still unfinished.
    req.resize(8192);
    ct::TestClient t(ws_port);
    ASSERT_TRUE(t.send(ct::str_bytes(req)));
    EXPECT_TRUE(t.expect_silence(300)); // 8192 bytes: still waiting
    // Byte 8193 crosses the bound, and the broker closes instead of waiting on.
    ASSERT_TRUE(t.send(ct::str_bytes("x")));
    EXPECT_TRUE(t.expect_closed());
}

TEST_F(WsHandshake, FrameBehindRequestInSameSegment) {
    bytes req = ct::str_bytes(ct::ws_request("Sec-WebSocket-Protocol: mqtt\r\n"));
    bytes frame = ct::ws_frame(0x82, ct::connect_packet("behind"));
    ct::TestClient t(ws_port);
    // Sent in one call, so the CONNECT can already lie behind the header when the broker reads it.
    // The broker must go on with those bytes, as the client sends nothing more to wake it.
    ASSERT_TRUE(t.send(ct::concat({req, frame})));
    EXPECT_EQ(kAnswerHead + kProtoLine + "\r\n", read_answer(t));
    // An unmasked final binary frame of four bytes carrying the CONNACK.
    EXPECT_TRUE(t.expect_hex("82 04 20 02 00 00"));
}

} // namespace
