// Storage settings and setters, paths, the storage clock and warning, and the
// writer thread's start, pacing, flush and stop.
#include <string>

#include "core/core.h"
#include "cove.h"
#include "storage/storage.h"
#include "storage_test_support.h"
#include "test_support.h"

using namespace ct;

namespace {

// fs_join takes the directory from the global settings, so this helper overwrites s_fs_cfg.dir and
// leaves it set after the call.
std::string join(const char *dir, const char *name) {
    snprintf(s_fs_cfg.dir, sizeof s_fs_cfg.dir, "%s", dir);
    char buf[FS_PATH_CAP];
    fs_join(buf, sizeof buf, name);
    return buf;
}

// The writer thread updates the statistics while a test runs, so they are read under s_fs_qmutex.
// Must not be called with that mutex held.
uint64_t snapshots() {
    std::lock_guard<std::mutex> lock(s_fs_qmutex);
    return s_fs_stats.snapshots;
}

std::string warning() {
    std::lock_guard<std::mutex> lock(s_fs_qmutex);
    // The returned string is built before the lock is released, so the caller gets a stable copy.
    return s_fs_stats.warning;
}

} // namespace

TEST(StorageSettings, JoinRule) {
    EXPECT_EQ("d/x.json", join("d", "x.json"));
    EXPECT_EQ("d/x.json", join("d/", "x.json"));
    // A trailing backslash counts as a separator too, so no slash is added after it.
    EXPECT_EQ("d\\x.json", join("d\\", "x.json"));
    EXPECT_EQ("/x.json", join("", "x.json"));
    EXPECT_EQ("/x.json", join("/", "x.json"));
    snprintf(s_fs_cfg.dir, sizeof s_fs_cfg.dir, "abcdef");
    char small[5];
    fs_join(small, sizeof small, "name");
    // The full result would be abcdef/name. Five bytes hold four characters and the terminating
    // zero.
    EXPECT_STREQ("abcd", small); // cut silently
    // Undoes the direct writes above, since a later test in the same process may expect an empty
    // directory.
    s_fs_cfg.dir[0] = 0;
}

// These are process globals, so the checks hold only if no earlier test in the same process has
// left them changed.
TEST(StorageSettings, DefaultsBeforeAnyStart) {
    EXPECT_STREQ("", s_fs_cfg.dir);
    EXPECT_TRUE(s_fs_cfg.persist);
    EXPECT_FALSE(s_fs_cfg.log);
    EXPECT_EQ(30, s_fs_cfg.ret_days);
    EXPECT_EQ(1024, s_fs_cfg.max_total_mb);
    EXPECT_EQ(64, s_fs_cfg.max_file_mb);
    EXPECT_EQ(0, s_fs.active);
    EXPECT_EQ(1, s_fs.sweep_pending);
}

TEST(StorageSettings, StorageDirLengthAndChange) {
    // FS_DIR_MAX is the longest length accepted, and one byte more is refused.
    std::string ok(FS_DIR_MAX, 'a');
    EXPECT_EQ(0, mqtt_set_storage_dir(ok.c_str()));
    EXPECT_EQ(ok, s_fs_cfg.dir);
    std::string too_long(FS_DIR_MAX + 1, 'b');
    EXPECT_EQ(-1, mqtt_set_storage_dir(too_long.c_str()));
    EXPECT_STREQ("mqtt_set_storage_dir: path too long", mqtt_last_error());
    EXPECT_EQ(ok, s_fs_cfg.dir); // unchanged

    EXPECT_TRUE(s_fs.mutexes_init);
    // Set by hand to stand for a finished load, so that the next calls show which change of
    // directory resets it.
    s_fs.loaded = true;
    EXPECT_EQ(0, mqtt_set_storage_dir(ok.c_str()));
    EXPECT_TRUE(s_fs.loaded) << "the same directory keeps the loaded state";
    EXPECT_EQ(0, mqtt_set_storage_dir("other"));
    EXPECT_FALSE(s_fs.loaded) << "another directory must be loaded again";
    EXPECT_EQ(0, mqtt_set_storage_dir(nullptr));
    EXPECT_STREQ("", s_fs_cfg.dir);
}

TEST(StorageSettings, RefusedWhileRunning) {
    TempDir dir;
    ASSERT_EQ(0, mqtt_set_storage_dir(dir.path().c_str()));
    ASSERT_EQ(0, mqtt_broker_start(free_tcp_port(), 0, nullptr)) << mqtt_last_error();
    EXPECT_EQ(-1, mqtt_set_storage_dir("elsewhere"));
    EXPECT_STREQ("mqtt_set_storage_dir: stop the broker first", mqtt_last_error());
    EXPECT_EQ(dir.path(), s_fs_cfg.dir);
    EXPECT_EQ(-1, mqtt_set_persistence_enabled(0));
    EXPECT_STREQ("mqtt_set_persistence_enabled: stop the broker first", mqtt_last_error());
    EXPECT_TRUE(s_fs_cfg.persist);
    // Logging and limits may change at any time.
    EXPECT_EQ(0, mqtt_set_log_enabled(1));
    // With storage active the live switch s_fs.log_on follows the setting at once. Without it only
    // s_fs_cfg.log changes, as LogSwitchAndLimits checks.
    EXPECT_EQ(1, s_fs.log_on);
    EXPECT_EQ(0, mqtt_set_log_enabled(0));
    EXPECT_EQ(0, s_fs.log_on);
    EXPECT_EQ(0, mqtt_set_log_limits(5, -1, -1));
    EXPECT_EQ(5, s_fs_cfg.ret_days);
    EXPECT_EQ(0, mqtt_broker_stop());
    EXPECT_EQ(0, mqtt_set_persistence_enabled(0));
    EXPECT_FALSE(s_fs_cfg.persist);
    // Any nonzero value means enabled.
    EXPECT_EQ(0, mqtt_set_persistence_enabled(7));
    EXPECT_TRUE(s_fs_cfg.persist);
}

TEST(StorageSettings, LogSwitchAndLimits) {
    EXPECT_EQ(0, mqtt_set_log_enabled(1));
    EXPECT_TRUE(s_fs_cfg.log);
    EXPECT_EQ(0, s_fs.log_on) << "storage is not active, nothing is queued";
    EXPECT_EQ(0, mqtt_set_log_enabled(0));
    EXPECT_FALSE(s_fs_cfg.log);

    // It starts out as 1, so it has to be cleared for the check below to mean anything.
    s_fs.sweep_pending = 0;
    EXPECT_EQ(0, mqtt_set_log_limits(-1, -1, -1));
    EXPECT_EQ(30, s_fs_cfg.ret_days);
    EXPECT_EQ(1024, s_fs_cfg.max_total_mb);
    EXPECT_EQ(64, s_fs_cfg.max_file_mb);
    EXPECT_EQ(1, s_fs.sweep_pending) << "a limit call always asks for a sweep";
    EXPECT_EQ(0, mqtt_set_log_limits(7, -1, 10));
    EXPECT_EQ(7, s_fs_cfg.ret_days);
    EXPECT_EQ(1024, s_fs_cfg.max_total_mb);
    EXPECT_EQ(10, s_fs_cfg.max_file_mb);
    // Zero is stored as a value of its own; only a negative argument leaves a limit as it was.
    EXPECT_EQ(0, mqtt_set_log_limits(0, 0, 0));
    EXPECT_EQ(0, s_fs_cfg.ret_days);
    EXPECT_EQ(0, s_fs_cfg.max_total_mb);
    EXPECT_EQ(0, s_fs_cfg.max_file_mb);
}

TEST(StorageSettings, FlushNeedsActiveStorage) {
    EXPECT_EQ(-1, mqtt_storage_flush());
    EXPECT_STREQ("mqtt_storage_flush: storage is not active", mqtt_last_error());
    // Running without a directory: storage stays inactive.
    ASSERT_EQ(0, mqtt_broker_start(free_tcp_port(), 0, nullptr)) << mqtt_last_error();
    EXPECT_EQ(0, s_fs.active);
    EXPECT_EQ(-1, mqtt_storage_flush());
    EXPECT_EQ(0, mqtt_broker_stop());
}

TEST(StorageSettings, ClockOffset) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t before = (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    int64_t now = fs_now_ms();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 5000);
    // The offset is given in seconds and the clock counts milliseconds, so 86400 moves it by
    // 86,400,000. The 5000 ms margin allows for a slow run.
    EXPECT_EQ(0, mqtt_debug_set_clock_offset(86400));
    int64_t shifted = fs_now_ms();
    EXPECT_GE(shifted - now, 86400000);
    EXPECT_LT(shifted - now, 86400000 + 5000);
    mqtt_debug_set_clock_offset(-86400);
    // A new offset replaces the old one. If the two were added they would cancel out, and the
    // clock would have moved on from now.
    EXPECT_LE(fs_now_ms(), now);
    mqtt_debug_set_clock_offset(0);
}

TEST(StorageSettings, WarningGoesToLastErrorAndIsCut) {
    fs_set_warning("storage: state snapshot write failed (%s); will retry", "some/dir");
    EXPECT_EQ("storage: state snapshot write failed (some/dir); will retry", warning());
    EXPECT_STREQ("storage: state snapshot write failed (some/dir); will retry", mqtt_last_error());
    std::string longdir(900, 'x');
    fs_set_warning("storage disabled: cannot create directory '%s'", longdir.c_str());
    // The 900-character path makes the text longer than the buffer, and 511 characters remain
    // beside the terminating zero.
    EXPECT_EQ(511u, warning().size());
    EXPECT_EQ(warning(), mqtt_last_error());
}

TEST(StorageSettings, WriterStartsStopsAndSnapshotsFirstCycle) {
    TempDir dir;
    ASSERT_EQ(0, mqtt_set_storage_dir(dir.path().c_str()));
    // Counted before the start, so that the checks do not depend on how many threads the test
    // program has already.
    int threads = count_threads();
    ASSERT_EQ(0, mqtt_broker_start(free_tcp_port(), 0, nullptr)) << mqtt_last_error();
    EXPECT_EQ(1, s_fs.active);
    EXPECT_TRUE(s_fs.usable);
    EXPECT_EQ(threads + 2, count_threads()) << "worker and writer";
    EXPECT_STREQ("", mqtt_last_error());
    // Nothing dirty after a load of an empty directory: no file yet.
    EXPECT_FALSE(path_exists(dir.file("retained.json")));
    state_changed(state_kind::retained);
    // The broker saves on its own thread, so the first snapshot is waited for.
    EXPECT_TRUE(wait_until(3000, [] { return snapshots() == 1; }));
    EXPECT_TRUE(path_exists(dir.file("retained.json")));
    EXPECT_FALSE(fs_state_dirty(state_kind::retained));
    EXPECT_FALSE(path_exists(dir.file("sessions.json"))) << "only the dirty file is written";

    // A flush forces both files.
    EXPECT_EQ(0, mqtt_storage_flush());
    EXPECT_TRUE(path_exists(dir.file("sessions.json")));
    // The flush wrote two files but adds only one, because the counter counts snapshots and not
    // files.
    EXPECT_EQ(2u, snapshots());

    // A snapshot puts a new file in place of the old one, so a changed inode shows that it was
    // written again even if the content is the same.
    ino_t before = inode_of(dir.file("retained.json"));
    EXPECT_EQ(0, mqtt_broker_stop());
    EXPECT_EQ(0, s_fs.active);
    EXPECT_EQ(threads, count_threads());
    EXPECT_NE(before, inode_of(dir.file("retained.json"))) << "stop forces a snapshot";
    EXPECT_EQ(3u, snapshots());
    EXPECT_EQ(-1, mqtt_storage_flush());
}

TEST(StorageSettings, SnapshotsArePaced) {
    TempDir dir;
    ASSERT_EQ(0, mqtt_set_storage_dir(dir.path().c_str()));
    ASSERT_EQ(0, mqtt_broker_start(free_tcp_port(), 0, nullptr)) << mqtt_last_error();
    // Keep the state dirty for a while: at most one unforced snapshot per 250 ms.
    timespec start{};
    // The monotonic clock is used because a change of the system time must not distort the
    // measured span.
    clock_gettime(CLOCK_MONOTONIC, &start);
    uint64_t first = snapshots();
    // Used as a timed loop: the condition marks the state dirty each time it is polled and returns
    // false, so it runs for the full second.
    wait_until(1000, [] {
        state_changed(state_kind::sessions);
        return false;
    });
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    int64_t elapsed_ms =
        (end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
    uint64_t taken = snapshots() - first;
    EXPECT_GE(taken, 1u);
    // The extra 1 is for a snapshot right at the start of the span. With a gap of 250 ms and 1000
    // ms elapsed, at most 1000 / 250 + 1 = 5 are allowed.
    EXPECT_LE(taken, (uint64_t)(elapsed_ms / FS_SNAPSHOT_MIN_GAP_MS + 1));
    EXPECT_EQ(0, mqtt_broker_stop());
}

TEST(StorageSettings, NoStorageWhenDisabled) {
    TempDir dir;
    // A path that does not exist yet, so that any attempt to prepare the directory would show.
    std::string sub = dir.file("never");
    ASSERT_EQ(0, mqtt_set_storage_dir(sub.c_str()));
    ASSERT_EQ(0, mqtt_set_persistence_enabled(0));
    ASSERT_EQ(0, mqtt_set_log_enabled(0));
    int threads = count_threads();
    ASSERT_EQ(0, mqtt_broker_start(free_tcp_port(), 0, nullptr)) << mqtt_last_error();
    EXPECT_EQ(0, s_fs.active);
    EXPECT_FALSE(s_fs.usable);
    // Only the worker is added here, against two threads when storage is active.
    EXPECT_EQ(threads + 1, count_threads()) << "no writer thread";
    EXPECT_FALSE(path_exists(sub)) << "nothing is touched on disk";
    EXPECT_STREQ("", mqtt_last_error());
    EXPECT_EQ(0, mqtt_broker_stop());
}
