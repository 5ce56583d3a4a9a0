// Fuzz target: full mode's MQTT 5 side. The input is read by the property
// reader with the allowed set of every packet type, then fed as a byte
// stream into a full-mode connection (after an accepted MQTT 5 CONNECT when
// the first byte says so) beside a plain subscriber and two members of a
// shared subscription group, so aliases, the payload format check, wills
// with properties and delays, shared fan-out and member loss are all reached.
#include "core/core.h"
#include "fuzz/fuzz_common.h"
#include "protocol/connection.h"
#include "protocol/handlers/checks.h"
#include "protocol/state/retained.h"
#include "protocol/state/will_delay.h"

namespace {

void read_props_every_way(const uint8_t *data, size_t size) {
    static const uint64_t *const masks[] = {&PROPS_CONNECT,   &PROPS_WILL,      &PROPS_PUBLISH,
                                            &PROPS_ACK,       &PROPS_SUBSCRIBE, &PROPS_UNSUBSCRIBE,
                                            &PROPS_DISCONNECT};
    for (const uint64_t *m : masks) {
        wire_reader r = wire_reader_of({data, size});
        props_found found;
        const uint8_t rc = props_read(r, *m, &found);
        // A block read whole leaves the reader inside the input.
        if (rc == 0 && r.pos > size) abort();
    }
}

// An MQTT 5 connection "id" subscribed to filter at QoS 1. Caller holds s_mutex.
void peer5(char id, const char *filter) {
    client *p = fuzz_new_client(false);
    const uint8_t connect[] = {0x10, 0x0E, 0x00, 0x04, 'M',  'Q',  'T',  'T',
                               5,    0x02, 0x00, 0x00, 0x00, 0x00, 0x01, (uint8_t)id};
    fuzz_feed(p, connect, sizeof connect);
    const size_t n = strlen(filter);
    uint8_t sub[300] = {0x82, (uint8_t)(6 + n), 0x00, 0x01, 0x00, 0x00, (uint8_t)n};
    memcpy(sub + 7, filter, n);
    sub[7 + n] = 0x01;
    fuzz_feed(p, sub, 8 + n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    read_props_every_way(data, size);
    const bool was_full = s_full_mqtt.exchange(true);
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        fuzz_new_subscribed_peer();
        peer5('a', "$share/g/#");
        peer5('b', "$share/g/#");
        client *c = fuzz_new_client(false);
        const uint8_t mode = data[0];
        data++;
        size--;
        if (mode & 1) {
            // Accepted MQTT 5 CONNECT: Session Expiry 60 when bit 2 is set.
            const uint8_t flags = (mode & 4) ? 0x00 : 0x02;
            const uint8_t h5[] = {0x10, 0x13, 0x00, 0x04, 'M',  'Q',  'T',  'T',  5,    flags, 0x00,
                                  0x00, 0x05, 0x11, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x01, 'f'};
            fuzz_feed(c, h5, sizeof h5);
        }
        fuzz_feed(c, data, size);
        if (mode & 2) {
            // One member goes first: its unacknowledged deliveries move on.
            for (client **pp = &s_broker.clients; *pp; pp = &(*pp)->next) {
                if (strcmp(mq(*pp)->client_id, "a") == 0) {
                    client *gone = *pp;
                    *pp = gone->next;
                    free_client(gone);
                    break;
                }
            }
        }
        fuzz_free_all();
        // What the input left waiting goes now, and what it stored after it.
        will_delay_tick_at(INT64_MAX);
        retained_free_all();
        history_clear();
    }
    s_full_mqtt = was_full;
    return 0;
}
