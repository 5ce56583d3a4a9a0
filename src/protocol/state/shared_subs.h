// Shared subscriptions (full mode): `$share/NAME/FILTER` puts a connection or
// a session into the group (NAME, FILTER), and each message matching FILTER
// goes to one member of each matching group, taken round robin. Every
// function here needs s_mutex held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/body.h"

struct client;
struct session;
struct shared_member;

// Unacknowledged deliveries a member without a session holds at most (each
// tracked for hand-over when it goes): one with this many gets no new
// message until it acknowledges one, whatever its Receive Maximum.
constexpr size_t SHARED_INFLIGHT_MAX = 1024;

// True when text starts with "$share/": full mode hands it to this module.
bool shared_is_shared(const char *text);
// The FILTER of a valid "$share/NAME/FILTER" (NAME at least one character
// without '/', '+' or '#', FILTER a valid filter: MQTT-4.8.2-1, MQTT-4.8.2-2),
// else null. *name_len gets NAME's length when given.
const char *shared_parse(const char *text, size_t *name_len);
// Makes c (its session when it has one) a member of the group text names,
// or sets the QoS of its membership. 0, -1 without memory, -2 when the owner
// holds as many memberships as the per-connection subscription cap allows.
int shared_subscribe(client *c, const char *text, int granted);
// Ends c's membership of that group; false when it had none.
bool shared_unsubscribe(client *c, const char *text);

// Gives the message to one member of every group whose filter matches topic.
void shared_dispatch(const char *topic, const uint8_t *payload, size_t len, int qos, int retain,
                     msg_body *body);
// c acknowledged (PUBACK, PUBREC or PUBCOMP) the delivery with this identifier.
void shared_acked(client *c, uint16_t pid);
// c may have room again (an acknowledgement freed its window): the queues of
// the groups it is a member of hand out what waits.
void shared_room(client *c);
// A connection goes (teardown, before its will): the memberships it holds
// without a session end, and their unacknowledged QoS 1 and 2 deliveries go
// to other members of the same groups (through the group's queue when none
// has room).
void shared_client_gone(client *c);
// A session ends: its memberships end, and with hand_on the messages the
// groups gave it that it has not acknowledged go to their other members (as
// MQTT 5 4.8.2 asks); without, they go with the session (the broker's state
// let go of whole).
void shared_session_gone(session *s, bool hand_on);
// The groups s is a member of, for sessions.json: calls fn with each
// "$share/NAME/FILTER" text and granted QoS.
void shared_session_each(const session *s, void (*fn)(void *ctx, const char *text, int qos),
                         void *ctx);
// The next membership of the same owner, for counting.
const shared_member *shared_member_next(const shared_member *m);
// Makes s a member (a session loaded from sessions.json). 0, or -1.
int shared_session_add(session *s, const char *text, int granted);
// Takes a session's membership "$share/GROUP/FILTER" out of its group (the
// journal's replay of an unsubscribe); false when it has none.
bool shared_session_remove(session *s, const char *text);
// Groups alive and their members, for the tests.
size_t shared_group_count();
size_t shared_member_count();
