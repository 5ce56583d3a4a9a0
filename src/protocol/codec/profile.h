// The connection profile: the rules of the protocol a connection follows,
// chosen once at its CONNECT by the mode in force (mqtt_set_full_mqtt) and
// read by the handlers instead of the mode itself. Holds no state.
//
// Two profiles exist: PROFILE_BASIC (the broker as version 1.4 served
// clients) and PROFILE_FULL (the MQTT 3.1, 3.1.1 and 5 standards). A record
// that has not been through CONNECT yet (or one made outside the accept
// path) follows the profile in force. What is decided for a message or a
// stored record rather than for one connection (the fan-out's treatment of a
// message, what the stores keep, a session waiting without a connection)
// follows the profile in force as well: profile_in_force() is the one place
// that reads the mode.
#pragma once

#include "core/core.h"

// Filters answered per SUBSCRIBE or UNSUBSCRIBE under the basic profile.
constexpr int MAX_FILTERS_PER_PACKET = 32;

struct conn_profile {
    // CONNECT also takes MQTT 3.1 (protocol name "MQIsdp", level 3), and the
    // WebSocket upgrade its subprotocol name "mqttv3.1".
    bool mqtt31;
    // Packets are read strictly: every field present and valid, flags and
    // reserved bits as the standards set them, nothing after the last field;
    // a fault closes the connection (an MQTT 5 client is told why), and
    // CONNECT's will is read by the strict reader. Lenient: a field that does
    // not fit reads as absent and what follows is still read, as clients have
    // always been served, by the lenient will reader.
    bool strict;
    // Highest QoS granted and served: 2 runs the QoS 2 exchanges; with 1 a
    // subscription asking for 2 is granted 1 and a QoS 2 PUBLISH closes the
    // connection.
    int max_qos;
    // Filters answered per SUBSCRIBE or UNSUBSCRIBE; 0: every filter the packet holds.
    int filters_per_packet;
    // MQTT 5 reason codes: a refused filter is named in SUBACK and UNSUBACK,
    // and an MQTT 5 client gets DISCONNECT with the reason before the broker
    // closes its connection.
    bool reason_codes;
    // MQTT 5 properties are read and honoured (CONNECT's and the will's,
    // PUBLISH's with Topic Aliases, the Subscription Identifier and the
    // subscription options, Maximum Packet Size), and CONNACK answers with
    // the broker's; otherwise a property block is skipped unread and CONNACK
    // carries an empty one.
    bool properties;
    // Shared subscriptions ($share/NAME/FILTER).
    bool shared_subscriptions;
    // MQTT 5 session lifetimes: the Session Expiry Interval, Clean Start, and
    // a will that waits on its session (Will Delay Interval, the will of a
    // connection taken over). Otherwise a session lasts until a clean
    // CONNECT, and a takeover drops the older connection's will.
    bool session_expiry;
    // The Receive Maximum bounds QoS 1 and 2 deliveries in flight to a client.
    bool flow_control;
    // A message past its Message Expiry Interval is no longer delivered.
    bool message_expiry;
    // All the subscriptions of a receiver that match a message decide
    // together (the highest QoS, No Local, Retain As Published, every
    // Subscription Identifier); otherwise its first match alone.
    bool merge_matches;
};

inline constexpr conn_profile PROFILE_BASIC{
    .mqtt31 = false,
    .strict = false,
    .max_qos = 1,
    .filters_per_packet = MAX_FILTERS_PER_PACKET,
    .reason_codes = false,
    .properties = false,
    .shared_subscriptions = false,
    .session_expiry = false,
    .flow_control = false,
    .message_expiry = false,
    .merge_matches = false,
};

inline constexpr conn_profile PROFILE_FULL{
    .mqtt31 = true,
    .strict = true,
    .max_qos = 2,
    .filters_per_packet = 0,
    .reason_codes = true,
    .properties = true,
    .shared_subscriptions = true,
    .session_expiry = true,
    .flow_control = true,
    .message_expiry = true,
    .merge_matches = true,
};

// The profile of the mode in force: what a CONNECT takes now, and the rules
// of every broker-wide decision. The mode changes only while the broker is
// stopped, so it is the profile of every open connection too.
inline const conn_profile &profile_in_force() {
    return full_mqtt() ? PROFILE_FULL : PROFILE_BASIC;
}

// profile_of(c), the rules one connection follows, is beside its record
// (protocol/connection.h).
