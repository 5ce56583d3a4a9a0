// Connection events for the host's event callback (events.cpp): the texts are
// built from the connection record and queued on the delivery thread. Every
// function here needs s_mutex held and costs nothing while no callback is set.
#pragma once

#include <cstdint>

struct client;

// Why a connection ended, kept in client::close_reason. 0 (unset) reads as a
// protocol error, the cause of every other close the engine makes.
enum close_reason_t : uint8_t {
    CLOSE_PROTOCOL_ERROR = 0,
    CLOSE_CLIENT_DISCONNECT,
    CLOSE_KEEPALIVE,
    CLOSE_TAKEN_OVER,
    CLOSE_BACKLOG,
    CLOSE_BROKER_STOP,
    CLOSE_CONNECTION_LOST,
    CLOSE_QUOTA,          // closed with 0x97: what it made the broker hold passed a bound
    CLOSE_WS_CLOSED,      // a WebSocket close frame with 1000, 1001 or no code: a normal end
    CLOSE_ADMIN,          // mqtt_disconnect_client
    CLOSE_NOT_AUTHORIZED, // its user left the credentials at a reload
};
const char *close_reason_text(uint8_t reason);

// CONNECT accepted. The peer address is the one noted at accept.
void event_connected(client *c, bool clean_start);
// CONNECT refused for its credentials (counted in the health record too).
void event_refused(client *c, const char *reason);
// A connected record is being freed.
void event_disconnected(client *c);
void event_subscribed(client *c, const char *filter, int qos);
void event_unsubscribed(client *c, const char *filter);
// A subscription, publication or delivery the access rules (or the host's
// hook) refused; action is "subscribe", "publish" or "receive".
void event_acl_denied(client *c, const char *action, const char *topic);
// A TLS handshake that failed, with the reason.
void event_tls_failed(client *c, const char *reason);
// A bridge link that came up, or went down with the reason.
void event_bridge(const char *name, bool connected, const char *remote, const char *reason);
