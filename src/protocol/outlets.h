// What the packet engine hands to the layers above it: every routed message
// to the bridges and to the daily log, and the $SYS values a SUBSCRIBE
// matched. Declared here and defined there (bridge/, storage/, reports/), so
// the engine never includes them. Every function here needs s_mutex held.
#pragma once

#include <cstddef>
#include <cstdint>

struct client;
struct msg_body;

// Offers a routed message to every bridge with a matching out mapping; costs
// a test while no bridge is set (bridge/bridge_queue.cpp).
void bridge_route(const char *topic, msg_body *body, const uint8_t *payload, size_t len, int qos,
                  int retain);

// Queues a copy of one message for the daily log when logging is on (a full
// queue counts it as dropped instead). With `batch` (the worker thread) it
// waits in the cycle's batch until log_queue_publish; else it is linked at
// once (storage/log_queue.cpp).
void log_queue_offer(const char *topic, const uint8_t *payload, uint64_t len, int qos, bool retain,
                     const char *client_label, bool batch);

// The last $SYS values matching filter, sent to c as retained QoS 0 messages
// after a SUBSCRIBE (reports/sys_topics.cpp).
void sys_topics_send_retained(client *c, const char *filter);
