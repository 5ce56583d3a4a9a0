// Fuzz target: an arbitrary byte stream on one TCP connection, through the
// packet hand-off and every handler. The first byte picks the opening.
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    std::lock_guard<std::mutex> lock(s_mutex);
    // A second, connected client gives fan-out and takeover somebody to reach.
    fuzz_new_subscribed_peer();

    client *c = fuzz_new_client(false);
    uint8_t mode = data[0];
    data++;
    size--;
    if (mode & 1) {
        // Start from an accepted CONNECT: level 4 or 5, clean session or not.
        uint8_t flags = (mode & 4) ? 0x00 : 0x02;
        if (mode & 2) {
            const uint8_t h5[] = {0x10, 0x0E,  0x00, 0x04, 'M',  'Q',  'T',  'T',
                                  5,    flags, 0x00, 0x00, 0x00, 0x00, 0x01, 'f'};
            fuzz_feed(c, h5, sizeof h5);
        } else {
            const uint8_t h4[] = {0x10, 0x0D,  0x00, 0x04, 'M',  'Q',  'T', 'T',
                                  4,    flags, 0x00, 0x00, 0x00, 0x01, 'f'};
            fuzz_feed(c, h4, sizeof h4);
        }
    }
    fuzz_feed(c, data, size);
    fuzz_free_all();
    return 0;
}
