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
    CLOSE_ADMIN, // mqtt_disconnect_client
};
const char *close_reason_text(uint8_t reason);

// CONNECT accepted: also notes the peer address in the record.
void event_connected(client *c, bool clean_start);
// CONNECT refused for its credentials.
void event_refused(client *c, const char *reason);
// A connected record is being freed.
void event_disconnected(client *c);
void event_subscribed(client *c, const char *filter, int qos);
void event_unsubscribed(client *c, const char *filter);
