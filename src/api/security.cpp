// C API: the password and ACL files, password hashing for the host, and the
// host's auth and ACL hooks. The work is in core/auth.cpp, core/acl.cpp,
// core/passwd.cpp and protocol/authorize.cpp.
#include <cstring>

#include "core/core.h"
#include "cove.h"
#include "protocol/authorize.h"

// Sets where credentials and access decisions come from. File paths are accepted only while
// stopped, since mqtt_broker_start loads the files; the hooks can be exchanged at any time.
// Hashing uses no broker state and takes no lock.
extern "C" COVE_API int mqtt_set_password_file(const char *path) {
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_broker_running) {
        set_last_error("mqtt_set_password_file: stop the broker first");
        return -1;
    }
    return auth_set_file(AUTH_FILE_PASSWORDS, path);
}

extern "C" COVE_API int mqtt_set_acl_file(const char *path) {
    std::lock_guard<std::mutex> lock(s_mutex);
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
    std::lock_guard<std::mutex> lock(s_mutex);
    // Function and context change together under s_mutex, so code holding that lock cannot pair a
    // new hook with the old context.
    authorize_set_auth_hook(fn, ctx);
    return 0;
}

extern "C" COVE_API int mqtt_set_acl_callback(mqtt_acl_callback fn, void *ctx) {
    std::lock_guard<std::mutex> lock(s_mutex);
    authorize_set_acl_hook(fn, ctx);
    return 0;
}
