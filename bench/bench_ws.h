// The benchmark client's WebSocket layer: upgrade request, masked binary frames, and
// permessage-deflate in both directions. Client side only; it knows nothing of broker internals.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace bench {

struct ws_conn;

// Sends the upgrade request (subprotocol "mqtt", permessage-deflate offered when asked) on a
// blocking socket and reads the answer up to its blank line. nullptr unless it is a 101.
ws_conn *ws_handshake(int fd, bool offer_deflate);
bool ws_deflate_negotiated(const ws_conn *ws);
void ws_free(ws_conn *ws);

// One binary message carrying `len` bytes of MQTT stream, compressed when negotiated. Waits
// (poll) while the socket is full, so a frame is never left half-written. -1 on failure.
int ws_write_packet(ws_conn *ws, int fd, const uint8_t *data, size_t len);

// Reads what the socket holds, unwraps frames and inflates messages, and copies up to `room`
// MQTT bytes to dst. Returns bytes copied, 0 when nothing is ready yet, -1 when the connection
// closed or sent a malformed frame.
ssize_t ws_read(ws_conn *ws, int fd, uint8_t *dst, size_t room);
// True while decoded bytes wait that a previous ws_read had no room for.
bool ws_pending(const ws_conn *ws);

// Blocking MQTT set-up over the WebSocket connection.
bool ws_mqtt_handshake(ws_conn *ws, int fd, std::string_view client_id);
bool ws_mqtt_subscribe(ws_conn *ws, int fd, const std::vector<std::string_view> &filters,
                       uint8_t qos);

} // namespace bench
