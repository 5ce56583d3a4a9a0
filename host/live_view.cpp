// The live view: each GET /api/live?filter=F is a host subscription to F,
// made only when the access rules let the user (the logged-in one, or the
// anonymous client without a login) subscribe to F; retained messages that
// come first are checked for reading one by one, as the broker checks them
// for a client. The subscription's callback (the library's delivery thread)
// turns each message into one Server-Sent Event and pushes it onto the
// stream, whose buffer is bounded: what a slow browser cannot take is
// dropped and counted, and each event says how many were dropped so far.
// Payloads beyond LIVE_PAYLOAD_MAX are cut (the event says so). The
// subscription ends when the browser goes or the server stops.
#include "live_view.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include "admin_auth.h"
#include "admin_json.h"
#include "cove.h"

namespace {

constexpr size_t LIVE_BUFFER_BYTES = 256 * 1024;
constexpr size_t LIVE_PAYLOAD_MAX = 16 * 1024;

struct live_sub {
    std::shared_ptr<http_stream> stream;
    std::string user;
    std::atomic<long long> dropped{0};
    int id = 0;
};

std::atomic<int> s_open{0};

void on_message(void *ctx, const char *topic, const void *payload, size_t len, int qos, int retain,
                const char *) {
    auto *l = (live_sub *)ctx;
    // Retained messages are read from the store: the user must be let read each.
    if (retain && mqtt_acl_check(l->user.c_str(), "cove-dashboard", topic, MQTT_ACL_READ) != 1)
        return;
    const size_t shown = len < LIVE_PAYLOAD_MAX ? len : LIVE_PAYLOAD_MAX;
    std::string ev = "data: {\"time\":" + std::to_string((long long)time(nullptr));
    ev += admin_json_member(",", "topic", topic);
    ev += admin_json_member(",", "payload", std::string_view((const char *)payload, shown));
    char tail[160];
    std::snprintf(tail, sizeof tail,
                  ",\"payload_len\":%zu,\"truncated\":%s,\"qos\":%d,\"retain\":%s,\"dropped\":%lld}"
                  "\n\n",
                  len, shown < len ? "true" : "false", qos, retain ? "true" : "false",
                  l->dropped.load());
    ev += tail;
    if (!http_stream_push(*l->stream, ev)) l->dropped++;
}

} // namespace

void live_view_open(const http_request &req, http_response &resp, const std::string &user) {
    std::string filter;
    if (!admin_query(req.query, "filter", filter) || filter.empty())
        return admin_json_error(resp, 400, "give ?filter=TOPIC-FILTER (percent-encoded)");
    const int allowed =
        mqtt_acl_check(user.c_str(), "cove-dashboard", filter.c_str(), MQTT_ACL_SUBSCRIBE);
    if (allowed < 0) return admin_json_error(resp, 400, "invalid filter");
    if (allowed == 0)
        return admin_json_error(
            resp, 403,
            "the access rules do not let " +
                (user.empty() ? std::string("anonymous clients") : "user " + user) +
                " subscribe to that filter");
    if (s_open.fetch_add(1) >= LIVE_STREAMS_MAX) {
        s_open--;
        return admin_json_error(resp, 503, "too many live views open");
    }
    auto *l = new live_sub;
    l->user = user;
    l->stream = http_stream_new(LIVE_BUFFER_BYTES, [l] {
        // On the server thread, when the browser went: once this returns the
        // callback is not running and never runs again.
        mqtt_host_unsubscribe(l->id);
        delete l;
        s_open--;
    });
    http_stream_push(*l->stream, ": live view\n\n");
    l->id = mqtt_host_subscribe(filter.c_str(), 0, on_message, l);
    if (l->id < 0) {
        const std::string why = mqtt_last_error();
        delete l;
        s_open--;
        return admin_json_error(resp, 400, why);
    }
    resp.content_type = "text/event-stream";
    resp.stream = l->stream;
}
