// The composition of the library: the worker's timed work and bridge links
// (transport/engine.h) wired to the layers that own them, so the worker loop
// names none of the protocol's stores, the reports, the storage or the bridges.
#include <ctime>

#include "bridge/bridge.h"
#include "core/core.h"
#include "protocol/handlers/held_acks.h"
#include "protocol/state/sessions.h"
#include "protocol/state/will_delay.h"
#include "reports/reports.h"
#include "storage/log_queue.h"
#include "transport/engine.h"

void engine_timed_work(int64_t now, bool new_second) {
    if (new_second) {
        sys_topics_tick(now);
        session_expiry_sweep((time_t)now);
    }
    will_delay_tick();
}

void engine_bridge_event(client *c, uint32_t events) {
    bridge_link_event(c, events);
}

void engine_after_read() {
    bridge_poll();
}

void engine_before_flush() {
    log_queue_publish();
    journal_publish();   // the cycle's journal records, to the journal thread in one go
    held_acks_release(); // acknowledgements whose journal records reached the disk
}
