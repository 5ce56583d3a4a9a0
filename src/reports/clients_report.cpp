// The clients report: one JSON object per connected connection, with its
// identity, peer, protocol, subscriptions, traffic and queues. Reads the
// connection records under s_mutex; owns the report text until the next call.
#include <yyjson.h>

#include <cstdlib>
#include <vector>

#include "core/core.h"
#include "core/json_report.h"
#include "core/utf8_fix.h"
#include "protocol/connection.h"
#include "protocol/state/history.h"
#include "protocol/state/records.h"
#include "reports/reports.h"
#include "transport/transport.h"

namespace {

char *s_clients_json_buf = nullptr;

yyjson_mut_val *text_val(yyjson_mut_doc *doc, const char *s, size_t cap) {
    return utf8_json_str(doc, s, text_len(s, cap));
}

bool add_client(yyjson_mut_doc *doc, yyjson_mut_val *arr, const client *c) {
    yyjson_mut_val *o = yyjson_mut_arr_add_obj(doc, arr);
    if (!o) return false;
    yyjson_mut_val *subs = yyjson_mut_arr(doc);
    if (!subs) return false;
    long long sub_count = 0;
    for (const subscription *s = mq(c)->subs; s && sub_count < 1000000; s = s->next, sub_count++) {
        yyjson_mut_val *so = yyjson_mut_arr_add_obj(doc, subs);
        if (!so ||
            !yyjson_mut_obj_add_val(doc, so, "filter", text_val(doc, s->filter, TOPIC_CAP)) ||
            !yyjson_mut_obj_add_int(doc, so, "qos", s->qos))
            return false;
    }
    // Messages sent at QoS 1 and not yet acknowledged are those of the
    // session's queue that carry a packet identifier.
    long long inflight = 0, queued = 0;
    if (mq(c)->session) {
        queued = (long long)mq(c)->session->queue_count;
        for (const queued_msg *m = mq(c)->session->queue_head; m; m = m->next)
            if (m->packet_id) inflight++;
    }
    return yyjson_mut_obj_add_val(doc, o, "client_id",
                                  text_val(doc, mq(c)->client_id, sizeof mq(c)->client_id)) &&
           yyjson_mut_obj_add_val(doc, o, "username",
                                  text_val(doc, mq(c)->username, sizeof mq(c)->username)) &&
           yyjson_mut_obj_add_str(doc, o, "peer", c->peer) &&
           yyjson_mut_obj_add_int(doc, o, "peer_port", c->peer_port) &&
           yyjson_mut_obj_add_str(doc, o, "listener", c->is_ws ? "websocket" : "tcp") &&
           yyjson_mut_obj_add_int(doc, o, "protocol_level", mq(c)->protocol_level) &&
           yyjson_mut_obj_add_int(doc, o, "keepalive", c->keepalive_s) &&
           yyjson_mut_obj_add_int(doc, o, "connected_since", c->accepted_at) &&
           yyjson_mut_obj_add_val(doc, o, "subscriptions", subs) &&
           yyjson_mut_obj_add_uint(doc, o, "bytes_in", c->bytes_in) &&
           yyjson_mut_obj_add_uint(doc, o, "bytes_out", c->bytes_out) &&
           yyjson_mut_obj_add_uint(doc, o, "messages_in", c->msgs_in) &&
           yyjson_mut_obj_add_uint(doc, o, "messages_out", c->msgs_out) &&
           yyjson_mut_obj_add_uint(doc, o, "queued_bytes", client_output_pending(c)) &&
           yyjson_mut_obj_add_int(doc, o, "inflight", inflight) &&
           yyjson_mut_obj_add_int(doc, o, "session_queue", queued);
}

} // namespace

const char *clients_report_json() {
    // Texts of the records are referred to: the report is written under the lock.
    return json_array_report(&s_clients_json_buf, [](yyjson_mut_doc *doc, yyjson_mut_val *arr) {
        // Connections that completed CONNECT and are not on their way out, oldest first.
        std::vector<const client *> live;
        for (const client *c = s_broker.clients; c; c = c->next)
            if (c->connected && !c->closing && c->sock >= 0) live.push_back(c);
        bool ok = true;
        for (size_t i = live.size(); ok && i > 0; i--)
            ok = add_client(doc, arr, live[i - 1]);
        return ok;
    });
}
