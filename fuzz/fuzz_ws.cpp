// Fuzz target: a WebSocket connection, through the upgrade, the frame reader,
// inflate and the packet engine. The first byte picks what comes before the input.
#include <cstring>

#include "fuzz/fuzz_common.h"

// mode bit 0: a valid upgrade request precedes the input (else the input is the request);
// bit 1: that request offers permessage-deflate;
// bit 2: the input is cut into two feeds at a point taken from the second byte,
//        so frames split across reads are exercised.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    uint8_t mode = data[0];
    uint8_t cut = data[1];
    data += 2;
    size -= 2;
    std::lock_guard<std::mutex> lock(s_mutex);
    // A plain subscriber, so messages from the WebSocket side fan out somewhere.
    fuzz_new_subscribed_peer();

    client *c = fuzz_new_client(true);
    if (mode & 1) {
        static const char plain[] =
            "GET /mqtt HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: mqtt\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n";
        static const char deflate[] =
            "GET /mqtt HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: mqtt\r\n"
            "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n";
        const char *req = (mode & 2) ? deflate : plain;
        fuzz_feed(c, (const uint8_t *)req, strlen(req));
    }
    size_t first = (mode & 4) && size ? (size_t)cut % (size + 1) : size;
    fuzz_feed(c, data, first);
    fuzz_feed(c, data + first, size - first);
    fuzz_free_all();
    return 0;
}
