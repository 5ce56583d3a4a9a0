// UTF-8 checking and repair of the texts that the JSON reports show. Pure
// functions over byte ranges; they touch no broker state and need no lock.
//
// A report string may come from any peer: a binary payload, a text cut in the
// middle of a character. The JSON writer refuses such strings, so instead of
// losing the whole report each maximal invalid subpart becomes one U+FFFD:
// a lead byte followed by the continuation bytes that were still acceptable
// for it is one subpart, and the byte that broke the sequence is looked at
// again as the start of the next one.
#include <yyjson.h>

#include <cstdlib>
#include <cstring>

#include "history/history.h"

namespace {

constexpr char REPLACEMENT[3] = {(char)0xEF, (char)0xBF, (char)0xBD};

// Length of the sequence starting at s[i] (i < n) and whether it is a
// well-formed character. For an invalid one the length is that of its maximal
// subpart, at least 1.
size_t sequence_at(const uint8_t *s, size_t n, size_t i, bool *ok) {
    uint8_t b = s[i];
    *ok = true;
    if (b < 0x80) return 1;
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;  // no overlong three-byte forms
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;  // no overlong four-byte forms
        if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        *ok = false;  // continuation byte without a lead, C0, C1, F5..FF
        return 1;
    }
    size_t j = 1;
    while (j <= need && i + j < n) {
        uint8_t c = s[i + j];
        if (c < lo || c > hi) break;
        lo = 0x80;
        hi = 0xBF;
        j++;
    }
    if (j != need + 1) *ok = false;
    return j;
}

}  // namespace

size_t text_len(const void *s, size_t n) {
    if (!s) return 0;
    const void *nul = memchr(s, 0, n);
    return nul ? (size_t)((const uint8_t *)nul - (const uint8_t *)s) : n;
}

bool utf8_valid(const uint8_t *s, size_t n) {
    size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            i++;
            continue;
        }
        bool ok;
        i += sequence_at(s, n, i, &ok);
        if (!ok) return false;
    }
    return true;
}

size_t utf8_fix(const uint8_t *s, size_t n, char *out) {
    size_t i = 0, o = 0;
    while (i < n) {
        bool ok;
        size_t len = sequence_at(s, n, i, &ok);
        if (ok) {
            if (out) memcpy(out + o, s + i, len);
            o += len;
        } else {
            if (out) memcpy(out + o, REPLACEMENT, sizeof REPLACEMENT);
            o += sizeof REPLACEMENT;
        }
        i += len;
    }
    return o;
}

yyjson_mut_val *utf8_json_str(yyjson_mut_doc *doc, const void *s, size_t n) {
    const uint8_t *b = (const uint8_t *)s;
    if (!b || n == 0) return yyjson_mut_strn(doc, "", 0);
    if (utf8_valid(b, n)) return yyjson_mut_strn(doc, (const char *)b, n);
    size_t fixed_len = utf8_fix(b, n, nullptr);
    char *fixed = (char *)malloc(fixed_len);
    if (!fixed) return nullptr;
    utf8_fix(b, n, fixed);
    yyjson_mut_val *v = yyjson_mut_strncpy(doc, fixed, fixed_len);
    free(fixed);
    return v;
}
