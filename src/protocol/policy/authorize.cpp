// Authorization: decides CONNECTs, subscriptions, publications and
// deliveries of stored messages, by the host's hooks when it set them and by
// the credentials table and access rules otherwise. Owns the hook settings
// (under s_mutex).
#include "protocol/policy/authorize.h"

#include "core/acl.h"
#include "core/core.h"
#include "protocol/codec/profile.h"
#include "protocol/codec/wire.h"
#include "protocol/conn_send.h"
#include "protocol/connection.h"
#include "transport/engine.h"
#include "transport/events.h"
#include "transport/tls.h"
#include "transport/transport.h"

static mqtt_auth_callback s_auth_hook = nullptr;
static void *s_auth_ctx = nullptr;
static mqtt_acl_callback s_acl_hook = nullptr;
static void *s_acl_ctx = nullptr;

void authorize_set_auth_hook(mqtt_auth_callback fn, void *ctx) {
    s_auth_hook = fn;
    s_auth_ctx = ctx;
}

void authorize_set_acl_hook(mqtt_acl_callback fn, void *ctx) {
    s_acl_hook = fn;
    s_acl_ctx = ctx;
}

int authorize_connect(client *c, const char *username, const uint8_t *password, size_t len) {
    mq(c)->acl_principal = acl_principal_of(username);
    if (!s_auth_hook) return auth_check(username, password, len);
    // The address noted at accept: the PROXY header's source on such a listener.
    char subject[512];
    tls_peer_subject(c, subject, sizeof subject);
    static const unsigned char NONE[1] = {0};
    return s_auth_hook(s_auth_ctx, username, password ? password : NONE, (int)len, mq(c)->client_id,
                       c->peer, subject) != 0;
}

static bool decide_for(const char *client_id, const char *username, int principal,
                       const char *topic, int access, bool is_filter, int hook_access) {
    if (s_acl_hook) return s_acl_hook(s_acl_ctx, client_id, username, topic, hook_access) != 0;
    return acl_allows(principal, username, client_id, topic, access, is_filter);
}

static bool decide(client *c, const char *topic, int access, bool is_filter, int hook_access) {
    return decide_for(mq(c)->client_id, mq(c)->username, mq(c)->acl_principal, topic, access,
                      is_filter, hook_access);
}

bool authorize_subscribe(client *c, const char *filter) {
    const bool ok = decide(c, filter, ACL_READ, true, MQTT_ACL_SUBSCRIBE);
    if (!ok) {
        s_broker.health.acl_denied_subscribe++;
        event_acl_denied(c, "subscribe", filter);
    }
    return ok;
}

bool authorize_publish(client *c, const char *topic) {
    if (!s_acl_hook && !acl_active()) return true;
    const bool ok = decide(c, topic, ACL_WRITE, false, MQTT_ACL_PUBLISH);
    if (!ok) {
        s_broker.health.acl_denied_publish++;
        event_acl_denied(c, "publish", topic);
    }
    return ok;
}

bool authorize_will(const char *client_id, const char *username, const char *topic) {
    if (!s_acl_hook && !acl_active()) return true;
    // The rules may have been loaded again since the will was armed (a stop
    // and start in between), so the principal is looked up afresh.
    const bool ok = decide_for(client_id, username, acl_principal_of(username), topic, ACL_WRITE,
                               false, MQTT_ACL_PUBLISH);
    if (!ok) s_broker.health.acl_denied_publish++;
    return ok;
}

bool authorize_read(client *c, const char *topic) {
    if (!s_acl_hook && !acl_active()) return true;
    const bool ok = decide(c, topic, ACL_READ, false, MQTT_ACL_READ);
    if (!ok) {
        s_broker.health.acl_denied_delivery++;
        event_acl_denied(c, "receive", topic);
    }
    return ok;
}

bool authorize_check(const char *username, const char *client_id, const char *topic, int access) {
    if (s_acl_hook) return s_acl_hook(s_acl_ctx, client_id, username, topic, access) != 0;
    return acl_allows(acl_principal_of(username), username, client_id, topic,
                      access == MQTT_ACL_PUBLISH ? ACL_WRITE : ACL_READ,
                      access == MQTT_ACL_SUBSCRIBE);
}

void authorize_after_reload() {
    for (client *c = s_broker.clients; c; c = c->next) {
        mq(c)->acl_principal = acl_principal_of(mq(c)->username);
        if (s_auth_hook || !c->connected || c->closing || auth_user_listed(mq(c)->username))
            continue;
        // Without this a removed user's connection would go on, and with no
        // rules of its own be allowed everything no ACL file forbids.
        if (profile_of(c).reason_codes && mq(c)->protocol_level == 5)
            send_disconnect(c, WIRE_RC_NOT_AUTHORIZED);
        c->close_reason = CLOSE_NOT_AUTHORIZED;
        worker_close_soon(c);
    }
}

uint8_t authorize_denied_suback(const client *c) {
    return mq(c)->protocol_level == 5 ? 0x87 : 0x80;
}

handled authorize_publish_denied(client *c, int qos, uint16_t pid) {
    if (qos != 1) return handled::ok;
    if (mq(c)->protocol_level == 5) {
        const uint8_t ack[5] = {WIRE_PUBACK << 4, 0x03, (uint8_t)(pid >> 8), (uint8_t)(pid & 0xFF),
                                0x87};
        conn_send(c, ack, sizeof ack);
    } else {
        const uint8_t ack[4] = {WIRE_PUBACK << 4, 0x02, (uint8_t)(pid >> 8), (uint8_t)(pid & 0xFF)};
        conn_send(c, ack, sizeof ack);
    }
    return handled::ok;
}
