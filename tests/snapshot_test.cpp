// Snapshot files: exact texts, dirty-flag pacing, atomic replacement, and
// failing directories and syncs leaving the old files in place.
#include <string>

#include "core/body.h"
#include "core/core.h"
#include "cove.h"
#include "protocol/connection.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"
#include "state_test_support.h"
#include "storage/storage.h"
#include "test_support.h"
#include "transport/transport.h"

using namespace ct;

namespace {

struct counters {
    uint64_t snapshots, errors;
};

// Copies both numbers under s_fs_qmutex, so they belong together even while the writer thread is
// running. Each call takes the lock anew, so two calls in a row may see different passes.
counters read_counters() {
    std::lock_guard<std::mutex> lock(s_fs_qmutex);
    return {s_fs_stats.snapshots, s_fs_stats.write_errors};
}

// The returned string is built before the lock is released, so the caller can compare it at
// leisure while the writer goes on changing the stats.
std::string warning() {
    std::lock_guard<std::mutex> lock(s_fs_qmutex);
    return s_fs_stats.warning;
}

// The value of "saved_ms" in a state file text, or -1.
int64_t saved_ms(const std::string &text) {
    size_t at = text.find("\"saved_ms\":");
    if (at == std::string::npos) return -1;
    // 11 is the length of the key with its quotes and colon, so parsing starts at the first digit
    // and strtoll stops at the comma after the number.
    return std::strtoll(text.c_str() + at + 11, nullptr, 10);
}

// Replaces the clock value so texts can be compared exactly.
std::string masked(const std::string &text) {
    // {"format":1,"saved_ms":1700,"retained":[]} becomes {"format":1,"saved_ms":N,"retained":[]}.
    // A text without the key comes back unchanged, so a comparison with an expected text fails and
    // shows what was really in the file.
    size_t at = text.find("\"saved_ms\":");
    if (at == std::string::npos) return text;
    size_t end = at + 11;
    while (end < text.size() && isdigit((unsigned char)text[end]))
        end++;
    return text.substr(0, at + 11) + "N" + text.substr(end);
}

} // namespace

TEST(Snapshot, EmptyStateTexts) {
    TempDir d;
    prepare(d);
    // Read before the snapshot so that the saved time can be bracketed between two clock readings.
    // A missing key gives -1 and fails the lower bound.
    int64_t before = fs_now_ms();
    snap(1);
    std::string r = read_file(d.file("retained.json"));
    std::string s = read_file(d.file("sessions.json"));
    EXPECT_EQ("{\"format\":1,\"saved_ms\":N,\"retained\":[]}", masked(r));
    EXPECT_EQ("{\"format\":1,\"saved_ms\":N,\"next_pid\":1,\"sessions\":[]}", masked(s));
    int64_t saved = saved_ms(r);
    EXPECT_GE(saved, before);
    EXPECT_LE(saved, fs_now_ms());
    EXPECT_EQ(1u, read_counters().snapshots);
    EXPECT_EQ(0u, read_counters().errors);
}

TEST(Snapshot, ExactEntriesAndForms) {
    TempDir d;
    prepare(d);
    add_retained("a/b", "hello", 1, 1700000000);
    // The explicit length keeps the leading NUL in the payload; built from the bare literal, the
    // string would be empty. The topic byte FF is not UTF-8, so the file has to carry it as
    // "topic_b64", "/w==".
    add_retained("\xFF", std::string("\0\x01", 2), 2, 5); // host-published QoS 2
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        session *s1 = session_create("s1");
        add_sub(&s1->subs, "x/#", 1);
        add_sub(&s1->subs, "y", 0);
        session_enqueue(s1, "x/1", (const uint8_t *)"m1", 2, 0, 0);
        // The nonzero packet id marks the message as in flight. The saved entry must keep 42 and
        // the retain flag, where the unsent message before it is saved with pid 0.
        session_enqueue(s1, "x/2", (const uint8_t *)"", 0, 1, 42); // sent, not acknowledged
        // A connected session: the live list on the client is what is saved.
        session *s2 = session_create("s2");
        // A bare client without a socket, linked to its session in both directions. Nothing is put
        // in s2->subs, so the filters expected for s2 can have come only from the client's list.
        client *c = (client *)calloc(1, sizeof(client));
        c->sock = -1;
        add_sub(&mq(c)->subs, "live", 1);
        add_sub(&mq(c)->subs, "caf\xC3\xA9/+", 0);
        s2->attached_client = c;
        mq(c)->session = s2;
        // Saved as "next_pid", so that packet ids go on from here after a restart.
        s_broker.out_pkt_id = 77;
    }
    snap(1);
    // Entries come newest first: the FF topic was added last and leads the list, as s2 does in the
    // sessions file. Subscriptions and queued messages keep the order in which they were added.
    EXPECT_EQ("{\"format\":1,\"saved_ms\":N,\"retained\":["
              "{\"topic_b64\":\"/w==\",\"payload_b64\":\"AAE=\",\"qos\":2,\"updated\":5},"
              "{\"topic\":\"a/b\",\"payload_b64\":\"aGVsbG8=\",\"qos\":1,\"updated\":1700000000}]}",
              masked(read_file(d.file("retained.json"))));
    EXPECT_EQ("{\"format\":1,\"saved_ms\":N,\"next_pid\":77,\"sessions\":["
              "{\"client_id\":\"s2\",\"subs\":[{\"filter\":\"live\",\"qos\":1},"
              "{\"filter\":\"caf\xC3\xA9/+\",\"qos\":0}],\"queue\":[]},"
              "{\"client_id\":\"s1\",\"subs\":[{\"filter\":\"x/#\",\"qos\":1},"
              "{\"filter\":\"y\",\"qos\":0}],\"queue\":["
              "{\"topic\":\"x/1\",\"payload_b64\":\"bTE=\",\"retain\":false,\"pid\":0},"
              "{\"topic\":\"x/2\",\"payload_b64\":\"\",\"retain\":true,\"pid\":42}]}]}",
              masked(read_file(d.file("sessions.json"))));
    EXPECT_FALSE(fs_state_dirty(state_kind::retained));
    EXPECT_FALSE(fs_state_dirty(state_kind::sessions));
    EXPECT_TRUE(list_dir(d.path()).size() == 2) << "no temporary file is left";
}

TEST(Snapshot, DirtyFlagsChooseTheFiles) {
    TempDir d;
    prepare(d);
    snap(1);
    // A replacement is a new file renamed over the old one, so its inode number differs even when
    // the text is the same. The two files exist side by side until the rename, so they cannot
    // share a number.
    ino_t r0 = inode_of(d.file("retained.json")), s0 = inode_of(d.file("sessions.json"));
    ASSERT_NE(0u, r0);
    // Nothing dirty, not forced: nothing written, nothing counted.
    snap(0);
    EXPECT_EQ(1u, read_counters().snapshots);
    EXPECT_EQ(r0, inode_of(d.file("retained.json")));
    // Only the sessions changed: only "sessions.json" is replaced.
    state_changed(state_kind::sessions);
    snap(0);
    // The counter goes up per pass, not per file: 1 for the first forced pass, none for the idle
    // one, 2 here, 3 for the retained pass and 4 for the last forced one, which writes two files.
    EXPECT_EQ(2u, read_counters().snapshots);
    EXPECT_EQ(r0, inode_of(d.file("retained.json")));
    ino_t s1 = inode_of(d.file("sessions.json"));
    EXPECT_NE(s0, s1);
    // Only retained changed.
    state_changed(state_kind::retained);
    snap(0);
    ino_t r1 = inode_of(d.file("retained.json"));
    EXPECT_NE(r0, r1);
    EXPECT_EQ(s1, inode_of(d.file("sessions.json")));
    // Forced with both flags clear: both files, one count.
    snap(1);
    EXPECT_EQ(4u, read_counters().snapshots);
    EXPECT_NE(r1, inode_of(d.file("retained.json")));
    EXPECT_NE(s1, inode_of(d.file("sessions.json")));
    EXPECT_EQ(0u, read_counters().errors);
}

TEST(Snapshot, NothingWithoutPersistenceOrUsableStorage) {
    TempDir d;
    prepare(d);
    // Forcing a pass overrides clean flags but neither of these two conditions, and a pass that is
    // turned away is not counted as a snapshot.
    s_fs_cfg.persist = false;
    snap(1);
    EXPECT_FALSE(path_exists(d.file("retained.json")));
    s_fs_cfg.persist = true;
    s_fs.usable = false;
    snap(1);
    EXPECT_FALSE(path_exists(d.file("retained.json")));
    EXPECT_EQ(0u, read_counters().snapshots);
}

TEST(Snapshot, WriteAtomicReplacesWhole) {
    TempDir d;
    prepare(d);
    ASSERT_EQ(0, fs_write_atomic("f.json", "first", 5));
    EXPECT_EQ("first", read_file(d.file("f.json")));
    ASSERT_EQ(0, fs_write_atomic("f.json", "", 0));
    EXPECT_EQ("", read_file(d.file("f.json")));
    EXPECT_FALSE(path_exists(d.file("f.json.tmp")));
    // A temporary file that cannot be created: -1 and the old file stays.
    mkdir(d.file("g.json.tmp").c_str(), 0755);
    // The directory made above occupies the temporary name. It cannot be opened for writing even
    // by root, so this case does not depend on permission bits.
    ASSERT_TRUE(write_file(d.file("g.json"), "old"));
    EXPECT_EQ(-1, fs_write_atomic("g.json", "new", 3));
    EXPECT_EQ("old", read_file(d.file("g.json")));
}

// A sync that fails must count as a failed write: renaming such a file over
// the old one could lose the state. /dev/null takes writes but refuses fsync,
// /dev/full refuses the flush.
TEST(Snapshot, FailedSyncOrFlushKeepsOldFile) {
    TempDir d;
    prepare(d);
    for (const char *dev : {"/dev/null", "/dev/full"}) {
        ASSERT_EQ(0, fs_write_atomic("retained.json", "old", 3));
        // symlink fails if the name exists, so the second round also relies on the first failed
        // write having removed its temporary file.
        ASSERT_EQ(0, symlink(dev, d.file("retained.json.tmp").c_str()));
        EXPECT_EQ(-1, fs_write_atomic("retained.json", "new", 3)) << dev;
        struct stat st {};
        // lstat does not follow links: had the link been renamed into place, it would show up here
        // as a link instead of a regular file.
        ASSERT_EQ(0, lstat(d.file("retained.json").c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode)) << dev;
        EXPECT_EQ("old", read_file(d.file("retained.json"))) << dev;
        EXPECT_FALSE(path_exists(d.file("retained.json.tmp"))) << dev;
    }
    // Through a snapshot: counted, warned, retried.
    ASSERT_EQ(0, symlink("/dev/null", d.file("sessions.json.tmp").c_str()));
    state_changed(state_kind::sessions);
    snap(0);
    // The two direct fs_write_atomic failures above are not in this number, since errors are
    // counted by the snapshot pass and not by the write itself.
    EXPECT_EQ(1u, read_counters().errors);
    EXPECT_TRUE(fs_state_dirty(state_kind::sessions));
    EXPECT_EQ("storage: state snapshot write failed (" + d.path() + "); will retry", warning());
    // The failed pass removed the link along with its temporary name and left the flag dirty, so
    // an unforced pass is enough to write the file. The error count stays at 1 because it is a
    // running total.
    snap(0);
    EXPECT_FALSE(fs_state_dirty(state_kind::sessions))
        << "retried and written once the link is gone";
    EXPECT_EQ(1u, read_counters().errors);
}

// The directory stops taking new files while the broker runs: the writer
// keeps the old files, leaves no temporary file, counts each failing pass and
// recovers once the directory takes files again.
TEST(Snapshot, ReadOnlyDirectoryMidRun) {
    TempDir d;
    ASSERT_EQ(0, mqtt_set_storage_dir(d.path().c_str()));
    ASSERT_EQ(0, mqtt_broker_start(free_tcp_port(), 0, nullptr)) << mqtt_last_error();
    add_retained("keep", "v1", 0, 100);
    ASSERT_TRUE(wait_until(3000, [] { return read_counters().snapshots >= 1; }));
    // The wait above may be satisfied by a pass that began before "keep" was added. The flush
    // makes sure both files hold the current state before they are read as the reference texts.
    ASSERT_EQ(0, mqtt_storage_flush());
    std::string old_r = read_file(d.file("retained.json"));
    std::string old_s = read_file(d.file("sessions.json"));
    ASSERT_NE(std::string::npos, old_r.find("\"keep\""));

    ReadOnlyDir ro(d.path());
    if (!ro.apply()) {
        // GTEST_SKIP returns from the test, so the broker has to be stopped first or its threads
        // would run on into the next test.
        mqtt_broker_stop();
        GTEST_SKIP() << "cannot make a directory refuse new files here (no permission bits "
                        "for this user and no immutable attribute on this filesystem)";
    }
    uint64_t errors = read_counters().errors;
    uint64_t snaps = read_counters().snapshots;
    add_retained("later", "v2", 0, 200);
    // Two more errors from a single change show that the flag stays dirty after a failure and the
    // writer tries again without a new change.
    EXPECT_TRUE(wait_until(3000, [&] { return read_counters().errors >= errors + 2; }))
        << "each writer pass retries and counts";
    EXPECT_EQ(snaps, read_counters().snapshots);
    EXPECT_TRUE(fs_state_dirty(state_kind::retained));
    EXPECT_EQ("storage: state snapshot write failed (" + d.path() + "); will retry", warning());
    EXPECT_EQ(warning(), mqtt_last_error());
    EXPECT_EQ(old_r, read_file(d.file("retained.json")));
    EXPECT_EQ(old_s, read_file(d.file("sessions.json")));
    for (auto &n : list_dir(d.path()))
        EXPECT_EQ(std::string::npos, n.find(".tmp")) << n;

    ro.restore();
    // Nothing is changed after the directory is restored, so this pass comes from the flag left
    // dirty by the failures, and it carries "later", which was added while writing was impossible.
    EXPECT_TRUE(wait_until(3000, [&] { return read_counters().snapshots > snaps; }));
    EXPECT_FALSE(fs_state_dirty(state_kind::retained));
    EXPECT_NE(std::string::npos, read_file(d.file("retained.json")).find("\"later\""));
    EXPECT_EQ(0, mqtt_broker_stop());
}

TEST(Snapshot, HostQos2ComesBackAsQos1) {
    TempDir d;
    prepare(d);
    add_retained("host/t", "x", 2, 10);
    snap(1);
    EXPECT_NE(std::string::npos, read_file(d.file("retained.json")).find("\"qos\":2"));
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        // The list holds one entry, so it is emptied by hand to make sure that what is found
        // afterwards came from the file. Clearing loaded lets fs_prepare_at_start read the files
        // again; s_mutex is held across both steps.
        retained_msg *r = s_broker.retained;
        s_broker.retained = nullptr;
        body_release(r->body);
        free(r);
        s_fs.loaded = false;
        fs_prepare_at_start();
        ASSERT_NE(nullptr, s_broker.retained);
        EXPECT_STREQ("host/t", s_broker.retained->topic);
        EXPECT_EQ(1, s_broker.retained->qos);
        EXPECT_EQ(10, s_broker.retained->updated);
    }
}

TEST(Snapshot, LargeMixedStateParsesAsOneLine) {
    TempDir d;
    prepare(d);
    for (int i = 0; i < 200; i++) {
        // Every third topic ends in a lone lead byte, which is not valid UTF-8, so 67 of the 200
        // entries use the Base64 form and the rest the plain one.
        std::string topic = "t/" + std::to_string(i) + (i % 3 ? "" : "\xC3");
        std::string payload(i * 37 % 2000, (char)i);
        // In MQTT an empty retained payload removes the topic. Only i = 0 gives length 0 here, and
        // without the substitute it would not stand for a storable message.
        if (payload.empty()) payload = "p";
        add_retained(topic, payload, i % 2, 1000 + i);
    }
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        for (int i = 0; i < 50; i++) {
            // The newline in the id and the quotes in the filter must be escaped by the writer. A
            // raw newline would break the one-line check below, and a raw quote would break the
            // parse.
            session *s = session_create(("c\n" + std::to_string(i)).c_str());
            add_sub(&s->subs, "a/\"b\"", 1);
            for (int j = 0; j < 20; j++)
                session_enqueue(s, "q", (const uint8_t *)"\xFF\xFE", 2, j & 1, (uint16_t)j);
        }
    }
    snap(1);
    for (const char *f : {"retained.json", "sessions.json"}) {
        std::string text = read_file(d.file(f));
        EXPECT_EQ(std::string::npos, text.find('\n')) << f;
        // With no flags yyjson accepts strict JSON only, so stray commas, unescaped control
        // characters and invalid UTF-8 in strings make it return null.
        yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
        ASSERT_NE(nullptr, doc) << f;
        yyjson_val *arr =
            yyjson_obj_get(yyjson_doc_get_root(doc), f[0] == 'r' ? "retained" : "sessions");
        // arr points into doc, so its size has to be read before the document is freed.
        EXPECT_EQ(f[0] == 'r' ? 200u : 50u, yyjson_arr_size(arr));
        yyjson_doc_free(doc);
    }
}
