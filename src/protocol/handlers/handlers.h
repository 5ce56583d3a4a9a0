// What the handlers folder offers: the packet handlers and the dispatch
// (framing.cpp), the identifier index CONNECT keeps, CONNACK, topic aliases
// from clients, QoS 2 and DISCONNECT. Under s_mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/handlers/checks.h"
#include "transport/engine.h"

struct client;
struct msg_props;

// Largest accepted Remaining Length unless the host changes the limit
// (s_max_packet_size, DEFAULT_MAX_PACKET_SIZE).
constexpr size_t MAX_PAYLOAD_LEN = 1048576;

// The broker's Receive Maximum: QoS 2 messages a client may have waiting for
// their PUBREL at once.
constexpr uint16_t SERVER_RECEIVE_MAXIMUM = 1024;

// Marks c closing for a fault in its input; the result for the handler to
// return. Nothing is sent and the will stays armed (framing.cpp).
handled close_on_fault(client *c);

// 0 ok (value, used written), -1 ran out of bytes, -2 fourth byte continues.
int decode_varlen(const uint8_t *p, size_t avail, uint32_t *value, size_t *used);

// Packet handlers; body is the Remaining Length bytes after the fixed header.
handled handle_connect(client *c, const uint8_t *body, size_t len); // connect.cpp
// Drops a record from the identifier index CONNECT keeps for takeovers (teardown).
void client_index_remove(client *c); // connect.cpp
// The live record (except excepted, which may be null) whose identifier is id, or null.
client *client_index_find(const char *id, const client *except);                   // connect.cpp
handled handle_publish(client *c, uint8_t byte0, const uint8_t *body, size_t len); // publish.cpp
handled handle_puback(client *c, const uint8_t *body, size_t len);                 // publish.cpp
handled handle_subscribe(client *c, const uint8_t *body, size_t len);              // subscribe.cpp
handled handle_unsubscribe(client *c, const uint8_t *body, size_t len);            // subscribe.cpp

// Topic aliases from clients (topic_alias.cpp).

// Bytes one connection's alias table may take, its topics included: room for
// every alias of the default maximum many times over, and for 65,535 aliases
// of short topics; a client binding beyond it is closed with 0x97.
constexpr size_t TOPIC_ALIAS_BYTES_MAX = 1u << 20;

// Resolves the topic of an MQTT 5 PUBLISH: topic holds the name the packet
// carried (maybe empty, TOPIC_CAP bytes) and is set from the alias table
// when it is empty; a name with an alias binds the alias. 0, or the reason
// code to close with.
uint8_t topic_alias_resolve(client *c, bool has_alias, uint32_t alias, char *topic);
// Frees c's alias table (teardown).
void topic_alias_release(client *c);

// QoS 2 (qos2.cpp).
// Inbound PUBLISH QoS 2, already checked: delivered once (route_message) and
// answered with PUBREC; a second PUBLISH with the same identifier before its
// PUBREL is answered but not delivered again. Returns ok, or close when the
// connection was closed.
// props: the message's MQTT 5 properties (see route_message), or null.
handled qos2_publish_in(client *c, const char *topic, std::span<const uint8_t> payload, int retain,
                        uint16_t pid, const msg_props *props = nullptr);
// QoS 2 PUBLISH packets of c awaiting their PUBREL, which count against the
// Receive Maximum the broker announced.
uint32_t qos2_inbound_count(client *c);
// Sends an MQTT 5 acknowledgement (PUBACK, PUBREC) with a reason code, and a
// Reason String when c did not ask for problem information to be left out.
void send_ack_reason(client *c, uint8_t type_flags, uint16_t pid, uint8_t reason, const char *why);
// PUBREL, PUBREC and PUBCOMP of a connection in full mode (byte0 is checked here).
handled qos2_handle_pubrel(client *c, uint8_t byte0, const uint8_t *body, size_t len);
handled qos2_handle_pubrec(client *c, uint8_t byte0, const uint8_t *body, size_t len);
handled qos2_handle_pubcomp(client *c, uint8_t byte0, const uint8_t *body, size_t len);
// The checks of a PUBACK (identifier, MQTT 5 reason code and properties):
// 0, or the reason code to close with.
uint8_t full_check_puback(client *c, uint8_t byte0, const uint8_t *body, size_t len);
// Frees what c holds for QoS 2 (teardown).
void qos2_release(client *c);

// CONNACK (connack.cpp).

// What CONNECT decided, for the MQTT 5 CONNACK.
struct connack_info {
    uint8_t reason; // 0 accepts
    bool session_present;
    bool assigned_id;        // the client sent an empty identifier
    int server_keepalive;    // -1 when the client's keep-alive stands
    const char *reason_text; // Reason String of a refusal, or null
};
// Sends the MQTT 5 CONNACK: accepted with the server's properties, or a
// refusal with its reason code (and Reason String).
void connack_send_v5(client *c, const connack_info &info);

// DISCONNECT and shutdown (disconnect.cpp).

// DISCONNECT from a client in full mode: reason code, properties, a new
// Session Expiry Interval, and whether the will is published.
handled full_handle_disconnect(client *c, uint8_t byte0, const uint8_t *body, size_t len);
// Tells every connected MQTT 5 client that the broker stops (0x8B).
void full_notify_shutdown();
