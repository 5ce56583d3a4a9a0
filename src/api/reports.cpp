// C API: the reports built from the message history, the clients and metrics reports.
// Each entry point takes the broker lock; the report owns its text until the next call.
#include "reports/reports.h"
#include "core/core.h"
#include "cove.h"
#include "protocol/state/history.h"
#include "storage/journal_store.h"
#include "transport/transport.h"

extern "C" COVE_API const char *mqtt_poll_messages_json(int max_messages) {
    broker_lock lock;
    return history_poll_json(max_messages);
}

extern "C" COVE_API const char *mqtt_get_topics_json(void) {
    broker_lock lock;
    return history_topics_json();
}

extern "C" COVE_API const char *mqtt_get_clients_json(void) {
    broker_lock lock;
    return clients_report_json();
}

extern "C" COVE_API const char *mqtt_get_metrics_text(void) {
    broker_lock lock;
    const char *text = metrics_report_text();
    // With a journal kept, its figures follow (mode 0: the text as it was).
    std::string journal = fs_journal_metrics_text();
    if (journal.empty()) return text;
    static std::string with_journal;
    with_journal.assign(text);
    with_journal += journal;
    return with_journal.c_str();
}
