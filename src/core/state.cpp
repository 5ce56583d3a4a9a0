// The process-wide broker state and the last-error text.
// Only definitions live here; the lifecycle and handlers change the values.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"

std::mutex s_mutex;
std::atomic<int> s_broker_running{0};
std::thread *s_broker_thread = nullptr;
broker_state s_broker;

std::atomic<int> s_connect_timeout_s{DEFAULT_CONNECT_TIMEOUT_S};
std::atomic<unsigned> s_timeouts_epoch{0};
std::atomic<int> s_max_connections{DEFAULT_MAX_CONNECTIONS};
std::atomic<bool> s_max_connections_set{false};
std::atomic<bool> s_full_mqtt{false};
std::atomic<uint32_t> s_max_packet_size{DEFAULT_MAX_PACKET_SIZE};
std::atomic<int> s_max_keepalive_s{0};
std::atomic<int> s_topic_alias_max{DEFAULT_TOPIC_ALIAS_MAX};

char s_last_error[LAST_ERROR_CAP] = "";

// Writers of the error text may run on the worker, the storage writer and
// host threads at once; this lock keeps the text whole, and readers take a
// copy under it (see last_error_snapshot) rather than reading a text that
// another thread may be rewriting.
static std::mutex s_error_mutex;

#if defined(COVE_CHECKS) || !defined(NDEBUG)
void cove_assert_failed(const char *what, const char *file, int line) {
    fprintf(stderr, "cove: invariant broken at %s:%d: %s\n", file, line, what);
    abort();
}
#endif

void set_last_error(const char *fmt, ...) {
    char tmp[LAST_ERROR_CAP];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    set_last_error_text(tmp);
}

void set_last_error_text(const char *text) {
    std::lock_guard<std::mutex> lock(s_error_mutex);
    snprintf(s_last_error, sizeof s_last_error, "%s", text);
}

void clear_last_error() {
    std::lock_guard<std::mutex> lock(s_error_mutex);
    s_last_error[0] = 0;
}

const char *last_error_snapshot() {
    // One copy per host thread: stable until that thread asks again.
    static thread_local char copy[LAST_ERROR_CAP];
    std::lock_guard<std::mutex> lock(s_error_mutex);
    memcpy(copy, s_last_error, sizeof copy);
    return copy;
}
