// The dashboard's live view (live_view.cpp): GET /api/live?filter=F answers
// Server-Sent Events, one per message that passes, from a host subscription
// made for the user that asked.
#pragma once

#include <string>

#include "http_server.h"

// Streams open at once at most; beyond, 503.
constexpr int LIVE_STREAMS_MAX = 8;

// Starts a stream for the (logged-in or anonymous "") user, after checking
// the filter and that the access rules let that user subscribe to it.
void live_view_open(const http_request &req, http_response &resp, const std::string &user);
