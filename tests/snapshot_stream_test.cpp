// Streamed snapshot files: the bytes equal what the JSON library writes for
// the same document (the writer built one whole document before it streamed),
// and writing or loading a large state needs about the state's size once.
#include <malloc.h>

#include <cinttypes>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/utf8.h"
#include "protocol/connection.h"
#include "protocol/state/retained.h"
#include "protocol/state/sessions.h"
#include "state_test_support.h"
#include "test_support.h"
#include "transport/transport.h"

#if defined(__SANITIZE_ADDRESS__)
#define COVE_RSS_MEANINGFUL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COVE_RSS_MEANINGFUL 0
#endif
#endif
#ifndef COVE_RSS_MEANINGFUL
#define COVE_RSS_MEANINGFUL 1
#endif

using namespace ct;

namespace {

// The library's own text for a document whose root is one value.
std::string library_text(yyjson_mut_doc *doc, yyjson_mut_val *root) {
    yyjson_mut_doc_set_root(doc, root);
    size_t len = 0;
    char *t = yyjson_mut_write(doc, 0, &len);
    std::string out = t ? std::string(t, len) : "<write failed>";
    free(t);
    return out;
}

// What the stream functions write, collected from a memory stream.
struct streamed {
    char *buf = nullptr;
    size_t len = 0;
    std::vector<char> b64 = std::vector<char>(base64_encoded_size(FS_B64_CHUNK));
    fs_json_out w{open_memstream(&buf, &len), b64.data(), true};
    std::string text() {
        fclose(w.f);
        w.f = nullptr;
        return std::string(buf, len);
    }
    ~streamed() {
        if (w.f) fclose(w.f);
        free(buf);
    }
};

std::string b64_of(const unsigned char *p, size_t n) {
    std::string out(base64_encoded_size(n), '\0');
    base64_encode(p, n, out.data(), out.size());
    out.resize(strlen(out.c_str()));
    return out;
}

// The document-based writer the stream replaced, kept here as the reference:
// the same members from the live state, through yyjson_mut_* and
// fs_add_text, written by yyjson_mut_write without flags.
bool ref_add_b64(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, const unsigned char *p,
                 size_t n) {
    return yyjson_mut_obj_add_strcpy(doc, obj, key, b64_of(p, n).c_str());
}

std::string reference_text(bool sessions, int64_t saved_ms) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_obj_add_int(doc, root, "format", 1);
    yyjson_mut_obj_add_int(doc, root, "saved_ms", saved_ms);
    if (sessions) yyjson_mut_obj_add_int(doc, root, "next_pid", s_broker.out_pkt_id);
    yyjson_mut_val *arr = yyjson_mut_obj_add_arr(doc, root, sessions ? "sessions" : "retained");
    bool ok = true;
    for (retained_msg *r = sessions ? nullptr : s_broker.retained; r; r = r->next) {
        yyjson_mut_val *e = yyjson_mut_obj(doc);
        ok = ok &&
             fs_add_text(doc, e, "topic", (const unsigned char *)r->topic, strlen(r->topic)) &&
             ref_add_b64(doc, e, "payload_b64", r->body->data, r->body->len) &&
             yyjson_mut_obj_add_int(doc, e, "qos", r->qos) &&
             yyjson_mut_obj_add_int(doc, e, "updated", (int64_t)r->updated) &&
             yyjson_mut_arr_append(arr, e);
    }
    for (session *s = sessions ? s_broker.sessions : nullptr; s; s = s->next) {
        yyjson_mut_val *e = yyjson_mut_obj(doc);
        ok = ok && fs_add_text(doc, e, "client_id", (const unsigned char *)s->client_id,
                               strlen(s->client_id));
        yyjson_mut_val *subs = yyjson_mut_obj_add_arr(doc, e, "subs");
        for (subscription *x = s->attached_client ? mq(s->attached_client)->subs : s->subs; x;
             x = x->next) {
            yyjson_mut_val *o = yyjson_mut_obj(doc);
            ok = ok &&
                 fs_add_text(doc, o, "filter", (const unsigned char *)x->filter,
                             strlen(x->filter)) &&
                 yyjson_mut_obj_add_int(doc, o, "qos", x->qos) && yyjson_mut_arr_append(subs, o);
        }
        yyjson_mut_val *queue = yyjson_mut_obj_add_arr(doc, e, "queue");
        for (queued_msg *m = s->queue_head; m; m = m->next) {
            yyjson_mut_val *o = yyjson_mut_obj(doc);
            ok = ok &&
                 fs_add_text(doc, o, "topic", (const unsigned char *)m->body->topic,
                             m->body->topic_len) &&
                 ref_add_b64(doc, o, "payload_b64", m->body->data, m->body->len) &&
                 yyjson_mut_obj_add_bool(doc, o, "retain", m->retain) &&
                 yyjson_mut_obj_add_int(doc, o, "pid", m->packet_id) &&
                 yyjson_mut_arr_append(queue, o);
        }
        ok = ok && yyjson_mut_arr_append(arr, e);
    }
    std::string text = ok ? library_text(doc, root) : "<reference build failed>";
    yyjson_mut_doc_free(doc);
    return text;
}

int64_t saved_ms_of(const std::string &text) {
    size_t at = text.find("\"saved_ms\":");
    return at == std::string::npos ? -1 : std::strtoll(text.c_str() + at + 11, nullptr, 10);
}

// Equal texts, or a failure that shows where they part instead of both whole.
void expect_same_text(const std::string &want, const std::string &got, const char *what) {
    if (want == got) return;
    size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i])
        i++;
    size_t from = i > 60 ? i - 60 : 0;
    ADD_FAILURE() << what << ": first difference at byte " << i << " (lengths " << want.size()
                  << " and " << got.size() << ")\n  want: " << want.substr(from, 120)
                  << "\n  got:  " << got.substr(from, 120);
}

// Texts where escaping or the text-field form can go wrong: quotes,
// backslashes, slashes, every kind of control byte, DEL, UTF-8 of each
// length, and byte strings that are not UTF-8.
const std::vector<std::string> &tricky_texts() {
    static const std::vector<std::string> texts = {
        "plain/topic",
        "quo\"ted\"",
        "back\\slash\\",
        "/lead/and/trail/",
        "tab\tnl\ncr\rbs\bff\f",
        "ctl\x01\x02\x0b\x1e\x1f",
        "del\x7f",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
        "sep\xE2\x80\xA8\xE2\x80\xA9 bom\xEF\xBB\xBF",
        "\xFF",
        "cut\xC3",
        "sur\xED\xA0\x80",
        "over\xC0\xAF",
        "big\xF4\x90\x80\x80",
        "mixed \"\\\x01 \xFE",
        std::string(255, '"'),
        std::string(255, '\x80'),
    };
    return texts;
}

std::string payload_of(size_t n, unsigned seed) {
    std::string p(n, '\0');
    for (size_t i = 0; i < n; i++)
        p[i] = (char)((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return p;
}

session *new_session(const std::string &id) {
    return session_create(id.c_str());
}

} // namespace

// Each piece the stream writes equals the library's text for the same value.
TEST(SnapshotStream, PiecesMatchTheLibrary) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    std::vector<std::string> strings;
    for (int c = 0; c < 0x80; c++) {
        strings.push_back(std::string(1, (char)c));
        strings.push_back("a" + std::string(1, (char)c) + "bc");
    }
    for (const std::string &t : tricky_texts())
        if (utf8_valid_text((const unsigned char *)t.data(), t.size())) strings.push_back(t);
    strings.push_back("");
    for (const std::string &s : strings) {
        streamed out;
        fs_json_str(&out.w, (const unsigned char *)s.data(), s.size());
        std::string want = library_text(doc, yyjson_mut_strncpy(doc, s.data(), s.size()));
        EXPECT_EQ(want, out.text()) << "string of " << s.size() << " bytes, first "
                                    << (s.empty() ? -1 : (int)(unsigned char)s[0]);
    }
    for (int64_t v : {INT64_MIN, (int64_t)-1, (int64_t)0, (int64_t)7, (int64_t)65535, INT64_MAX}) {
        streamed out;
        fs_json_int(&out.w, v);
        EXPECT_EQ(library_text(doc, yyjson_mut_sint(doc, v)), out.text()) << v;
    }
    for (bool v : {false, true}) {
        streamed out;
        fs_json_bool(&out.w, v);
        EXPECT_EQ(library_text(doc, yyjson_mut_bool(doc, v)), out.text());
    }
    // Base64 across the piece boundary: only the last piece may be padded.
    for (size_t n : {(size_t)0, (size_t)1, (size_t)2, (size_t)3, FS_B64_CHUNK - 1, FS_B64_CHUNK,
                     FS_B64_CHUNK + 1, FS_B64_CHUNK + 2, 3 * FS_B64_CHUNK + 1}) {
        std::string p = payload_of(n, (unsigned)n);
        streamed out;
        fs_json_b64(&out.w, (const unsigned char *)p.data(), n);
        EXPECT_EQ("\"" + b64_of((const unsigned char *)p.data(), n) + "\"", out.text()) << n;
    }
    yyjson_mut_doc_free(doc);
}

// A fixture state with every tricky text in each text field, payloads around
// the Base64 piece size, attached and detached sessions, empty lists and many
// entries: both files equal what the document-based writer produced.
TEST(SnapshotStream, FilesEqualTheDocumentWriter) {
    TempDir d;
    prepare(d);
    const auto &texts = tricky_texts();
    const size_t sizes[] = {
        1,      2, 3, 100, FS_B64_CHUNK - 1, FS_B64_CHUNK, FS_B64_CHUNK + 1, 2 * FS_B64_CHUNK + 2,
        1048576};
    const int64_t times[] = {1, 1700000000, 0, -5, INT64_MAX};
    for (unsigned i = 0; i < 400; i++) {
        std::string topic = texts[i % texts.size()];
        if (i >= texts.size()) topic = topic.substr(0, 240) + "/" + std::to_string(i);
        size_t n = i < 2 * std::size(sizes) ? sizes[i % std::size(sizes)] : 1 + i % 50;
        add_retained(topic, payload_of(n, i), (int)(i % 3), (time_t)times[i % std::size(times)]);
    }
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        for (unsigned i = 0; i < 120; i++) {
            std::string id = texts[i % texts.size()].substr(0, 100) + "#" + std::to_string(i);
            session *s = new_session(id);
            ASSERT_NE(nullptr, s);
            subscription **subs = &s->subs;
            if (i % 4 == 1) {
                // A connected session: the live list on the client is what is saved.
                client *c = (client *)calloc(1, sizeof(client));
                c->sock = -1;
                s->attached_client = c;
                mq(c)->session = s;
                subs = &mq(c)->subs;
            }
            for (unsigned j = 0; j < i % 4; j++)
                add_sub(subs, texts[(i + j) % texts.size()].c_str(), (int)(j & 1));
            unsigned queued = i % 5 == 0 ? 0 : i % 7 + 1;
            for (unsigned j = 0; j < queued; j++) {
                std::string t = texts[(i * 3 + j) % texts.size()];
                size_t n = i == 3 ? sizes[j % std::size(sizes)] : j % 3 == 0 ? 0 : j * 11;
                std::string p = payload_of(n, i + j);
                session_enqueue(s, t.c_str(), (const uint8_t *)p.data(), n, (uint8_t)(j & 1),
                                (uint16_t)(j % 3 == 1 ? 65535 - j : j));
            }
        }
        s_broker.out_pkt_id = 65535;
    }
    snap(1);
    ASSERT_EQ(0u, write_errors());
    for (bool sessions : {false, true}) {
        std::string got = read_file(d.file(sessions ? "sessions.json" : "retained.json"));
        int64_t saved = saved_ms_of(got);
        ASSERT_GT(saved, 0);
        std::lock_guard<std::mutex> lock(s_mutex);
        expect_same_text(reference_text(sessions, saved), got,
                         sessions ? "sessions.json" : "retained.json");
    }
}

namespace {

// One "Name:   N kB" line of /proc/self/status, in bytes; -1 when absent.
long long status_bytes(const char *name) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long long kb = -1;
    size_t n = strlen(name);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, name, n) == 0 && line[n] == ':') kb = atoll(line + n + 1);
    fclose(f);
    return kb < 0 ? -1 : kb * 1024;
}

// Starts a new peak of the resident set (VmHWM) at the current size.
bool reset_peak() {
    malloc_trim(0);
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    bool ok = fputs("5", f) >= 0;
    return fclose(f) == 0 && ok;
}

struct peak_probe {
    long long before = -1;
    bool start() {
        if (!reset_peak()) return false;
        before = status_bytes("VmRSS");
        return before > 0;
    }
    long long growth() const { return status_bytes("VmHWM") - before; }
};

} // namespace

// Writing a snapshot takes about one copy of the state (the capture), not a
// document and a text of the whole file besides (3.6 times the state before
// it streamed); loading takes the file text once, parsed in place, plus the
// records it makes (a parse that copied the text took it twice).
TEST(SnapshotStream, WritingAndLoadingNeedTheStateAboutOnce) {
    if (!COVE_RSS_MEANINGFUL) GTEST_SKIP() << "resident sizes mean nothing under the sanitizer";
    TempDir d;
    prepare(d);
    constexpr size_t MIB = 1048576;
    long long state = 0;
    for (int i = 0; i < 96; i++) {
        add_retained("big/" + std::to_string(i), payload_of(MIB, (unsigned)i), 1, 1000 + i);
        state += MIB;
    }
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        for (int i = 0; i < 4; i++) {
            session *s = new_session("s" + std::to_string(i));
            std::string p = payload_of(MIB / 16, (unsigned)i);
            for (int j = 0; j < 8; j++)
                session_enqueue(s, "q", (const uint8_t *)p.data(), p.size(), 0, 0);
            state += 8 * (long long)p.size();
        }
    }
    peak_probe probe;
    if (!probe.start()) GTEST_SKIP() << "no resident-set peak reset here (/proc/self/clear_refs)";
    snap(1);
    long long wrote = probe.growth();
    ASSERT_EQ(0u, write_errors());
    long long file = (long long)(read_file(d.file("retained.json")).size() +
                                 read_file(d.file("sessions.json")).size());
    EXPECT_LT(wrote, state + state / 4 + 8 * (long long)MIB)
        << "state " << state << " bytes, files " << file << " bytes";

    // Free the state and load it back.
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        retained_free_all();
        session_destroy_all();
        s_fs.loaded = false;
    }
    ASSERT_TRUE(probe.start());
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        fs_prepare_at_start();
    }
    long long loaded = probe.growth();
    EXPECT_EQ(96, s_fs_stats.loaded_retained);
    EXPECT_EQ(4, s_fs_stats.loaded_sessions);
    EXPECT_LT(loaded, file + state + 8 * (long long)MIB)
        << "state " << state << " bytes, files " << file << " bytes";
}
