// The one UTF-8 validator (utf8.cpp): well-formed as RFC 3629 defines it (no
// overlong forms, no surrogates, nothing above U+10FFFF). Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

// Length of the sequence starting at s[i] (i < n) and whether it is one
// well-formed character. For an invalid one the length is that of its maximal
// subpart, at least 1 (what a repair replaces by one U+FFFD).
size_t utf8_sequence_at(const uint8_t *s, size_t n, size_t i, bool *ok);
// True when s[0..n) is well-formed UTF-8 (U+0000 included).
bool utf8_valid(const uint8_t *s, size_t n);
// The same, and no U+0000: text for MQTT strings, topics and plain JSON members.
bool utf8_valid_text(const uint8_t *s, size_t n);
