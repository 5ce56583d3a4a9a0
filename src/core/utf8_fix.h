// UTF-8 repair of the texts the JSON reports and events show (utf8_fix.cpp).
// Pure functions over byte ranges; no broker state, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct yyjson_mut_doc;
struct yyjson_mut_val;

// Report texts are cut at their first NUL byte first (text_len); what is
// left may be any bytes.
// Length of the text in s[0..n): up to its first NUL byte, at most n.
size_t text_len(const void *s, size_t n);
// Writes s[0..n) to out with every maximal invalid subpart replaced by U+FFFD
// (EF BF BD), one replacement per subpart as a WHATWG decoder does; returns the
// bytes written. With out null only counts them. out needs at most 3 * n bytes.
size_t utf8_fix(const uint8_t *s, size_t n, char *out);
// A JSON string value for s[0..n): refers to s itself when it is valid UTF-8
// (s must then outlive the document's writing), else holds a repaired copy
// inside doc. Null when memory runs out.
yyjson_mut_val *utf8_json_str(yyjson_mut_doc *doc, const void *s, size_t n);
