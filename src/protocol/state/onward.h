// What the stores call above them: the road of a message (routing/route.cpp
// and fanout.cpp), which a delayed will and a shared subscription's
// message take. Declared here, defined there, so the stores never include
// routing/. Under s_mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct client;
struct session;
struct subscription;
struct msg_body;

// The MQTT 5 properties a message carries from its publisher to its
// receivers (full mode only): `fwd` is the wire encoding, in the order
// received, of the properties forwarded unchanged (Payload Format Indicator,
// Content Type, Response Topic, Correlation Data, every User Property); the
// Message Expiry Interval travels apart because receivers get what remains of it.
struct msg_props {
    std::span<const uint8_t> fwd;
    uint32_t expiry_s = 0;
    bool has_expiry = false;
    // The publishing connection, for No Local subscriptions; null for others.
    const client *from = nullptr;
};
// One message into the broker (route.cpp): recorded in the history (and the
// log queue) with its retain flag, stored in or removed from the retained
// store when `retain` is set, and fanned out with the retain flag
// `forward_retain`. Client messages and wills forward 0; the host chooses.
// props is null for a message without MQTT 5 properties.
void route_message(const char *topic, const uint8_t *payload, size_t len, int qos, int retain,
                   int forward_retain, const char *client_label, const msg_props *props = nullptr);

// One receiver of a message: a connection (c) or a detached session (s), and
// the subscription that decides its QoS.
struct fanout_target {
    client *c;
    session *s;
    const subscription *sub;
};
// One message to exactly one receiver through the same delivery as the
// fan-out (a shared subscription's member): the identifier of a QoS 1 or 2
// PUBLISH sent to a live connection, else 0.
uint16_t fanout_deliver_one(const char *topic, const uint8_t *payload, size_t len, int qos,
                            int retain, msg_body *body, const fanout_target &t);
