// The HTTP endpoint of `cove` on the --http (--metrics) address: the route
// table of what it serves, on the server of http_server.cpp. GET /metrics
// answers mqtt_get_metrics_text(), GET /health and GET /clients the health
// and clients reports as JSON (HEAD: the headers alone); the admin API and
// the dashboard are admin_api.cpp's; every other path gets 404 and another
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

void health(const http_request &, http_response &r) {
    r.content_type = "application/json";
    r.body = mqtt_get_health_json();
}

// The clients report names clients, users and addresses: where the admin
// API needs a login (off loopback, or with admin users), so does it.
void clients(const http_request &req, http_response &r) {
    if (admin_auth_login_required()) {
        const admin_access a = admin_auth_check(req, true, false);
        if (!a.ok) return admin_json_error(r, a.status, a.error);
    }
    r.content_type = "application/json";
    r.body = mqtt_get_clients_json();
}

std::vector<http_route> routes() {
    std::vector<http_route> r = {
        {"/metrics", {"GET"}, metrics},
        {"/health", {"GET"}, health},
        {"/clients", {"GET"}, clients},
    };
    for (http_route &a : admin_routes())
        r.push_back(std::move(a));
    return r;
}

} // namespace

bool metrics_addr_valid(const std::string &text) {
    return http_addr_valid(text);
}

std::string metrics_addr_canonical(const std::string &text) {
    if (text.find(':') == std::string::npos) return "127.0.0.1:" + text;
    if (text[0] == ':') return "127.0.0.1" + text;
    return text;
}

bool metrics_server_start(const std::string &addr_port, std::string &err) {
    if (!http_addr_valid(addr_port)) {
        err = "bad --http address " + addr_port;
        return false;
    }
    http_limits limits;
    limits.not_found_body =
        "not found: /metrics, /health, /clients, /api/... and the dashboard at / are served here\n";
    limits.json_errors = true;
    admin_auth_configure(addr_port);
    std::string why;
    s_server = http_server_start(addr_port, routes(), limits, why);
    if (!s_server) {
        err = "cannot listen for HTTP on " + addr_port + ": " + why;
        return false;
    }
    return true;
}

void metrics_server_stop() {
    http_server_stop(s_server);
    s_server = nullptr;
}
