// The durability order of snapshot files, watched at the system calls: each
// temporary file is fsynced whole, then renamed over its state file, then the
// storage directory is fsynced. This program defines fsync and rename itself;
// the broker objects are linked into it, so their calls come here first and
// are forwarded to the C library. Nothing else is affected.
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/state/sessions.h"
#include "state_test_support.h"
#include "storage/storage.h"
#include "test_support.h"

using namespace ct;

namespace {

struct sys_event {
    std::string call; // "fsync" or "rename"
    std::string a;    // fsync: the descriptor's path; rename: the old path
    std::string b;    // rename: the new path
    long long size;   // fsync: the file's size at the call
    bool operator==(const sys_event &o) const {
        return call == o.call && a == o.a && b == o.b && size == o.size;
    }
};

std::ostream &operator<<(std::ostream &os, const sys_event &e) {
    os << e.call << "(" << e.a;
    if (e.call == "rename") os << " -> " << e.b;
    if (e.size >= 0) os << ", " << e.size << " bytes";
    return os << ")";
}

std::mutex g_mutex;
bool g_watch = false;
std::vector<sys_event> g_events;
std::string g_fail_fsync_of; // an fsync of this path fails with EIO while set

std::string fd_path(int fd) {
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, (size_t)n) : "?";
}

std::string real_path(const std::string &p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

void watch(bool on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_watch = on;
    if (on) g_events.clear();
}

std::vector<sys_event> events() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_events;
}

} // namespace

extern "C" int fsync(int fd) {
    using fn = int (*)(int);
    static fn real = (fn)dlsym(RTLD_NEXT, "fsync");
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_watch) {
            struct stat st {};
            bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
            std::string path = fd_path(fd);
            g_events.push_back({"fsync", path, "", regular ? (long long)st.st_size : -1});
            if (!g_fail_fsync_of.empty() && path == g_fail_fsync_of) {
                errno = EIO;
                return -1;
            }
        }
    }
    return real(fd);
}

extern "C" int rename(const char *from, const char *to) noexcept {
    using fn = int (*)(const char *, const char *);
    static fn real = (fn)dlsym(RTLD_NEXT, "rename");
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_watch) g_events.push_back({"rename", from, to, -1});
    }
    return real(from, to);
}

namespace {

// The calls that put one state file in place: its temporary file synced with
// all its bytes, renamed, then the directory synced.
std::vector<sys_event> put_in_place(const TempDir &d, const std::string &name) {
    std::string dir = real_path(d.path());
    long long size = (long long)read_file(d.file(name)).size();
    return {{"fsync", dir + "/" + name + ".tmp", "", size},
            {"rename", d.file(name + ".tmp"), d.file(name), -1},
            {"fsync", dir, "", -1}};
}

void fill_state() {
    add_retained("a/b", std::string(300000, 'r'), 1, 1700000000);
    std::lock_guard<std::mutex> lock(s_mutex);
    session *s = session_create("c1");
    session_enqueue(s, "q", (const uint8_t *)"m", 1, 0, 0);
}

} // namespace

TEST(SnapshotSync, TempFileSyncedThenRenamedThenDirectorySynced) {
    TempDir d;
    prepare(d);
    fill_state();
    struct {
        const char *what;
        int force;
        bool ret_dirty, sess_dirty;
        std::vector<std::string> files;
    } cases[] = {
        {"forced", 1, false, false, {"retained.json", "sessions.json"}},
        {"both dirty", 0, true, true, {"retained.json", "sessions.json"}},
        {"sessions dirty", 0, false, true, {"sessions.json"}},
        {"retained dirty", 0, true, false, {"retained.json"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.ret_dirty ? state_changed(state_kind::retained) : fs_state_clean(state_kind::retained);
        c.sess_dirty ? state_changed(state_kind::sessions) : fs_state_clean(state_kind::sessions);
        watch(true);
        snap(c.force);
        watch(false);
        ASSERT_EQ(0u, write_errors());
        std::vector<sys_event> want;
        for (auto &f : c.files)
            for (auto &e : put_in_place(d, f))
                want.push_back(e);
        EXPECT_EQ(want, events());
    }
    // The same order for a whole buffer written at once.
    watch(true);
    ASSERT_EQ(0, fs_write_atomic("other.json", "{}", 2));
    watch(false);
    EXPECT_EQ(put_in_place(d, "other.json"), events());
}

// Through the running broker: the snapshot of a flush and the one of the stop.
TEST(SnapshotSync, FlushAndStopPutBothFilesInPlaceInOrder) {
    TempDir d;
    ASSERT_EQ(0, mqtt_set_storage_dir(d.path().c_str()));
    ASSERT_EQ(0, mqtt_broker_start(free_tcp_port(), 0, nullptr)) << mqtt_last_error();
    ASSERT_EQ(0, mqtt_publish("keep/me", "payload", 1, 1));
    for (int stop = 0; stop < 2; stop++) {
        SCOPED_TRACE(stop ? "stop" : "flush");
        // The writer thread may have its own pass under way: let it end first.
        { std::lock_guard<std::mutex> io(s_fs_iomutex); }
        watch(true);
        if (stop)
            ASSERT_EQ(0, mqtt_broker_stop());
        else
            ASSERT_EQ(0, mqtt_storage_flush());
        watch(false);
        std::vector<sys_event> want = put_in_place(d, "retained.json");
        for (auto &e : put_in_place(d, "sessions.json"))
            want.push_back(e);
        std::vector<sys_event> got = events();
        // The writer thread may have snapshotted in between: keep the last pass.
        if (got.size() > want.size()) got.erase(got.begin(), got.end() - (long)want.size());
        EXPECT_EQ(want, got);
    }
    EXPECT_NE(std::string::npos, read_file(d.file("retained.json")).find("keep/me"));
}

// A directory sync that fails leaves the rename unsure to survive a crash:
// the pass counts as failed and the files are written again.
TEST(SnapshotSync, FailedDirectorySyncIsRetried) {
    TempDir d;
    prepare(d);
    fill_state();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_fail_fsync_of = real_path(d.path());
    }
    watch(true);
    snap(1);
    watch(false);
    EXPECT_EQ(1u, write_errors());
    EXPECT_TRUE(fs_state_dirty(state_kind::retained));
    EXPECT_TRUE(fs_state_dirty(state_kind::sessions));
    EXPECT_EQ("storage: state snapshot write failed (" + d.path() + "); will retry",
              storage_warning());
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_fail_fsync_of.clear();
    }
    snap(0);
    EXPECT_EQ(1u, write_errors());
    EXPECT_FALSE(fs_state_dirty(state_kind::retained));
    EXPECT_FALSE(fs_state_dirty(state_kind::sessions));
    EXPECT_NE(std::string::npos, read_file(d.file("retained.json")).find("a/b"));
}
