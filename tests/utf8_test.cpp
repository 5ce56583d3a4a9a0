// UTF-8 checking and repair used by the JSON reports: one U+FFFD per maximal
// invalid subpart, valid text untouched, texts cut at their first NUL.
#include <yyjson.h>

#include <string>

#include "core/utf8.h"
#include "core/utf8_fix.h"
#include "protocol/state/history.h"
#include "test_support.h"

using namespace ct;

namespace {

std::string fix(const bytes &in) {
    std::string out(in.size() * 3, '\0');
    size_t n = utf8_fix(in.data(), in.size(), out.data());
    EXPECT_EQ(n, utf8_fix(in.data(), in.size(), nullptr)) << "counting pass agrees";
    out.resize(n);
    return out;
}

const std::string R = "\xEF\xBF\xBD"; // U+FFFD

} // namespace

TEST(Utf8, RepairTable) {
    struct Case {
        const char *name;
        const char *in; // hex
        std::string want;
    } cases[] = {
        {"empty", "", ""},
        {"ascii", "61 62 63", "abc"},
        {"two, three and four byte characters", "C3 A9 E2 82 AC F0 9F 98 80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"lone continuation bytes", "80 BF", R + R},
        {"invalid leads C0 C1 F5 FF", "C0 C1 F5 FF", R + R + R + R},
        {"overlong two-byte slash", "C0 AF", R + R},
        {"overlong three-byte", "E0 80 AF", R + R + R},
        {"surrogate", "ED A0 80", R + R + R},
        {"above U+10FFFF", "F4 90 80 80", R + R + R + R},
        {"highest code point", "F4 8F BF BF", "\xF4\x8F\xBF\xBF"},
        {"truncated three-byte at end", "61 E2 82", "a" + R},
        {"truncated four-byte at end", "F0 9F 98", R},
        {"truncated sequence before ascii", "E2 82 61", R + "a"},
        {"lead followed by lead", "C3 C3 A9", R + "\xC3\xA9"},
        // The reference example for maximal subparts.
        {"mixed", "61 F1 80 80 E1 80 C2 62 80 63 80 BF 64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (auto &tc : cases) {
        bytes in = hex(tc.in);
        EXPECT_EQ(to_hex(str_bytes(tc.want)), to_hex(str_bytes(fix(in)))) << tc.name;
        bool expect_valid = fix(in) == std::string(in.begin(), in.end());
        EXPECT_EQ(expect_valid, utf8_valid(in.data(), in.size())) << tc.name;
    }
}

TEST(Utf8, TextEndsAtFirstNul) {
    const char three[] = {'a', 0, 'b'};
    EXPECT_EQ(1u, text_len(three, 3));
    EXPECT_EQ(0u, text_len("\0x", 2));
    EXPECT_EQ(3u, text_len("abc", 3));
    EXPECT_EQ(2u, text_len("abc", 2));
    EXPECT_EQ(0u, text_len(nullptr, 10));
}

// The JSON value refers to valid text and carries a repaired copy otherwise;
// the writer then accepts the document either way.
TEST(Utf8, JsonStringValue) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    ASSERT_NE(nullptr, doc);
    yyjson_mut_val *arr = yyjson_mut_arr(doc);
    yyjson_mut_doc_set_root(doc, arr);
    const char good[] = "h\xC3\xA9llo";
    bytes bad = hex("61 FF 62 E2 82");
    yyjson_mut_val *g = utf8_json_str(doc, good, sizeof good - 1);
    yyjson_mut_val *b = utf8_json_str(doc, bad.data(), bad.size());
    yyjson_mut_val *e = utf8_json_str(doc, nullptr, 0);
    ASSERT_TRUE(g && b && e);
    EXPECT_EQ(good, yyjson_mut_get_str(g)) << "valid text is referred to, not copied";
    yyjson_mut_arr_append(arr, g);
    yyjson_mut_arr_append(arr, b);
    yyjson_mut_arr_append(arr, e);
    char *text = yyjson_mut_write(doc, 0, nullptr);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ("[\"h\xC3\xA9llo\",\"a" + R + "b" + R + "\",\"\"]", std::string(text));
    free(text);
    yyjson_mut_doc_free(doc);
}

// The word-at-a-time path: a NUL or a bad byte at every position of texts
// around the 8-byte word size is still found, and the two forms differ only
// on U+0000.
TEST(Utf8, EveryPositionOfTheWordPathIsChecked) {
    for (size_t len = 1; len <= 24; len++) {
        for (size_t at = 0; at < len; at++) {
            std::vector<uint8_t> t(len, 'a');
            EXPECT_TRUE(utf8_valid_text(t.data(), t.size()));
            t[at] = 0;
            EXPECT_TRUE(utf8_valid(t.data(), t.size())) << len << " " << at;
            EXPECT_FALSE(utf8_valid_text(t.data(), t.size())) << len << " " << at;
            t[at] = 0xFF;
            EXPECT_FALSE(utf8_valid(t.data(), t.size())) << len << " " << at;
            EXPECT_FALSE(utf8_valid_text(t.data(), t.size())) << len << " " << at;
            t[at] = 0x80; // a continuation byte without its lead
            EXPECT_FALSE(utf8_valid_text(t.data(), t.size())) << len << " " << at;
            if (at + 2 <= len) {
                t[at] = 0xC3;
                t[at + 1] = 0xA9; // é, across a word boundary wherever it falls
                EXPECT_TRUE(utf8_valid_text(t.data(), t.size())) << len << " " << at;
            }
        }
    }
}
