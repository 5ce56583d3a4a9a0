// Binary-safe text fields: the strict UTF-8 test, the plain/"_b64" member
// rule in both directions and the Base64 decoder.
#include <cstdlib>
#include <random>
#include <string>

#include "core/base64.h"
#include "core/utf8.h"
#include "storage/storage.h"
#include "test_support.h"
#include "transport/transport.h"

namespace {

std::string utf8_bytes(const ct::bytes &b) {
    return std::string(b.begin(), b.end());
}

bool valid(const std::string &hex) {
    ct::bytes b = ct::hex(hex);
    return utf8_valid_text(b.data(), b.size());
}

// Writes one object holding the single text field name = bytes.
std::string field_json(const char *name, const std::string &bytes) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *obj = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, obj);
    EXPECT_TRUE(fs_add_text(doc, obj, name, (const unsigned char *)bytes.data(), bytes.size()));
    char *text = yyjson_mut_write(doc, 0, nullptr);
    std::string out = text ? text : "";
    free(text);
    yyjson_mut_doc_free(doc);
    return out;
}

// Reads the text field name back from a JSON object text.
bool read_field(const std::string &json, const char *name, std::string *out, bool *allocated) {
    yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
    if (!doc) return false;
    unsigned char *to_free = (unsigned char *)1; // must be reset by the call
    size_t len = 12345;
    const unsigned char *p = fs_get_text(yyjson_doc_get_root(doc), name, &to_free, &len);
    bool ok = p != nullptr;
    if (ok)
        out->assign((const char *)p, len);
    else
        EXPECT_EQ(12345u, len) << "len must stay untouched on failure";
    *allocated = to_free != nullptr;
    EXPECT_TRUE(!to_free || to_free == p);
    free(to_free);
    yyjson_doc_free(doc);
    return ok;
}

} // namespace

TEST(TextFields, Utf8Table) {
    struct {
        const char *hex;
        bool ok;
    } cases[] = {
        {"", true},
        {"41 42 43", true},
        {"1B 7F 01", true},    // control characters are text
        {"C3 A9", true},       // é
        {"EF BF BF", true},    // U+FFFF
        {"F0 90 80 80", true}, // U+10000
        {"F4 8F BF BF", true}, // U+10FFFF
        {"ED 9F BF", true},    // U+D7FF, just below the surrogates
        {"41 00 42", false},   // NUL anywhere
        {"00", false},
        {"C0 80", false},       // overlong NUL
        {"C1 BF", false},       // overlong
        {"E0 80 80", false},    // overlong three-byte
        {"E0 9F BF", false},    // below U+0800
        {"ED A0 80", false},    // surrogate U+D800
        {"ED BF BF", false},    // surrogate U+DFFF
        {"F0 8F BF BF", false}, // overlong four-byte
        {"F4 90 80 80", false}, // above U+10FFFF
        {"F5 80 80 80", false}, // lead byte F5
        {"FF", false},
        {"80", false}, // lone continuation byte
        {"41 BF", false},
        {"C3", false},       // cut two-byte sequence
        {"E2 82", false},    // cut three-byte sequence
        {"F0 9F 98", false}, // cut four-byte sequence
        {"C3 41", false},    // continuation byte missing
        {"E2 28 A1", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.ok, valid(c.hex)) << c.hex;
}

TEST(TextFields, AddTextChoosesTheForm) {
    EXPECT_EQ("{\"topic\":\"\"}", field_json("topic", ""));
    EXPECT_EQ("{\"topic\":\"a/b\"}", field_json("topic", "a/b"));
    EXPECT_EQ("{\"topic\":\"caf\xC3\xA9\"}", field_json("topic", "caf\xC3\xA9"));
    // A control character stays plain and is escaped by the writer.
    EXPECT_EQ("{\"topic\":\"a\\u001Bb\"}", field_json("topic", "a\x1B"
                                                               "b"));
    EXPECT_EQ("{\"topic\":\"q\\\"\\\\\"}", field_json("topic", "q\"\\"));
    // Invalid UTF-8 and NUL bytes go to the encoded form.
    EXPECT_EQ("{\"topic_b64\":\"/w==\"}", field_json("topic", "\xFF"));
    EXPECT_EQ("{\"client_id_b64\":\"YQBi\"}", field_json("client_id", std::string("a\0b", 3)));
    EXPECT_EQ("{\"filter_b64\":\"7aCA\"}", field_json("filter", "\xED\xA0\x80"));
}

TEST(TextFields, AddTextRefusesWithoutObject) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *arr = yyjson_mut_arr(doc);
    EXPECT_FALSE(fs_add_text(doc, arr, "topic", (const unsigned char *)"x", 1));
    EXPECT_FALSE(fs_add_text(nullptr, arr, "topic", (const unsigned char *)"\xFF", 1));
    EXPECT_EQ(0u, yyjson_mut_arr_size(arr));
    yyjson_mut_doc_free(doc);
}

TEST(TextFields, GetTextBothForms) {
    std::string out;
    bool allocated = false;
    // Plain wins when both are strings, and nothing is allocated.
    ASSERT_TRUE(
        read_field("{\"topic\":\"plain\",\"topic_b64\":\"/w==\"}", "topic", &out, &allocated));
    EXPECT_EQ("plain", out);
    EXPECT_FALSE(allocated);
    // A plain member of the wrong type falls back to the encoded one.
    ASSERT_TRUE(read_field("{\"topic\":5,\"topic_b64\":\"/wBh\"}", "topic", &out, &allocated));
    EXPECT_EQ(std::string("\xFF\0a", 3), out);
    EXPECT_TRUE(allocated);
    // The first member with the key counts.
    ASSERT_TRUE(read_field("{\"topic\":\"one\",\"topic\":\"two\"}", "topic", &out, &allocated));
    EXPECT_EQ("one", out);
    // Escapes in the plain form come back as the bytes.
    ASSERT_TRUE(read_field("{\"topic\":\"a\\u001Bb\"}", "topic", &out, &allocated));
    EXPECT_EQ("a\x1B"
              "b",
              out);

    const char *misses[] = {
        "{}",
        "{\"topic\":1}",
        "{\"topic_b64\":7}",
        "{\"topic_b64\":\"a b\"}",
        "{\"topic_b64\":\"QQ\\u0000\"}",
        "{\"Topic\":\"x\"}",
        "[\"topic\"]",
    };
    for (const char *m : misses)
        EXPECT_FALSE(read_field(m, "topic", &out, &allocated)) << m;
    unsigned char *to_free = (unsigned char *)1;
    size_t len = 0;
    EXPECT_EQ(nullptr, fs_get_text(nullptr, "topic", &to_free, &len));
    EXPECT_EQ(nullptr, to_free);
}

TEST(TextFields, DecodeRules) {
    struct {
        std::string text;
        bool ok;
        std::string want;
    } cases[] = {
        {"", true, ""},
        {"Q", true, ""},
        {"QQ==", true, "A"},
        {"QQ", true, "A"},
        {"QUI=", true, "AB"},
        {"QUI", true, "AB"},
        {"QUJD", true, "ABC"},
        {"QR==", true, "A"},          // non-zero trailing bits are dropped
        {"QQ==garbage!*", true, "A"}, // everything after "=" is ignored
        {"=QUJD", true, ""},
        {"+/+/", true, "\xFB\xFF\xBF"},
        {"QU JD", false, ""},
        {"QUJD\n", false, ""},
        {"QUJ-", false, ""},
        {"QUJ_", false, ""},
        {"QUJ\xC3\xA9", false, ""},
        // A NUL (a JSON string may hold "\u0000") is outside the alphabet, not the end.
        {std::string("QQ\0A", 4), false, ""},
        {std::string("QUJD\0", 5), false, ""},
        {std::string("QQ==\0", 5), true, "A"},
    };
    for (auto &c : cases) {
        size_t len = 999;
        unsigned char *out = base64_decode(c.text.data(), c.text.size(), &len);
        EXPECT_EQ(c.ok, out != nullptr) << c.text;
        if (out)
            EXPECT_EQ(c.want, std::string((const char *)out, len)) << c.text;
        else
            EXPECT_EQ(999u, len);
        free(out);
    }
}

TEST(TextFields, Base64RoundTripEveryLength) {
    std::mt19937 rng(7);
    for (size_t n = 0; n <= 300; n++) {
        ct::bytes in(n);
        for (auto &b : in)
            b = (uint8_t)rng();
        std::string enc(base64_encoded_size(n), '\0');
        base64_encode(in.data(), n, enc.data(), enc.size());
        enc.resize(strlen(enc.c_str()));
        EXPECT_EQ((n + 2) / 3 * 4, enc.size());
        size_t len = 0;
        unsigned char *out = base64_decode(enc.c_str(), strlen(enc.c_str()), &len);
        ASSERT_NE(nullptr, out) << n;
        EXPECT_EQ(utf8_bytes(in), std::string((const char *)out, len)) << n;
        free(out);
        // And through the text-field rule: binary bytes take the encoded form.
        std::string raw = utf8_bytes(in);
        std::string json = field_json("topic", raw);
        std::string back;
        bool allocated = false;
        ASSERT_TRUE(read_field(json, "topic", &back, &allocated)) << json;
        EXPECT_EQ(raw, back);
        EXPECT_EQ(!utf8_valid_text(in.data(), n), allocated);
    }
}
