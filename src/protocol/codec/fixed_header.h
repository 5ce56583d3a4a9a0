// The fixed-header rules of packets from a connected client (fixed_header.cpp):
// the flags each packet type must carry and the types a client may not send.
// Pure: no connection or broker state.
#pragma once

#include <cstddef>
#include <cstdint>

// Checks the fixed header flags of a packet from a connected client whose
// protocol level is protocol_level (4 or 5). Returns 0 when it may be
// handled, or the reason code to close with.
uint8_t fixed_header_check(int protocol_level, uint8_t byte0, size_t len);
