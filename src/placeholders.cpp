// TEMPORARY stand-ins for functions whose own files land separately.
// Whoever lands the real function deletes its stand-in here; the file goes when empty.
#include <cstdlib>

#include "cove.h"
#include "history/history.h"
#include "protocol/protocol.h"
#include "transport/transport.h"

void log_message(const char *, const uint8_t *, uint64_t, int, int, const char *) {}
void set_retained_message(const char *, const uint8_t *, size_t, int) {}
void dispatch_to_subscribers(const char *, const uint8_t *, size_t, int, int) {}
int build_publish_packet(const char *, const uint8_t *, size_t, int, int, uint16_t, int,
                         uint8_t **, size_t *) {
    return -1;
}
void subs_free(subscription *list) {
    while (list) {
        subscription *n = list->next;
        free(list);
        list = n;
    }
}
int handle_publish(client *, uint8_t, const uint8_t *, size_t) { return 1; }
int handle_puback(client *, const uint8_t *, size_t) { return 1; }
int handle_subscribe(client *, const uint8_t *, size_t) { return 1; }
int handle_unsubscribe(client *, const uint8_t *, size_t) { return 1; }

extern "C" COVE_API const char *mqtt_get_stats_json(void) { return "{}"; }
extern "C" COVE_API int mqtt_publish(const char *, const char *, int, int) { return -1; }
