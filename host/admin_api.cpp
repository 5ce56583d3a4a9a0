// The admin API and the dashboard's files on the HTTP server of `cove`:
// every path under /api/ is dispatched here (JSON in and out, errors as
// {"error": ...} with 400 bad input, 401 no login, 403 refused, 404 unknown,
// 405 wrong method, 409 conflict), and / with the dashboard's files is served
// from the bytes built into the program. Identifiers and topics in paths are
// percent-encoded (a '/' inside a topic is %2F). Access checks are
// admin_auth.cpp's; the broker's work is the C API's.
#include "admin_api.h"

#include <yyjson.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "admin_auth.h"
#include "admin_json.h"
#include "cove.h"
#include "dashboard_assets.h"
#include "live_view.h"

namespace {

using api_fn = void (*)(const http_request &, http_response &, const std::string &user,
                        const std::string &arg);

// One row of the dispatch table: api() picks a row by method and path, then calls fn with the user
// name from the access check and the decoded argument. The argument is an empty string for rows
// without has_arg.
struct api_route {
    // Written in the table's own terms: api() turns HEAD into GET before comparing, so a HEAD row
    // would never match.
    const char *method;
    std::string_view path; // exact, or a prefix ending in '/' when has_arg
    bool has_arg;          // the rest of the path is one percent-encoded argument
    const char *suffix;    // after the argument ("/disconnect"), or ""
    api_fn fn;
};

// The body must already be JSON text, since nothing is quoted or checked here. The response status
// is left as it was.
void json_ok(http_response &r, std::string body) {
    r.content_type = "application/json";
    r.body = std::move(body);
}

// The C API's -1: unknown names are 404, a session in use 409, the rest 400.
void api_failed(http_response &r) {
    const std::string why = mqtt_last_error();
    // The status is read out of the error text, so rewording those messages in the C API changes
    // what clients of this API receive. "is online" is tested first and wins if a text holds both
    // phrases.
    const int status = why.find("is online") != std::string::npos ? 409
                       : why.find(": no ") != std::string::npos   ? 404
                                                                  : 400;
    admin_json_error(r, status, why);
}

void get_overview(const http_request &, http_response &r, const std::string &user,
                  const std::string &) {
    // The object is put together as text. The mqtt_get_..._json results go in unquoted and so must
    // each be a complete JSON value, while the version and the user name are plain strings and
    // need admin_json_quote.
    std::string b = "{\"time\":" + std::to_string((long long)time(nullptr));
    b += ",\"version\":" + admin_json_quote(mqtt_version());
    b += std::string(",\"stats\":") + mqtt_get_stats_json();
    b += std::string(",\"health\":") + mqtt_get_health_json();
    b += std::string(",\"storage\":") + mqtt_get_storage_status_json();
    b += std::string(",\"bridges\":") + mqtt_get_bridges_json();
    // PUBLISH packets sent to clients: a counter of the metrics text.
    const char *m = mqtt_get_metrics_text();
    // The leading newline and trailing space tie the match to a sample line that starts with
    // exactly this name, not to a comment line or a longer metric name. A sample on the very first
    // line of the text would not be found.
    static const char SENT[] = "\ncove_messages_sent_total ";
    const char *at = std::strstr(m, SENT);
    // sizeof counts the closing NUL, so one is subtracted to land on the first digit of the value.
    // A counter that is not found is reported as 0.
    b += ",\"messages_sent\":" + std::to_string(at ? std::atoll(at + sizeof SENT - 1) : 0);
    b += ",\"login_required\":";
    b += admin_auth_login_required() ? "true" : "false";
    // An empty user name becomes a JSON null, so the page can tell "nobody" from a name.
    b += ",\"user\":" + (user.empty() ? std::string("null") : admin_json_quote(user)) + "}";
    json_ok(r, std::move(b));
}

void get_clients(const http_request &, http_response &r, const std::string &, const std::string &) {
    json_ok(r, mqtt_get_clients_json());
}
void get_sessions(const http_request &, http_response &r, const std::string &,
                  const std::string &) {
    json_ok(r, mqtt_get_sessions_json());
}
void get_subscriptions(const http_request &, http_response &r, const std::string &,
                       const std::string &) {
    json_ok(r, mqtt_get_subscriptions_json());
}
void get_bridges(const http_request &, http_response &r, const std::string &, const std::string &) {
    json_ok(r, mqtt_get_bridges_json());
}

void get_retained(const http_request &req, http_response &r, const std::string &,
                  const std::string &) {
    // Without a filter parameter, "#" matches every topic that does not begin with "$". An absent
    // "after" is passed on as an empty string.
    std::string filter = "#", limit_text, after;
    // A false result from admin_query counts as an error only when the query holds "filter=";
    // otherwise the parameter is simply absent and the default stays. "after" is handled the same
    // way below.
    if (!req.query.empty() && std::string_view(req.query).find("filter=") != std::string::npos &&
        !admin_query(req.query, "filter", filter))
        return admin_json_error(r, 400, "malformed percent-encoding in filter");
    int limit = 0;
    if (admin_query(req.query, "limit", limit_text)) {
        // Digits only and at most five of them, so std::stoi can neither throw nor overflow: the
        // largest value it can see is 99999. A sign, a space or an empty value gives 400.
        if (limit_text.empty() || limit_text.size() > 5 ||
            limit_text.find_first_not_of("0123456789") != std::string::npos)
            return admin_json_error(r, 400, "limit must be a number from 0 to 1000");
        limit = std::stoi(limit_text);
    }
    if (std::string_view(req.query).find("after=") != std::string::npos &&
        !admin_query(req.query, "after", after))
        return admin_json_error(r, 400, "malformed percent-encoding in after");
    const char *text = mqtt_get_retained_json(filter.c_str(), limit, after.c_str());
    if (!text) return admin_json_error(r, 400, mqtt_last_error());
    json_ok(r, text);
}

void get_live(const http_request &req, http_response &r, const std::string &user,
              const std::string &) {
    live_view_open(req, r, user);
}

void post_disconnect(const http_request &, http_response &r, const std::string &,
                     const std::string &id) {
    // Cutting the identifier at c_str() loses nothing, because route_matches marks an argument
    // holding a NUL as bad and api() answers 400 before any handler runs. The two delete handlers
    // rely on this as well.
    if (mqtt_disconnect_client(id.c_str()) != 0) return api_failed(r);
    json_ok(r, "{\"disconnected\":true}");
}

void delete_session(const http_request &, http_response &r, const std::string &,
                    const std::string &id) {
    if (mqtt_remove_session(id.c_str()) != 0) return api_failed(r);
    json_ok(r, "{\"removed\":true}");
}

void delete_retained(const http_request &, http_response &r, const std::string &,
                     const std::string &topic) {
    if (mqtt_delete_retained(topic.c_str()) != 0) return api_failed(r);
    json_ok(r, "{\"removed\":true}");
}

// {"topic", "payload" or "payload_b64", "qos", "retain"}: published as the
// host, after the access rules let the user publish there.
void post_publish(const http_request &req, http_response &r, const std::string &user,
                  const std::string &) {
    yyjson_doc *doc = yyjson_read(req.body.data(), req.body.size(), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    // For every refusal while doc is still held: it frees the document and then writes the error.
    // It must not be used after the yyjson_doc_free further down, which would free the document
    // twice.
    auto fail = [&](int status, const std::string &why) {
        yyjson_doc_free(doc);
        admin_json_error(r, status, why);
    };
    // Also covers a body that does not parse: yyjson then gives a null document and a null root,
    // and a null value is not an object.
    if (!yyjson_is_obj(root)) return fail(400, "the body must be a JSON object");
    yyjson_val *t = yyjson_obj_get(root, "topic");
    yyjson_val *p = yyjson_obj_get(root, "payload");
    yyjson_val *p64 = yyjson_obj_get(root, "payload_b64");
    yyjson_val *q = yyjson_obj_get(root, "qos");
    yyjson_val *ret = yyjson_obj_get(root, "retain");
    // The length is in bytes, and 65535 is the most an MQTT string can hold, as its length prefix
    // has 16 bits.
    if (!yyjson_is_str(t) || yyjson_get_len(t) == 0 || yyjson_get_len(t) > 65535)
        return fail(400, "topic must be a non-empty string");
    const std::string topic(yyjson_get_str(t), yyjson_get_len(t));
    if (topic.find_first_of("+#") != std::string::npos || topic.find('\0') != std::string::npos)
        return fail(400, "topic must be a topic name, without wildcards");
    // Stays empty when neither member is given, which is a valid publish; with retain set, MQTT
    // takes an empty payload as the removal of the retained message. A member that is present but
    // null is refused as not being a string.
    std::string payload;
    if (p && p64) return fail(400, "give payload or payload_b64, not both");
    if (p && !yyjson_is_str(p)) return fail(400, "payload must be a string");
    if (p) payload.assign(yyjson_get_str(p), yyjson_get_len(p));
    if (p64 && (!yyjson_is_str(p64) || !admin_unbase64(yyjson_get_str(p64), payload)))
        return fail(400, "payload_b64 must be Base64");
    // An unsigned number too large for a signed 64-bit integer comes out of yyjson_get_sint as
    // negative, so the range test refuses it too. A real number such as 1.0 is not an integer to
    // yyjson and is refused.
    if (q && (!yyjson_is_int(q) || yyjson_get_sint(q) < 0 || yyjson_get_sint(q) > 2))
        return fail(400, "qos must be 0, 1 or 2");
    if (ret && !yyjson_is_bool(ret)) return fail(400, "retain must be true or false");
    const int qos = q ? (int)yyjson_get_sint(q) : 0;
    const bool retain = ret && yyjson_get_bool(ret);
    // Strings from yyjson live inside the document, so everything needed below has been copied
    // into locals by now. From here on errors go straight to admin_json_error.
    yyjson_doc_free(doc);
    // Anything but 1 refuses, so a failed check is treated like a denial.
    if (mqtt_acl_check(user.c_str(), "cove-dashboard", topic.c_str(), MQTT_ACL_PUBLISH) != 1)
        return admin_json_error(r, 403, "the access rules do not let this user publish there");
    // The payload goes with its size, so NUL bytes in it are kept.
    if (mqtt_publish_bytes(topic.c_str(), payload.data(), payload.size(), qos, retain ? 1 : 0) != 0)
        return admin_json_error(r, 400, mqtt_last_error());
    json_ok(r, "{\"published\":true}");
}

const api_route API[] = {
    {"GET", "/api/overview", false, "", get_overview},
    {"GET", "/api/clients", false, "", get_clients},
    {"GET", "/api/sessions", false, "", get_sessions},
    {"GET", "/api/subscriptions", false, "", get_subscriptions},
    {"GET", "/api/retained", false, "", get_retained},
    {"GET", "/api/bridges", false, "", get_bridges},
    {"GET", "/api/live", false, "", get_live},
    {"POST", "/api/publish", false, "", post_publish},
    {"POST", "/api/clients/", true, "/disconnect", post_disconnect},
    {"DELETE", "/api/sessions/", true, "", delete_session},
    {"DELETE", "/api/retained/", true, "", delete_retained},
};

// Whether path names the route; *arg gets the decoded argument. *bad is set
// for an argument whose percent-encoding is malformed.
bool route_matches(const api_route &r, std::string_view path, std::string *arg, bool *bad) {
    // For "/api/clients/a%2Fb/disconnect" the prefix leaves "a%2Fb/disconnect", the suffix leaves
    // "a%2Fb", and decoding gives "a/b".
    if (!r.has_arg) return path == r.path;
    if (!path.starts_with(r.path)) return false;
    std::string_view rest = path.substr(r.path.size());
    const std::string_view suffix = r.suffix;
    if (!rest.ends_with(suffix)) return false;
    rest.remove_suffix(suffix.size());
    // The slash test must come before decoding: a raw '/' means a deeper path that is not this
    // route, while %2F belongs to the argument. An empty argument is no match either, so DELETE on
    // "/api/sessions/" ends as 404.
    if (rest.empty() || rest.find('/') != std::string_view::npos) return false;
    *bad = !http_percent_decode(rest, *arg) || arg->find('\0') != std::string::npos;
    return true;
}

void api(const http_request &req, http_response &resp) {
    const std::string_view path = req.path;
    const bool head = req.method == "HEAD";
    // HEAD runs the GET handler and passes the same access check as a reading request.
    const std::string_view method = head ? std::string_view("GET") : req.method;
    if (path == "/api/token")
        return method == "GET" ? admin_auth_token(req, resp)
                               : (resp.headers.emplace_back("Allow", "GET, HEAD"),
                                  admin_json_error(resp, 405, "use GET"));
    // These paths are answered ahead of the table because its rows demand access first, and a
    // login has to be possible before there is one.
    if (path == "/api/login" || path == "/api/logout") {
        if (method != "POST") {
            resp.headers.emplace_back("Allow", "POST");
            return admin_json_error(resp, 405, "use POST");
        }
        return path == "/api/login" ? admin_auth_login(req, resp) : admin_auth_logout(req, resp);
    }
    // Collects the methods of rows whose path fits but whose method does not. If no row takes the
    // request, a non-empty list means 405 and an empty one 404.
    std::string allow;
    for (const api_route &r : API) {
        std::string arg;
        bool bad = false;
        if (!route_matches(r, path, &arg, &bad)) continue;
        if (method != r.method) {
            allow += (allow.empty() ? "" : ", ") + std::string(r.method);
            continue;
        }
        const bool changes = method != "GET";
        // Runs before the malformed-argument answer, so a caller without access gets the refusal
        // and not a 400. Every method other than GET is passed as a change.
        const admin_access a = admin_auth_check(req, true, changes);
        if (!a.ok) return admin_json_error(resp, a.status, a.error);
        if (bad) return admin_json_error(resp, 400, "malformed percent-encoding in the path");
        return r.fn(req, resp, a.user, arg);
    }
    if (!allow.empty()) {
        // HEAD is added because it is served wherever GET is: DELETE on "/api/overview" answers
        // "GET, HEAD", and GET on "/api/publish" answers "POST".
        if (allow.find("GET") != std::string::npos) allow += ", HEAD";
        resp.headers.emplace_back("Allow", allow);
        return admin_json_error(resp, 405, "allowed: " + allow);
    }
    admin_json_error(resp, 404, "no such endpoint");
}

// The dashboard's files: public (they hold no data; the API checks access).
void asset(const http_request &req, http_response &resp) {
    // The same check as for the API, with both flags off. A refusal is sent as plain text here,
    // not as a JSON error.
    const admin_access a = admin_auth_check(req, false, false);
    if (!a.ok) {
        resp.status = a.status;
        resp.body = a.error + "\n";
        return;
    }
    const std::string_view path = req.path == "/" ? std::string_view("/index.html") : req.path;
    for (size_t i = 0; i < DASHBOARD_ASSET_COUNT; i++) {
        const dashboard_asset &d = DASHBOARD_ASSETS[i];
        if (path != d.path) continue;
        resp.content_type = d.type;
        resp.body.assign((const char *)d.data, d.size);
        // The page may run only its own scripts and talk only to this server.
        resp.headers.emplace_back("Content-Security-Policy",
                                  "default-src 'self'; img-src 'self' data:; "
                                  "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
        resp.headers.emplace_back("X-Content-Type-Options", "nosniff");
        // Browsers may keep a copy but must ask again before using it, so a program with newer
        // built-in files is not shown with old ones.
        resp.headers.emplace_back("Cache-Control", "no-cache");
        return;
    }
    resp.status = 404;
}

} // namespace

std::vector<http_route> admin_routes() {
    // PUT and PATCH are listed although no row in the table uses them, so that such requests reach
    // api() and get its JSON 405 or 404.
    static const std::vector<std::string> ALL = {"GET", "POST", "DELETE", "PUT", "PATCH"};
    std::vector<http_route> routes = {
        {"/api/", ALL, api, true},
        {"/", {"GET"}, asset},
    };
    // index.html gets no route of its own because "/" serves it through asset(). Every other
    // built-in file is registered under its exact path, so a new one needs no change here.
    for (size_t i = 0; i < DASHBOARD_ASSET_COUNT; i++)
        if (std::strcmp(DASHBOARD_ASSETS[i].path, "/index.html") != 0)
            routes.push_back({DASHBOARD_ASSETS[i].path, {"GET"}, asset});
    return routes;
}
