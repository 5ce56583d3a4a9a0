// The credentials table: built from the host's JSON text at start, checked by CONNECT.
// Owns s_broker.auth_users; nothing else allocates or frees it.
#include <yyjson.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/acl.h"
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

static const char *MSG_BAD_HASH =
    "auth_json: a \"password_hash\" is not a $7$ PBKDF2-SHA512 hash; refusing to start";

void auth_free() {
    acl_free();
    free(s_broker.auth_users);
    s_broker.auth_users = nullptr;
    s_broker.auth_user_count = 0;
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
    if (n == 0) goto done; // an empty list leaves the check off
    s_broker.auth_users = (auth_user *)calloc(n, sizeof(auth_user));
    if (!s_broker.auth_users) {
        err = MSG_NO_MEMORY;
        goto done;
    }
    {
        yyjson_arr_iter it = yyjson_arr_iter_with(users);
        yyjson_val *u;
        while ((u = yyjson_arr_iter_next(&it)) != nullptr) {
            if (!yyjson_is_obj(u)) continue;
            yyjson_val *name = first_member(u, "username");
            const bool anonymous = yyjson_is_true(first_member(u, "anonymous"));
            if (!yyjson_is_str(name) && !anonymous) continue;
            auth_user *e = &s_broker.auth_users[s_broker.auth_user_count];
            e->anonymous = anonymous;
            if (!anonymous) copy_json_text(e->username, name);
            yyjson_val *pass = first_member(u, "password");
            yyjson_val *hash = first_member(u, "password_hash");
            if (hash) {
                if (!yyjson_is_str(hash) ||
                    !passwd_parse({yyjson_get_str(hash), yyjson_get_len(hash)}, &e->hash)) {
                    err = MSG_BAD_HASH;
                    goto done;
                }
                e->has_hash = true;
            } else if (yyjson_is_str(pass)) {
                // Bytes as the JSON text gives them, "\u0000" included.
                size_t n = yyjson_get_len(pass);
                e->password_len = n < PASSWORD_MAX ? n : PASSWORD_MAX;
                memcpy(e->password, yyjson_get_str(pass), e->password_len);
            }
            if (const char *bad = acl_load_entry(u, e->username, anonymous)) {
                set_last_error("auth_json: %s; refusing to start", bad);
                auth_free();
                yyjson_doc_free(doc);
                return -1;
            }
            s_broker.auth_user_count++;
        }
    }
    if (s_broker.auth_user_count == 0) err = MSG_NO_USERS;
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
    for (size_t i = 0; i < 128; i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff;
}

// The same for passwords: every byte of both zero-filled buffers, and the
// lengths, so "secret" never equals "secret\0junk".
static unsigned char diff_passwords(const auth_user &u, const unsigned char b[PASSWORD_MAX + 1],
                                    size_t b_len) {
    unsigned char diff = (unsigned char)((u.password_len ^ b_len) != 0);
    for (size_t i = 0; i < sizeof u.password; i++)
        diff |= (unsigned char)(u.password[i] ^ b[i]);
    return diff;
}

// A hash that matches no password, verified when the name has no hashed
// entry, so that a failed login costs one derivation whether or not the user exists.
static passwd_hash dummy_hash(uint32_t iterations) {
    passwd_hash h{};
    h.iterations = iterations;
    h.salt_len = PASSWD_SALT_LEN;
    memset(h.hash, 0xA5, sizeof h.hash);
    return h;
}

int auth_check(const char *username, const unsigned char *password, size_t password_len) {
    if (s_broker.auth_user_count == 0) return 1;
    if (!username) username = "";
    unsigned char pass[PASSWORD_MAX + 1] = {0};
    size_t cut_len = password_len > PASSWORD_MAX ? PASSWORD_MAX : password_len;
    if (cut_len) memcpy(pass, password, cut_len);
    int ok = 0;
    // Every entry is compared, so the time taken does not reveal which matched.
    // The first hashed entry of the name is picked without a branch on it.
    int hashed = -1;
    uint32_t iterations = 0;
    for (int i = 0; i < s_broker.auth_user_count; i++) {
        const auth_user &u = s_broker.auth_users[i];
        if (u.anonymous) {
            ok |= username[0] == 0;
            continue;
        }
        const int same_name = diff_names(u.username, username) == 0;
        if (u.has_hash) {
            if (!iterations) iterations = u.hash.iterations;
            const int take = same_name & (hashed < 0);
            hashed = take ? i : hashed;
            continue;
        }
        ok |= (same_name & (diff_passwords(u, pass, cut_len) == 0));
    }
    if (iterations) {
        // Hashed passwords are checked on their whole length.
        const passwd_hash none = dummy_hash(iterations);
        const passwd_hash &h = hashed >= 0 ? s_broker.auth_users[hashed].hash : none;
        ok |= passwd_verify(h, password, password_len) & (hashed >= 0);
    }
    volatile unsigned char *wipe = pass;
    for (size_t i = 0; i < sizeof pass; i++)
        wipe[i] = 0;
    return ok;
}

bool auth_user_listed(const char *username) {
    if (s_broker.auth_user_count == 0) return true;
    if (!username) username = "";
    for (int i = 0; i < s_broker.auth_user_count; i++) {
        const auth_user &u = s_broker.auth_users[i];
        if (u.anonymous ? username[0] == 0 : diff_names(u.username, username) == 0) return true;
    }
    return false;
}

int auth_add_password_file(const char *text, size_t len, const char *name) {
    std::string_view rest(text, len);
    int line_no = 0, users = 0;
    // Count the users first: the table grows once.
    for (int pass = 0; pass < 2; pass++) {
        std::string_view t = rest;
        line_no = 0;
        while (!t.empty()) {
            line_no++;
            size_t nl = t.find('\n');
            std::string_view line = t.substr(0, nl);
            t.remove_prefix(nl == std::string_view::npos ? t.size() : nl + 1);
            std::string_view user;
            passwd_hash h;
            const int r = passwd_file_line(line, &user, &h);
            if (r < 0) {
                set_last_error("password file %s line %d: expected user:$7$ITERATIONS$SALT$HASH",
                               name, line_no);
                return -1;
            }
            if (r == 0) continue;
            if (pass == 0) {
                users++;
                continue;
            }
            auth_user &e = s_broker.auth_users[s_broker.auth_user_count++];
            e = auth_user{};
            copy_text_n(e.username, sizeof e.username, (const unsigned char *)user.data(),
                        user.size());
            e.has_hash = true;
            e.hash = h;
        }
        if (pass == 0) {
            if (users == 0) {
                set_last_error("password file %s holds no users; refusing to start an "
                               "unauthenticated broker",
                               name);
                return -1;
            }
            auth_user *grown = (auth_user *)realloc(s_broker.auth_users,
                                                    sizeof(auth_user) *
                                                        (size_t)(s_broker.auth_user_count + users));
            if (!grown) {
                set_last_error("%s", MSG_NO_MEMORY);
                return -1;
            }
            s_broker.auth_users = grown;
        }
    }
    return 0;
}

static std::string s_file_paths[2]; // by auth_file_kind

int auth_set_file(auth_file_kind kind, const char *path) {
    s_file_paths[kind] = path ? path : "";
    return 0;
}

// The whole file, or false with the reason in the last error.
static bool read_whole(const std::string &path, std::string *out) {
    FILE *f = fopen(path.c_str(), "rbe");
    if (!f) {
        set_last_error("cannot read %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    const bool ok = !ferror(f);
    fclose(f);
    if (!ok) set_last_error("cannot read %s", path.c_str());
    return ok;
}

int auth_load_files() {
    for (int kind = 0; kind < 2; kind++) {
        const std::string &path = s_file_paths[kind];
        if (path.empty()) continue;
        std::string text;
        int r = -1;
        if (read_whole(path, &text))
            r = kind == AUTH_FILE_PASSWORDS
                    ? auth_add_password_file(text.data(), text.size(), path.c_str())
                    : acl_load_file(text.data(), text.size(), path.c_str());
        if (r != 0) {
            auth_free();
            return -1;
        }
    }
    return 0;
}

int auth_reload(const char *json) {
    auth_user *old_users = s_broker.auth_users;
    const int old_count = s_broker.auth_user_count;
    acl_tables *old_rules = acl_tables_take();
    s_broker.auth_users = nullptr;
    s_broker.auth_user_count = 0;
    int r = json && json[0] ? auth_load(json) : 0;
    if (r == 0) r = auth_load_files();
    if (r != 0) {
        auth_free(); // what was built so far
        s_broker.auth_users = old_users;
        s_broker.auth_user_count = old_count;
        acl_tables_restore(old_rules);
        return -1;
    }
    free(old_users);
    acl_tables_drop(old_rules);
    return 0;
}

static std::string s_kept_json;

void auth_keep_json(const char *json) {
    s_kept_json = json ? json : "";
}

const std::string &auth_kept_json() {
    return s_kept_json;
}
