// C API: the administrative entry points (disconnect a client, remove a
// session or a retained message, the sessions, subscriptions and retained
// reports) and the checks a host's admin front end makes for its own users
// (a password against a "$7$" hash, the access rules for a user). Each takes
// the broker lock; the worker does the socket work (protocol/handlers/admin.cpp).
#include <cstring>

#include "core/acl.h"
#include "core/core.h"
#include "core/passwd.h"
#include "cove.h"
#include "protocol/handlers/admin.h"
#include "protocol/policy/authorize.h"
#include "transport/transport.h"

namespace {

bool running(const char *fn) {
    if (s_broker_running) return true;
    set_last_error("%s: the broker is not running", fn);
    return false;
}

} // namespace

extern "C" COVE_API int mqtt_disconnect_client(const char *client_id) {
    broker_lock lock;
    if (!running("mqtt_disconnect_client")) return -1;
    return admin_disconnect_client(client_id);
}

extern "C" COVE_API int mqtt_remove_session(const char *client_id) {
    broker_lock lock;
    return admin_remove_session(client_id);
}

extern "C" COVE_API int mqtt_delete_retained(const char *topic) {
    broker_lock lock;
    return admin_delete_retained(topic);
}

extern "C" COVE_API const char *mqtt_get_sessions_json(void) {
    broker_lock lock;
    return admin_sessions_json();
}

extern "C" COVE_API const char *mqtt_get_subscriptions_json(void) {
    broker_lock lock;
    return admin_subscriptions_json();
}

extern "C" COVE_API const char *mqtt_get_retained_json(const char *filter, int limit,
                                                       const char *after) {
    broker_lock lock;
    return admin_retained_json(filter, limit, after);
}

extern "C" COVE_API int mqtt_check_password(const char *hash, const char *password) {
    passwd_hash h;
    if (!hash || !password || !passwd_parse(hash, &h)) {
        set_last_error("mqtt_check_password: needs a password and a \"$7$\" hash");
        return -1;
    }
    return passwd_verify(h, (const unsigned char *)password, strlen(password)) ? 1 : 0;
}

extern "C" COVE_API int mqtt_acl_check(const char *username, const char *client_id,
                                       const char *topic, int access) {
    if (!topic || !topic[0] || strlen(topic) >= TOPIC_CAP ||
        (access != MQTT_ACL_SUBSCRIBE && access != MQTT_ACL_PUBLISH && access != MQTT_ACL_READ)) {
        set_last_error("mqtt_acl_check: needs a topic and one access kind");
        return -1;
    }
    broker_lock lock;
    return authorize_check(username ? username : "", client_id ? client_id : "", topic, access) ? 1
                                                                                                : 0;
}
