// The PUBLISH encoder (publish.cpp): pure, no connection or state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// What an MQTT 5 PUBLISH carries beyond an MQTT 3.1.1 one.
struct publish_v5 {
    std::span<const uint8_t> fwd; // forwarded properties (msg_body::props)
    bool has_expiry = false;
    uint32_t expiry_left = 0;      // the Message Expiry Interval that remains
    uint16_t alias = 0;            // Topic Alias, 0 for none
    bool alias_only = false;       // the topic name is left empty (the alias is known)
    std::span<const uint32_t> ids; // Subscription Identifiers
};

// Layout: type byte, Remaining Length (1 to 4 bytes), topic length and bytes,
// the identifier when QoS is above 0, for level 5 the property block (x, or
// an empty one), then the payload. publish_header writes everything before
// the payload into a buffer of header + room bytes: buf when that fits in
// buf_cap bytes, else a new one; and the offset of the identifier into
// *pid_off; -1 when it cannot be encoded or allocated.
int publish_header(const char *topic, size_t len, int qos, int retain, uint16_t packet_id,
                   int protocol_level, size_t room, uint8_t **out, size_t *hdr_len,
                   const publish_v5 *x = nullptr, size_t *pid_off = nullptr, uint8_t *buf = nullptr,
                   size_t buf_cap = 0);
// A PUBLISH of the given level (3, 4 or 5: an empty property block); the
// caller frees *out. -1 when it cannot be encoded or allocated.
int build_publish_packet(const char *topic, const uint8_t *payload, size_t len, int qos, int retain,
                         uint16_t packet_id, int protocol_level, uint8_t **out, size_t *out_len);
// An MQTT 5 PUBLISH with these properties; the caller frees *out. -1 when it
// cannot be encoded or allocated.
int build_publish_v5(const char *topic, const uint8_t *payload, size_t len, int qos, int retain,
                     uint16_t packet_id, const publish_v5 &x, uint8_t **out, size_t *out_len);
// Bytes of that packet, without encoding it (SIZE_MAX when it cannot be encoded).
size_t publish_v5_size(size_t topic_len, size_t len, int qos, const publish_v5 &x);
