// WebSocket helpers for the tests: client frames, a client-side deflater and
// inflater, and a raw WebSocket MQTT client on top of ct::TestClient.
#pragma once

#include <zlib.h>

#include <cstring>
#include <string>

#include "test_support.h"

namespace ct {

constexpr uint8_t WS_TEST_MASK[4] = {0x11, 0x22, 0x33, 0x44};

// A client frame: byte 0 as given, the payload masked with WS_TEST_MASK.
// len_form 0 picks the shortest length form; 126 or 127 force the longer ones.
inline bytes ws_frame(uint8_t b0, const bytes &payload, bool masked = true, int len_form = 0) {
    bytes f{b0};
    uint64_t n = payload.size();
    uint8_t mbit = masked ? 0x80 : 0x00;
    if (len_form == 0 && n <= 125) {
        f.push_back((uint8_t)(mbit | n));
    } else if (len_form != 127 && n <= 65535) {
        f.push_back(mbit | 126);
        f.push_back((uint8_t)(n >> 8));
        f.push_back((uint8_t)n);
    } else {
        f.push_back(mbit | 127);
        for (int i = 0; i < 8; i++)
            f.push_back((uint8_t)(n >> (56 - 8 * i)));
    }
    if (masked) f.insert(f.end(), WS_TEST_MASK, WS_TEST_MASK + 4);
    for (size_t i = 0; i < payload.size(); i++)
        f.push_back(masked ? (uint8_t)(payload[i] ^ WS_TEST_MASK[i & 3]) : payload[i]);
    return f;
}

// Raw deflate as a permessage-deflate client does it: one context for the
// whole connection, a sync flush per message, the 00 00 FF FF tail removed.
struct ws_deflater {
    z_stream z{};
    ws_deflater() {
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    }
    ~ws_deflater() { deflateEnd(&z); }
    ws_deflater(const ws_deflater &) = delete;
    ws_deflater &operator=(const ws_deflater &) = delete;
    bytes compress(const bytes &in, bool strip_tail = true) {
        bytes out;
        z.next_in = const_cast<Bytef *>(in.data());
        z.avail_in = (uInt)in.size();
        uint8_t chunk[16384];
        do {
            z.next_out = chunk;
            z.avail_out = sizeof chunk;
            deflate(&z, Z_SYNC_FLUSH);
            out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
        } while (z.avail_out == 0);
        if (strip_tail && out.size() >= 4 && out[out.size() - 4] == 0 && out[out.size() - 3] == 0 &&
            out[out.size() - 2] == 0xFF && out[out.size() - 1] == 0xFF)
            out.resize(out.size() - 4);
        return out;
    }
};

// Raw inflater for server messages. keep_context false resets it per message.
struct ws_inflater {
    z_stream z{};
    bool keep_context;
    explicit ws_inflater(bool keep = true) : keep_context(keep) { inflateInit2(&z, -15); }
    ~ws_inflater() { inflateEnd(&z); }
    ws_inflater(const ws_inflater &) = delete;
    ws_inflater &operator=(const ws_inflater &) = delete;
    // Appends the tail and inflates one message; false on a zlib error.
    bool inflate_msg(const bytes &msg, bytes &out) {
        bytes in = msg;
        in.insert(in.end(), {0x00, 0x00, 0xFF, 0xFF});
        if (!keep_context) inflateReset(&z);
        z.next_in = in.data();
        z.avail_in = (uInt)in.size();
        uint8_t chunk[16384];
        out.clear();
        for (int rounds = 0; rounds < 100000; rounds++) {
            z.next_out = chunk;
            z.avail_out = sizeof chunk;
            int r = inflate(&z, Z_SYNC_FLUSH);
            out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
            if (r == Z_STREAM_END) {
                inflateReset(&z);
                return true;
            }
            if (r == Z_BUF_ERROR && z.avail_in == 0) return true;
            if (r != Z_OK) return false;
            if (z.avail_in == 0 && z.avail_out > 0) return true;
        }
        return false;
    }
};

// A server frame as received: byte 0 and the payload (server frames are unmasked).
struct ws_rx_frame {
    uint8_t b0 = 0;
    bool masked = false;
    bytes header; // the raw header bytes
    bytes payload;
};

// Request text with the RFC 6455 sample key and optional extra header lines.
inline std::string ws_request(const std::string &extra = "", const std::string &path = "/mqtt") {
    return "GET " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n" +
           extra + "\r\n";
}

// A raw WebSocket client: the upgrade, client frames out, server frames in.
class WsClient : public TestClient {
  public:
    // Sends the request and reads the answer up to its blank line.
    bool upgrade(int port, bool deflate, bool mqtt_protocol = true) {
        if (!connect_to(port)) return false;
        std::string extra;
        if (deflate)
            extra += "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
        if (mqtt_protocol) extra += "Sec-WebSocket-Protocol: mqtt\r\n";
        if (!send(str_bytes(ws_request(extra)))) return false;
        answer.clear();
        for (int i = 0; i < 4096; i++) {
            bytes b;
            if (!recv_exact(1, b)) return false;
            answer.push_back((char)b[0]);
            if (answer.size() >= 4 && answer.compare(answer.size() - 4, 4, "\r\n\r\n") == 0)
                return answer.starts_with("HTTP/1.1 101 ");
        }
        return false;
    }
    bool send_frame(uint8_t b0, const bytes &payload) { return send(ws_frame(b0, payload)); }
    // One MQTT packet as one message, compressed when asked.
    bool send_mqtt(const bytes &packet, bool compress) {
        if (compress) return send_frame(0xC2, deflater.compress(packet));
        return send_frame(0x82, packet);
    }
    bool recv_frame(ws_rx_frame &f, int timeout_ms = 2000) {
        bytes h;
        if (!recv_exact(2, h, timeout_ms)) return false;
        f.b0 = h[0];
        f.masked = h[1] & 0x80;
        uint64_t n = h[1] & 0x7F;
        bytes ext;
        if (n == 126 || n == 127) {
            if (!recv_exact(n == 126 ? 2 : 8, ext, timeout_ms)) return false;
            n = 0;
            for (uint8_t b : ext)
                n = n << 8 | b;
        }
        f.header = concat({h, ext});
        f.payload.clear();
        return n == 0 || recv_exact((size_t)n, f.payload, timeout_ms);
    }
    // The next data message as MQTT bytes, inflated when it is compressed.
    bytes recv_mqtt(int timeout_ms = 2000) {
        ws_rx_frame f;
        if (!recv_frame(f, timeout_ms)) return {};
        if (!(f.b0 & 0x40)) return f.payload;
        bytes out;
        if (!inflater.inflate_msg(f.payload, out)) return {};
        return out;
    }
    std::string answer;
    ws_deflater deflater;
    ws_inflater inflater{true};
};

} // namespace ct
