// Limits that keep one connection from taking what the others need
// (limits.cpp). The settings are read without the lock; checks run with
// s_mutex held.
#pragma once

#include <atomic>
#include <cstdint>

struct client;

// Subscriptions one connection may hold; 0 means no cap.
constexpr int DEFAULT_MAX_SUBSCRIPTIONS = 10000;
extern std::atomic<int> s_max_subscriptions;

// True when the connection may add the filter: it holds it already (a
// change of QoS) or holds fewer than the cap. A refusal is counted.
bool limits_subscription_allowed(const client *c, const char *filter);
// The SUBACK code of a filter beyond the cap: 0x80, or 0x97 (quota exceeded) for MQTT 5.
uint8_t limits_refused_suback(const client *c);
