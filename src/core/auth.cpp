// The credentials table: built from the host's JSON text at start, checked by CONNECT.
// Owns s_auth_users; nothing else allocates or frees it.
#include <yyjson.h>

#include <cstdlib>
#include <cstring>

#include "core/core.h"

static const char *MSG_NOT_JSON =
    "auth_json is not valid JSON; refusing to start an unauthenticated broker";
static const char *MSG_BAD_SHAPE =
    "auth_json must be an array of users or {\"users\":[...]}; refusing to start an "
    "unauthenticated broker";
static const char *MSG_NO_MEMORY = "out of memory while loading auth_json";
static const char *MSG_NO_USERS =
    "auth_json contains no valid users (each needs a \"username\"); refusing to start an "
    "unauthenticated broker";

void auth_free() {
    free(s_auth_users);
    s_auth_users = nullptr;
    s_auth_user_count = 0;
}

// First member of obj named key, or null. yyjson_obj_get also returns the
// first occurrence, but iterate explicitly so the rule is plain to see.
static yyjson_val *first_member(yyjson_val *obj, const char *key) {
    yyjson_obj_iter it = yyjson_obj_iter_with(obj);
    yyjson_val *k;
    while ((k = yyjson_obj_iter_next(&it)) != nullptr) {
        if (yyjson_equals_str(k, key)) return yyjson_obj_iter_get_val(k);
    }
    return nullptr;
}

// A JSON string cut to 127 bytes and at its first NUL byte.
static void copy_json_text(char *dst, yyjson_val *v) {
    copy_text_n(dst, 128, (const unsigned char *)yyjson_get_str(v), yyjson_get_len(v));
}

int auth_load(const char *json) {
    auth_free();
    yyjson_doc *doc = yyjson_read_opts((char *)json, strlen(json), 0, nullptr, nullptr);
    const char *err = nullptr;
    yyjson_val *root = doc ? yyjson_doc_get_root(doc) : nullptr;
    yyjson_val *users = nullptr;
    size_t n = 0;
    if (!doc) {
        err = MSG_NOT_JSON;
        goto done;
    }
    if (yyjson_is_arr(root)) {
        users = root;
    } else if (yyjson_is_obj(root)) {
        users = first_member(root, "users");
        if (!yyjson_is_arr(users)) users = nullptr;
    }
    if (!users) {
        err = MSG_BAD_SHAPE;
        goto done;
    }
    n = yyjson_arr_size(users);
    if (n == 0) goto done;  // an empty list leaves the check off
    s_auth_users = (auth_user *)calloc(n, sizeof(auth_user));
    if (!s_auth_users) {
        err = MSG_NO_MEMORY;
        goto done;
    }
    {
        yyjson_arr_iter it = yyjson_arr_iter_with(users);
        yyjson_val *u;
        while ((u = yyjson_arr_iter_next(&it)) != nullptr) {
            if (!yyjson_is_obj(u)) continue;
            yyjson_val *name = first_member(u, "username");
            if (!yyjson_is_str(name)) continue;
            auth_user *e = &s_auth_users[s_auth_user_count];
            copy_json_text(e->username, name);
            yyjson_val *pass = first_member(u, "password");
            if (yyjson_is_str(pass)) {
                // Bytes as the JSON text gives them, "\u0000" included.
                size_t n = yyjson_get_len(pass);
                e->password_len = n < PASSWORD_MAX ? n : PASSWORD_MAX;
                memcpy(e->password, yyjson_get_str(pass), e->password_len);
            }
            s_auth_user_count++;
        }
    }
    if (s_auth_user_count == 0) err = MSG_NO_USERS;
done:
    if (doc) yyjson_doc_free(doc);
    if (err) {
        auth_free();
        set_last_error("%s", err);
        return -1;
    }
    return 0;
}

// Compares two NUL-terminated texts of at most 127 bytes in time that does not
// depend on where they differ: both 128-byte buffers are always read in full.
static unsigned char diff_names(const char a[128], const char *b_src) {
    char b[128] = {0};
    copy_text(b, sizeof b, b_src);
    unsigned char diff = 0;
    for (size_t i = 0; i < 128; i++) diff |= (unsigned char)(a[i] ^ b[i]);
    return diff;
}

// The same for passwords: every byte of both zero-filled buffers, and the
// lengths, so "secret" never equals "secret\0junk".
static unsigned char diff_passwords(const auth_user &u, const unsigned char b[PASSWORD_MAX + 1],
                                    size_t b_len) {
    unsigned char diff = (unsigned char)((u.password_len ^ b_len) != 0);
    for (size_t i = 0; i < sizeof u.password; i++) diff |= (unsigned char)(u.password[i] ^ b[i]);
    return diff;
}

int auth_check(const char *username, const unsigned char *password, size_t password_len) {
    if (s_auth_user_count == 0) return 1;
    unsigned char pass[PASSWORD_MAX + 1] = {0};
    if (password_len > PASSWORD_MAX) password_len = PASSWORD_MAX;
    if (password_len) memcpy(pass, password, password_len);
    int ok = 0;
    // Every entry is compared, so the time taken does not reveal which matched.
    for (int i = 0; i < s_auth_user_count; i++) {
        const auth_user &u = s_auth_users[i];
        ok |= (diff_names(u.username, username) | diff_passwords(u, pass, password_len)) == 0;
    }
    volatile unsigned char *wipe = pass;
    for (size_t i = 0; i < sizeof pass; i++) wipe[i] = 0;
    return ok;
}
