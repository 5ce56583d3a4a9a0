// Wills that wait for their Will Delay Interval or their session's end
// (will_delay.cpp). Under s_mutex.
#pragma once

#include <cstddef>
#include <cstdint>

struct client;
struct session;

// At teardown: keeps c's will, when it has a Will Delay Interval and its
// session s outlives the connection, until the delay or the session's end.
// False when the will is to be published now.
bool will_delay_hold(client *c, session *s);
// A connection resumed s: its waiting will is not sent (MQTT-3.1.3-9).
void will_delay_cancel(session *s);
// s ends: its waiting will is published by the next tick.
void will_delay_session_end(session *s);
// Publishes the wills whose time came and the publish rules still allow.
// Called by the worker every cycle; one comparison while none is due.
void will_delay_tick();
// The same at a given time on the monotonic clock, in milliseconds
// (INT64_MAX: every waiting will now).
void will_delay_tick_at(int64_t now_ms);
size_t will_delay_count();
// Drops every waiting will (reset of state).
void will_delay_clear();
