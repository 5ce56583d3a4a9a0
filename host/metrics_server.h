// `cove --http ADDR:PORT` (or --metrics): the broker's HTTP endpoint
// (http_server.h) and the routes it serves.
#pragma once

#include <string>

// True when text is ADDR:PORT, [ADDR6]:PORT or PORT with a numeric address.
bool metrics_addr_valid(const std::string &text);
// PORT alone (or :PORT) as 127.0.0.1:PORT: without an address the endpoint
// listens on loopback only. Anything else unchanged.
std::string metrics_addr_canonical(const std::string &text);
// Binds the listener and starts its thread; false with the reason in err.
bool metrics_server_start(const std::string &addr_port, std::string &err);
// Stops the thread and closes the listener and every connection.
void metrics_server_stop();
