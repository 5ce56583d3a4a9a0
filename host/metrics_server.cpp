// The HTTP endpoint of `cove` on the --metrics address: the route table of
// what it serves, on the server of http_server.cpp. GET /metrics answers
// mqtt_get_metrics_text() (HEAD: its headers alone); the admin API and the
// dashboard are admin_api.cpp's; every other path gets 404 and another
// method 405. A new endpoint is one more entry in routes() below.
#include "metrics_server.h"

#include "admin_api.h"
#include "admin_auth.h"
#include "cove.h"
#include "http_server.h"

namespace {

http_server *s_server = nullptr;

void metrics(const http_request &, http_response &r) {
    r.content_type = "text/plain; version=0.0.4; charset=utf-8";
    r.body = mqtt_get_metrics_text(); // copied: the text is the library's until the next call
}

std::vector<http_route> routes() {
    std::vector<http_route> r = {
        {"/metrics", {"GET"}, metrics},
    };
    for (http_route &a : admin_routes())
        r.push_back(std::move(a));
    return r;
}

} // namespace

bool metrics_addr_valid(const std::string &text) {
    return http_addr_valid(text);
}

bool metrics_server_start(const std::string &addr_port, std::string &err) {
    if (!http_addr_valid(addr_port)) {
        err = "bad --metrics address " + addr_port;
        return false;
    }
    http_limits limits;
    limits.not_found_body =
        "not found: /metrics, /api/... and the dashboard at / are served here\n";
    limits.json_errors = true;
    admin_auth_configure(addr_port);
    std::string why;
    s_server = http_server_start(addr_port, routes(), limits, why);
    if (!s_server) {
        err = "cannot listen for metrics on " + addr_port + ": " + why;
        return false;
    }
    return true;
}

void metrics_server_stop() {
    http_server_stop(s_server);
    s_server = nullptr;
}
