// The metrics report: the broker's counters and gauges in the Prometheus text
// exposition format (version 0.0.4), with HELP and TYPE lines and cove_ names.
// Reads broker state under s_mutex; owns the text until the next call.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "core/core.h"
#include "core/memory_cap.h"
#include "delivery/delivery.h"
#include "protocol/state/records.h"
#include "protocol/state/topic_index.h"
#include "reports/reports.h"
#include "transport/listeners.h"
#include "transport/transport.h"

namespace {

// Kept between calls because the report hands out a pointer into this string. The next report
// clears and refills it, so an earlier pointer must not be used after that.
std::string s_metrics_text;

// Appends a complete metric with one unlabelled sample. A metric with labels goes through
// metric_head once and then metric_sample per label set, since the format allows only one HELP and
// one TYPE line per name.
void metric(std::string &out, const char *name, const char *type, const char *help,
            long long value) {
    // The name is written three times and the value comes last, so a long name or help text eats
    // into the room for the sample. Past 511 characters snprintf cuts the tail, losing the value
    // and the closing newline, and the next metric would run on in the same line.
    char buf[512];
    std::snprintf(buf, sizeof buf, "# HELP %s %s\n# TYPE %s %s\n%s %lld\n", name, help, name, type,
                  name, value);
    out += buf;
}

// The HELP and TYPE lines of a metric whose samples carry labels.
void metric_head(std::string &out, const char *name, const char *type, const char *help) {
    // Built as a string, so unlike metric it has no length limit.
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// The labels go between the braces exactly as given, so the caller supplies the quotes and commas:
// loop="0" with value 3 gives name{loop="0"} 3.
void metric_sample(std::string &out, const char *name, const std::string &labels, long long value) {
    out += std::string(name) + "{" + labels + "} " + std::to_string(value) + "\n";
}

// Open connections per listener, labelled with its transport, address, port and TLS.
// Several worker threads: each event loop's figures, labelled by its number.
void loop_metrics(std::string &out) {
    // Read once, so that each metric below lists the same set of loops.
    const int n = s_loop_count.load();
    struct row {
        const char *name, *type, *help;
    };
    // The order matters: the row index k selects the matching figure further down.
    const row rows[3] = {
        {"cove_loop_connections", "gauge", "Connections an event loop serves."},
        {"cove_loop_messages_received_total", "counter",
         "PUBLISH packets an event loop read from its connections."},
        {"cove_loop_messages_sent_total", "counter",
         "PUBLISH packets handed to an event loop's connections."},
    };
    // Metrics outside, loops inside: the format wants the samples of one name together under their
    // head. The price is that a loop's figures are fetched again for each metric.
    for (int k = 0; k < 3; k++) {
        metric_head(out, rows[k].name, rows[k].type, rows[k].help);
        for (int i = 0; i < n; i++) {
            const loop_figures f = loop_figures_of(i);
            // Row 0 takes connections, row 1 msgs_in and row 2 msgs_out; a row added or moved
            // above needs the same change here.
            const long long v = k == 0 ? f.connections : k == 1 ? f.msgs_in : f.msgs_out;
            metric_sample(out, rows[k].name, "loop=\"" + std::to_string(i) + "\"", v);
        }
    }
    // Written apart from the table because metric_sample only takes whole numbers.
    metric_head(out, "cove_loop_utilisation", "gauge",
                "Share of the last second an event loop spent working (0 to 1).");
    for (int i = 0; i < n; i++) {
        char line[96];
        // Dividing by 1000.0 rather than 1000 keeps the fraction: 437 permille prints as 0.437.
        std::snprintf(line, sizeof line, "cove_loop_utilisation{loop=\"%d\"} %.3f\n", i,
                      loop_figures_of(i).busy_permille / 1000.0);
        out += line;
    }
}

// per_listener is indexed like s_listeners and needs an entry for each configured listener. A
// listener without connections still gets its sample, with value 0.
void listener_metrics(std::string &out, const long long *per_listener) {
    metric_head(out, "cove_listener_connections", "gauge", "Open connections per listener.");
    for (int i = 0; i < s_listener_count; i++) {
        const listener &l = s_listeners[i];
        const std::string labels = std::string("transport=\"") + (l.ws ? "ws" : "tcp") +
                                   "\",address=\"" + (l.address[0] ? l.address : "0.0.0.0") +
                                   "\",port=\"" + std::to_string(l.port) + "\",tls=\"" +
                                   (l.tls ? "true" : "false") + "\"";
        metric_sample(out, "cove_listener_connections", labels, per_listener[i]);
    }
}

} // namespace

// Walks the connections and sessions first to get the sums, then rebuilds the whole text. The
// caller holds s_mutex, since both lists are followed link by link.
const char *metrics_report_text() {
    long long active = 0, queued_out = 0;
    long long per_listener[LISTENERS_MAX] = {};
    for (const client *c = s_broker.clients; c; c = c->next) {
        // Connections on their way out are skipped here, but ones that have not completed CONNECT
        // are counted, so this figure can exceed the number of entries in the clients report.
        if (c->closing || c->sock < 0) continue;
        active++;
        queued_out += (long long)client_output_pending(c);
        // The bound protects the array; a connection whose index lies beyond it still counts in
        // the total but under no listener.
        if (c->listener_index < LISTENERS_MAX) per_listener[c->listener_index]++;
    }
    // Summed over every session in the list, whether or not a client is attached to it.
    long long session_queued = 0;
    for (const session *s = s_broker.sessions; s; s = s->next)
        session_queued += (long long)s->queue_count;
    // Taken once so the whole report agrees. When the broker is stopped, uptime and held
    // connections read 0 and the listener and loop metrics are left out, while the other metrics
    // are still written.
    const bool running = s_broker_running != 0;
    const broker_health &h = s_broker.health;
    std::string &o = s_metrics_text;
    o.clear();
    metric(o, "cove_up", "gauge", "1 while the broker runs.", running ? 1 : 0);
    // Wall-clock difference, so setting the system clock shifts it.
    metric(o, "cove_uptime_seconds", "gauge", "Seconds since the broker started.",
           running ? (long long)(time(nullptr) - s_broker.start_time) : 0);
    metric(o, "cove_clients_connected", "gauge", "Open client connections.", active);
    metric(o, "cove_messages_received_total", "counter", "PUBLISH packets received from clients.",
           (long long)s_broker.total_received);
    metric(o, "cove_messages_sent_total", "counter", "PUBLISH packets sent to clients.",
           (long long)s_messages_sent);
    metric(o, "cove_host_messages_published_total", "counter",
           "Messages the host published (mqtt_publish).", (long long)s_broker.total_published);
    metric(o, "cove_bytes_received_total", "counter", "Bytes read from client connections.",
           (long long)s_broker.bytes_in);
    metric(o, "cove_bytes_sent_total", "counter", "Bytes written to client connections.",
           (long long)s_broker.bytes_out);
    metric(o, "cove_output_queued_bytes", "gauge", "Bytes waiting to be written to clients.",
           queued_out);
    metric(o, "cove_retained_messages", "gauge", "Topics with a retained message.",
           s_broker.retained_count);
    metric(o, "cove_subscriptions", "gauge", "Subscriptions of clients and detached sessions.",
           (long long)(tindex_record_count() + tindex_outside_count()));
    metric(o, "cove_host_subscriptions", "gauge", "Host subscriptions (mqtt_host_subscribe).",
           (long long)host_filters_count());
    metric(o, "cove_sessions", "gauge", "Persistent sessions.", s_broker.session_count);
    metric(o, "cove_session_queued_messages", "gauge", "Messages queued for persistent sessions.",
           session_queued);
    metric(o, "cove_session_dropped_messages_total", "counter",
           "Messages dropped from full session queues.", (long long)s_broker.session_dropped);
    metric(o, "cove_host_dropped_messages_total", "counter",
           "Messages dropped for host subscriptions whose callback fell behind.",
           delivery_dropped(0));
    metric(o, "cove_host_dropped_events_total", "counter",
           "Events dropped because the event callback fell behind.", delivery_events_dropped());
    metric(o, "cove_connect_timeouts_total", "counter",
           "Connections closed before completing CONNECT in time.", (long long)h.connect_timeouts);
    metric(o, "cove_keepalive_timeouts_total", "counter",
           "Connections closed after 1.5 keep-alive periods of silence.",
           (long long)h.keepalive_timeouts);
    metric(o, "cove_backlog_closed_total", "counter",
           "Connections closed because their unsent output exceeded the bound.",
           (long long)h.backlog_closed);
    metric(o, "cove_refused_full_total", "counter",
           "Connections refused because every connection record was in use.",
           (long long)h.refused_full);
    metric(o, "cove_too_large_total", "counter", "Packets announced beyond the size limit.",
           (long long)h.too_large);
    metric(o, "cove_invalid_topics_total", "counter", "PUBLISH packets with an invalid topic name.",
           (long long)h.invalid_topics);
    metric(o, "cove_refused_logins_total", "counter", "CONNECTs refused for their credentials.",
           (long long)h.refused_logins);
    // One head for three samples that differ only in the action label; nothing else may be written
    // between them.
    metric_head(o, "cove_acl_denied_total", "counter",
                "Subscriptions, publications and deliveries refused by the access rules.");
    metric_sample(o, "cove_acl_denied_total", "action=\"subscribe\"",
                  (long long)h.acl_denied_subscribe);
    metric_sample(o, "cove_acl_denied_total", "action=\"publish\"",
                  (long long)h.acl_denied_publish);
    metric_sample(o, "cove_acl_denied_total", "action=\"receive\"",
                  (long long)h.acl_denied_delivery);
    metric(o, "cove_tls_handshake_failures_total", "counter",
           "TLS handshakes the peer broke off or got wrong.", (long long)h.tls_handshake_failures);
    metric(o, "cove_tls_handshake_timeouts_total", "counter",
           "TLS handshakes not finished in time.", (long long)h.tls_handshake_timeouts);
    metric(o, "cove_memory_used_bytes", "gauge",
           "Bytes held for clients: unsent output, retained messages and session queues.",
           (long long)memcap_used());
    // A relaxed load is enough, as the number is only printed and no other data is read on the
    // strength of it.
    metric(o, "cove_memory_limit_bytes", "gauge", "The cap on those bytes (0: no cap).",
           (long long)s_memory_limit.load(std::memory_order_relaxed));
    // Left out rather than written as zeros when stopped, so these series disappear from the
    // report.
    if (running) listener_metrics(o, per_listener);
    bridges_metrics(o);
    // With a single loop these figures are omitted.
    if (running && multi_loop()) loop_metrics(o);
    // Comes from connections_held and not from the walk above, which skips closing connections, so
    // it can be higher than cove_clients_connected.
    metric(o, "cove_connections", "gauge",
           "Connections held against the limit: open ones and those still closing.",
           running ? (long long)connections_held() : 0);
    metric(o, "cove_connections_max", "gauge", "The connection limit.",
           (long long)s_max_connections.load(std::memory_order_relaxed));
    return o.c_str();
}
