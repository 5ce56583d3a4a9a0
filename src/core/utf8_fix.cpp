// UTF-8 repair of the texts that the JSON reports show. Pure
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

#include "core/utf8.h"
#include "core/utf8_fix.h"

namespace {

constexpr char REPLACEMENT[3] = {(char)0xEF, (char)0xBF, (char)0xBD};

} // namespace

size_t text_len(const void *s, size_t n) {
    if (!s) return 0;
    const void *nul = memchr(s, 0, n);
    return nul ? (size_t)((const uint8_t *)nul - (const uint8_t *)s) : n;
}

size_t utf8_fix(const uint8_t *s, size_t n, char *out) {
    size_t i = 0, o = 0;
    while (i < n) {
        bool ok;
        size_t len = utf8_sequence_at(s, n, i, &ok);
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
