// Connection events: one JSON object per event, built from the connection
// record under s_mutex and handed to the delivery thread, which calls the
// host's event callback in the order the events happened.
#include "transport/events.h"

#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/memory_cap.h"
#include "core/utf8_fix.h"
#include "delivery/delivery.h"
#include "transport/engine.h"
#include "transport/transport.h"

// Turns a record's close_reason into the text that event_disconnected reports. The results are
// string literals, so the JSON document can hold the bare pointer without a copy.
const char *close_reason_text(uint8_t reason) {
    switch (reason) {
    case CLOSE_CLIENT_DISCONNECT:
        return "disconnect";
    case CLOSE_KEEPALIVE:
        return "keepalive_timeout";
    case CLOSE_TAKEN_OVER:
        return "taken_over";
    case CLOSE_BACKLOG:
        return "output_backlog";
    case CLOSE_BROKER_STOP:
        return "broker_stop";
    case CLOSE_CONNECTION_LOST:
        return "connection_lost";
    case CLOSE_QUOTA:
        return "quota_exceeded";
    case CLOSE_WS_CLOSED:
        return "websocket_close";
    case CLOSE_ADMIN:
        return "administrative_action";
    case CLOSE_NOT_AUTHORIZED:
        return "not_authorized";
    // A value without a case of its own ends up here, so a new CLOSE_ constant is reported as a
    // protocol error until it gets a case above.
    default:
        return "protocol_error";
    }
}

namespace {

// Starts an event object with its name and the connection's identity.
yyjson_mut_val *begin(yyjson_mut_doc *doc, const char *name, const client *c) {
    // Nothing here is checked for failure: yyjson's adders do nothing when handed a null object,
    // and a document without a root yields no text, so an allocation failure here ends as a
    // dropped event in finish().
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, o);
    yyjson_mut_obj_add_str(doc, o, "event", name);
    const conn_identity who = engine_identity(c);
    // The writer runs without flags and then rejects a string that is not valid UTF-8, which would
    // lose the whole event. Texts a client chose therefore go through utf8_json_str, with explicit
    // lengths. Before CONNECT both are empty.
    yyjson_mut_obj_add_val(doc, o, "client_id",
                           utf8_json_str(doc, who.client_id, who.client_id_len));
    yyjson_mut_obj_add_val(doc, o, "username", utf8_json_str(doc, who.username, who.username_len));
    // Stored by pointer, not copied: the record must stay unchanged until finish() has written the
    // document, which each caller does before it returns.
    yyjson_mut_obj_add_str(doc, o, "peer", c->peer);
    yyjson_mut_obj_add_int(doc, o, "peer_port", c->peer_port);
    return o;
}

// Serialises the document, offers the text and frees both, so doc must not be used afterwards. The
// text comes from yyjson's default allocator, hence plain free(); when writing fails it is null
// and the event is dropped.
void finish(yyjson_mut_doc *doc) {
    char *text = yyjson_mut_write(doc, 0, nullptr);
    if (text) delivery_offer_event(text);
    free(text);
    yyjson_mut_doc_free(doc);
}

// The memory cap names each kind of decision once per episode: an event of
// its own, with no connection.
void memory_limit_event(const char *what, uint64_t limit, int64_t used) {
    // Asked before anything is allocated, so an event nobody receives costs only this check.
    if (!delivery_events_on()) return;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return;
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, o);
    yyjson_mut_obj_add_str(doc, o, "event", "memory_limit");
    yyjson_mut_obj_add_str(doc, o, "action", what);
    yyjson_mut_obj_add_uint(doc, o, "limit_bytes", limit);
    yyjson_mut_obj_add_int(doc, o, "used_bytes", used);
    finish(doc);
}

// The comma expression installs the hook during static initialisation and then yields true; the
// variable exists only to make that assignment run.
[[maybe_unused]] const bool s_memory_limit_event_set = (s_memcap_notify = memory_limit_event, true);

} // namespace

void event_connected(client *c, bool clean_start) {
    if (!delivery_events_on()) return;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return;
    yyjson_mut_val *o = begin(doc, "connected", c);
    yyjson_mut_obj_add_int(doc, o, "protocol_level", engine_identity(c).protocol_level);
    yyjson_mut_obj_add_int(doc, o, "keepalive", c->keepalive_s);
    yyjson_mut_obj_add_bool(doc, o, "clean_start", clean_start);
    yyjson_mut_obj_add_bool(doc, o, "websocket", c->is_ws != 0);
    // A session pointer on the record is what counts as TLS here.
    yyjson_mut_obj_add_bool(doc, o, "tls", c->tls != nullptr);
    finish(doc);
}

// The reason is held by pointer until finish() has written it, so it only has to outlive this
// call.
void event_refused(client *c, const char *reason) {
    s_broker.health.refused_logins++; // counted for the metrics, events or not
    if (!delivery_events_on()) return;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return;
    yyjson_mut_val *o = begin(doc, "refused", c);
    yyjson_mut_obj_add_int(doc, o, "protocol_level", engine_identity(c).protocol_level);
    yyjson_mut_obj_add_str(doc, o, "reason", reason);
    finish(doc);
}

void event_disconnected(client *c) {
    // A record whose connected flag is not set closes without this event. The caller must
    // therefore report before it clears the flag or the identity that begin() reads.
    if (!c->connected || !delivery_events_on()) return;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return;
    yyjson_mut_val *o = begin(doc, "disconnected", c);
    yyjson_mut_obj_add_str(doc, o, "reason", close_reason_text(c->close_reason));
    finish(doc);
}

void event_subscribed(client *c, const char *filter, int qos) {
    if (!delivery_events_on()) return;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return;
    yyjson_mut_val *o = begin(doc, "subscribed", c);
    // The filter is measured by text_len with TOPIC_CAP and passed with that length, through the
    // same UTF-8 step as the client's identity.
    yyjson_mut_obj_add_val(doc, o, "filter",
                           utf8_json_str(doc, filter, text_len(filter, TOPIC_CAP)));
    yyjson_mut_obj_add_int(doc, o, "qos", qos);
    finish(doc);
}

void event_unsubscribed(client *c, const char *filter) {
    if (!delivery_events_on()) return;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return;
    yyjson_mut_val *o = begin(doc, "unsubscribed", c);
    yyjson_mut_obj_add_val(doc, o, "filter",
                           utf8_json_str(doc, filter, text_len(filter, TOPIC_CAP)));
    finish(doc);
}

// The action is stored as it is, by pointer, while the topic takes the UTF-8 step because an
// invalid byte in it would cost the whole event.
void event_acl_denied(client *c, const char *action, const char *topic) {
    if (!delivery_events_on()) return;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return;
    yyjson_mut_val *o = begin(doc, "acl_denied", c);
    yyjson_mut_obj_add_str(doc, o, "action", action);
    yyjson_mut_obj_add_val(doc, o, "topic", utf8_json_str(doc, topic, text_len(topic, TOPIC_CAP)));
    finish(doc);
}

void event_tls_failed(client *c, const char *reason) {
    if (!delivery_events_on()) return;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return;
    yyjson_mut_val *o = begin(doc, "tls_failed", c);
    // Copied into the document, so the event does not depend on the caller's buffer after this
    // line.
    yyjson_mut_obj_add_strcpy(doc, o, "reason", reason);
    finish(doc);
}

// A bridge event is described by name and remote instead of a client record, so the root object is
// built here and not by begin().
void event_bridge(const char *name, bool connected, const char *remote, const char *reason) {
    if (!delivery_events_on()) return;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return;
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, o);
    yyjson_mut_obj_add_str(doc, o, "event", connected ? "bridge_connected" : "bridge_lost");
    yyjson_mut_obj_add_strcpy(doc, o, "name", name);
    yyjson_mut_obj_add_strcpy(doc, o, "remote", remote);
    // The reason is read only for a lost link: with connected true the object ends after "remote"
    // and the argument is ignored.
    if (!connected) yyjson_mut_obj_add_strcpy(doc, o, "reason", reason);
    finish(doc);
}
