// Binary-safe text fields in JSON: the strict UTF-8 test, the plain or
// "_b64" member rule and the Base64 decoder. No state besides a constant table.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "storage/storage.h"
#include "transport/transport.h"

bool fs_valid_utf8(const unsigned char *bytes, size_t len) {
    size_t i = 0;
    while (i < len) {
        unsigned b = bytes[i];
        size_t extra;
        uint32_t cp;
        if (b == 0) return false; // NUL bytes never go into a plain string
        if (b <= 0x7F) {
            i++;
            continue;
        }
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            cp = b & 0x07;
        } else {
            return false; // stray continuation byte, C0/C1 overlong lead, or F5..FF
        }
        if (i + extra >= len) return false;
        for (size_t k = 1; k <= extra; k++) {
            unsigned c = bytes[i + k];
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
        if (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
        i += extra + 1;
    }
    return true;
}

bool fs_add_text(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *name,
                 const unsigned char *bytes, size_t len) {
    if (!bytes) bytes = (const unsigned char *)"";
    if (fs_valid_utf8(bytes, len)) {
        if (!doc || !yyjson_mut_is_obj(obj)) return false;
        // The plain key is the caller's constant and is not copied.
        return yyjson_mut_obj_add(obj, yyjson_mut_str(doc, name),
                                  yyjson_mut_strncpy(doc, (const char *)bytes, len));
    }
    char key[40];
    snprintf(key, sizeof key, "%s_b64", name);
    size_t cap = fs_b64_buf_size(len);
    char *enc = (char *)malloc(cap);
    bool ok = false;
    if (enc && doc && yyjson_mut_is_obj(obj)) {
        qz_base64_encode(bytes, len, enc, cap);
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

// Value of each byte in the Base64 alphabet, -1 for every other byte ("=" included).
static constexpr std::array<signed char, 256> b64_table = [] {
    std::array<signed char, 256> t{};
    for (auto &e : t)
        e = -1;
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; i++)
        t[(unsigned char)alphabet[i]] = (signed char)i;
    return t;
}();

// Decodes exactly n characters; the first "=" ends the input.
static unsigned char *b64_decode_n(const char *text, size_t n, size_t *len) {
    unsigned char *out = (unsigned char *)malloc(n / 4 * 3 + 4);
    if (!out) return nullptr;
    uint32_t acc = 0;
    int pending = 0;
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = (unsigned char)text[i];
        if (ch == '=') break;
        int v = b64_table[ch];
        if (v < 0) {
            free(out);
            return nullptr;
        }
        acc = (acc << 6) | (uint32_t)v;
        pending += 6;
        if (pending > 7) {
            out[o++] = (unsigned char)(acc >> (pending - 8));
            pending -= 8;
            acc &= (1u << pending) - 1;
        }
    }
    *len = o;
    return out;
}

unsigned char *fs_b64_decode(const char *text, size_t *len) {
    return b64_decode_n(text, strlen(text), len);
}

unsigned char *fs_b64_decode_val(yyjson_val *v, size_t *len) {
    if (!yyjson_is_str(v)) return nullptr;
    // An escaped NUL inside the string is a character outside the alphabet.
    return b64_decode_n(yyjson_get_str(v), yyjson_get_len(v), len);
}
