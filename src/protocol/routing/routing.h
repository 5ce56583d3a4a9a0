// What the routing folder offers: the road of every message (route.cpp) and
// the fan-out to its receivers (fanout.cpp). Under s_mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/state/onward.h"

// Records one message in the history and, when logging is on, queues a copy
// for the daily log (route.cpp). Returns the message's body as the ring holds
// it (see history_record), or null when memory ran out.
msg_body *log_message(const char *topic, const uint8_t *payload, uint64_t len, int qos, int retain,
                      const char *client_label);
// Topic matching and fan-out (fanout.cpp). Up to s_fanout_walk_owners
// connections and sessions (with few subscriptions), the receivers are found
// by walking their lists; otherwise through the topic index (see
// dispatch_to_subscribers). Tests set it to -1 to take the index and sort its
// matches always.
extern int s_fanout_walk_owners;
// The ways fan-out finds a message's receivers; all give the same deliveries
// in the same order. `chosen` picks the cheapest; tests force one of the
// others (the walk is still taken while the index does not hold every record).
enum class fanout_way { chosen, walk, sorted, marked };
extern fanout_way s_fanout_way;
// Live connections get payload[0..len) under the full topic; session queues
// hold references on body, whose payload must equal it. Without a body one is
// made on the first queued delivery.
// In full mode, `from` is the publishing connection (No Local) and
// msg_retain the retain flag it published with (Retain As Published; -1:
// the same as retain); the body's MQTT 5 properties go to MQTT 5 receivers.
void dispatch_to_subscribers(const char *topic, const uint8_t *payload, size_t len, int qos,
                             int retain, msg_body *body = nullptr, const client *from = nullptr,
                             int msg_retain = -1);
// The receivers of a message on topic, in delivery order: connections newest
// first, then detached sessions newest first (out is cleared first).
void fanout_targets(const char *topic, std::vector<fanout_target> &out);
