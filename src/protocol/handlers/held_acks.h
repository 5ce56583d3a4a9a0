// Packets that wait for the disk (sync durability): a PUBACK, PUBREC, SUBACK
// or PUBCOMP whose change is journaled, and a PUBLISH whose queue record is,
// leave only once the journal record is synced; and every later packet to
// the same connection waits behind it (acknowledgements, deliveries of any
// QoS, retained messages, PUBRELs), so a connection's packets keep their
// order (MQTT-4.6.0-2 to 4, and a SUBACK before the retained messages it
// brings). Only PINGRESP, CONNACK and the server's DISCONNECT go at once.
// Everything here runs with s_mutex held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/journal_hooks.h"

struct client;

// ack_send and held_send (core/journal_hooks.h) are defined here;
// protocol/conn_send.h sends through held_send.

// The one release point, called by the worker once per cycle: sends every
// held packet whose records are on disk, oldest first.
void held_acks_release();
// A connection's end: its held packets go unsent.
void held_acks_forget(const client *c);
// Packets waiting for the disk, over all connections.
size_t held_acks_count();
