// Binary-safe text fields in JSON: the plain or "_b64" member rule and the
// Base64 member decoder. No state.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base64.h"
#include "core/text_fields.h"
#include "core/utf8.h"

bool fs_add_text(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *name,
                 const unsigned char *bytes, size_t len) {
    if (!bytes) bytes = (const unsigned char *)"";
    if (utf8_valid_text(bytes, len)) {
        if (!doc || !yyjson_mut_is_obj(obj)) return false;
        // The plain key is the caller's constant and is not copied.
        return yyjson_mut_obj_add(obj, yyjson_mut_str(doc, name),
                                  yyjson_mut_strncpy(doc, (const char *)bytes, len));
    }
    char key[40];
    snprintf(key, sizeof key, "%s_b64", name);
    size_t cap = base64_encoded_size(len);
    char *enc = (char *)malloc(cap);
    bool ok = false;
    if (enc && doc && yyjson_mut_is_obj(obj)) {
        base64_encode(bytes, len, enc, cap);
        ok = yyjson_mut_obj_add(obj, yyjson_mut_strcpy(doc, key), yyjson_mut_strcpy(doc, enc));
    }
    free(enc);
    return ok;
}

const unsigned char *fs_get_text(yyjson_val *obj, const char *name, unsigned char **to_free,
                                 size_t *len) {
    *to_free = nullptr;
    if (!yyjson_is_obj(obj)) return nullptr;
    yyjson_val *v = yyjson_obj_getn(obj, name, strlen(name));
    if (yyjson_is_str(v)) {
        *len = yyjson_get_len(v);
        return (const unsigned char *)yyjson_get_str(v);
    }
    char key[40];
    int klen = snprintf(key, sizeof key, "%s_b64", name);
    if (klen < 0 || (size_t)klen >= sizeof key) return nullptr;
    v = yyjson_obj_getn(obj, key, (size_t)klen);
    size_t n = 0;
    unsigned char *buf = fs_b64_decode_val(v, &n);
    if (!buf) return nullptr;
    *to_free = buf;
    *len = n;
    return buf;
}

unsigned char *fs_b64_decode_val(yyjson_val *v, size_t *len) {
    if (!yyjson_is_str(v)) return nullptr;
    // An escaped NUL inside the string is a character outside the alphabet.
    return base64_decode(yyjson_get_str(v), yyjson_get_len(v), len);
}
