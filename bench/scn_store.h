// Store scenarios of the load generator (scn_store.cpp).
#pragma once

#include <cstdint>

// Stores `count` distinct retained topics in chunks of 10,000 (the rate of the
// first and the last chunk), then one new subscriber receives them all.
int lg_scn_retained(uint16_t port, int count);
// `sessions` offline persistent sessions subscribed to "#" at QoS 1, then
// `messages` QoS 1 messages of 16 KiB: the broker's resident memory. Stops
// early once the broker holds more than rss_cap_kib (0: no cap).
int lg_scn_memory(uint16_t port, int pid, int sessions, int messages, long rss_cap_kib);
