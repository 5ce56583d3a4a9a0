// Storage faults with the whole broker running: the storage directory turned
// read-only and back, a full disk, and the `cove` process killed mid-write.
// The broker must keep serving, the counters and the warning must tell the
// truth, state files are never torn, and a cut log line is ended on reopen.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <yyjson.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "cove.h"
#include "probe.h"
#include "storage/storage.h"
#include "storage_test_support.h"
#include "test_support.h"

using namespace ct;

namespace {

// ---- what is on disk -------------------------------------------------------

std::string b64_decode(const char *s) {
    size_t n = 0;
    unsigned char *b = s ? base64_decode(s, strlen(s), &n) : nullptr;
    std::string out(b ? (const char *)b : "", b ? n : 0);
    free(b);
    return out;
}

// A state file read whole: whether it exists and parses as the complete
// document (an object with its array member), and its entries.
struct state_file {
    bool exists = false;
    bool whole = false;
    std::map<std::string, std::string> retained; // topic -> payload
    std::vector<std::string> sessions;           // client ids
    size_t queued = 0;                           // queued messages of all sessions
};

state_file read_state_file(const std::string &path, bool sessions) {
    state_file f;
    bool ok = false;
    std::string text = read_file(path, &ok);
    f.exists = ok;
    if (!ok) return f;
    yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
    yyjson_val *arr = yyjson_obj_get(yyjson_doc_get_root(doc), sessions ? "sessions" : "retained");
    f.whole = yyjson_is_arr(arr);
    size_t i, n;
    yyjson_val *e;
    yyjson_arr_foreach(arr, i, n, e) {
        if (sessions) {
            f.sessions.push_back(str_of(e, "client_id"));
            f.queued += yyjson_arr_size(yyjson_obj_get(e, "queue"));
        } else {
            f.retained[str_of(e, "topic")] =
                b64_decode(yyjson_get_str(yyjson_obj_get(e, "payload_b64")));
        }
    }
    yyjson_doc_free(doc);
    return f;
}

// The lines of every daily log file in a directory.
struct log_lines {
    std::vector<std::string> records; // payloads of the complete, valid records
    int bad_lines = 0;                // terminated lines that are not a record (cut ones)
    int open_tails = 0;               // files whose last line has no line feed
    int files = 0;
};

log_lines read_logs(const std::string &dir) {
    log_lines out;
    for (auto &name : list_dir(dir)) {
        if (name.size() < 6 || name.compare(name.size() - 6, 6, ".jsonl") != 0) continue;
        out.files++;
        std::string text = read_file(dir + "/" + name);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) {
                out.open_tails++;
                break;
            }
            std::string line = text.substr(pos, nl - pos);
            pos = nl + 1;
            yyjson_doc *d = yyjson_read(line.data(), line.size(), 0);
            if (d && yyjson_is_obj(yyjson_doc_get_root(d)))
                out.records.push_back(str_of(yyjson_doc_get_root(d), "payload"));
            else
                out.bad_lines++;
            yyjson_doc_free(d);
        }
    }
    return out;
}

int count_prefixed(const std::vector<std::string> &v, const std::string &prefix) {
    int n = 0;
    for (auto &s : v)
        n += s.rfind(prefix, 0) == 0;
    return n;
}

bool has_file_with(const std::string &dir, const char *suffix) {
    std::string sfx = suffix;
    for (auto &n : list_dir(dir))
        if (n.size() >= sfx.size() && n.compare(n.size() - sfx.size(), sfx.size(), sfx) == 0)
            return true;
    return false;
}

// ---- the storage status of the library in this process ---------------------

struct storage_counts {
    long long written, dropped, errors, snapshots;
    std::string warning;
};

storage_counts counts() {
    json_doc d(mqtt_get_storage_status_json());
    return {int_of(d.root(), "log_written"), int_of(d.root(), "log_dropped"),
            int_of(d.root(), "write_errors"), int_of(d.root(), "snapshots"),
            str_of(d.root(), "warning")};
}

// ---- a broker in this process with storage ----------------------------------

// Starts the broker on free ports with storage in dir and the log on; the
// leak check at the end is the fixture's, done by hand since the mount
// namespace must be made before any thread exists.
class StorageBroker {
  public:
    ~StorageBroker() {
        if (mqtt_broker_status()) mqtt_broker_stop();
        mqtt_debug_set_clock_offset(0);
    }
    bool start(const std::string &dir) {
        fds_ = count_open_fds();
        if (mqtt_set_storage_dir(dir.c_str()) != 0 || mqtt_set_log_enabled(1) != 0) return false;
        for (int attempt = 0; attempt < 5; attempt++) {
            port = free_tcp_port();
            if (mqtt_broker_start(port, 0, nullptr) == 0) return true;
        }
        return false;
    }
    void stop() {
        mqtt_broker_stop();
        mqtt_debug_set_clock_offset(0);
        EXPECT_TRUE(wait_until(2000, [] { return count_threads() <= 1; })) << "threads left";
        EXPECT_LE(count_open_fds(), fds_) << "descriptors left behind";
        mqtt_set_storage_dir("");
    }
    int port = 0;

  private:
    int fds_ = 0;
};

// A subscriber on filter that counts the intact PUBLISH packets it gets.
struct Subscriber {
    TestClient c;
    bool open(int port, const std::string &filter) {
        return c.connect_to(port) && c.handshake("sub-" + filter) &&
               c.send(subscribe_packet(1, {{filter, 0}})) && !c.recv_packet().empty();
    }
    // Reads until n messages with the given payload prefix arrived; false on a timeout.
    bool expect(int n, const std::string &prefix) {
        int got = 0;
        while (got < n) {
            bytes pkt = c.recv_packet(5000);
            if (pkt.empty()) return false;
            publish_view p = parse_publish(pkt);
            if (p.ok && p.payload.rfind(prefix, 0) == 0) got++;
        }
        return true;
    }
};

// A client that publishes QoS 1 and waits for each PUBACK: proof that the broker serves.
bool publish_acked(int port, const std::string &id, const std::string &topic,
                   const std::vector<std::string> &payloads, bool retain = false) {
    TestClient c(port);
    if (!c.handshake(id)) return false;
    uint16_t pid = 1;
    for (auto &p : payloads) {
        if (!c.send(publish_packet(topic, str_bytes(p), 1, pid, retain))) return false;
        if (c.recv_packet(5000) != puback(pid)) return false;
        pid++;
    }
    c.send_hex("E0 00");
    return true;
}

std::vector<std::string> numbered(const std::string &prefix, int n, size_t pad = 0) {
    std::vector<std::string> v;
    for (int i = 0; i < n; i++)
        v.push_back(prefix + std::to_string(i) + std::string(pad, '.'));
    return v;
}

} // namespace

// The storage directory becomes read-only while the broker runs, then
// writable again. Clients are served throughout; snapshots fail, count and
// warn and leave the old files; log records that cannot reach a file are
// counted as dropped; once writable, the state held in memory reaches the files.
TEST(StorageFaults, ReadOnlyDirectoryAndBack) {
    bool own_ns = private_mounts();
    TempDir d;
    ASSERT_FALSE(d.path().empty());
    std::string dir = d.file("data");
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    StorageBroker b;
    ASSERT_TRUE(b.start(dir)) << mqtt_last_error();
    storage_counts base = counts(); // counters run for the life of the library

    Subscriber sub;
    ASSERT_TRUE(sub.open(b.port, "ro/#"));
    ASSERT_TRUE(publish_acked(b.port, "p1", "ro/a", {"before"}, true));
    ASSERT_TRUE(sub.expect(1, "before"));
    ASSERT_EQ(0, mqtt_storage_flush());
    storage_counts c0 = counts();
    ASSERT_EQ(base.errors, c0.errors) << c0.warning;
    ASSERT_EQ(base.written + 1, c0.written);
    std::string old_retained = read_file(dir + "/retained.json");
    ASSERT_EQ("before", read_state_file(dir + "/retained.json", false).retained["ro/a"]);

    Mount ro;
    if (!ro.read_only_over(dir)) {
        sub.c.close();
        b.stop();
        GTEST_SKIP() << MOUNT_SKIP << ro.why;
    }
    ASSERT_FALSE(write_file(dir + "/probe", "x")) << "the directory still takes files";
    // The next log record belongs to tomorrow, whose file cannot be created now.
    mqtt_debug_set_clock_offset(86400);
    ASSERT_TRUE(publish_acked(b.port, "p2", "ro/b", {"during"}, true));
    ASSERT_TRUE(publish_acked(b.port, "p3", "ro/m", numbered("during-", 10)));
    ASSERT_TRUE(sub.expect(11, "during")) << "the broker stopped serving";
    ASSERT_EQ(0, mqtt_storage_flush());
    storage_counts c1 = counts();
    EXPECT_EQ(c0.written, c1.written);
    EXPECT_EQ(c0.dropped + 11, c1.dropped) << "every record that found no file is dropped";
    EXPECT_GE(c1.errors, c0.errors + 2) << "the failed drain and the failed snapshot count";
    EXPECT_EQ(c0.snapshots, c1.snapshots);
    std::string snap_warning = "storage: state snapshot write failed (" + dir + "); will retry";
    EXPECT_EQ(snap_warning, c1.warning);
    EXPECT_EQ(snap_warning, mqtt_last_error());
    EXPECT_EQ(old_retained, read_file(dir + "/retained.json"));
    EXPECT_FALSE(has_file_with(dir, ".tmp"));
    EXPECT_TRUE(wait_until(3000, [&] { return counts().errors > c1.errors; }))
        << "the writer keeps retrying";

    ro.undo();
    ASSERT_TRUE(publish_acked(b.port, "p4", "ro/a", {"after"}, true));
    ASSERT_TRUE(publish_acked(b.port, "p5", "ro/m", numbered("after-", 5)));
    ASSERT_TRUE(sub.expect(6, "after"));
    ASSERT_EQ(0, mqtt_storage_flush());
    storage_counts c2 = counts();
    EXPECT_EQ(c1.written + 6, c2.written);
    EXPECT_EQ(c1.dropped, c2.dropped);
    EXPECT_GT(c2.snapshots, c1.snapshots);
    state_file rf = read_state_file(dir + "/retained.json", false);
    ASSERT_TRUE(rf.whole);
    EXPECT_EQ("after", rf.retained["ro/a"]);
    EXPECT_EQ("during", rf.retained["ro/b"]) << "the state held in memory reached the file";

    // What the counters call written is in the files, record for record.
    log_lines logs = read_logs(dir);
    EXPECT_EQ(2, logs.files);
    EXPECT_EQ(c2.written - base.written, (long long)logs.records.size());
    EXPECT_EQ(0, logs.bad_lines);
    EXPECT_EQ(0, logs.open_tails);
    EXPECT_EQ(6, count_prefixed(logs.records, "after"));
    sub.c.close();
    b.stop();
    if (!own_ns) ro.undo();
}

// The disk fills up while the broker runs: clients are still served, the log
// drops and counts what does not fit (a record cut by the full disk is not
// counted as written), snapshots fail without touching the old files, and
// once space is back everything written is whole and the cut line is ended.
TEST(StorageFaults, FullDisk) {
    bool own_ns = private_mounts();
    TempDir d;
    ASSERT_FALSE(d.path().empty());
    Mount disk;
    if (!disk.tmpfs(d.path(), "size=512k")) GTEST_SKIP() << MOUNT_SKIP << disk.why;
    std::string dir = d.file("data");
    StorageBroker b;
    ASSERT_TRUE(b.start(dir)) << mqtt_last_error();
    storage_counts base = counts(); // counters run for the life of the library

    Subscriber sub;
    ASSERT_TRUE(sub.open(b.port, "full/#"));
    ASSERT_TRUE(publish_acked(b.port, "p1", "full/a", {"v1"}, true));
    ASSERT_TRUE(publish_acked(b.port, "p2", "full/m", numbered("early-", 20, 200)));
    ASSERT_TRUE(sub.expect(21, ""));
    ASSERT_EQ(0, mqtt_storage_flush());
    storage_counts c0 = counts();
    ASSERT_EQ(base.errors, c0.errors) << c0.warning;
    std::string old_retained = read_file(dir + "/retained.json");

    // Take every free block.
    std::string filler = d.file("filler");
    {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(ENOSPC, errno);
        while (write(fd, block.data(), 1) > 0) {
        }
        close(fd);
    }
    ASSERT_TRUE(publish_acked(b.port, "p3", "full/a", {"v2"}, true));
    ASSERT_TRUE(publish_acked(b.port, "p4", "full/m", numbered("full-", 200, 300)));
    ASSERT_TRUE(sub.expect(201, "")) << "the broker stopped serving";
    ASSERT_EQ(0, mqtt_storage_flush());
    storage_counts c1 = counts();
    EXPECT_GT(c1.dropped, c0.dropped);
    EXPECT_EQ(201, (c1.written - c0.written) + (c1.dropped - c0.dropped))
        << "each record is either written or dropped";
    EXPECT_GE(c1.errors, c0.errors + 2);
    EXPECT_EQ(c0.snapshots, c1.snapshots);
    EXPECT_EQ("storage: state snapshot write failed (" + dir + "); will retry", c1.warning);
    EXPECT_EQ(old_retained, read_file(dir + "/retained.json")) << "the old state file is intact";
    EXPECT_FALSE(has_file_with(dir, ".tmp"));
    log_lines full = read_logs(dir);
    EXPECT_EQ(c1.written - base.written, (long long)full.records.size())
        << "records counted as written are whole in the file";

    ASSERT_EQ(0, unlink(filler.c_str()));
    ASSERT_TRUE(publish_acked(b.port, "p5", "full/m", numbered("later-", 20)));
    ASSERT_TRUE(sub.expect(20, "later-"));
    ASSERT_EQ(0, mqtt_storage_flush());
    storage_counts c2 = counts();
    EXPECT_EQ(c1.written + 20, c2.written);
    EXPECT_EQ(c1.dropped, c2.dropped);
    EXPECT_GT(c2.snapshots, c1.snapshots);
    state_file rf = read_state_file(dir + "/retained.json", false);
    ASSERT_TRUE(rf.whole);
    EXPECT_EQ("v2", rf.retained["full/a"]);

    log_lines logs = read_logs(dir);
    EXPECT_EQ(c2.written - base.written, (long long)logs.records.size());
    EXPECT_EQ(20, count_prefixed(logs.records, "later-"));
    EXPECT_EQ(full.open_tails, logs.bad_lines) << "a cut line is ended, and only that one";
    EXPECT_EQ(0, logs.open_tails);
    sub.c.close();
    b.stop();
    if (!own_ns) disk.undo();
}

namespace {

// The `cove` program as a child process, its standard output read line by line.
class CoveProcess {
  public:
    ~CoveProcess() { kill_now(); }
    bool start(const std::string &dir, int port) {
        const char *bin = getenv("COVE_BIN");
        err_path_ = dir + ".stderr";
        if (!bin || !*bin) return false;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (err < 0) err = open("/dev/null", O_WRONLY);
            dup2(err, 2);
            std::string p = std::to_string(port);
            execl(bin, bin, "--durability", "snapshot", "--data", dir.c_str(), "--log", "--status",
                  "--port", p.c_str(), "--ws-port", "0", (char *)nullptr);
            _exit(127);
        }
        close(out[1]);
        if (pid_ < 0) {
            close(out[0]);
            return false;
        }
        reader_ = std::thread([this, fd = out[0]] {
            std::string buf;
            char chunk[4096];
            ssize_t n;
            while ((n = read(fd, chunk, sizeof chunk)) > 0) {
                buf.append(chunk, (size_t)n);
                size_t nl;
                while ((nl = buf.find('\n')) != std::string::npos) {
                    std::lock_guard<std::mutex> l(m_);
                    lines_.push_back(buf.substr(0, nl));
                    buf.erase(0, nl + 1);
                }
            }
            close(fd);
        });
        return true;
    }
    // The first line from index `from` on that starts with prefix, within timeout_ms.
    std::string wait_line(const std::string &prefix, size_t from = 0, int timeout_ms = 20000) {
        std::string found;
        wait_until(timeout_ms, [&] {
            std::lock_guard<std::mutex> l(m_);
            for (size_t i = from; i < lines_.size(); i++)
                if (lines_[i].rfind(prefix, 0) == 0) {
                    found = lines_[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    // What the process wrote to its standard error.
    std::string errors() const {
        std::string text;
        FILE *f = fopen(err_path_.c_str(), "r");
        if (!f) return text;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
            text.append(chunk, n);
        fclose(f);
        return text;
    }
    size_t line_count() {
        std::lock_guard<std::mutex> l(m_);
        return lines_.size();
    }
    void kill_now() { end(SIGKILL); }
    int terminate() { return end(SIGTERM); }

  private:
    int end(int sig) {
        int status = -1;
        if (pid_ > 0) {
            kill(pid_, sig);
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        return status;
    }
    pid_t pid_ = -1;
    std::string err_path_;
    std::thread reader_;
    std::mutex m_;
    std::vector<std::string> lines_;
};

// Starts cove on a free port and waits until it listens; the port in *port.
// A port another test took between its pick and the bind is picked again;
// any other failure to start is reported with what the program said.
bool start_cove(CoveProcess &p, const std::string &dir, int *port) {
    for (int attempt = 0; attempt < 5; attempt++) {
        *port = free_tcp_port();
        if (!p.start(dir, *port)) return false;
        if (!p.wait_line("cove ").empty()) return true;
        p.kill_now();
        const std::string errors = p.errors();
        if (errors.find("Address already in use") == std::string::npos) {
            ADD_FAILURE() << "cove did not start: " << errors;
            return false;
        }
    }
    return false;
}

// Publishes QoS 1 messages until the connection breaks or stop is set:
// retained ones on 50 topics, and a stream queued for the persistent session
// "away". Payloads start with "<run>:<seq>:".
void publish_until_broken(int port, const std::string &run, std::atomic<bool> &stop,
                          std::atomic<int> &acked) {
    TestClient c(port);
    if (!c.handshake("pub-" + run)) return;
    for (int seq = 0; !stop; seq++) {
        bool retained = seq % 4 == 0;
        std::string topic = retained ? "kill/r/" + std::to_string(seq % 50) : "kill/q/x";
        std::string payload = run + ":" + std::to_string(seq) + ":" + std::string(400, 'p');
        uint16_t pid = (uint16_t)(seq % 60000 + 1);
        if (!c.send(publish_packet(topic, str_bytes(payload), 1, pid, retained))) return;
        if (c.recv_packet(5000) != puback(pid)) return;
        acked++;
    }
}

} // namespace

// cove is killed with SIGKILL again and again while it writes snapshots and
// the log. The state files are always whole and load without a warning, the
// cut log line of each kill is ended on the next open, and every record that
// a status line reported as written is in the log.
TEST(StorageFaults, SigkillDuringSnapshotAndLogWrites) {
    if (!getenv("COVE_BIN")) GTEST_SKIP() << "COVE_BIN is not set";
    TempDir d;
    ASSERT_FALSE(d.path().empty());
    std::string dir = d.file("data");
    std::mt19937 rng(12345);
    constexpr int KILLS = 6;
    state_file last_r, last_s;
    int kills = 0;

    for (int round = 0; round <= KILLS; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        CoveProcess cove;
        int port = 0;
        ASSERT_TRUE(start_cove(cove, dir, &port));
        // The start loaded exactly what the files held, with no complaint.
        json_doc st(cove.wait_line("{\"dir\"").c_str());
        ASSERT_TRUE(yyjson_is_obj(st.root()));
        EXPECT_EQ("", str_of(st.root(), "warning"));
        EXPECT_EQ((long long)last_r.retained.size(), int_of(st.root(), "loaded_retained"));
        EXPECT_EQ((long long)last_s.sessions.size(), int_of(st.root(), "loaded_sessions"));
        EXPECT_FALSE(has_file_with(dir, ".corrupt"));
        EXPECT_FALSE(has_file_with(dir, ".tmp")) << "stale temporary files are removed at start";
        if (round == 0) {
            // A persistent session that stays away and collects the stream.
            TestClient away(port);
            ASSERT_TRUE(away.send(connect_packet("away", 4, false)));
            ASSERT_FALSE(away.recv_packet().empty());
            ASSERT_TRUE(away.send(subscribe_packet(1, {{"kill/q/#", 1}})));
            ASSERT_FALSE(away.recv_packet().empty());
        }
        if (round == KILLS) {
            // Last run: one more record, then a clean stop.
            ASSERT_TRUE(publish_acked(port, "final", "kill/end", {"final"}));
            EXPECT_EQ(0, cove.terminate());
            break;
        }

        std::string run = "r" + std::to_string(round);
        std::atomic<bool> stop{false};
        std::atomic<int> acked{0};
        std::thread pub([&] { publish_until_broken(port, run, stop, acked); });
        long long reported = -1;
        if (round == KILLS - 1) {
            // Kill right after a status line: what it calls written must be on disk.
            std::string line = cove.wait_line("{\"dir\"", cove.line_count(), 30000);
            ASSERT_FALSE(line.empty()) << "no periodic status line";
            cove.kill_now();
            json_doc s(line.c_str());
            reported = int_of(s.root(), "log_written");
            EXPECT_GT(reported, 0);
        } else {
            // Somewhere in the middle of the writer's work.
            ASSERT_TRUE(wait_until(10000, [&] { return acked > 200; }));
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 700)(rng)));
            cove.kill_now();
        }
        kills++;
        stop = true;
        pub.join();

        last_r = read_state_file(dir + "/retained.json", false);
        last_s = read_state_file(dir + "/sessions.json", true);
        ASSERT_TRUE(last_r.exists && last_r.whole) << "retained.json torn or missing";
        ASSERT_TRUE(last_s.exists && last_s.whole) << "sessions.json torn or missing";
        // Every retained payload is one that a client published.
        for (auto &[topic, payload] : last_r.retained)
            EXPECT_EQ(0u, payload.rfind("r", 0)) << topic;
        log_lines logs = read_logs(dir);
        EXPECT_LE(logs.bad_lines, kills - 1) << "only earlier cut lines are not records";
        EXPECT_LE(logs.open_tails, 1);
        int of_run = count_prefixed(logs.records, run + ":");
        EXPECT_LE(of_run, acked.load() + 1);
        if (reported >= 0) EXPECT_GE(of_run, reported) << "a record reported as written is missing";
    }

    // After the clean stop every line is ended: cut ones stay as they were cut.
    log_lines logs = read_logs(dir);
    EXPECT_EQ(0, logs.open_tails);
    EXPECT_LE(logs.bad_lines, kills);
    EXPECT_EQ(1, count_prefixed(logs.records, "final"));
    state_file s = read_state_file(dir + "/sessions.json", true);
    ASSERT_TRUE(s.whole);
    EXPECT_EQ(std::vector<std::string>{"away"}, s.sessions);
    EXPECT_GT(s.queued, 0u);
}
