// The UTF-8 validator declared in utf8.h. Most texts are ASCII, so eight
// bytes at a time are checked for a high bit (and, for text, a zero byte)
// before the byte-wise decoder is needed.
#include "core/utf8.h"

#include <cstring>

size_t utf8_sequence_at(const uint8_t *s, size_t n, size_t i, bool *ok) {
    uint8_t b = s[i];
    *ok = true;
    if (b < 0x80) return 1;
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0; // no overlong three-byte forms
        if (b == 0xED) hi = 0x9F; // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90; // no overlong four-byte forms
        if (b == 0xF4) hi = 0x8F; // nothing above U+10FFFF
    } else {
        *ok = false; // continuation byte without a lead, C0, C1, F5..FF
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

namespace {

constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;
constexpr uint64_t LOW_BITS = 0x0101010101010101ull;

bool valid(const uint8_t *s, size_t n, bool no_nul) {
    size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            uint64_t w;
            memcpy(&w, s + i, 8);
            // A word of ASCII (and, for text, without a zero byte) is valid whole.
            const bool ascii = (w & HIGH_BITS) == 0;
            const bool has_zero = ((w - LOW_BITS) & ~w & HIGH_BITS) != 0;
            if (ascii && !(no_nul && has_zero)) {
                i += 8;
                continue;
            }
        }
        if (s[i] < 0x80) {
            if (no_nul && s[i] == 0) return false;
            i++;
            continue;
        }
        bool ok;
        i += utf8_sequence_at(s, n, i, &ok);
        if (!ok) return false;
    }
    return true;
}

} // namespace

bool utf8_valid(const uint8_t *s, size_t n) {
    return valid(s, n, false);
}

bool utf8_valid_text(const uint8_t *s, size_t n) {
    return valid(s, n, true);
}
