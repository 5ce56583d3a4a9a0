// Fuzz target: the UTF-8 repair that the JSON reports apply to texts from
// peers. Whatever goes in, what comes out must be valid UTF-8 the writer takes.
#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/utf8.h"
#include "core/utf8_fix.h"
#include "protocol/state/history.h"
#include "storage/storage.h"

static void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "utf8 check failed: %s\n", what);
        abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t n = text_len(data, size);
    check(n <= size && (n == size || data[n] == 0), "text_len stops at the first NUL");
    check(memchr(data, 0, n) == nullptr, "no NUL before text_len");

    size_t need = utf8_fix(data, size, nullptr);
    check(need <= 3 * size, "repair stays within 3 bytes per input byte");
    char *out = (char *)malloc(need + 1);
    check(utf8_fix(data, size, out) == need, "counting and writing agree");
    check(utf8_valid((const uint8_t *)out, need), "repaired text is valid");
    bool valid = utf8_valid(data, size);
    if (valid)
        check(need == size && memcmp(out, data, size) == 0, "valid text is left alone");
    else
        check(need != size || memcmp(out, data, size) != 0, "invalid text is changed");
    // The storage test is the same rule plus "no NUL": two implementations must agree.
    check(utf8_valid_text(data, size) == (valid && !memchr(data, 0, size)),
          "report and storage UTF-8 tests agree");
    // Repairing twice changes nothing more.
    char *again = (char *)malloc(need + 1);
    check(utf8_fix((const uint8_t *)out, need, again) == need && memcmp(again, out, need) == 0,
          "repair is idempotent");
    free(again);

    // The JSON writer (strict about UTF-8) accepts the report string, and it reads back.
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *v = utf8_json_str(doc, data, n);
    check(v != nullptr, "string value made");
    yyjson_mut_doc_set_root(doc, v);
    size_t jlen = 0;
    char *json = yyjson_mut_write(doc, 0, &jlen);
    check(json != nullptr, "writer accepts the repaired string");
    yyjson_doc *back = yyjson_read(json, jlen, 0);
    check(back != nullptr, "written JSON reads back");
    size_t fixed_n = utf8_fix(data, n, nullptr);
    yyjson_val *s = yyjson_doc_get_root(back);
    check(yyjson_is_str(s) && yyjson_get_len(s) == fixed_n, "read back with the repaired length");
    char *fixed = (char *)malloc(fixed_n + 1);
    utf8_fix(data, n, fixed);
    check(memcmp(yyjson_get_str(s), fixed, fixed_n) == 0, "read back the repaired bytes");
    free(fixed);
    yyjson_doc_free(back);
    free(json);
    yyjson_mut_doc_free(doc);
    free(out);
    return 0;
}
