// Storage start-up and state load: directory creation, write probe, stale
// temporary files, corrupt files, malformed entries, limits and next_pid.
#include <ctime>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/core.h"
#include "cove.h"
#include "protocol/state/records.h"
#include "storage/storage.h"
#include "storage_test_support.h"
#include "test_support.h"
#include "transport/transport.h"

using namespace ct;

namespace {

// The text is copied into the returned string while the lock is still held, so a caller never
// compares a warning that another thread is replacing.
std::string warning() {
    std::lock_guard<std::mutex> lock(s_fs_qmutex);
    return s_fs_stats.warning;
}

// Runs the storage part of a start without starting a broker, so a test can look at the loaded
// state directly. fs_prepare_at_start is called with s_mutex held. The ASSERT leaves only this
// helper: if setting the directory fails, the calling test is marked failed but carries on.
void prepare_dir(const std::string &dir) {
    ASSERT_EQ(0, mqtt_set_storage_dir(dir.c_str()));
    std::lock_guard<std::mutex> lock(s_mutex);
    fs_prepare_at_start();
}

// Walks the links from the head, so the result shows the list order itself. The pointers are the
// broker's own nodes, not copies, and no lock is taken: the tests call this after prepare_dir or
// after a stop, with no broker running.
std::vector<retained_msg *> retained_list() {
    std::vector<retained_msg *> v;
    for (retained_msg *r = s_broker.retained; r; r = r->next)
        v.push_back(r);
    return v;
}

// Head first and without a lock, under the same conditions as retained_list.
std::vector<session *> session_list() {
    std::vector<session *> v;
    for (session *s = s_broker.sessions; s; s = s->next)
        v.push_back(s);
    return v;
}

std::string b64(const std::string &s) {
    std::string out(base64_encoded_size(s.size()), '\0');
    base64_encode((const uint8_t *)s.data(), s.size(), out.data(), out.size());
    // Cuts at the first zero byte. Any room base64_encoded_size allows beyond the text would
    // otherwise remain as NUL bytes inside the JSON that the tests build from this.
    out.resize(strlen(out.c_str()));
    return out;
}

} // namespace

// Storage that is not wanted is not an error: an empty directory name, or persistence and log both
// off, leaves it unusable with no warning set.
TEST(StateLoad, NoDirectoryOrNothingWanted) {
    prepare_dir("");
    EXPECT_FALSE(s_fs.usable);
    EXPECT_EQ("", warning());
    TempDir d;
    std::string sub = d.file("x");
    s_fs_cfg.persist = false;
    s_fs_cfg.log = false;
    prepare_dir(sub);
    EXPECT_FALSE(s_fs.usable);
    // The name was set, yet nothing may be created on disk when neither state nor log is kept.
    EXPECT_FALSE(path_exists(sub));
    EXPECT_EQ("", warning());
    // The flag stays false because no load took place, even though a start was prepared.
    EXPECT_FALSE(s_fs.loaded);
}

TEST(StateLoad, CreatesLevelsAndProbes) {
    TempDir d;
    // None of the three levels exists yet, and the trailing slash must not upset the creation of
    // the last one.
    std::string deep = d.file("one/two/three/");
    prepare_dir(deep);
    EXPECT_TRUE(s_fs.usable);
    EXPECT_TRUE(is_directory(d.file("one/two/three")));
    EXPECT_EQ("", warning());
    EXPECT_TRUE(list_dir(d.file("one/two/three")).empty()) << "the probe file is removed";
    // A backslash separates levels too: each prefix up to one is created.
    std::string bs = d.file("a\\b\\c");
    prepare_dir(bs);
    EXPECT_TRUE(s_fs.usable);
    EXPECT_TRUE(is_directory(d.file("a")));
    // On a POSIX file system a backslash is an ordinary character in a name, so these are three
    // siblings inside d, named "a", "a\b" and "a\b\c", not a nested path.
    EXPECT_TRUE(is_directory(d.file("a\\b")));
    EXPECT_TRUE(is_directory(bs));
}

// A path that exists but is no directory disables storage; the warning and the last error carry
// the same text, with the path quoted.
TEST(StateLoad, RegularFileInTheWay) {
    TempDir d;
    ASSERT_TRUE(write_file(d.file("plain"), "x"));
    prepare_dir(d.file("plain"));
    EXPECT_FALSE(s_fs.usable);
    std::string want = "storage disabled: cannot create directory '" + d.file("plain") + "'";
    EXPECT_EQ(want, warning());
    EXPECT_EQ(want, mqtt_last_error());
    // The broker still starts, in memory only.
    ASSERT_EQ(0, mqtt_broker_start(free_tcp_port(), 0, nullptr));
    EXPECT_EQ(0, s_fs.active);
    // The successful start leaves the last error in place, so a caller can still learn why nothing
    // is stored.
    EXPECT_EQ(want, mqtt_last_error());
    EXPECT_EQ(0, mqtt_broker_stop());
}

TEST(StateLoad, DirectoryNotWritable) {
    TempDir d;
    // Declared after d, so it is destroyed before the directory object it refers to.
    ReadOnlyDir ro(d.path());
    if (!ro.apply()) GTEST_SKIP() << "cannot make a directory refuse new files here";
    prepare_dir(d.path());
    EXPECT_FALSE(s_fs.usable);
    // The directory exists here, so the message differs from the one for a directory that cannot
    // be created.
    EXPECT_EQ("storage disabled: directory '" + d.path() + "' is not writable", warning());
}

TEST(StateLoad, RemovesStaleTemporaryFiles) {
    TempDir d;
    // One file is cut in the middle of an entry and the other is empty. Both must be deleted
    // without being parsed: reading either as state would raise a corrupt-file warning.
    ASSERT_TRUE(write_file(d.file("retained.json.tmp"), "{\"retained\":[{"));
    ASSERT_TRUE(write_file(d.file("sessions.json.tmp"), ""));
    prepare_dir(d.path());
    EXPECT_TRUE(s_fs.usable);
    EXPECT_TRUE(list_dir(d.path()).empty());
    // Finding no state files still counts as a finished load.
    EXPECT_TRUE(s_fs.loaded);
}

TEST(StateLoad, CorruptRetainedFiles) {
    // In order: an empty file, cut JSON, an object without the array, an array as root, a format
    // number alone, an object in place of the array, text after a complete document, and a raw
    // byte that is not UTF-8. Each one rejects the whole file, unlike a bad entry inside a good
    // array, which is only skipped.
    const char *corrupt[] = {"",
                             "{",
                             "{}",
                             "[]",
                             "{\"format\":1}",
                             "{\"retained\":{}}",
                             "{\"retained\":[]} x",
                             "{\"retained\":[\"\xFF\"]}"};
    for (const char *text : corrupt) {
        TempDir d;
        ASSERT_TRUE(write_file(d.file("retained.json"), text));
        ASSERT_TRUE(write_file(d.file("retained.json.corrupt"), "older"));
        // The pass before set this to true, and a load is not repeated while it is set; without
        // the reset only the first text would be tested.
        s_fs.loaded = false;
        prepare_dir(d.path());
        EXPECT_EQ("storage: retained.json unreadable/corrupt, moved to retained.json.corrupt (" +
                      d.path() + ")",
                  warning())
            << text;
        EXPECT_FALSE(path_exists(d.file("retained.json"))) << text;
        // The rejected content is kept byte for byte under the new name, in place of "older".
        EXPECT_EQ(text, read_file(d.file("retained.json.corrupt"))) << "older copy replaced";
        EXPECT_TRUE(s_fs.loaded);
        EXPECT_FALSE(fs_state_dirty(state_kind::retained))
            << "a quarantined file is not rewritten at once";
    }
    EXPECT_EQ(nullptr, s_broker.retained);
}

// An empty array is a valid document, and a missing sessions.json is no fault: neither gives a
// warning, and the good file stays where it is.
TEST(StateLoad, EmptyArrayAndMissingFiles) {
    TempDir d;
    ASSERT_TRUE(write_file(d.file("retained.json"), "{\"retained\":[]}"));
    prepare_dir(d.path());
    EXPECT_EQ("", warning());
    EXPECT_TRUE(path_exists(d.file("retained.json")));
    EXPECT_EQ(0, s_fs_stats.loaded_retained);
    EXPECT_EQ(nullptr, s_broker.retained);
}

TEST(StateLoad, RetainedEntries) {
    TempDir d;
    // One character over the longest topic that loads; max_topic sits exactly on the limit of 255.
    std::string long_topic(256, 't');
    std::string max_topic(255, 'm');
    // Taken before the load as a lower bound for entries that get the current time instead of a
    // stored one.
    time_t before = time(nullptr);
    // Fifteen entries: four load, ten are malformed, and the second "a" is a duplicate, which is
    // dropped without being counted as malformed. The payload "eA" of max_topic also shows that
    // Base64 without its padding is accepted.
    std::string text = std::string("{\"format\":1,\"retained\":[") +
                       "{\"topic\":\"a\",\"payload_b64\":\"" + b64("A") +
                       "\",\"qos\":2,\"updated\":77}," + // QoS 2 -> 1
                       "{\"topic_b64\":\"" + b64("caf\xC3\xA9") + "\",\"payload_b64\":\"" +
                       b64("\x01\x02") + "\",\"qos\":\"1\"}," + // string qos -> 0
                       "{\"topic\":\"c\",\"payload_b64\":\"Yw==\",\"qos\":1.0,\"updated\":0}," +
                       "{\"topic\":\"" + max_topic + "\",\"payload_b64\":\"eA\",\"qos\":-3}," +
                       "{\"topic\":\"a\",\"payload_b64\":\"" + b64("second") + "\"}," + // dup
                       "{\"topic\":\"p\",\"payload\":\"plain\"}," +                     // malformed
                       "{\"topic\":\"z\",\"payload_b64\":\"\"}," +    // empty payload
                       "{\"topic\":\"\",\"payload_b64\":\"eA==\"}," + // empty topic
                       "{\"topic\":\"" + long_topic + "\",\"payload_b64\":\"eA==\"}," +
                       "{\"topic\":\"bad\",\"payload_b64\":\"e A=\"}," +
                       "{\"topic\":\"nul64\",\"payload_b64\":\"eA\\u0000A\"}," + // not Base64
                       "{\"topic\":\"n\",\"payload_b64\":5}," + "{\"payload_b64\":\"eA==\"}," +
                       "7," + "{\"topic\":\"nul\\u0000x\",\"payload_b64\":\"eA==\"}" + "]}";
    ASSERT_TRUE(write_file(d.file("retained.json"), text));
    prepare_dir(d.path());
    EXPECT_EQ("storage: 10 malformed retained entries skipped", warning());
    EXPECT_EQ(4, s_fs_stats.loaded_retained);
    auto list = retained_list();
    ASSERT_EQ(4u, list.size());
    // Each entry went to the head, so the list runs in reverse file order.
    EXPECT_EQ(max_topic, list[0]->topic);
    EXPECT_EQ(1, list[0]->qos) << "any integer but 0 is QoS 1";
    EXPECT_STREQ("c", list[1]->topic);
    // The file says 1.0, a real number in JSON; only an integer sets the QoS, so it falls back to
    // 0.
    EXPECT_EQ(0, list[1]->qos);
    // A stored time of 0 is replaced by the time of the load, while the 77 of topic "a" is kept as
    // it is.
    EXPECT_GE(list[1]->updated, before);
    EXPECT_STREQ("caf\xC3\xA9", list[2]->topic) << "a UTF-8 topic in Base64 form loads";
    EXPECT_EQ(0, list[2]->qos);
    EXPECT_EQ(2u, list[2]->body->len);
    // Compares three bytes although len is 2: the third is the zero that follows the payload and
    // is not part of its length.
    EXPECT_EQ(0, memcmp("\x01\x02\x00", list[2]->body->data, 3)) << "payload copy is terminated";
    EXPECT_STREQ("a", list[3]->topic);
    EXPECT_EQ(1, list[3]->qos);
    EXPECT_EQ(77, list[3]->updated);
    EXPECT_EQ(std::string("A"), std::string((char *)list[3]->body->data, list[3]->body->len))
        << "first entry wins";
    // Loading alone marks nothing for writing, not even when malformed entries were skipped.
    EXPECT_FALSE(fs_state_dirty(state_kind::retained));
    EXPECT_FALSE(fs_state_dirty(state_kind::sessions));
}

TEST(StateLoad, SessionEntries) {
    TempDir d;
    // Faults are counted where they occur: a bad subscription or queue entry is skipped while its
    // session "one" still loads. In "two" the subs and queue have the wrong JSON type; they are
    // taken as empty and add nothing to the count.
    std::string text = std::string("{\"next_pid\":500,\"sessions\":[") +
                       "{\"client_id\":\"one\",\"subs\":[{\"filter\":\"a/#\",\"qos\":1},"
                       "{\"filter_b64\":\"/w==\",\"qos\":0},{\"qos\":1},5,{\"filter\":\"\"}],"
                       "\"queue\":[{\"topic\":\"a/1\",\"payload_b64\":\"" +
                       b64("m1") +
                       "\",\"retain\":true,\"pid\":700},"
                       "{\"topic\":\"a/2\",\"payload_b64\":\"\",\"retain\":1,\"pid\":70000},"
                       "{\"topic\":\"a/3\",\"payload\":\"x\"},{\"payload_b64\":\"eA==\"},"
                       "{\"topic\":\"a/4\",\"payload_b64\":\"eA==\",\"pid\":12.0}]}," +
                       "{\"client_id\":\"one\",\"subs\":[{\"filter\":\"dup\"}]}," + // dup, no count
                       "{\"subs\":[{\"filter\":\"x\",\"qos\":1}]}," +               // no client id
                       "{\"client_id\":\"" + std::string(128, 'c') + "\"}," +       // too long
                       "{\"client_id_b64\":\"dHdv\",\"subs\":{},\"queue\":7}," +    // "two"
                       "\"str\"]}";
    ASSERT_TRUE(write_file(d.file("sessions.json"), text));
    prepare_dir(d.path());
    // Bad subs: 3; bad queue entries: 2; bad sessions: 3.
    EXPECT_EQ("storage: 8 malformed session entries skipped", warning());
    EXPECT_EQ(2, s_fs_stats.loaded_sessions);
    auto list = session_list();
    ASSERT_EQ(2u, list.size());
    // Sessions go to the head like retained messages, so the later one comes first. The
    // subscriptions and the queue inside a session keep their file order.
    EXPECT_STREQ("two", list[0]->client_id);
    EXPECT_EQ(nullptr, list[0]->subs);
    EXPECT_EQ(0u, list[0]->queue_count);
    session *one = list[1];
    EXPECT_STREQ("one", one->client_id);
    EXPECT_EQ(nullptr, one->attached_client);
    // The file gives no such time, so the load has to supply one.
    EXPECT_GT(one->last_seen, 0);
    ASSERT_NE(nullptr, one->subs);
    EXPECT_STREQ("a/#", one->subs->filter);
    EXPECT_EQ(1, one->subs->qos);
    ASSERT_NE(nullptr, one->subs->next);
    // "/w==" decodes to the single byte 0xFF. The Base64 form can carry a name that is not valid
    // UTF-8, which as a raw byte would make the whole file corrupt.
    EXPECT_STREQ("\xFF", one->subs->next->filter);
    EXPECT_EQ(0, one->subs->next->qos);
    EXPECT_EQ(nullptr, one->subs->next->next);
    ASSERT_EQ(3u, one->queue_count);
    queued_msg *m = one->queue_head;
    EXPECT_STREQ("a/1", m->body->topic);
    EXPECT_EQ(1, m->retain);
    EXPECT_EQ(700, m->packet_id);
    m = m->next;
    EXPECT_STREQ("a/2", m->body->topic);
    EXPECT_EQ(0u, m->body->len) << "an empty queued payload loads";
    EXPECT_EQ(0, m->retain) << "only JSON true sets retain";
    EXPECT_EQ(0, m->packet_id) << "pid out of range";
    m = m->next;
    EXPECT_STREQ("a/4", m->body->topic);
    // 12.0 is in range but is not a JSON integer, so the message loads without an id.
    EXPECT_EQ(0, m->packet_id);
    // The ids 700, 70000 and 12.0 are in the queue, but only 700 is valid, and 700 + 1 = 701 lies
    // above the 501 that next_pid would give.
    EXPECT_EQ(701, s_broker.out_pkt_id) << "highest queued pid beats next_pid 500";
    EXPECT_FALSE(fs_state_dirty(state_kind::sessions));
}

// An integer from 1 to 65535 moves the counter to one past it, unless the counter is already
// further on. After 65535 comes 1, since MQTT does not allow packet id 0. Zero, 70000, a string
// and a real number are ignored, and the counter keeps its start value.
TEST(StateLoad, NextPidRules) {
    struct {
        const char *file;
        uint16_t start, want;
    } cases[] = {
        {"{\"next_pid\":500,\"sessions\":[]}", 1, 501},
        {"{\"next_pid\":65535,\"sessions\":[]}", 1, 1},
        {"{\"next_pid\":65534,\"sessions\":[]}", 1, 65535},
        {"{\"next_pid\":0,\"sessions\":[]}", 9, 9},
        {"{\"next_pid\":70000,\"sessions\":[]}", 9, 9},
        {"{\"next_pid\":\"900\",\"sessions\":[]}", 9, 9},
        {"{\"next_pid\":300.0,\"sessions\":[]}", 9, 9},
        {"{\"next_pid\":300,\"sessions\":[]}", 600, 600}, // never moves back
        {"{\"next_pid\":300,\"sessions\":[]}", 300, 301},
    };
    for (auto &c : cases) {
        TempDir d;
        ASSERT_TRUE(write_file(d.file("sessions.json"), c.file));
        // Set anew in each pass, since the case before has left its own result in the counter.
        s_broker.out_pkt_id = c.start;
        s_fs.loaded = false;
        prepare_dir(d.path());
        EXPECT_EQ(c.want, s_broker.out_pkt_id) << c.file << " from " << c.start;
        // An unusable next_pid is passed over silently; it makes neither the file corrupt nor an
        // entry malformed.
        EXPECT_EQ("", warning());
    }
}

TEST(StateLoad, CorruptSessionsLeaveCounter) {
    TempDir d;
    ASSERT_TRUE(write_file(d.file("retained.json"), "{}"));
    ASSERT_TRUE(write_file(d.file("sessions.json"), "{\"next_pid\":900,\"sessions\":5}"));
    ASSERT_TRUE(write_file(d.file("sessions.json.corrupt"), "earlier"));
    // Differs from both a fresh 1 and the 901 that next_pid would give, so the check below can
    // tell that the counter was not touched.
    s_broker.out_pkt_id = 3;
    prepare_dir(d.path());
    // The sessions warning comes last and wins.
    EXPECT_EQ("storage: sessions.json unreadable/corrupt, moved to sessions.json.corrupt (" +
                  d.path() + ")",
              warning());
    // The 900 is valid in itself, but the file is rejected for its sessions member before any of
    // it is applied.
    EXPECT_EQ(3, s_broker.out_pkt_id);
    EXPECT_EQ("{\"next_pid\":900,\"sessions\":5}", read_file(d.file("sessions.json.corrupt")));
    // Both files were moved aside, although only the later warning can still be read.
    EXPECT_TRUE(path_exists(d.file("retained.json.corrupt")));
    EXPECT_FALSE(path_exists(d.file("sessions.json")));
}

TEST(StateLoad, UnreadableFileIsCorrupt) {
    TempDir d;
    // A directory where the file should be: it opens but cannot be read.
    ASSERT_EQ(0, mkdir(d.file("retained.json").c_str(), 0755));
    prepare_dir(d.path());
    EXPECT_EQ("storage: retained.json unreadable/corrupt, moved to retained.json.corrupt (" +
                  d.path() + ")",
              warning());
    // Moving aside is a rename, which works on a directory as well, so the name is free for a new
    // state file.
    EXPECT_TRUE(is_directory(d.file("retained.json.corrupt")));
}

// A restart in the same process keeps memory as it is and rewrites both
// files; another directory, or a reset, loads again without duplicating.
TEST(StateLoad, RestartRewritesWithoutDuplicates) {
    TempDir d;
    ASSERT_TRUE(write_file(d.file("retained.json"),
                           "{\"retained\":[{\"topic\":\"r\",\"payload_b64\":\"eA==\"}]}"));
    ASSERT_TRUE(write_file(d.file("sessions.json"),
                           "{\"sessions\":[{\"client_id\":\"s\",\"subs\":[],\"queue\":[]}]}"));
    ASSERT_EQ(0, mqtt_set_storage_dir(d.path().c_str()));
    ASSERT_EQ(0, mqtt_broker_start(free_tcp_port(), 0, nullptr)) << mqtt_last_error();
    EXPECT_EQ(1, s_fs_stats.loaded_retained);
    EXPECT_EQ(1, s_fs_stats.loaded_sessions);
    EXPECT_EQ(0, mqtt_broker_stop());
    // Taken after the stop, so a write made by the stop itself cannot pass for the rewrite of the
    // next start. A state file is replaced by a new one, not changed in place, so a new inode
    // proves a write.
    ino_t r0 = inode_of(d.file("retained.json"));
    ino_t s0 = inode_of(d.file("sessions.json"));

    uint64_t snaps;
    {
        // The inner block releases the lock before the wait below takes it again; a std::mutex
        // must not be locked twice by one thread.
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        snaps = s_fs_stats.snapshots;
    }
    ASSERT_EQ(0, mqtt_broker_start(free_tcp_port(), 0, nullptr)) << mqtt_last_error();
    // Memory survived the stop, so this start adds nothing from the files.
    EXPECT_EQ(0, s_fs_stats.loaded_retained);
    EXPECT_EQ(0, s_fs_stats.loaded_sessions);
    // Both files are written soon after the start, by the writer itself.
    EXPECT_TRUE(wait_until(3000, [&] {
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        return s_fs_stats.snapshots > snaps;
    }));
    EXPECT_NE(r0, inode_of(d.file("retained.json")));
    EXPECT_NE(s0, inode_of(d.file("sessions.json")));
    EXPECT_EQ(0, mqtt_broker_stop());
    EXPECT_EQ(1u, retained_list().size());
    EXPECT_EQ(1u, session_list().size());

    // Same files in another directory: loaded again, nothing duplicated.
    TempDir other;
    ASSERT_TRUE(write_file(other.file("retained.json"), read_file(d.file("retained.json"))));
    ASSERT_TRUE(write_file(other.file("sessions.json"), read_file(d.file("sessions.json"))));
    ASSERT_EQ(0, mqtt_set_storage_dir(other.path().c_str()));
    ASSERT_EQ(0, mqtt_broker_start(free_tcp_port(), 0, nullptr)) << mqtt_last_error();
    // Topic "r" and client "s" are already in memory, and an entry with a known key is not counted
    // as loaded, so zero is right here although the files hold one each.
    EXPECT_EQ(0, s_fs_stats.loaded_retained);
    EXPECT_EQ(0, s_fs_stats.loaded_sessions);
    EXPECT_TRUE(s_fs.loaded);
    EXPECT_EQ(0, mqtt_broker_stop());
    EXPECT_EQ(1u, retained_list().size());
    EXPECT_EQ(1u, session_list().size());
}

TEST(StateLoad, ResetLoadsAgain) {
    TempDir d;
    ASSERT_TRUE(write_file(d.file("retained.json"),
                           "{\"retained\":[{\"topic\":\"r\",\"payload_b64\":\"eA==\"}]}"));
    ASSERT_EQ(0, mqtt_set_storage_dir(d.path().c_str()));
    ASSERT_EQ(0, mqtt_broker_start(free_tcp_port(), 0, nullptr)) << mqtt_last_error();
    EXPECT_EQ(1, s_fs_stats.loaded_retained);
    EXPECT_EQ(0, mqtt_broker_stop());
    // Called after the stop; it empties memory and clears the loaded flag, and it is the flag that
    // makes the next start read the file again. Compare the plain restart above, where the count
    // stays 0.
    ASSERT_EQ(0, mqtt_reset_state());
    EXPECT_FALSE(s_fs.loaded);
    EXPECT_EQ(nullptr, s_broker.retained);
    // The stop wrote the file; the next start reads it back into the emptied state.
    ASSERT_EQ(0, mqtt_broker_start(free_tcp_port(), 0, nullptr)) << mqtt_last_error();
    EXPECT_EQ(1, s_fs_stats.loaded_retained);
    // An ASSERT, because the next line follows this pointer.
    ASSERT_NE(nullptr, s_broker.retained);
    EXPECT_STREQ("r", s_broker.retained->topic);
    EXPECT_EQ(0, mqtt_broker_stop());
}
