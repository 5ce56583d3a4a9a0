// Fuzz target: the binary-safe text field rule of the storage files. Any bytes
// stored with fs_add_text come back unchanged through JSON and fs_get_text;
// any text given to the Base64 decoder is decoded or refused, never misread.
#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base64.h"
#include "core/utf8.h"
#include "storage/storage.h"
#include "transport/transport.h"

static void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "text field check failed: %s\n", what);
        abort();
    }
}

static bool in_alphabet(unsigned char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '+' || ch == '/';
}

// Stores the bytes as field "topic" (after an unrelated member), writes and
// re-reads the document, and reads the field back.
static void round_trip(const uint8_t *data, size_t size) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *obj = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, obj);
    yyjson_mut_obj_add_int(doc, obj, "qos", 1);
    check(fs_add_text(doc, obj, "topic", data, size), "field added");
    bool plain = utf8_valid_text(data, size);
    check(yyjson_mut_obj_get(obj, plain ? "topic" : "topic_b64") != nullptr,
          "form chosen by the test");
    size_t jlen = 0;
    char *json = yyjson_mut_write(doc, 0, &jlen);
    check(json != nullptr, "writer accepts every field it was given");
    check(memchr(json, '\n', jlen) == nullptr, "no line break in the text");
    yyjson_doc *back = yyjson_read(json, jlen, 0);
    check(back != nullptr, "written text parses");
    unsigned char *to_free = nullptr;
    size_t len = 0;
    const unsigned char *p = fs_get_text(yyjson_doc_get_root(back), "topic", &to_free, &len);
    check(p != nullptr && len == size && (size == 0 || memcmp(p, data, size) == 0),
          "bytes come back unchanged");
    check(plain == (to_free == nullptr), "only the encoded form allocates");
    free(to_free);
    yyjson_doc_free(back);
    free(json);
    yyjson_mut_doc_free(doc);
}

// The input taken as Base64 text: decoded exactly as the alphabet says. The
// decoder is given the text's length, as the loader gives it a JSON string's
// (which may hold "\u0000"): a NUL is a character outside the alphabet like
// any other, never the end of the text.
static void decode_text(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size);
    size_t k = 0; // characters before the first "="
    bool bad = false;
    for (; k < size && text[k] != '='; k++)
        if (!in_alphabet((unsigned char)text[k])) bad = true;
    size_t len = 12345;
    unsigned char *out = base64_decode(text.data(), text.size(), &len);
    if (bad) {
        check(out == nullptr && len == 12345, "a character outside the alphabet refuses all");
        return;
    }
    check(out != nullptr && len == k * 6 / 8, "decoded length follows the characters");
    // Re-encoding gives back the same characters, up to the bits of a cut last group.
    std::string enc(base64_encoded_size(len), '\0');
    base64_encode(out, len, enc.data(), enc.size());
    size_t full = len / 3 * 4;
    check(strlen(enc.c_str()) == (len + 2) / 3 * 4, "encoder writes whole groups");
    check(memcmp(enc.data(), text.data(), full) == 0, "whole groups re-encode the same");
    size_t back_len = 0;
    unsigned char *back = base64_decode(enc.c_str(), strlen(enc.c_str()), &back_len);
    check(back && back_len == len && (len == 0 || memcmp(back, out, len) == 0),
          "encode then decode is the identity");
    free(back);
    free(out);
}

// An object holding both forms: the plain string wins when it is a string.
static void both_forms(const uint8_t *data, size_t size) {
    std::string half((const char *)data, size / 2);
    std::string json = std::string("{\"topic\":") + (size & 1 ? "7" : "\"x\"") +
                       ",\"topic_b64\":\"" + std::string(half.c_str()) + "\"}";
    yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
    if (!doc) return; // the input broke the quoting
    unsigned char *to_free = nullptr;
    size_t len = 0;
    const unsigned char *p = fs_get_text(yyjson_doc_get_root(doc), "topic", &to_free, &len);
    if (!(size & 1))
        check(p && len == 1 && *p == 'x' && !to_free, "plain form wins");
    else
        check(p == nullptr || to_free == p, "decoded form is the caller's to free");
    free(to_free);
    yyjson_doc_free(doc);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    round_trip(data, size);
    decode_text(data, size);
    both_forms(data, size);
    return 0;
}
