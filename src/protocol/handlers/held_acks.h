// Acknowledgements that wait for the disk (sync durability): a PUBACK, PUBREC,
// SUBACK or PUBCOMP whose change is journaled leaves only once the journal
// record is synced, and every later acknowledgement of the same connection
// waits behind it, so a connection's acknowledgements keep the order of its
// packets (MQTT-4.6.0-2 to 4). Everything here runs with s_mutex held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/journal_hooks.h"

struct client;

// ack_send (core/journal_hooks.h, defined here) sends or holds one packet.
// The one release point, called by the worker once per cycle: sends every
// held acknowledgement whose records are on disk, oldest first.
void held_acks_release();
// A connection's end: its held acknowledgements go unsent.
void held_acks_forget(const client *c);
// Acknowledgements waiting for the disk, over all connections.
size_t held_acks_count();
