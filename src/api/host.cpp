// C API: publishing from the host, clearing all state of a stopped broker,
// the statistics line, the health report and the guard settings. Storage
// files are never touched here.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "bridge/bridge.h"
#include "core/core.h"
#include "core/memory_cap.h"
#include "cove.h"
#include "delivery/delivery.h"
#include "protocol/handlers/checks.h"
#include "protocol/routing/routing.h"
#include "protocol/state/history.h"
#include "protocol/state/limits.h"
#include "protocol/state/records.h"
#include "protocol/state/retained.h"
#include "protocol/state/sessions.h"
#include "protocol/state/will_delay.h"
#include "storage/journal_store.h"
#include "storage/storage.h"
#include "transport/listeners.h"
#include "transport/transport.h"

// Publishes a text message from the host. A null or invalid topic is refused before the lock is
// taken, so such a call neither waits for the broker nor moves the published count.
extern "C" COVE_API int mqtt_publish(const char *topic, const char *payload, int qos, int retain) {
    if (!topic || !topic_name_valid((const uint8_t *)topic, strlen(topic))) {
        set_last_error("Invalid topic name");
        return -1;
    }
    // Held to the end of the call, because both the counter and the routing below work on broker
    // state that other threads share.
    broker_lock lock;
    // The host hands in text, so a payload ends at its NUL.
    size_t len = payload ? strlen(payload) : 0;
    const uint8_t *data = (const uint8_t *)payload;
    // Any nonzero retain becomes 1, so a host passing 4 gets the same flag as one passing 1.
    int r = retain ? 1 : 0;
    // Counted before routing and whatever the outcome, so a message that matches no subscriber
    // still adds one.
    s_broker.total_published++;
    // Unlike client messages, host messages go out with the retain flag the host chose.
    route_message(topic, data, len, qos, r, r, "broker");
    return 0;
}

// The binary counterpart of mqtt_publish: the caller gives the length, so the payload may contain
// NUL bytes. Every check comes before the lock and the counter, which means a refused call leaves
// the broker as it was.
extern "C" COVE_API int mqtt_publish_bytes(const char *topic, const void *payload, size_t len,
                                           int qos, int retain) {
    // A topic name holds no wildcards (MQTT-3.3.2-2).
    if (!topic || !topic_name_valid((const uint8_t *)topic, strlen(topic)) ||
        strpbrk(topic, "+#")) {
        set_last_error("Invalid topic name");
        return -1;
    }
    if (qos < 0 || qos > 2) {
        set_last_error("mqtt_publish_bytes: qos must be 0, 1 or 2");
        return -1;
    }
    // The largest payload a PUBLISH can carry beside a one-byte topic.
    constexpr size_t PAYLOAD_MAX = 268435455 - 3;
    // The 3 bytes taken off the protocol's limit of 268435455 are the two-byte topic length and
    // the one topic character. A null payload passes when len is 0, which publishes an empty
    // message.
    if ((!payload && len) || len > PAYLOAD_MAX) {
        // Size is tested first, so a null payload with an oversized length is reported as too
        // large.
        set_last_error("mqtt_publish_bytes: %s", len > PAYLOAD_MAX
                                                     ? "payload beyond 268,435,452 bytes"
                                                     : "no payload bytes for a nonzero length");
        return -1;
    }
    broker_lock lock;
    const int r = retain ? 1 : 0;
    s_broker.total_published++;
    route_message(topic, (const uint8_t *)payload, len, qos, r, r, "broker");
    return 0;
}

// Clears sessions, retained messages, delayed wills and history in memory. The running check and
// the clearing share one hold of the lock: mqtt_broker_start sets the running flag under the same
// lock, so it cannot do so halfway through.
extern "C" COVE_API int mqtt_reset_state(void) {
    {
        broker_lock lock;
        if (!s_broker_running) {
            retained_free_all();
            session_destroy_all();
            will_delay_clear();
            history_clear();
            // Nothing is left to save, and the next start reads the state files again.
            fs_state_clean(state_kind::sessions);
            fs_state_clean(state_kind::retained);
            s_fs.loaded = false;
            return 0;
        }
    }
    // Reached only when the broker was running; the inner block has already released the lock.
    set_last_error("mqtt_reset_state: stop the broker first");
    return -1;
}

// Works on a stopped broker too. The returned text lives in a buffer inside s_broker that the next
// call overwrites, so a host that wants to keep it has to copy it.
extern "C" COVE_API const char *mqtt_get_stats_json(void) {
    broker_lock lock;
    bool running = s_broker_running != 0;
    int active = 0;
    // Clients stay in the list for a while after their socket is closed (a stop sets sock to -1
    // and frees them later), so both conditions are needed to count live connections.
    for (client *c = s_broker.clients; c; c = c->next)
        if (!c->closing && c->sock >= 0) active++;
    const int retained = s_broker.retained_count;
    long long queued = 0;
    for (session *s = s_broker.sessions; s; s = s->next)
        queued += (long long)s->queue_count;
    // start_time can still hold the last start after a stop, hence the explicit 0 when not
    // running.
    long long uptime = running ? (long long)(time(nullptr) - s_broker.start_time) : 0;
    snprintf(s_broker.stats_json, sizeof s_broker.stats_json,
             "{\"status\":\"%s\",\"tcp_port\":%d,\"ws_port\":%d,\"active_clients\":%d,"
             "\"total_published\":%lld,\"total_received\":%lld,\"bytes_in\":%lld,"
             "\"bytes_out\":%lld,\"uptime_seconds\":%lld,\"retained_count\":%d,"
             "\"sessions\":%d,\"session_queued\":%d,\"session_dropped\":%lld}",
             running ? "running" : "stopped", s_broker.tcp_port, s_broker.ws_port, active,
             (long long)s_broker.total_published, (long long)s_broker.total_received,
             (long long)s_broker.bytes_in, (long long)s_broker.bytes_out, uptime, retained,
             s_broker.session_count, (int)queued, (long long)s_broker.session_dropped);
    return s_broker.stats_json;
}

extern "C" COVE_API int mqtt_set_connect_timeout(int seconds) {
    if (seconds < 0) {
        set_last_error("mqtt_set_connect_timeout: seconds must be 0 or more");
        return -1;
    }
    s_connect_timeout_s = seconds;
    // The epoch moves after the new value is stored, so a thread that notices the change reads the
    // new seconds. The wake then keeps a sleeping worker from noticing late.
    s_timeouts_epoch.fetch_add(1);
    worker_wake();
    return 0;
}

extern "C" COVE_API int mqtt_set_max_connections(int n) {
    if (n < 1) {
        set_last_error("mqtt_set_max_connections: the limit must be 1 or more, not %d", n);
        return -1;
    }
    // Every connection is a descriptor: a limit the process could never
    // reach would only turn into failed accepts.
    rlimit rl{};
    // Compares with the soft limit: at 1024, a request for 1024 is accepted and 1025 is refused.
    // If the limit cannot be read or is unlimited, the check is skipped.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        (rlim_t)n > rl.rlim_cur) {
        set_last_error("mqtt_set_max_connections: %d connections is more than the descriptor "
                       "limit allows (RLIMIT_NOFILE %llu)",
                       n, (unsigned long long)rl.rlim_cur);
        return -1;
    }
    // The value goes in before the flag. The health report tests the flag first and then reads the
    // value, so it never shows a limit the host did not choose.
    s_max_connections = n;
    s_max_connections_set = true;
    return 0;
}

extern "C" COVE_API int mqtt_set_worker_threads(int n) {
    if (n < 1 || n > WORKER_THREADS_MAX) {
        set_last_error("mqtt_set_worker_threads: the count must be 1 to %d, not %d",
                       WORKER_THREADS_MAX, n);
        return -1;
    }
    broker_lock lock;
    // A start reads the count once, to prepare the event loops and to choose between broker_worker
    // (1) and loops_worker (more), so it may not change while they run.
    if (s_broker_running) {
        set_last_error("mqtt_set_worker_threads: stop the broker first");
        return -1;
    }
    s_worker_threads = n;
    return 0;
}

extern "C" COVE_API int mqtt_set_max_subscriptions(int per_connection) {
    if (per_connection < 0) {
        set_last_error("mqtt_set_max_subscriptions: the cap must be 0 or more");
        return -1;
    }
    // Stored without the lock; the health report reads the same value as max_subscriptions.
    s_max_subscriptions = per_connection;
    return 0;
}

extern "C" COVE_API int mqtt_set_memory_limit(unsigned long long bytes) {
    // Zero is exempt from the minimum. A refused value leaves the previous cap in force.
    if (bytes != 0 && bytes < MEMORY_LIMIT_MIN) {
        set_last_error("mqtt_set_memory_limit: the cap must be 0 or at least %llu bytes",
                       (unsigned long long)MEMORY_LIMIT_MIN);
        return -1;
    }
    s_memory_limit = (uint64_t)bytes;
    return 0;
}

// Builds the report in pieces inside one fixed buffer. The first snprintf leaves the object open,
// each later section starts with its own comma and advances len, and the closing brace comes last.
// The next call overwrites the text.
extern "C" COVE_API const char *mqtt_get_health_json(void) {
    broker_lock lock;
    const broker_health &h = s_broker.health;
    snprintf(s_broker.health_json, sizeof s_broker.health_json,
             "{\"connect_timeouts\":%lld,\"keepalive_timeouts\":%lld,\"backlog_closed\":%lld,"
             "\"refused_full\":%lld,\"too_large\":%lld,\"invalid_topics\":%lld,"
             "\"connect_timeout_seconds\":%d,\"host_dropped\":%lld,"
             "\"host_events_dropped\":%lld,\"tls_handshake_failures\":%lld,"
             "\"tls_handshake_timeouts\":%lld,\"acl_denied_subscribe\":%lld,"
             "\"acl_denied_publish\":%lld,\"acl_denied_delivery\":%lld,"
             "\"subscription_cap\":%lld,\"max_subscriptions\":%d",
             (long long)h.connect_timeouts, (long long)h.keepalive_timeouts,
             (long long)h.backlog_closed, (long long)h.refused_full, (long long)h.too_large,
             (long long)h.invalid_topics, s_connect_timeout_s.load(), delivery_dropped(0),
             delivery_events_dropped(), (long long)h.tls_handshake_failures,
             (long long)h.tls_handshake_timeouts, (long long)h.acl_denied_subscribe,
             (long long)h.acl_denied_publish, (long long)h.acl_denied_delivery,
             (long long)h.subscription_cap, s_max_subscriptions.load());
    // Measured with strlen because snprintf returns the length it wanted to write, which on
    // truncation would point past the text.
    size_t len = strlen(s_broker.health_json);
    // The size passed is one byte short of the real room, which keeps a place for the closing
    // brace. The return value is added to len, so it has to be the number of bytes actually
    // written.
    len += listeners_health_json(s_broker.health_json + len, sizeof s_broker.health_json - len - 1);
    // The memory cap's members (once a cap is set) follow the listeners: older keys keep their
    // place.
    len += memcap_health_json(s_broker.health_json + len, sizeof s_broker.health_json - len - 1);
    // Likewise messages dropped from shared subscription groups' queues, once any was.
    if (h.shared_dropped) {
        const int n = snprintf(s_broker.health_json + len, sizeof s_broker.health_json - len - 1,
                               ",\"shared_dropped\":%lld", (long long)h.shared_dropped);
        // On truncation len stays put, so the next section or the closing brace overwrites the
        // partial member. With a count of 5 the member is 19 characters: a room of 20 keeps it, 19
        // drops it.
        if (n > 0 && (size_t)n < sizeof s_broker.health_json - len - 1) len += (size_t)n;
    }
    if (!s_bridges.list.empty()) {
        // Whole entries only: a list that does not fit is left out.
        const std::string bj = ",\"bridges\":" + bridges_json();
        // The 2 stands for the closing brace and the NUL.
        if (len + bj.size() + 2 < sizeof s_broker.health_json) {
            memcpy(s_broker.health_json + len, bj.data(), bj.size());
            len += bj.size();
        }
    }
    // Several worker threads: each event loop's figures.
    if (multi_loop()) {
        std::string lj = ",\"loops\":[";
        for (int i = 0; i < s_loop_count.load(); i++) {
            const loop_figures f = loop_figures_of(i);
            char one[160];
            // The comma precedes every entry but the first, and a busy_permille of 250 prints as
            // 0.250.
            snprintf(one, sizeof one,
                     "%s{\"connections\":%d,\"messages_in\":%lld,\"messages_out\":%lld,"
                     "\"utilisation\":%.3f}",
                     i ? "," : "", f.connections, (long long)f.msgs_in, (long long)f.msgs_out,
                     f.busy_permille / 1000.0);
            lj += one;
        }
        lj += "]";
        // The array is added whole or not at all, since a cut one would break the JSON.
        if (len + lj.size() + 2 < sizeof s_broker.health_json) {
            memcpy(s_broker.health_json + len, lj.data(), lj.size());
            len += lj.size();
        }
    }
    // Once the host chose a connection limit: the connections held against it.
    if (s_max_connections_set.load()) {
        const int n = snprintf(s_broker.health_json + len, sizeof s_broker.health_json - len - 1,
                               ",\"connections\":%d,\"max_connections\":%d", connections_held(),
                               s_max_connections.load());
        if (n > 0 && (size_t)n < sizeof s_broker.health_json - len - 1) len += (size_t)n;
    }
    // With a journal kept: its figures (mode 0 keeps the report as it was).
    const std::string jj = fs_journal_health_json();
    // The text is appended as it comes, so it has to bring its own leading comma.
    if (!jj.empty() && len + jj.size() + 2 < sizeof s_broker.health_json) {
        memcpy(s_broker.health_json + len, jj.data(), jj.size());
        len += jj.size();
    }
    // Lands on the NUL or the partial member the last section left at len; the memcpy sections
    // write no NUL, so the text is terminated here.
    s_broker.health_json[len++] = '}';
    s_broker.health_json[len] = 0;
    return s_broker.health_json;
}
