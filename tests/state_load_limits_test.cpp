// State load against the limits the broker keeps while running: topics that
// are not well-formed UTF-8, the session limit, files of any size the writer
// can produce, and files that do not fit in the memory at hand.
#include <sys/resource.h>

#include <set>
#include <string>
#include <vector>

#include "core/base64.h"
#include "protocol/state/retained.h"
#include "protocol/state/sessions.h"
#include "state_test_support.h"
#include "storage/storage.h"
#include "test_support.h"
#include "transport/transport.h"

#if defined(__SANITIZE_ADDRESS__)
#define COVE_ADDRESS_LIMIT_USABLE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COVE_ADDRESS_LIMIT_USABLE 0
#endif
#endif
#ifndef COVE_ADDRESS_LIMIT_USABLE
#define COVE_ADDRESS_LIMIT_USABLE 1
#endif

using namespace ct;

namespace {

std::string b64(const std::string &s) {
    std::string out(base64_encoded_size(s.size()), '\0');
    base64_encode((const uint8_t *)s.data(), s.size(), out.data(), out.size());
    out.resize(strlen(out.c_str()));
    return out;
}

void reset_state() {
    std::lock_guard<std::mutex> lock(s_mutex);
    retained_free_all();
    session_destroy_all();
    s_fs.loaded = false;
    fs_state_clean(state_kind::retained);
    fs_state_clean(state_kind::sessions);
}

void load(const TempDir &d) {
    reset_state();
    prepare(d);
}

std::string storage_status() {
    return mqtt_get_storage_status_json();
}

struct topic_case {
    const char *what;
    std::string member; // the JSON text of the topic member
};

// Topics that must never come back from a state file, in plain and in Base64 form.
std::vector<topic_case> poisoned_topics() {
    std::vector<topic_case> v = {
        {"plain empty", "\"topic\":\"\""},
        {"plain escaped NUL", "\"topic\":\"a\\u0000b\""},
    };
    const std::pair<const char *, std::string> bytes[] = {
        {"empty", ""},
        {"NUL alone", std::string(1, '\0')},
        {"NUL inside", std::string("a\0b", 3)},
        {"stray continuation", "a\x80"},
        {"continuation lead", "\xBF"},
        {"overlong C0 lead", "\xC0\xAF"},
        {"overlong C1 lead", "\xC1\xBF"},
        {"truncated 2-byte at the end", "ab\xC3"},
        {"truncated 3-byte", "\xE2\x82"},
        {"truncated 3-byte before ASCII", "\xE2\x82z"},
        {"truncated 4-byte", "\xF0\x9F\x98"},
        {"surrogate D800", "\xED\xA0\x80"},
        {"surrogate DFFF", "\xED\xBF\xBF"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"F5 lead", "\xF5\x80\x80\x80"},
        {"FE", "\xFE"},
        {"FF", "\xFF"},
        {"overlong 3-byte", "\xE0\x80\xAF"},
        {"overlong 4-byte", "\xF0\x8F\xBF\xBF"},
    };
    for (auto &b : bytes)
        v.push_back({b.first, "\"topic_b64\":\"" + b64(b.second) + "\""});
    return v;
}

// Topics at the edges of well-formed UTF-8, which must load.
const std::vector<std::string> &good_topics() {
    static const std::vector<std::string> v = {
        "plain", "caf\xC3\xA9", "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF",
    };
    return v;
}

} // namespace

TEST(StateLoadLimits, PoisonedTopicsAreMalformedInBothFiles) {
    auto bad = poisoned_topics();
    std::string entries, queue;
    for (auto &t : bad) {
        entries += "{" + t.member + ",\"payload_b64\":\"eA==\"},";
        queue += "{" + t.member + ",\"payload_b64\":\"eA==\",\"pid\":0},";
    }
    for (size_t i = 0; i < good_topics().size(); i++) {
        // Good topics alternate between the two forms.
        const std::string &t = good_topics()[i];
        std::string member = i % 2 ? "\"topic_b64\":\"" + b64(t) + "\"" : "\"topic\":\"" + t + "\"";
        entries += "{" + member + ",\"payload_b64\":\"eA==\"},";
        queue += "{" + member + ",\"payload_b64\":\"eA==\",\"pid\":0},";
    }
    entries.pop_back();
    queue.pop_back();
    TempDir d;
    ASSERT_TRUE(write_file(d.file("retained.json"), "{\"retained\":[" + entries + "]}"));
    ASSERT_TRUE(write_file(d.file("sessions.json"),
                           "{\"sessions\":[{\"client_id\":\"c\",\"queue\":[" + queue + "]}]}"));
    load(d);
    std::string n = std::to_string(bad.size());
    // The sessions warning comes last.
    EXPECT_EQ("storage: " + n + " malformed session entries skipped", storage_warning());

    std::set<std::string> want(good_topics().begin(), good_topics().end());
    std::set<std::string> retained;
    for (retained_msg *r = s_broker.retained; r; r = r->next)
        retained.insert(r->topic);
    EXPECT_EQ(want, retained);
    EXPECT_EQ((int)good_topics().size(), s_fs_stats.loaded_retained);
    ASSERT_NE(nullptr, s_broker.sessions);
    std::vector<std::string> queued;
    for (queued_msg *m = s_broker.sessions->queue_head; m; m = m->next)
        queued.push_back(m->body->topic);
    EXPECT_EQ(good_topics(), queued);

    // The retained warning, alone.
    TempDir r;
    ASSERT_TRUE(write_file(r.file("retained.json"), "{\"retained\":[" + entries + "]}"));
    load(r);
    EXPECT_EQ("storage: " + n + " malformed retained entries skipped", storage_warning());
}

namespace {

std::string session_entry(const std::string &id) {
    return "{\"client_id\":\"" + id + "\",\"subs\":[{\"filter\":\"f/" + id +
           "\",\"qos\":1}],\"queue\":[{\"topic\":\"t\",\"payload_b64\":\"eA==\",\"retain\":false,"
           "\"pid\":0}]}";
}

std::string sessions_file(int valid, int malformed) {
    std::string text = "{\"sessions\":[";
    for (int i = 0; i < valid; i++) {
        if (i) text += ",";
        text += session_entry("c" + std::to_string(i));
        // Malformed entries spread through the file, the last past the limit.
        if ((i == 0 || i == 5000 || i == 10002) && malformed > 0) {
            text += ",{\"client_id\":\"\"}";
            malformed--;
        }
    }
    return text + "]}";
}

std::set<std::string> session_ids() {
    std::set<std::string> ids;
    for (session *s = s_broker.sessions; s; s = s->next)
        ids.insert(s->client_id);
    return ids;
}

} // namespace

// The file lists sessions newest first and has no last-seen times: the first
// MAX_SESSIONS entries are kept, the ones after them dropped and counted.
TEST(StateLoadLimits, SessionsBeyondTheLimitAreDroppedAtLoad) {
    struct {
        int valid, malformed;
        const char *warning;
    } cases[] = {
        {12000, 0, "storage: 2000 session entries over the 10000-session limit dropped"},
        {10005, 3,
         "storage: 3 malformed session entries skipped, 5 session entries over the "
         "10000-session limit dropped"},
        {10000, 0, ""},
        {9000, 2, "storage: 2 malformed session entries skipped"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.valid);
        TempDir d;
        ASSERT_TRUE(write_file(d.file("sessions.json"), sessions_file(c.valid, c.malformed)));
        load(d);
        int kept = c.valid < MAX_SESSIONS ? c.valid : MAX_SESSIONS;
        EXPECT_EQ(c.warning, storage_warning());
        EXPECT_EQ(kept, s_fs_stats.loaded_sessions);
        EXPECT_EQ(kept, s_broker.session_count);
        EXPECT_NE(std::string::npos,
                  storage_status().find("\"loaded_sessions\":" + std::to_string(kept) + ","));
        std::set<std::string> ids = session_ids();
        EXPECT_EQ((size_t)kept, ids.size());
        for (int i = 0; i < kept; i++)
            if (!ids.count("c" + std::to_string(i))) {
                ADD_FAILURE() << "entry " << i << " of the file was not kept";
                break;
            }
        if (kept < MAX_SESSIONS) continue;
        // Full after the load: a new session at run time evicts the oldest
        // one kept, the file's last, not one of its newest.
        std::lock_guard<std::mutex> lock(s_mutex);
        ASSERT_NE(nullptr, session_create("newcomer"));
        EXPECT_EQ(nullptr, session_find("c9999"));
        EXPECT_NE(nullptr, session_find("c0"));
        EXPECT_NE(nullptr, session_find("c9998"));
    }
}

// Sessions already in memory are newer than the file and count toward the limit.
TEST(StateLoadLimits, SessionsInMemoryCountTowardTheLimit) {
    TempDir d;
    std::string text = "{\"sessions\":[" + session_entry("m0");
    for (int i = 0; i < 10; i++)
        text += "," + session_entry("f" + std::to_string(i));
    ASSERT_TRUE(write_file(d.file("sessions.json"), text + "]}"));
    reset_state();
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        for (int i = 0; i < MAX_SESSIONS - 4; i++)
            session_create(("m" + std::to_string(i)).c_str());
    }
    prepare(d);
    EXPECT_EQ("storage: 6 session entries over the 10000-session limit dropped", storage_warning());
    EXPECT_EQ(4, s_fs_stats.loaded_sessions);
    EXPECT_EQ(MAX_SESSIONS, s_broker.session_count);
    std::set<std::string> ids = session_ids();
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(ids.count("f" + std::to_string(i))) << i;
    EXPECT_FALSE(ids.count("f4"));
    EXPECT_TRUE(ids.count("m9995"));
}

namespace {

std::string payload_of(size_t n, unsigned seed) {
    std::string p(n, '\0');
    for (size_t i = 0; i < n; i += 8)
        p[i] = (char)(seed * 37 + i / 4096);
    return p;
}

} // namespace

// A retained store whose file is larger than any fixed read limit of the
// past (512 MiB) comes back whole after a restart.
TEST(StateLoadLimits, RetainedFileAboveHalfAGibibyteComesBack) {
    constexpr int COUNT = 400;
    constexpr size_t MIB = 1048576;
    TempDir d;
    for (int i = 0; i < COUNT; i++)
        add_retained("big/" + std::to_string(i), payload_of(MIB, (unsigned)i), i % 2, 1000 + i);
    ASSERT_EQ(0, mqtt_set_storage_dir(d.path().c_str()));
    ASSERT_EQ(0, mqtt_broker_start(free_tcp_port(), 0, nullptr)) << mqtt_last_error();
    ASSERT_EQ(0, mqtt_broker_stop()); // the stop writes the snapshot
    struct stat st {};
    ASSERT_EQ(0, stat(d.file("retained.json").c_str(), &st));
    ASSERT_GT((long long)st.st_size, 536870912LL) << "the file must exceed the old read limit";

    ASSERT_EQ(0, mqtt_reset_state());
    ASSERT_EQ(nullptr, s_broker.retained);
    ASSERT_EQ(0, mqtt_broker_start(free_tcp_port(), 0, nullptr)) << mqtt_last_error();
    EXPECT_EQ(COUNT, s_fs_stats.loaded_retained);
    EXPECT_EQ("", storage_warning());
    EXPECT_FALSE(path_exists(d.file("retained.json.corrupt")));
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        std::set<int> seen;
        for (retained_msg *r = s_broker.retained; r; r = r->next) {
            int i = atoi(r->topic + 4);
            seen.insert(i);
            std::string want = payload_of(MIB, (unsigned)i);
            ASSERT_EQ(MIB, r->body->len) << r->topic;
            EXPECT_EQ(0, memcmp(want.data(), r->body->data, MIB)) << r->topic;
            EXPECT_EQ(i % 2, r->qos);
            EXPECT_EQ(1000 + i, r->updated);
        }
        EXPECT_EQ((size_t)COUNT, seen.size());
        retained_free_all(); // the stop then writes a small file
    }
    EXPECT_EQ(0, mqtt_broker_stop());
}

namespace {

long long vm_size() {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long long kb = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmSize:", 7) == 0) kb = atoll(line + 7);
    fclose(f);
    return kb < 0 ? -1 : kb * 1024;
}

// Runs the start's storage step with the address space limited to what the
// process maps now plus headroom, so any larger allocation fails.
void prepare_with_headroom(long long headroom) {
    rlimit old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_AS, &old));
    rlimit small = old;
    small.rlim_cur = (rlim_t)(vm_size() + headroom);
    ASSERT_EQ(0, setrlimit(RLIMIT_AS, &small));
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        fs_prepare_at_start();
    }
    ASSERT_EQ(0, setrlimit(RLIMIT_AS, &old));
}

} // namespace

// A file whose text or document does not fit in memory is not corrupt: it
// stays in place, is never replaced by the incomplete state in memory, and
// loads at a later start once memory allows.
TEST(StateLoadLimits, AFileTooLargeForMemoryStaysInPlace) {
    if (!COVE_ADDRESS_LIMIT_USABLE)
        GTEST_SKIP() << "the sanitizer's shadow memory needs the whole address space";
    constexpr long long MIB = 1048576;
    const std::string retained_entry = "{\"topic\":\"kept\",\"payload_b64\":\"eA==\"}";
    const std::string session = session_entry("kept");
    struct {
        const char *name;
        bool document; // the text fits, its parsed values do not
    } cases[] = {
        {"retained.json", false},
        {"retained.json", true},
        {"sessions.json", false},
        {"sessions.json", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.document ? ", document" : ", text"));
        bool ret = c.name[0] == 'r';
        std::string text =
            ret ? "{\"retained\":[" + retained_entry + "]" : "{\"sessions\":[" + session + "]";
        long long headroom;
        if (c.document) {
            // 8 Mi numbers the loader ignores: 16 MiB of text, 128 MiB of values.
            text += ",\"filler\":[0";
            text.reserve(text.size() + 16 * MIB + 8);
            for (int i = 1; i < 8 * 1048576; i++)
                text += ",0";
            text += "]}";
            headroom = 48 * MIB;
        } else {
            text += "}" + std::string(64 * MIB, ' ');
            headroom = 16 * MIB;
        }
        TempDir d;
        ASSERT_TRUE(write_file(d.file(c.name), text));
        text.clear();
        text.shrink_to_fit();
        reset_state();
        ASSERT_EQ(0, mqtt_set_storage_dir(d.path().c_str()));
        prepare_with_headroom(headroom);
        ASSERT_TRUE(s_fs.usable);
        EXPECT_EQ(std::string("storage: ") + c.name +
                      " too large for the memory available; left in place, not overwritten "
                      "until it loads (" +
                      d.path() + ")",
                  storage_warning());
        EXPECT_FALSE(path_exists(d.file(std::string(c.name) + ".corrupt")));
        EXPECT_EQ(ret, s_fs.hold_ret.load());
        EXPECT_EQ(!ret, s_fs.hold_sess.load());
        EXPECT_EQ(nullptr, ret ? (void *)s_broker.retained : (void *)s_broker.sessions);

        // Snapshots, forced or not, leave the held file alone and write the other.
        std::string before = read_file(d.file(c.name));
        add_retained("new", "v", 0, 5);
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            session_create("new");
        }
        snap(0);
        snap(1);
        EXPECT_EQ(0u, write_errors());
        EXPECT_TRUE(before == read_file(d.file(c.name))) << "the held file was replaced";
        EXPECT_TRUE(path_exists(d.file(ret ? "sessions.json" : "retained.json")));

        // The next start has the memory: the file loads and is no longer held.
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            fs_prepare_at_start();
        }
        EXPECT_EQ("", storage_warning());
        EXPECT_FALSE(s_fs.hold_ret);
        EXPECT_FALSE(s_fs.hold_sess);
        EXPECT_EQ(1, ret ? s_fs_stats.loaded_retained : s_fs_stats.loaded_sessions);
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            if (ret)
                EXPECT_NE(nullptr, s_broker.retained->next) << "loaded beside what memory held";
            else
                EXPECT_NE(nullptr, session_find("kept"));
        }
        snap(0);
        std::string after = read_file(d.file(c.name));
        EXPECT_NE(std::string::npos, after.find("\"kept\"")) << "rewritten with both";
        EXPECT_NE(std::string::npos, after.find("\"new\""));
    }
}
