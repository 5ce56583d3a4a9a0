// The $SYS topics: every sys-interval seconds the worker publishes the
// broker's statistics under $SYS/broker/... as retained messages from the
// broker itself. Their last values live here, not in the retained store, so
// they are never saved, counted or listed with the messages of clients and
// the host; a new subscription whose filter matches gets them from here, with
// the retain flag, as it gets retained messages. Nor do they enter the history
// or the daily log. Filters that begin with a wildcard never match them;
// "$SYS/#" does. State under s_mutex.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "cove.h"
#include "delivery/delivery.h"
#include "protocol/codec/publish.h"
#include "protocol/codec/topics.h"
#include "protocol/conn_send.h"
#include "protocol/connection.h"
#include "protocol/outlets.h"
#include "protocol/routing/routing.h"
#include "protocol/state/records.h"
#include "protocol/state/topic_index.h"
#include "reports/reports.h"
#include "transport/transport.h"

std::atomic<int> s_sys_interval_s{0};

namespace {

int64_t s_sys_last = 0; // time() of the last publication, 0: none since the start

// A moving average per minute over 1, 5 and 15 minutes, as the load topics show it.
struct load_avg {
    int64_t last_total;
    double avg[3];
};
load_avg s_load[4]; // messages received, messages sent, bytes received, bytes sent

// The last value of each topic, in the order of their first publication.
std::vector<std::pair<std::string, std::string>> s_sys_values;

void sys_publish(const char *name, const char *value) {
    char topic[TOPIC_CAP];
    std::snprintf(topic, sizeof topic, "$SYS/broker/%s", name);
    const size_t len = std::strlen(value);
    bool found = false;
    for (auto &v : s_sys_values)
        if (v.first == topic) {
            v.second = value;
            found = true;
            break;
        }
    if (!found) s_sys_values.emplace_back(topic, value);
    dispatch_to_subscribers(topic, (const uint8_t *)value, len, 0, 1);
    host_filters_route(topic, (const uint8_t *)value, len, 0, 1);
}

void sys_publish_int(const char *name, long long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", v);
    sys_publish(name, buf);
}

} // namespace

void sys_topics_restart() {
    s_sys_last = 0;
}

// A $SYS value published at once (a bridge's link went up or down), when $SYS is on.
void sys_topics_publish_value(const char *name, const char *value) {
    if (s_sys_interval_s.load(std::memory_order_relaxed) > 0) sys_publish(name, value);
}

void sys_topics_tick(int64_t now) {
    const int interval = s_sys_interval_s.load(std::memory_order_relaxed);
    if (interval <= 0 || (s_sys_last != 0 && now - s_sys_last < interval)) return;
    const double dt = s_sys_last != 0 ? (double)(now - s_sys_last) : 0.0;
    s_sys_last = now;

    int connected = 0;
    for (const client *c = s_broker.clients; c; c = c->next)
        if (c->connected && !c->closing && c->sock >= 0) connected++;
    int detached = 0;
    for (const session *s = s_broker.sessions; s; s = s->next)
        if (!s->attached_client) detached++;

    char version[64];
    std::snprintf(version, sizeof version, "cove version %s", mqtt_version());
    sys_publish("version", version);
    char uptime[48];
    std::snprintf(uptime, sizeof uptime, "%lld seconds", (long long)(now - s_broker.start_time));
    sys_publish("uptime", uptime);
    sys_publish_int("clients/connected", connected);
    sys_publish_int("clients/active", connected);
    sys_publish_int("clients/disconnected", detached);
    sys_publish_int("clients/total", connected + detached);
    sys_publish_int("messages/received", (long long)s_broker.total_received);
    sys_publish_int("messages/sent", (long long)s_messages_sent);
    sys_publish_int("publish/messages/received", (long long)s_broker.total_received);
    sys_publish_int("publish/messages/sent", (long long)s_messages_sent);
    sys_publish_int("bytes/received", (long long)s_broker.bytes_in);
    sys_publish_int("bytes/sent", (long long)s_broker.bytes_out);
    sys_publish_int("subscriptions/count",
                    (long long)(tindex_record_count() + tindex_outside_count()));
    sys_publish_int("retained messages/count", s_broker.retained_count);
    bridges_sys(sys_publish);
    if (multi_loop()) {
        // Several worker threads: each event loop's figures.
        for (int i = 0; i < s_loop_count.load(); i++) {
            const loop_figures f = loop_figures_of(i);
            char name[64], value[32];
            std::snprintf(name, sizeof name, "loops/%d/connections", i);
            sys_publish_int(name, f.connections);
            std::snprintf(name, sizeof name, "loops/%d/messages/received", i);
            sys_publish_int(name, (long long)f.msgs_in);
            std::snprintf(name, sizeof name, "loops/%d/messages/sent", i);
            sys_publish_int(name, (long long)f.msgs_out);
            std::snprintf(name, sizeof name, "loops/%d/utilisation", i);
            std::snprintf(value, sizeof value, "%.3f", f.busy_permille / 1000.0);
            sys_publish(name, value);
        }
    }

    const int64_t totals[4] = {s_broker.total_received, s_messages_sent, s_broker.bytes_in,
                               s_broker.bytes_out};
    const char *names[4] = {"messages/received", "messages/sent", "bytes/received", "bytes/sent"};
    const int minutes[3] = {1, 5, 15};
    for (int k = 0; k < 4; k++) {
        load_avg &l = s_load[k];
        if (dt > 0) {
            const double per_min = (double)(totals[k] - l.last_total) * 60.0 / dt;
            for (int m = 0; m < 3; m++) {
                const double keep = std::exp(-dt / (60.0 * minutes[m]));
                l.avg[m] = l.avg[m] * keep + per_min * (1.0 - keep);
            }
        }
        l.last_total = totals[k];
        for (int m = 0; m < 3; m++) {
            char name[64], value[32];
            std::snprintf(name, sizeof name, "load/%s/%dmin", names[k], minutes[m]);
            std::snprintf(value, sizeof value, "%.2f", l.avg[m]);
            sys_publish(name, value);
        }
    }
}

void sys_topics_send_retained(client *c, const char *filter) {
    for (const auto &v : s_sys_values) {
        if (!topic_matches(filter, v.first.c_str())) continue;
        uint8_t *pkt = nullptr;
        size_t len = 0;
        if (build_publish_packet(v.first.c_str(), (const uint8_t *)v.second.data(), v.second.size(),
                                 0, 1, 0, (int)mq(c)->protocol_level, &pkt, &len) == 0) {
            conn_send(c, pkt, len);
        }
        free(pkt);
    }
}

void sys_topics_offer_retained(int id, const char *filter) {
    for (const auto &v : s_sys_values) {
        if (!topic_matches(filter, v.first.c_str())) continue;
        auto body = std::make_shared<host_body>();
        body->topic = v.first;
        body->payload = v.second;
        body->qos = 0;
        delivery_offer(id, body, 0, 1);
    }
}
