// The journal with the whole broker: crash images of a running broker's data
// directory (copied while it runs, as a crash would leave them), damaged in
// the ways a disk or a cut write damages them, then loaded by a fresh start;
// a compaction stopped after each of its steps; a full disk in sync mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <yyjson.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cove.h"
#include "probe.h"
#include "storage/journal.h"
#include "storage/journal_store.h"
#include "storage_test_support.h"
#include "test_support.h"

using namespace ct;

namespace {

// Runs fn in a child process, where the broker's memory is as fresh as after
// a real restart (the library keeps its state across a stop within a process).
// False (a failure added) when they failed.
bool in_child(const std::function<void()> &fn) {
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return false;
    }
    if (pid == 0) {
        fn();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return true;
    ADD_FAILURE() << "the child's checks (above) failed, status " << st;
    return false;
}

// The library's broker on a free port with storage in dir and the given durability.
class Broker {
  public:
    ~Broker() { stop(); }
    bool start(const std::string &dir, int mode) {
        if (mqtt_set_durability(mode) != 0 || mqtt_set_storage_dir(dir.c_str()) != 0) return false;
        for (int attempt = 0; attempt < 5; attempt++) {
            port = free_tcp_port();
            if (mqtt_broker_start(port, 0, nullptr) == 0) return true;
        }
        return false;
    }
    void stop() {
        if (mqtt_broker_status()) mqtt_broker_stop();
        mqtt_set_storage_dir("");
        mqtt_set_durability(0);
    }
    int port = 0;
};

// Every regular file of src copied into dst (created): the image a crash at
// this moment leaves, since every change acknowledged in sync mode is synced.
void copy_dir(const std::string &src, const std::string &dst) {
    mkdir(dst.c_str(), 0755);
    for (const std::string &n : list_dir(src)) {
        struct stat st {};
        if (stat((src + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ASSERT_TRUE(write_file(dst + "/" + n, read_file(src + "/" + n))) << n;
    }
}

// A persistent session subscribed to filter at QoS 1, left offline.
bool persistent_session(int port, const std::string &id, const std::string &filter) {
    TestClient c(port);
    if (!c.handshake(id, 4, false) || !c.send(subscribe_packet(1, {{filter, 1}}))) return false;
    if (c.recv_packet(5000).empty()) return false;
    return c.send_hex("E0 00");
}

// Publishes each payload at QoS 1 and waits for its PUBACK.
bool publish_acked(int port, const std::string &topic, const std::vector<std::string> &payloads,
                   bool retain) {
    TestClient c(port);
    if (!c.handshake("pub-" + topic)) return false;
    uint16_t pid = 1;
    for (const std::string &p : payloads) {
        if (!c.send(publish_packet(topic, str_bytes(p), 1, pid, retain))) return false;
        if (c.recv_packet(5000) != puback(pid)) return false;
        pid++;
    }
    return c.send_hex("E0 00");
}

std::map<std::string, std::string> retained_now() {
    std::map<std::string, std::string> got;
    json_doc d(mqtt_get_retained_json("#", 1000, nullptr));
    yyjson_val *arr = yyjson_obj_get(d.root(), "messages");
    size_t i, n;
    yyjson_val *e;
    yyjson_arr_foreach(arr, i, n, e) got[str_of(e, "topic")] = str_of(e, "payload");
    return got;
}

// The payloads queued for the offline session id, in order, read by
// resuming it (it acknowledges each); stops after a quiet moment.
std::vector<std::string> drain_session(int port, const std::string &id) {
    std::vector<std::string> got;
    TestClient c(port);
    if (!c.handshake(id, 4, false)) return {"(session resume failed)"};
    for (;;) {
        bytes pkt = c.recv_packet(300);
        if (pkt.empty()) break;
        publish_view p = parse_publish(pkt);
        if (!p.ok) continue;
        got.push_back(p.payload.size() > 64 ? std::to_string(p.payload.size()) + " bytes"
                                            : p.payload);
        if (p.qos == 1) c.send(puback(p.pid));
    }
    c.send_hex("E0 00");
    return got;
}

std::string storage_warning() {
    json_doc d(mqtt_get_storage_status_json());
    return str_of(d.root(), "warning");
}

yyjson_val *journal_report(const json_doc &d) {
    return yyjson_obj_get(d.root(), "journal");
}

// The journals in dir, by generation.
std::vector<uint64_t> journals_in(const std::string &dir) {
    std::vector<uint64_t> g;
    for (const std::string &n : list_dir(dir)) {
        uint64_t x;
        if (journal_parse_file_name(n, &x)) g.push_back(x);
    }
    std::sort(g.begin(), g.end());
    return g;
}

// Each record's end offset in a journal file (`end`: how its scan must end).
std::vector<uint64_t> record_ends(const std::string &path, journal_end end = journal_end::clean) {
    std::vector<uint64_t> ends;
    uint64_t off = JOURNAL_HEADER_SIZE;
    journal_scan scan;
    EXPECT_EQ(0, journal_scan_file(
                     path,
                     [&](uint16_t, std::span<const uint8_t> payload) {
                         off += JOURNAL_RECORD_OVERHEAD + payload.size();
                         ends.push_back(off);
                         return true;
                     },
                     &scan));
    EXPECT_EQ(end, scan.end);
    return ends;
}

std::vector<std::string> numbered(const std::string &prefix, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; i++)
        v.push_back(prefix + std::to_string(i));
    return v;
}

// A crash image in dir/image of a sync-mode broker holding: the offline
// session "ps" with q0..q2 queued, retained t/0..t/9 = v0..v9 set one after
// another (one record each, the last records of the journal). Returns the
// journal's path in the image (the image holds exactly one).
std::string make_image(const TempDir &d) {
    const std::string live = d.file("live"), image = d.file("image");
    mkdir(live.c_str(), 0755);
    in_child([&] {
        Broker b;
        ASSERT_TRUE(b.start(live, 2)) << mqtt_last_error();
        ASSERT_TRUE(persistent_session(b.port, "ps", "q/#"));
        ASSERT_TRUE(publish_acked(b.port, "q/x", numbered("q", 3), false));
        TestClient c(b.port);
        ASSERT_TRUE(c.handshake("retainer"));
        for (int i = 0; i < 10; i++) {
            const std::string t = "t/" + std::to_string(i);
            ASSERT_TRUE(c.send(publish_packet(t, str_bytes("v" + std::to_string(i)), 1, 1, true)));
            ASSERT_EQ(puback(1), c.recv_packet(5000));
        }
        copy_dir(live, image);
    });
    const std::vector<uint64_t> g = journals_in(image);
    EXPECT_EQ(1u, g.size());
    return g.empty() ? "" : image + "/" + journal_file_name(g.back());
}

std::map<std::string, std::string> retained_upto(int n) {
    std::map<std::string, std::string> m;
    for (int i = 0; i < n; i++)
        m["t/" + std::to_string(i)] = "v" + std::to_string(i);
    return m;
}

} // namespace

// The journal cut at every byte of its last record (as a write cut by a
// crash leaves it): a start loads every record before it, counts the cut
// bytes and warns; the record itself appears only when it is whole.
TEST(JournalStore, TornTailAtEveryByteOfTheLastRecord) {
    TempDir d;
    const std::string journal = make_image(d);
    ASSERT_FALSE(journal.empty());
    const std::vector<uint64_t> ends = record_ends(journal);
    ASSERT_GE(ends.size(), 12u);
    const uint64_t last_start = ends[ends.size() - 2], size = ends.back();
    const std::string whole = read_file(journal);
    ASSERT_EQ(size, whole.size());
    for (uint64_t cut = last_start; cut <= size; cut++) {
        SCOPED_TRACE("journal cut to " + std::to_string(cut) + " of " + std::to_string(size));
        const std::string dir = d.file("cut" + std::to_string(cut));
        copy_dir(d.file("image"), dir);
        ASSERT_TRUE(write_file(dir + journal.substr(journal.rfind('/')), whole.substr(0, cut)));
        in_child([&] {
            Broker b;
            ASSERT_TRUE(b.start(dir, 2)) << mqtt_last_error();
            EXPECT_EQ(retained_upto(cut == size ? 10 : 9), retained_now());
            json_doc h(mqtt_get_health_json());
            EXPECT_EQ((long long)(cut == size ? 0 : cut - last_start),
                      int_of(journal_report(h), "cut_at_load"));
            if (cut > last_start && cut < size)
                EXPECT_NE(std::string::npos, storage_warning().find("journal torn tail cut"))
                    << storage_warning();
            // The records before the last hold the session's queue, whole.
            if (cut == last_start + 1) EXPECT_EQ(numbered("q", 3), drain_session(b.port, "ps"));
        });
        remove_tree(dir);
    }
}

// A byte flipped in a record in the middle: the replay stops there (the
// records before it applied, none after), the warning says how many were
// applied, and the journal is kept aside; the broker then runs on.
TEST(JournalStore, FlippedByteInTheMiddleStopsTheReplay) {
    TempDir d;
    const std::string journal = make_image(d);
    ASSERT_FALSE(journal.empty());
    const std::vector<uint64_t> ends = record_ends(journal);
    ASSERT_GE(ends.size(), 12u);
    // The record retaining t/5: the sixth of the last ten.
    const size_t k = ends.size() - 5;
    std::string bytes = read_file(journal);
    bytes[ends[k - 1] + 8] ^= 0x20;
    ASSERT_TRUE(write_file(journal, bytes));
    const std::string image = d.file("image");
    in_child([&] {
        Broker b;
        ASSERT_TRUE(b.start(image, 2)) << mqtt_last_error();
        EXPECT_EQ(retained_upto(5), retained_now());
        const std::string w = storage_warning();
        EXPECT_NE(std::string::npos,
                  w.find("replay stopped after " + std::to_string(k) + " records"))
            << w;
        const std::string name = journal.substr(journal.rfind('/') + 1);
        EXPECT_TRUE(path_exists(image + "/" + name + ".corrupt"))
            << "the damaged journal is kept aside";
        EXPECT_EQ(numbered("q", 3), drain_session(b.port, "ps"));
        ASSERT_TRUE(publish_acked(b.port, "t/5", {"again"}, true)) << "the broker serves on";
    });
    // What that start made of it is a whole directory again.
    in_child([&] {
        Broker b;
        ASSERT_TRUE(b.start(image, 2)) << mqtt_last_error();
        std::map<std::string, std::string> want = retained_upto(5);
        want["t/5"] = "again";
        EXPECT_EQ(want, retained_now());
    });
}

namespace {
journal_step s_stop_step{};
int s_stops = 0;
int s_during_port = 0;
bool s_during_acked = false;
// Stops at s_stop_step. From the snapshot write on, a change is made and
// acknowledged first: its record goes to the new journal while the
// checkpoint is under way, and its PUBACK may not wait for the checkpoint.
bool stop_once(journal_step step) {
    if (step != s_stop_step || s_stops > 0) return false;
    s_stops++;
    if (step >= JOURNAL_STEP_SNAPSHOT_TEMP) {
        s_during_acked = publish_acked(s_during_port, "q/x", {"during"}, false) &&
                         publish_acked(s_during_port, "t/d", {"during"}, true);
    }
    return true;
}
} // namespace

// A checkpoint stopped after each of its steps, as a crash there would stop
// it, with changes made during its snapshot write (acknowledged while it
// runs) and after it as well: a start on that image loses nothing and
// applies nothing twice (the session's queue holds each message once, the
// retained store the last values).
TEST(JournalStore, CompactionInterruptedAtEachStep) {
    const journal_step steps[] = {JOURNAL_STEP_NEW_JOURNAL, JOURNAL_STEP_SNAPSHOT_TEMP,
                                  JOURNAL_STEP_GENERATION,  JOURNAL_STEP_RENAMED_ONE,
                                  JOURNAL_STEP_RENAMED,     JOURNAL_STEP_OLD_REMOVED};
    for (journal_step step : steps) {
        SCOPED_TRACE("stopped after step " + std::to_string((int)step));
        TempDir d;
        const std::string live = d.file("live"), image = d.file("image");
        mkdir(live.c_str(), 0755);
        if (!in_child([&] {
                Broker b;
                ASSERT_TRUE(b.start(live, 2)) << mqtt_last_error();
                ASSERT_TRUE(persistent_session(b.port, "ps", "q/#"));
                ASSERT_TRUE(publish_acked(b.port, "q/x", {"m0", "m1"}, false));
                ASSERT_TRUE(publish_acked(b.port, "t/a", {"1"}, true));
                ASSERT_TRUE(publish_acked(b.port, "t/c", {"gone"}, true));
                s_stop_step = step;
                s_stops = 0;
                s_during_port = b.port;
                s_during_acked = false;
                journal_fault_hook = stop_once;
                mqtt_storage_flush();
                journal_fault_hook = nullptr;
                ASSERT_EQ(1, s_stops) << "the checkpoint did not reach the step";
                if (step >= JOURNAL_STEP_SNAPSHOT_TEMP)
                    ASSERT_TRUE(s_during_acked)
                        << "changes during the snapshot write unacknowledged";
                ASSERT_TRUE(publish_acked(b.port, "t/a", {"3"}, true));
                ASSERT_TRUE(publish_acked(b.port, "t/b", {"2"}, true));
                ASSERT_TRUE(publish_acked(b.port, "t/c", {""}, true));
                ASSERT_TRUE(publish_acked(b.port, "q/x", {"m2"}, false));
                copy_dir(live, image);
            }))
            return;
        const bool during = step >= JOURNAL_STEP_SNAPSHOT_TEMP;
        std::map<std::string, std::string> want{{"t/a", "3"}, {"t/b", "2"}};
        if (during) want["t/d"] = "during";
        const std::vector<std::string> queue =
            during ? std::vector<std::string>{"m0", "m1", "during", "m2"}
                   : std::vector<std::string>{"m0", "m1", "m2"};
        in_child([&] {
            Broker b;
            ASSERT_TRUE(b.start(image, 2)) << mqtt_last_error();
            EXPECT_EQ(want, retained_now());
            json_doc s(mqtt_get_sessions_json());
            ASSERT_EQ(1u, s.size());
            EXPECT_EQ((long long)queue.size(), int_of(s.at(0), "queued"))
                << "each queued message once";
        });
        // And once more after that start's own checkpoint.
        in_child([&] {
            Broker b;
            ASSERT_TRUE(b.start(image, 2)) << mqtt_last_error();
            EXPECT_EQ(want, retained_now());
            EXPECT_EQ(queue, drain_session(b.port, "ps"));
        });
    }
}

// The disk fills up in sync mode: a QoS 1 message for a persistent session
// gets no PUBACK while its record cannot be written, QoS 0 keeps flowing,
// the report says acknowledgements wait; once space is back the PUBACK goes
// and the message is in the journal (a crash image then holds it).
TEST(JournalStore, FullDiskInSyncModeHoldsAcknowledgements) {
    bool own_ns = private_mounts();
    TempDir d;
    ASSERT_FALSE(d.path().empty());
    TempDir outside;
    Mount disk;
    if (!disk.tmpfs(d.path(), "size=1m")) GTEST_SKIP() << MOUNT_SKIP << disk.why;
    const std::string dir = d.file("data");
    mkdir(dir.c_str(), 0755);
    const std::string image = outside.file("image");
    in_child([&] {
        Broker b;
        ASSERT_TRUE(b.start(dir, 2)) << mqtt_last_error();
        ASSERT_TRUE(persistent_session(b.port, "ps", "q/#"));
        ASSERT_TRUE(publish_acked(b.port, "q/x", {"before"}, false));
        TestClient live(b.port);
        ASSERT_TRUE(live.handshake("live"));
        ASSERT_TRUE(live.send(subscribe_packet(1, {{"z/#", 0}})));
        ASSERT_FALSE(live.recv_packet(5000).empty());

        const std::string filler = d.file("filler");
        {
            int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            std::string block(4096, 'f');
            while (write(fd, block.data(), block.size()) > 0) {
            }
            while (write(fd, block.data(), 1) > 0) {
            }
            close(fd);
        }
        // Larger than a page, so it needs blocks the disk no longer has.
        const std::string big(8192, 'd');
        TestClient p(b.port);
        ASSERT_TRUE(p.handshake("pub-full"));
        ASSERT_TRUE(p.send(publish_packet("q/x", str_bytes(big), 1, 7)));
        EXPECT_TRUE(p.expect_silence(800)) << "acknowledged what could not be written";
        {
            TestClient z(b.port);
            ASSERT_TRUE(z.handshake("zero"));
            ASSERT_TRUE(z.send(publish_packet("z/a", str_bytes("flows"), 0)));
            bytes got = live.recv_packet(5000);
            EXPECT_EQ("flows", parse_publish(got).payload) << "QoS 0 stopped with the disk";
        }
        {
            json_doc h(mqtt_get_health_json());
            yyjson_val *j = journal_report(h);
            EXPECT_GE(int_of(j, "acks_waiting"), 1);
            EXPECT_TRUE(bool_of(j, "failing"));
            EXPECT_GE(int_of(j, "write_errors") + int_of(j, "sync_errors"), 1);
        }
        EXPECT_NE(std::string::npos, storage_warning().find("acknowledgements wait"))
            << storage_warning();

        ASSERT_EQ(0, unlink(filler.c_str()));
        EXPECT_EQ(puback(7), p.recv_packet(5000)) << "no PUBACK once space was back";
        copy_dir(dir, image);
    });
    in_child([&] {
        Broker b;
        ASSERT_TRUE(b.start(image, 2)) << mqtt_last_error();
        EXPECT_EQ((std::vector<std::string>{"before", "8192 bytes"}), drain_session(b.port, "ps"));
    });
    if (!own_ns) disk.undo();
}

// Sync mode, QoS 2 to a connected persistent session: the PUBLISH goes only
// once its queue record is synced. Sent before, a crash in between loses the
// record while the receiver holds the message; the publisher, whose PUBREC
// was held, sends it again, and the restarted broker delivers it a second
// time under a new identifier. With every journal sync failing neither the
// PUBRECs nor the PUBLISHes go; once syncs succeed both go, in order.
TEST(JournalStore, LiveQos2DeliveryWaitsForItsRecord) {
    TempDir d;
    in_child([&] {
        ASSERT_EQ(0, mqtt_set_full_mqtt(1)); // QoS 2
        Broker b;
        ASSERT_TRUE(b.start(d.path(), 2)) << mqtt_last_error();
        TestClient s(b.port);
        ASSERT_TRUE(s.handshake("q2live", 4, false));
        ASSERT_TRUE(s.send(subscribe_packet(1, {{"q2/#", 2}})));
        ASSERT_FALSE(s.recv_packet(5000).empty());
        TestClient p(b.port);
        ASSERT_TRUE(p.handshake("pub2"));
        journal_sync_fault = true;
        ASSERT_TRUE(p.send(publish_packet("q2/x", str_bytes("first"), 2, 1)));
        ASSERT_TRUE(p.send(publish_packet("q2/x", str_bytes("second"), 2, 2)));
        EXPECT_TRUE(s.expect_silence(600)) << "a QoS 2 PUBLISH went before its record was synced";
        EXPECT_TRUE(p.expect_silence(0)) << "a PUBREC went before its record was synced";
        journal_sync_fault = false;
        for (const char *want : {"first", "second"}) {
            const publish_view got = parse_publish(s.recv_packet(5000));
            ASSERT_TRUE(got.ok) << "no PUBLISH once the journal synced";
            EXPECT_EQ(want, got.payload);
            EXPECT_EQ(2, got.qos);
        }
        EXPECT_EQ((bytes{0x50, 0x02, 0x00, 0x01}), p.recv_packet(5000));
        EXPECT_EQ((bytes{0x50, 0x02, 0x00, 0x02}), p.recv_packet(5000));
    });
}

// A QoS 2 message queued for an offline session gets its packet identifier
// when the session comes back; the broker then crashes before the PUBREC.
// After the restart the message goes again with that identifier and DUP, so
// the receiver (which may hold the identifier from the first PUBLISH) takes
// it as the same message, not as a second one.
TEST(JournalStore, QueuedQos2KeepsItsIdentifierAcrossACrash) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE("durability " + std::to_string(mode));
        TempDir d;
        const std::string live = d.file("live"), image = d.file("image");
        mkdir(live.c_str(), 0755);
        const std::string pid_file = d.file("pid");
        if (!in_child([&] {
                ASSERT_EQ(0, mqtt_set_full_mqtt(1)); // QoS 2
                Broker b;
                ASSERT_TRUE(b.start(live, mode)) << mqtt_last_error();
                {
                    TestClient s(b.port);
                    ASSERT_TRUE(s.handshake("q2s", 4, false));
                    ASSERT_TRUE(s.send(subscribe_packet(1, {{"q2/#", 2}})));
                    ASSERT_FALSE(s.recv_packet(5000).empty());
                    ASSERT_TRUE(s.send_hex("E0 00"));
                }
                // Identifiers handed out meanwhile move the counter on, so a
                // fresh identifier after the restart would differ as well.
                ASSERT_TRUE(persistent_session(b.port, "q1s", "q1/#"));
                ASSERT_TRUE(publish_acked(b.port, "q1/x", numbered("n", 3), false));
                ASSERT_EQ(numbered("n", 3), drain_session(b.port, "q1s"));
                {
                    TestClient p(b.port);
                    ASSERT_TRUE(p.handshake("pub2"));
                    ASSERT_TRUE(p.send(publish_packet("q2/x", str_bytes("once"), 2, 9)));
                    ASSERT_EQ((bytes{0x50, 0x02, 0x00, 0x09}), p.recv_packet(5000));
                    ASSERT_TRUE(p.send_hex("62 02 00 09"));
                    ASSERT_EQ((bytes{0x70, 0x02, 0x00, 0x09}), p.recv_packet(5000));
                }
                TestClient s(b.port);
                ASSERT_TRUE(s.handshake("q2s", 4, false));
                const publish_view first = parse_publish(s.recv_packet(5000));
                ASSERT_TRUE(first.ok);
                ASSERT_EQ(2, first.qos);
                EXPECT_FALSE(first.dup);
                ASSERT_TRUE(write_file(pid_file, std::to_string(first.pid)));
                // No PUBREC. A later acknowledged change: its record follows
                // the identifier's, so once its PUBACK came (sync mode) or the
                // journal's sync interval passed, both are on disk.
                ASSERT_TRUE(publish_acked(b.port, "r/after", {"x"}, true));
                if (mode == 1) usleep(600 * 1000);
                copy_dir(live, image);
            }))
            continue;
        const int given = atoi(read_file(pid_file).c_str());
        in_child([&] {
            ASSERT_EQ(0, mqtt_set_full_mqtt(1));
            Broker b;
            ASSERT_TRUE(b.start(image, mode)) << mqtt_last_error();
            TestClient s(b.port);
            ASSERT_TRUE(s.handshake("q2s", 4, false));
            const publish_view again = parse_publish(s.recv_packet(5000));
            ASSERT_TRUE(again.ok);
            EXPECT_EQ("once", again.payload);
            EXPECT_EQ(2, again.qos);
            EXPECT_EQ(given, again.pid) << "the resend took a new identifier";
            EXPECT_TRUE(again.dup) << "the resend is not marked DUP";
            EXPECT_TRUE(s.expect_silence(300)) << "the message went more than once";
        });
    }
}

// ---- the bridges' outbound queues ------------------------------------------

namespace {

// The far end of a bridge: a listening socket the bridge's link reaches
// (a connection waits in its backlog, unanswered, until accept_link), which
// then answers the CONNECT and acknowledges the PUBLISHes it chooses.
class FakeRemote {
  public:
    FakeRemote() {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (lfd_ < 0 || bind(lfd_, (sockaddr *)&a, sizeof a) != 0 || listen(lfd_, 8) != 0 ||
            getsockname(lfd_, (sockaddr *)&a, &n) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~FakeRemote() {
        drop();
        if (lfd_ >= 0) close(lfd_);
    }
    // Takes the next link that sends its CONNECT, and answers CONNACK.
    bool accept_link(int timeout_ms = 10000) {
        drop();
        const int64_t end = now_ms() + timeout_ms;
        while (now_ms() < end) {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            fd_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd_ < 0) continue;
            const bytes c = packet_in(3000);
            if (!c.empty() && (c[0] >> 4) == 1 && write_all({0x20, 0x02, 0x00, 0x00})) return true;
            drop();
        }
        return false;
    }
    // The next PUBLISH's payload and packet identifier (empty when none came).
    std::pair<std::string, uint16_t> next_publish(int timeout_ms = 5000) {
        for (;;) {
            const bytes p = packet_in(timeout_ms);
            if (p.empty()) return {};
            const publish_view v = parse_publish(p);
            if (v.ok) return {v.payload, (uint16_t)v.pid};
        }
    }
    bool puback(uint16_t pid) { return write_all({0x40, 0x02, (uint8_t)(pid >> 8), (uint8_t)pid}); }
    void drop() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        in_.clear();
    }
    int port = 0;

  private:
    static int64_t now_ms() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    }
    bool write_all(const bytes &b) {
        return fd_ >= 0 && write(fd_, b.data(), b.size()) == (ssize_t)b.size();
    }
    // One whole packet, or empty after timeout_ms.
    bytes packet_in(int timeout_ms) {
        const int64_t end = now_ms() + timeout_ms;
        for (;;) {
            // Fixed header: the type byte, then the remaining length's varint.
            size_t len = 0, at = 1;
            bool whole_len = false;
            for (int shift = 0; at < in_.size() && at <= 4; at++, shift += 7) {
                len |= (size_t)(in_[at] & 0x7F) << shift;
                if (!(in_[at] & 0x80)) {
                    whole_len = true;
                    at++;
                    break;
                }
            }
            if (whole_len && in_.size() >= at + len) {
                bytes p(in_.begin(), in_.begin() + (ptrdiff_t)(at + len));
                in_.erase(in_.begin(), in_.begin() + (ptrdiff_t)(at + len));
                return p;
            }
            const int64_t left = end - now_ms();
            pollfd p{fd_, POLLIN, 0};
            if (fd_ < 0 || left <= 0 || poll(&p, 1, (int)left) <= 0) return {};
            uint8_t buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return {};
            in_.insert(in_.end(), buf, buf + n);
        }
    }
    int lfd_ = -1, fd_ = -1;
    bytes in_;
};

std::string bridge_json(int port) {
    return "{\"name\":\"up\",\"address\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
           ",\"client_id\":\"edge\",\"reconnect_min_ms\":100,\"reconnect_max_ms\":200,"
           "\"topics\":[{\"filter\":\"b/#\",\"direction\":\"out\",\"qos\":1}]}";
}

long long bridge_queued() {
    json_doc d(mqtt_get_bridges_json());
    return d.size() == 1 ? int_of(d.at(0), "queued") : -1;
}

// The payloads of a bridge queue file, in order.
std::vector<std::string> bridge_file_payloads(const std::string &path) {
    std::vector<std::string> got;
    const std::string text = read_file(path);
    json_doc d(text.c_str());
    yyjson_val *arr = yyjson_obj_get(d.root(), "messages");
    size_t i, n;
    yyjson_val *e;
    yyjson_arr_foreach(arr, i, n, e) got.push_back(str_of(e, "payload"));
    return got;
}

// Waits until the bridge's queue holds n messages, then makes an
// acknowledged change: its PUBACK (sync mode) says every record before it,
// the bridge's too, is on disk.
bool settle(int port, long long n) {
    return wait_until(5000, [&] { return bridge_queued() == n; }) &&
           publish_acked(port, "settle", {"x"}, true);
}

// Stops a checkpoint after s_stop_step, once.
bool stop_only(journal_step step) {
    if (step != s_stop_step || s_stops > 0) return false;
    s_stops++;
    return true;
}

// Acknowledges the PUBLISHes whose payloads are in `ack` among the next
// `count` that arrive.
bool remote_acks(FakeRemote &r, int count, const std::vector<std::string> &ack) {
    for (int i = 0; i < count; i++) {
        const auto [payload, pid] = r.next_publish();
        if (payload.empty()) return false;
        if (std::find(ack.begin(), ack.end(), payload) != ack.end() && !r.puback(pid)) return false;
    }
    return true;
}

} // namespace

// A bridge's outbound queue in sync mode: every QoS 1 message it took is
// acknowledged to its publisher once its record is on disk, and each one the
// remote acknowledged (out of queue order) leaves it by its own record. A
// crash image, taken with a checkpoint between the changes that stopped after
// each of its steps (so the replay starts from the file of before or after it
// and meets the checkpoint's renumbering of the queue in the middle or not),
// loads exactly the queue that was: nothing lost, nothing back.
TEST(JournalStore, BridgeQueueReplaysAfterItsFileAcrossCheckpoints) {
    const int steps[] = {0,
                         JOURNAL_STEP_NEW_JOURNAL,
                         JOURNAL_STEP_SNAPSHOT_TEMP,
                         JOURNAL_STEP_GENERATION,
                         JOURNAL_STEP_RENAMED_ONE,
                         JOURNAL_STEP_RENAMED,
                         JOURNAL_STEP_OLD_REMOVED};
    for (int step : steps) {
        SCOPED_TRACE("checkpoint stopped after step " + std::to_string(step));
        TempDir d;
        const std::string live = d.file("live"), image = d.file("image");
        mkdir(live.c_str(), 0755);
        if (!in_child([&] {
                FakeRemote r;
                ASSERT_NE(0, r.port);
                ASSERT_EQ(0, mqtt_add_bridge(bridge_json(r.port).c_str())) << mqtt_last_error();
                Broker b;
                ASSERT_TRUE(b.start(live, 2)) << mqtt_last_error();
                ASSERT_TRUE(publish_acked(b.port, "b/x", numbered("m", 6), false));
                ASSERT_EQ(6, bridge_queued());
                // The remote takes all six and acknowledges two, then goes.
                ASSERT_TRUE(r.accept_link());
                ASSERT_TRUE(remote_acks(r, 6, {"m1", "m3"}));
                ASSERT_TRUE(settle(b.port, 4));
                r.drop();
                s_stop_step = (journal_step)step;
                s_stops = 0;
                journal_fault_hook = step ? stop_only : nullptr;
                mqtt_storage_flush();
                journal_fault_hook = nullptr;
                if (step) ASSERT_EQ(1, s_stops) << "the checkpoint did not reach the step";
                ASSERT_TRUE(publish_acked(b.port, "b/x", {"m6", "m7"}, false));
                // Back: everything goes again, two more are acknowledged.
                ASSERT_TRUE(r.accept_link());
                ASSERT_TRUE(remote_acks(r, 6, {"m2", "m6"}));
                ASSERT_TRUE(settle(b.port, 4));
                copy_dir(live, image);
            }))
            return;
        // Loaded from the image, then once more from the checkpoint the
        // stop of that start wrote (the queue as it was loaded).
        const std::vector<std::string> want{"m0", "m4", "m5", "m7"};
        for (const char *start : {"from the image", "from the stop's checkpoint"}) {
            SCOPED_TRACE(start);
            in_child([&] {
                ASSERT_EQ(0, mqtt_add_bridge(bridge_json(free_tcp_port()).c_str()));
                Broker b;
                ASSERT_TRUE(b.start(image, 2)) << mqtt_last_error();
                EXPECT_EQ(4, bridge_queued());
                ASSERT_EQ(0, mqtt_broker_stop());
                EXPECT_EQ(want, bridge_file_payloads(image + "/bridge-up.json"));
            });
        }
    }
}

// Records of a bridge's queue that a start cannot apply: the bridge is no
// longer configured (the records are skipped with a warning naming it, the
// rest of the journal loads), or the last record, a queued message, is torn
// at any byte (the messages before it are there, the torn one is not).
TEST(JournalStore, BridgeRecordsOfAnUnconfiguredBridgeOrTornAreSkipped) {
    TempDir d;
    const std::string live = d.file("live"), image = d.file("image");
    mkdir(live.c_str(), 0755);
    const int dead = free_tcp_port(); // nothing listens: the queue only grows
    in_child([&] {
        ASSERT_EQ(0, mqtt_add_bridge(bridge_json(dead).c_str()));
        Broker b;
        ASSERT_TRUE(b.start(live, 2)) << mqtt_last_error();
        ASSERT_TRUE(publish_acked(b.port, "t/keep", {"kept"}, true));
        ASSERT_TRUE(publish_acked(b.port, "b/x", numbered("m", 3), false));
        copy_dir(live, image);
    });
    const std::vector<uint64_t> g = journals_in(image);
    ASSERT_EQ(1u, g.size());
    const std::string name = journal_file_name(g.back());
    std::vector<uint16_t> types;
    journal_scan scan;
    ASSERT_EQ(0, journal_scan_file(
                     image + "/" + name,
                     [&](uint16_t t, std::span<const uint8_t>) {
                         types.push_back(t);
                         return true;
                     },
                     &scan));
    ASSERT_GE(types.size(), 3u);
    ASSERT_EQ(JOURNAL_BRIDGE_QUEUED, types.back()) << "the last record queues m2";

    {
        SCOPED_TRACE("bridge not configured");
        const std::string dir = d.file("unconfigured");
        copy_dir(image, dir);
        in_child([&] {
            Broker b;
            ASSERT_TRUE(b.start(dir, 2)) << mqtt_last_error();
            EXPECT_EQ((std::map<std::string, std::string>{{"t/keep", "kept"}}), retained_now());
            const std::string w = storage_warning();
            EXPECT_NE(std::string::npos, w.find("bridges not configured ('up')")) << w;
            const auto n = std::count_if(types.begin(), types.end(), [](uint16_t t) {
                return journal_store_of(t) == journal_store_kind::bridge;
            });
            EXPECT_NE(std::string::npos, w.find("skipped " + std::to_string(n) + " records")) << w;
        });
    }
    const std::vector<uint64_t> ends = record_ends(image + "/" + name);
    const uint64_t last_start = ends[ends.size() - 2], size = ends.back();
    const std::string whole = read_file(image + "/" + name);
    for (uint64_t cut = last_start; cut <= size; cut++) {
        SCOPED_TRACE("journal cut to " + std::to_string(cut) + " of " + std::to_string(size));
        const std::string dir = d.file("cut" + std::to_string(cut));
        copy_dir(image, dir);
        ASSERT_TRUE(write_file(dir + "/" + name, whole.substr(0, cut)));
        in_child([&] {
            ASSERT_EQ(0, mqtt_add_bridge(bridge_json(dead).c_str()));
            Broker b;
            ASSERT_TRUE(b.start(dir, 2)) << mqtt_last_error();
            EXPECT_EQ(cut == size ? 3 : 2, bridge_queued());
            if (cut > last_start && cut < size)
                EXPECT_NE(std::string::npos, storage_warning().find("journal torn tail cut"))
                    << storage_warning();
            ASSERT_EQ(0, mqtt_broker_stop());
            EXPECT_EQ(numbered("m", cut == size ? 3 : 2),
                      bridge_file_payloads(dir + "/bridge-up.json"));
        });
        remove_tree(dir);
    }
}

// ---- what waits behind a held packet ---------------------------------------

// Sync mode, a persistent session subscribing while every journal sync fails:
// the SUBACK waits for the subscription's record, and so do the retained
// messages it brings (QoS 1 and QoS 2: sent before, a crash would lose the
// subscription while the client holds them; the client subscribes again and
// gets them a second time under new identifiers). Then, a QoS 2 delivery
// held for its queue record: the QoS 0 and QoS 1 messages published after it
// to the same session wait behind it instead of passing it. Once syncs
// succeed everything goes, in order.
TEST(JournalStore, PacketsAfterAHeldOneWaitBehindIt) {
    TempDir d;
    in_child([&] {
        ASSERT_EQ(0, mqtt_set_full_mqtt(1)); // QoS 2
        Broker b;
        ASSERT_TRUE(b.start(d.path(), 2)) << mqtt_last_error();
        TestClient p(b.port);
        ASSERT_TRUE(p.handshake("pubr"));
        ASSERT_TRUE(p.send(publish_packet("r/1", str_bytes("ret1"), 1, 1, true)));
        ASSERT_EQ(puback(1), p.recv_packet(5000));
        ASSERT_TRUE(p.send(publish_packet("r/2", str_bytes("ret2"), 2, 2, true)));
        ASSERT_EQ((bytes{0x50, 0x02, 0x00, 0x02}), p.recv_packet(5000));
        ASSERT_TRUE(p.send_hex("62 02 00 02"));
        ASSERT_EQ((bytes{0x70, 0x02, 0x00, 0x02}), p.recv_packet(5000));

        TestClient s(b.port);
        ASSERT_TRUE(s.handshake("held", 4, false));
        journal_sync_fault = true;
        ASSERT_TRUE(s.send(subscribe_packet(1, {{"r/#", 2}})));
        EXPECT_TRUE(s.expect_silence(500)) << "SUBACK or a retained message before the sync";
        journal_sync_fault = false;
        EXPECT_EQ((bytes{0x90, 0x03, 0x00, 0x01, 0x02}), s.recv_packet(5000));
        std::set<std::string> retained;
        bool pubrel_due = false;
        while (retained.size() < 2 || pubrel_due) {
            const bytes pkt = s.recv_packet(5000);
            ASSERT_FALSE(pkt.empty()) << "a retained message missing";
            if (pkt[0] == 0x62) { // PUBREL of the QoS 2 one
                s.send(bytes{0x70, 0x02, pkt[2], pkt[3]});
                pubrel_due = false;
                continue;
            }
            const publish_view got = parse_publish(pkt);
            ASSERT_TRUE(got.ok);
            EXPECT_TRUE(got.retain);
            retained.insert(got.payload);
            const uint8_t hi = (uint8_t)(got.pid >> 8), lo = (uint8_t)got.pid;
            if (got.qos == 1) s.send(bytes{0x40, 0x02, hi, lo});
            if (got.qos == 2) s.send(bytes{0x50, 0x02, hi, lo});
            pubrel_due = pubrel_due || got.qos == 2;
        }
        EXPECT_EQ((std::set<std::string>{"ret1", "ret2"}), retained);

        journal_sync_fault = true;
        ASSERT_TRUE(p.send(publish_packet("r/live", str_bytes("q2"), 2, 3)));
        ASSERT_TRUE(p.send(publish_packet("r/live", str_bytes("q0"), 0)));
        ASSERT_TRUE(p.send(publish_packet("r/live", str_bytes("q1"), 1, 4)));
        EXPECT_TRUE(s.expect_silence(500)) << "a delivery passed the held QoS 2 PUBLISH";
        journal_sync_fault = false;
        for (const char *want : {"q2", "q0", "q1"}) {
            const publish_view got = parse_publish(s.recv_packet(5000));
            ASSERT_TRUE(got.ok) << "no " << want;
            EXPECT_EQ(want, got.payload);
        }
    });
}

// Sync mode: a QoS 1 message that only a bridge's queue takes (no session,
// no retained copy) is acknowledged to its publisher once the queue's record
// is on disk, and a QoS 2 one gets its PUBREC then: while every journal sync
// fails neither is acknowledged (and the queue keeps taking messages).
TEST(JournalStore, PublisherAckWaitsForTheBridgeQueueRecord) {
    TempDir d;
    in_child([&] {
        ASSERT_EQ(0, mqtt_set_full_mqtt(1)); // QoS 2
        ASSERT_EQ(0, mqtt_add_bridge(bridge_json(free_tcp_port()).c_str()));
        Broker b;
        ASSERT_TRUE(b.start(d.path(), 2)) << mqtt_last_error();
        TestClient p(b.port);
        ASSERT_TRUE(p.handshake("pubb"));
        journal_sync_fault = true;
        ASSERT_TRUE(p.send(publish_packet("b/1", str_bytes("one"), 1, 1)));
        ASSERT_TRUE(p.send(publish_packet("b/2", str_bytes("two"), 2, 2)));
        EXPECT_TRUE(p.expect_silence(500)) << "acknowledged before the bridge queue's record";
        ASSERT_TRUE(p.send(publish_packet("b/0", str_bytes("zero"), 0)));
        EXPECT_TRUE(wait_until(5000, [] { return bridge_queued() == 3; }));
        journal_sync_fault = false;
        EXPECT_EQ(puback(1), p.recv_packet(5000));
        EXPECT_EQ((bytes{0x50, 0x02, 0x00, 0x02}), p.recv_packet(5000));
    });
}

// A data directory of before the journal kept the bridges' queues: only
// bridge-up.json (entries of both formats: with the remote topic, and with
// the local topic and the mapping's index). A start in sync mode loads it
// unchanged, and its checkpoints write the same format back.
TEST(JournalStore, BridgeFileOfBeforeLoadsUnchangedInSyncMode) {
    TempDir d;
    const std::string dir = d.file("data");
    mkdir(dir.c_str(), 0755);
    ASSERT_TRUE(write_file(dir + "/bridge-up.json",
                           "{\"version\":2,\"bridge\":\"up\",\"messages\":["
                           "{\"remote_topic\":\"far/a\",\"qos\":1,\"retain\":false,"
                           "\"payload\":\"one\"},"
                           "{\"topic\":\"b/old\",\"qos\":1,\"retain\":true,\"mapping\":0,"
                           "\"payload\":\"two\"},"
                           "{\"remote_topic\":\"far/c\",\"qos\":0,\"retain\":false,"
                           "\"payload\":\"three\"}]}"));
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("start " + std::to_string(round + 1));
        in_child([&] {
            ASSERT_EQ(0, mqtt_add_bridge(bridge_json(free_tcp_port()).c_str()));
            Broker b;
            ASSERT_TRUE(b.start(dir, 2)) << mqtt_last_error();
            EXPECT_EQ(3, bridge_queued());
            ASSERT_EQ(0, mqtt_broker_stop());
            json_doc f(read_file(dir + "/bridge-up.json").c_str());
            EXPECT_EQ(2, int_of(f.root(), "version"));
            yyjson_val *m = yyjson_obj_get(f.root(), "messages");
            ASSERT_EQ(3u, yyjson_arr_size(m));
            const char *topics[] = {"far/a", "b/old", "far/c"};
            const char *payloads[] = {"one", "two", "three"};
            const int qos[] = {1, 1, 0};
            for (size_t i = 0; i < 3; i++) {
                yyjson_val *e = yyjson_arr_get(m, i);
                EXPECT_EQ(topics[i], str_of(e, "remote_topic"));
                EXPECT_EQ(payloads[i], str_of(e, "payload"));
                EXPECT_EQ(qos[i], int_of(e, "qos"));
                EXPECT_EQ(i == 1, yyjson_get_bool(yyjson_obj_get(e, "retain")));
            }
        });
    }
}

namespace {

struct journal_rec {
    uint16_t type;
    std::string payload;
};

std::vector<journal_rec> records_of(const std::string &path) {
    std::vector<journal_rec> v;
    journal_scan scan;
    EXPECT_EQ(0, journal_scan_file(
                     path,
                     [&](uint16_t type, std::span<const uint8_t> p) {
                         v.push_back({type, std::string((const char *)p.data(), p.size())});
                         return true;
                     },
                     &scan));
    return v;
}

std::span<const uint8_t> span_of(const std::string &s) {
    return {(const uint8_t *)s.data(), s.size()};
}

// The journal of a crash image rewritten with the given records (same
// generation, written through the journal's own writer).
void rewrite_journal(const std::string &path, uint64_t generation,
                     const std::vector<journal_rec> &recs) {
    const std::string dir = path.substr(0, path.rfind('/'));
    ASSERT_EQ(0, unlink(path.c_str()));
    journal_writer w;
    ASSERT_EQ(0, journal_create(&w, dir, generation, 1));
    for (const journal_rec &r : recs)
        ASSERT_NE(0u, journal_append(&w, r.type, span_of(r.payload)));
    ASSERT_EQ(0, journal_sync(&w));
    journal_close(&w);
}

} // namespace

// Sync mode, QoS 1 to a connected persistent session: a live delivery is
// queued with its packet identifier, so the identifier is in the queued
// record itself (no record of its own). A crash before the receiver's
// PUBACK: after the restart the message goes again with that identifier and
// DUP. The same image with the identifier in a record of its own after the
// queued one (the form a message given its identifier later has) loads to
// the same state; a message acknowledged before the crash stays gone.
TEST(JournalStore, IdentifierFoldedIntoTheQueuedRecordSurvivesACrash) {
    TempDir d;
    const std::string live = d.file("live"), image = d.file("image");
    mkdir(live.c_str(), 0755);
    const std::string pid_file = d.file("pid");
    ASSERT_TRUE(in_child([&] {
        Broker b;
        ASSERT_TRUE(b.start(live, 2)) << mqtt_last_error();
        // Identifiers handed out before move the counter on, so a fresh
        // identifier after the restart would differ from the one given.
        ASSERT_TRUE(persistent_session(b.port, "other", "o/#"));
        ASSERT_TRUE(publish_acked(b.port, "o/x", numbered("n", 3), false));
        ASSERT_EQ(numbered("n", 3), drain_session(b.port, "other"));
        TestClient s(b.port);
        ASSERT_TRUE(s.handshake("fold", 4, false));
        ASSERT_TRUE(s.send(subscribe_packet(1, {{"f/#", 1}})));
        ASSERT_FALSE(s.recv_packet(5000).empty());
        ASSERT_TRUE(publish_acked(b.port, "f/x", {"acked"}, false));
        const publish_view a = parse_publish(s.recv_packet(5000));
        ASSERT_TRUE(a.ok);
        ASSERT_TRUE(s.send(puback(a.pid)));
        ASSERT_TRUE(publish_acked(b.port, "f/x", {"held"}, false));
        const publish_view h = parse_publish(s.recv_packet(5000));
        ASSERT_TRUE(h.ok);
        EXPECT_EQ("held", h.payload);
        EXPECT_FALSE(h.dup);
        ASSERT_TRUE(write_file(pid_file, std::to_string(h.pid)));
        // A later acknowledged change: once its PUBACK came, the receiver's
        // acknowledgement of "acked" (journaled before it) is on disk too.
        ASSERT_TRUE(publish_acked(b.port, "r/after", {"x"}, true));
        copy_dir(live, image);
    }));
    const uint16_t given = (uint16_t)atoi(read_file(pid_file).c_str());
    const std::vector<uint64_t> g = journals_in(image);
    ASSERT_EQ(1u, g.size());
    const std::string journal = image + "/" + journal_file_name(g.back());

    // The queued record of "held" for "fold" carries the identifier; no
    // identifier record names "fold".
    std::vector<journal_rec> recs = records_of(journal);
    std::vector<journal_rec> old_form;
    int folded = 0;
    for (const journal_rec &r : recs) {
        if (r.type == JOURNAL_PACKET_ID) {
            journal_packet_id p;
            ASSERT_TRUE(journal_decode(span_of(r.payload), &p));
            EXPECT_NE("fold", p.client_id) << "an identifier record was written";
        }
        old_form.push_back(r);
        if (r.type != JOURNAL_MSG_QUEUED) continue;
        journal_msg_queued q;
        ASSERT_TRUE(journal_decode(span_of(r.payload), &q));
        ASSERT_EQ(1u, q.targets.size());
        if (q.targets[0].client_id != "fold" || q.targets[0].packet_id == 0) continue;
        folded++;
        if (q.targets[0].packet_id != given) continue;
        // The form of before: queued without an identifier, then its own record.
        journal_rec unfolded{JOURNAL_MSG_QUEUED, {}};
        journal_encode_queued_one(unfolded.payload, q.body_id, {"fold", 0, 1});
        old_form.back() = unfolded;
        journal_packet_id p;
        p.client_id = "fold";
        p.next = (uint16_t)(given + 1);
        p.packet_id = given;
        p.body_id = fs_journal_fingerprint("f/x", 3, (const uint8_t *)"held", 4);
        journal_rec own{0, {}};
        own.type = journal_encode(own.payload, p);
        old_form.push_back(own);
    }
    EXPECT_EQ(2, folded) << "the identifiers are not in the queued records";
    ASSERT_EQ(recs.size() + 1, old_form.size());

    const std::string old_image = d.file("old");
    copy_dir(image, old_image);
    rewrite_journal(old_image + "/" + journal_file_name(g.back()), g.back(), old_form);
    for (const std::string &dir : {image, old_image}) {
        SCOPED_TRACE(dir == image ? "folded" : "identifier in a record of its own");
        in_child([&] {
            Broker b;
            ASSERT_TRUE(b.start(dir, 2)) << mqtt_last_error();
            TestClient s(b.port);
            ASSERT_TRUE(s.handshake("fold", 4, false));
            const publish_view again = parse_publish(s.recv_packet(5000));
            ASSERT_TRUE(again.ok);
            EXPECT_EQ("held", again.payload);
            EXPECT_EQ(given, again.pid) << "the resend took a new identifier";
            EXPECT_TRUE(again.dup) << "the resend is not marked DUP";
            ASSERT_TRUE(s.send(puback(again.pid)));
            EXPECT_TRUE(s.expect_silence(300)) << "an acknowledged message came back";
        });
    }
}

// Sync mode with space reserved keeps zeros written after the journal's
// records once it passes JOURNAL_RESERVE_FROM. A crash image then ends in
// them: a start loads every record, counts nothing cut, warns of nothing,
// and appends over the zeros; a torn record before them counts only its own
// bytes. A clean stop leaves the journal ending at its last record.
TEST(JournalStore, ReservedSpaceAfterTheRecords) {
    journal_reserve_space = true;
    struct off {
        ~off() { journal_reserve_space = false; }
    } reset;
    TempDir d;
    const std::string live = d.file("live"), image = d.file("image");
    mkdir(live.c_str(), 0755);
    const int topics = 800; // about 100 KiB of records
    const std::string value(100, 'v');
    in_child([&] {
        Broker b;
        ASSERT_TRUE(b.start(live, 2)) << mqtt_last_error();
        TestClient c(b.port);
        ASSERT_TRUE(c.handshake("filler"));
        for (int i = 0; i < topics; i++) {
            const std::string t = "z/" + std::to_string(i);
            ASSERT_TRUE(c.send(publish_packet(t, str_bytes(value), 1, 1, true)));
            ASSERT_EQ(puback(1), c.recv_packet(5000));
        }
        copy_dir(live, image);
    });
    const std::vector<uint64_t> g = journals_in(image);
    ASSERT_EQ(1u, g.size());
    const std::string name = journal_file_name(g.back()), journal = image + "/" + name;
    // Zeros after the records scan as a torn tail.
    const std::vector<uint64_t> ends = record_ends(journal, journal_end::torn_tail);
    const std::string whole = read_file(journal);
    ASSERT_GE(ends.back(), JOURNAL_RESERVE_FROM);
    ASSERT_GE(whole.size(), ends.back() + JOURNAL_RESERVE_LOW) << "no space reserved";
    EXPECT_EQ(std::string(whole.size() - ends.back(), '\0'), whole.substr(ends.back()));

    // The last record torn (its first 5 bytes written) before the zeros.
    const std::string torn = d.file("torn");
    copy_dir(image, torn);
    std::string cut = whole;
    std::fill(cut.begin() + (long)ends[ends.size() - 2] + 5, cut.end(), '\0');
    ASSERT_TRUE(write_file(torn + "/" + name, cut));

    for (const std::string &dir : {image, torn}) {
        const bool is_torn = dir == torn;
        SCOPED_TRACE(is_torn ? "torn last record" : "whole records");
        in_child([&] {
            Broker b;
            ASSERT_TRUE(b.start(dir, 2)) << mqtt_last_error();
            EXPECT_EQ((size_t)(is_torn ? topics - 1 : topics), retained_now().size());
            json_doc h(mqtt_get_health_json());
            EXPECT_EQ(is_torn ? 5 : 0, int_of(journal_report(h), "cut_at_load"));
            EXPECT_EQ(is_torn, storage_warning().find("torn tail cut") != std::string::npos)
                << storage_warning();
            ASSERT_TRUE(publish_acked(b.port, "z/after", {"a"}, true));
            copy_dir(dir, dir + "-again");
        });
        in_child([&] {
            Broker b;
            ASSERT_TRUE(b.start(dir + "-again", 2)) << mqtt_last_error();
            const std::map<std::string, std::string> now = retained_now();
            EXPECT_EQ((size_t)(is_torn ? topics : topics + 1), now.size());
            EXPECT_EQ(1u, now.count("z/after"));
        });
    }
    // A clean stop: the journal ends at its last record.
    in_child([&] {
        Broker b;
        ASSERT_TRUE(b.start(image, 2)) << mqtt_last_error();
        ASSERT_TRUE(publish_acked(b.port, "z/last", {"b"}, true));
        b.stop();
        for (uint64_t gen : journals_in(image)) {
            const std::string p = image + "/" + journal_file_name(gen);
            const std::vector<uint64_t> e = record_ends(p);
            EXPECT_EQ(e.empty() ? JOURNAL_HEADER_SIZE : e.back(), read_file(p).size()) << p;
        }
    });
}

// Sync mode: a message queued for a connected persistent session and
// acknowledged by it before the journal thread took its records writes
// nothing (its queued and body records become marks, its removal writes no
// record); one not acknowledged is written whole. A crash image then
// resurrects nothing, and holds the other with its identifier.
TEST(JournalStore, RemovalBeforeTheWriteCancelsTheQueuedRecord) {
    TempDir d;
    const std::string live = d.file("live"), image = d.file("image");
    mkdir(live.c_str(), 0755);
    const std::string pid_file = d.file("pid");
    ASSERT_TRUE(in_child([&] {
        Broker b;
        ASSERT_TRUE(b.start(live, 2)) << mqtt_last_error();
        TestClient s(b.port);
        ASSERT_TRUE(s.handshake("cancel", 4, false));
        ASSERT_TRUE(s.send(subscribe_packet(1, {{"c/#", 1}})));
        ASSERT_FALSE(s.recv_packet(5000).empty());
        TestClient p(b.port);
        ASSERT_TRUE(p.handshake("pub-cancel"));
        journal_take_pause = true;
        ASSERT_TRUE(p.send(publish_packet("c/x", str_bytes("gone-payload"), 1, 1)));
        const publish_view g = parse_publish(s.recv_packet(5000));
        ASSERT_TRUE(g.ok);
        EXPECT_EQ("gone-payload", g.payload);
        ASSERT_TRUE(s.send(puback(g.pid)));
        ASSERT_TRUE(p.send(publish_packet("c/x", str_bytes("kept-payload"), 1, 2)));
        const publish_view k = parse_publish(s.recv_packet(5000));
        ASSERT_TRUE(k.ok);
        EXPECT_EQ("kept-payload", k.payload);
        ASSERT_TRUE(write_file(pid_file, std::to_string(k.pid)));
        EXPECT_TRUE(p.expect_silence(300)) << "a PUBACK went before its record was written";
        journal_take_pause = false;
        EXPECT_EQ(puback(1), p.recv_packet(5000));
        EXPECT_EQ(puback(2), p.recv_packet(5000));
        copy_dir(live, image);
    }));
    const std::vector<uint64_t> g = journals_in(image);
    ASSERT_EQ(1u, g.size());
    int gone = 0, kept = 0;
    for (const journal_rec &r : records_of(image + "/" + journal_file_name(g.back()))) {
        gone += r.payload.find("gone-payload") != std::string::npos;
        kept += r.payload.find("kept-payload") != std::string::npos;
        EXPECT_NE(JOURNAL_DELIVERY_ACKED, r.type) << "a removal was written";
    }
    EXPECT_EQ(0, gone) << "the acknowledged message's records were written";
    EXPECT_EQ(1, kept);
    const int given = atoi(read_file(pid_file).c_str());
    in_child([&] {
        Broker b;
        ASSERT_TRUE(b.start(image, 2)) << mqtt_last_error();
        TestClient s(b.port);
        ASSERT_TRUE(s.handshake("cancel", 4, false));
        const publish_view again = parse_publish(s.recv_packet(5000));
        ASSERT_TRUE(again.ok);
        EXPECT_EQ("kept-payload", again.payload);
        EXPECT_EQ(given, again.pid);
        EXPECT_TRUE(again.dup);
        ASSERT_TRUE(s.send(puback(again.pid)));
        EXPECT_TRUE(s.expect_silence(300)) << "the acknowledged message came back";
    });
}

namespace {

journal_rec retained_set_rec(const std::string &topic, const std::string &payload, int qos = 0,
                             const std::string &props = "", int64_t expiry_ms = 0) {
    static int64_t updated_ms = 1700000000000;
    journal_retained_set r;
    r.topic = topic;
    r.payload = payload;
    r.props = props;
    r.qos = (uint8_t)qos;
    r.updated_ms = updated_ms += 1000;
    r.expiry_ms = expiry_ms;
    journal_rec rec;
    rec.type = journal_encode(rec.payload, r);
    return rec;
}

journal_rec retained_delete_rec(const std::string &topic) {
    journal_retained_delete r;
    r.topic = topic;
    journal_rec rec;
    rec.type = journal_encode(rec.payload, r);
    return rec;
}

// A journal-mode data directory in dir: the retained messages of `snapshot`
// (topic, payload) in its files after a clean stop, then `recs` as its journal.
void make_retained_dir(const std::string &dir,
                       const std::vector<std::pair<std::string, std::string>> &snapshot,
                       const std::vector<journal_rec> &recs) {
    mkdir(dir.c_str(), 0755);
    in_child([&] {
        Broker b;
        ASSERT_TRUE(b.start(dir, 1)) << mqtt_last_error();
        for (const auto &[topic, payload] : snapshot)
            ASSERT_TRUE(publish_acked(b.port, topic, {payload}, true));
    });
    const std::vector<uint64_t> g = journals_in(dir);
    ASSERT_EQ(1u, g.size());
    rewrite_journal(dir + "/" + journal_file_name(g.back()), g.back(), recs);
}

// Each retained entry of a loaded directory's checkpoint (retained.json), by
// topic, as JSON text, and the bytes the memory cap counts for the store.
struct retained_state {
    std::map<std::string, std::string> entries;
    long long held = -1;
    bool operator==(const retained_state &) const = default;
};

retained_state load_retained(const std::string &dir, unsigned long long cap) {
    const std::string out = dir + "-state";
    in_child([&] {
        ASSERT_EQ(0, mqtt_set_memory_limit(cap));
        Broker b;
        ASSERT_TRUE(b.start(dir, 1)) << mqtt_last_error();
        json_doc h(mqtt_get_health_json());
        const long long held = cap ? int_of(h.root(), "memory_held_bytes") : -1;
        ASSERT_EQ(0, mqtt_storage_flush()) << mqtt_last_error();
        json_doc f(read_file(dir + "/retained.json").c_str());
        std::string text = std::to_string(held) + "\n";
        size_t i, n;
        yyjson_val *e;
        yyjson_arr_foreach(yyjson_obj_get(f.root(), "retained"), i, n, e) {
            char *s = yyjson_val_write(e, 0, nullptr);
            text += std::string(s) + "\n";
            free(s);
        }
        ASSERT_TRUE(write_file(out, text));
    });
    retained_state st;
    const std::string text = read_file(out);
    size_t at = text.find('\n');
    if (at == std::string::npos) return st;
    st.held = std::stoll(text.substr(0, at));
    for (size_t next; (next = text.find('\n', at + 1)) != std::string::npos; at = next) {
        const std::string line = text.substr(at + 1, next - at - 1);
        json_doc d(line.c_str());
        st.entries[str_of(d.root(), "topic")] = line;
    }
    return st;
}

} // namespace

// Retained changes replayed onto topics the snapshot holds (their bodies
// rewritten in place where they fit) leave the state that the same final
// messages replayed as new topics leave: payloads, properties, expiry, QoS,
// time, deletions, and the bytes the memory cap counts, with a cap and without.
TEST(JournalStore, RetainedChangesReplayedInPlaceAsNewBodies) {
    TempDir d;
    const std::string big(100, 'P'), props = std::string("\x03\x00\x02"
                                                         "ab",
                                                         5);
    const int64_t later = (int64_t)time(nullptr) * 1000 + 3600 * 1000;
    std::vector<std::pair<std::string, std::string>> snapshot;
    for (int i = 0; i < 8; i++)
        snapshot.push_back({"t/" + std::to_string(i), big});
    const std::vector<journal_rec> changes = {
        retained_set_rec("t/0", "eight..."),                 // smaller, in place
        retained_set_rec("t/0", "8 bytes!"),                 // the same size
        retained_set_rec("t/0", "propped", 1, props, later), // properties and expiry added
        retained_set_rec("t/1", "pp", 0, props, later),
        retained_set_rec("t/1", "four"), // properties and expiry gone
        retained_delete_rec("t/2"),      // deleted, then made again
        retained_set_rec("t/2", "again!"),
        retained_set_rec("t/3", ""), // an empty payload deletes
        retained_set_rec("t/4", "qos two...", 2),
        retained_set_rec("t/5", big),                   // the same bytes again
        retained_set_rec("t/6", std::string(300, 'G')), // larger than its allocation
        retained_set_rec("t/6", std::string(200, 'M')), // then in place again
        retained_set_rec("n/new", "first"),             // a new topic, then in place
        retained_set_rec("n/new", "secnd", 1),
    };
    // The final message of each topic, as records on a snapshot without it.
    const std::vector<journal_rec> finals = {changes[2], changes[4], changes[6],  changes[7],
                                             changes[8], changes[9], changes[11], changes[13]};
    make_retained_dir(d.file("replayed"), snapshot, changes);
    make_retained_dir(d.file("fresh"), {}, finals);
    for (unsigned long long cap : {0ull, 1ull << 30}) {
        SCOPED_TRACE("memory cap " + std::to_string(cap));
        const std::string a = d.file("a" + std::to_string(cap)),
                          b = d.file("b" + std::to_string(cap));
        copy_dir(d.file("replayed"), a);
        copy_dir(d.file("fresh"), b);
        retained_state replayed = load_retained(a, cap);
        const retained_state fresh = load_retained(b, cap);
        EXPECT_EQ(8u, replayed.entries.size());
        EXPECT_EQ(0u, replayed.entries.count("t/3"));
        EXPECT_NE(std::string::npos, replayed.entries["t/0"].find("props_b64"))
            << replayed.entries["t/0"];
        EXPECT_NE(std::string::npos, replayed.entries["t/0"].find("expiry_ms"));
        // The topic no record changed, as the snapshot had it.
        EXPECT_NE(std::string::npos, replayed.entries["t/7"].find("\"topic\":\"t/7\""));
        EXPECT_EQ(1u, replayed.entries.erase("t/7"));
        EXPECT_EQ(fresh.entries, replayed.entries);
        EXPECT_EQ(cap ? fresh.held + 3 + 100 : -1, replayed.held);
    }
}
