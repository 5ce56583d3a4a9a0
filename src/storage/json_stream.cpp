// Compact JSON written piece by piece to a stdio stream, for the state files
// that are too large to build as one document. Owns no file and no buffer.
//
// The bytes are exactly those the JSON library writes for the same document
// with default flags: no white space, '"' and '\' escaped with a backslash,
// \b \f \n \r \t as short escapes, every other byte below 0x20 as \u00XX with
// upper-case hex digits, '/' and all UTF-8 beyond ASCII written as they are.
// Strings are written plain only when utf8_valid_text accepts them; everything
// else goes through fs_json_text, the same plain-or-"_b64" rule as fs_add_text.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/base64.h"
#include "core/utf8.h"
#include "storage/storage.h"
#include "transport/transport.h"

void fs_json_raw(fs_json_out *w, const void *p, size_t n) {
    if (!w->ok || n == 0) return;
    if (fwrite(p, 1, n, w->f) != n) w->ok = false;
}

void fs_json_key(fs_json_out *w, const char *key, bool first) {
    if (!first) fs_json_raw(w, ",", 1);
    fs_json_raw(w, "\"", 1);
    fs_json_raw(w, key, strlen(key));
    fs_json_raw(w, "\":", 2);
}

void fs_json_str(fs_json_out *w, const unsigned char *p, size_t n) {
    static constexpr char hex[] = "0123456789ABCDEF";
    fs_json_raw(w, "\"", 1);
    // Runs of bytes that need no escape go out in one piece.
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = p[i];
        if (ch >= 0x20 && ch != '"' && ch != '\\') continue;
        fs_json_raw(w, p + run, i - run);
        run = i + 1;
        char esc[6] = {'\\', 0, 0, 0, 0, 0};
        size_t len = 2;
        switch (ch) {
        case '"':
            esc[1] = '"';
            break;
        case '\\':
            esc[1] = '\\';
            break;
        case '\b':
            esc[1] = 'b';
            break;
        case '\f':
            esc[1] = 'f';
            break;
        case '\n':
            esc[1] = 'n';
            break;
        case '\r':
            esc[1] = 'r';
            break;
        case '\t':
            esc[1] = 't';
            break;
        default:
            memcpy(esc + 1, "u00", 3);
            esc[4] = hex[ch >> 4];
            esc[5] = hex[ch & 15];
            len = 6;
        }
        fs_json_raw(w, esc, len);
    }
    fs_json_raw(w, p + run, n - run);
    fs_json_raw(w, "\"", 1);
}

void fs_json_int(fs_json_out *w, int64_t v) {
    char buf[24];
    int n = snprintf(buf, sizeof buf, "%" PRId64, v);
    if (n > 0 && (size_t)n < sizeof buf)
        fs_json_raw(w, buf, (size_t)n);
    else
        w->ok = false;
}

void fs_json_bool(fs_json_out *w, bool v) {
    if (v)
        fs_json_raw(w, "true", 4);
    else
        fs_json_raw(w, "false", 5);
}

void fs_json_b64(fs_json_out *w, const unsigned char *p, size_t n) {
    if (!w->b64) {
        w->ok = false;
        return;
    }
    fs_json_raw(w, "\"", 1);
    // Whole groups of three bytes per chunk, so only the last chunk is padded
    // and the text equals the encoding of the payload in one piece.
    static_assert(FS_B64_CHUNK % 3 == 0);
    for (size_t at = 0; at < n && w->ok; at += FS_B64_CHUNK) {
        size_t m = n - at < FS_B64_CHUNK ? n - at : FS_B64_CHUNK;
        base64_encode(p + at, m, w->b64, base64_encoded_size(FS_B64_CHUNK));
        fs_json_raw(w, w->b64, (m + 2) / 3 * 4);
    }
    fs_json_raw(w, "\"", 1);
}

void fs_json_text(fs_json_out *w, const char *name, const unsigned char *p, size_t n, bool first) {
    if (!p) p = (const unsigned char *)"";
    if (utf8_valid_text(p, n)) {
        fs_json_key(w, name, first);
        fs_json_str(w, p, n);
        return;
    }
    char key[40];
    snprintf(key, sizeof key, "%s_b64", name);
    fs_json_key(w, key, first);
    fs_json_b64(w, p, n);
}
