// C API: the password and ACL files, password hashing for the host, the
// host's auth and ACL hooks, and the reload of credentials, rules and certificates. The work is in
// core/auth.cpp, core/acl.cpp, core/passwd.cpp and protocol/policy/authorize.cpp.
#include <cstring>

#include "core/acl.h"
#include "core/core.h"
#include "cove.h"
#include "protocol/policy/authorize.h"
#include "transport/listeners.h"
#include "transport/transport.h"

extern "C" COVE_API int mqtt_set_password_file(const char *path) {
    broker_lock lock;
    if (s_broker_running) {
        set_last_error("mqtt_set_password_file: stop the broker first");
        return -1;
    }
    return auth_set_file(AUTH_FILE_PASSWORDS, path);
}

extern "C" COVE_API int mqtt_set_acl_file(const char *path) {
    broker_lock lock;
    if (s_broker_running) {
        set_last_error("mqtt_set_acl_file: stop the broker first");
        return -1;
    }
    return auth_set_file(AUTH_FILE_ACL, path);
}

extern "C" COVE_API int mqtt_hash_password(const char *password, char *out, int out_cap) {
    // The order matters: null pointers and a short buffer are ruled out before strlen and
    // passwd_make run. A negative out_cap also fails here, before the cast to size_t could turn it
    // into a huge size.
    if (!password || !out || out_cap < (int)PASSWD_TEXT_CAP ||
        passwd_make((const unsigned char *)password, strlen(password), out, (size_t)out_cap) != 0) {
        set_last_error("mqtt_hash_password: needs a password and 256 bytes of room");
        return -1;
    }
    return 0;
}

extern "C" COVE_API int mqtt_set_auth_callback(mqtt_auth_callback fn, void *ctx) {
    broker_lock lock;
    authorize_set_auth_hook(fn, ctx);
    return 0;
}

extern "C" COVE_API int mqtt_set_acl_callback(mqtt_acl_callback fn, void *ctx) {
    broker_lock lock;
    authorize_set_acl_hook(fn, ctx);
    return 0;
}

// Everything is read and checked before anything changes: the TLS contexts
// are made first and installed only once the new credentials and rules are
// in force; a failure anywhere keeps the old ones whole.
static int reload_security(const char *json, bool json_given) {
    broker_lock lock;
    if (!s_broker_running) {
        set_last_error("mqtt_reload_security: the broker is not running");
        return -1;
    }
    const std::string text = json_given ? std::string(json ? json : "") : auth_kept_json();
    listeners_tls_fresh fresh;
    char why[LISTENER_ERROR_CAP + 64];
    if (listeners_tls_prepare(&fresh, why, sizeof why) != 0) {
        set_last_error("reload refused, the old rules stay: %s", why);
        return -1;
    }
    if (auth_reload(text.c_str()) != 0) {
        listeners_tls_finish(&fresh, false);
        set_last_error("reload refused, the old rules stay: %s", last_error_snapshot());
        return -1;
    }
    listeners_tls_finish(&fresh, true);
    auth_keep_json(text.c_str());
    // Whose rules apply to each connection is decided again; every later
    // publish, subscribe and delivery (live or from a session's queue) is
    // checked against the new rules, and a user no longer listed is closed.
    authorize_after_reload();
    return 0;
}

extern "C" COVE_API int mqtt_reload_security(void) {
    return reload_security(nullptr, false);
}

extern "C" COVE_API int mqtt_reload_security_json(const char *auth_json) {
    return reload_security(auth_json, true);
}
