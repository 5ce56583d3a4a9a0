// The admin API (/api/...) and the dashboard (/) of `cove`'s HTTP server
// (admin_api.cpp), as routes for http_server_start.
#pragma once

#include <vector>

#include "http_server.h"

std::vector<http_route> admin_routes();
