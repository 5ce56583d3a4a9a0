// Reports built from the engine's state: the history listings, the clients
// and metrics reports and the $SYS topics. Each report owns its text until
// its next call. Every function here needs s_mutex held unless noted.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct client;

// The two reports built from the history ring (poll_report.cpp,
// topics_report.cpp): library-owned JSON texts, valid until the next call of
// the same function.
const char *history_poll_json(int max_messages);
const char *history_topics_json();
// The clients report (clients_report.cpp): library-owned text, valid until the next call.
const char *clients_report_json();
// $SYS topics (sys_topics.cpp): seconds between publications (0: none),
// read by the worker without the lock; the worker's once-a-second tick; the
// first tick after sys_topics_restart publishes at once.
extern std::atomic<int> s_sys_interval_s;
void sys_topics_tick(int64_t now);
void sys_topics_restart();
// Publishes one $SYS/broker/NAME value at once, when $SYS is on.
void sys_topics_publish_value(const char *name, const char *value);
// The last $SYS values matching filter, queued for host subscription id
// after its retained messages (sent to a connection: protocol/outlets.h).
void sys_topics_offer_retained(int id, const char *filter);
// The metrics report (metrics_report.cpp): Prometheus text, valid until the next call.
const char *metrics_report_text();

// What the reports ask of the bridges (bridge_report.cpp), under s_mutex:
// the bridge lines of the metrics report, and their $SYS values.
void bridges_metrics(std::string &out);
// Publishes $SYS/broker/connection/NAME/state of every bridge; `publish` is
// the $SYS publication of sys_topics.cpp (name below $SYS/broker/).
void bridges_sys(void (*publish)(const char *name, const char *value));
