// Storage status report: defaults before any start, settings, values while
// running and after stop, failed log writes, and texts that are not UTF-8.
#include <yyjson.h>

#include "cove.h"
#include "log_dir.h"
#include "test_support.h"

using namespace ct;

namespace {

// Tests compare this list with the parsed keys as ordered vectors, so a key that is added,
// dropped, renamed or moved in the report fails them. The two literal reports in the defaults
// tests must change together with it.
const std::vector<std::string> KEYS = {
    "dir",          "active",          "persistence",     "log",         "log_file",
    "log_written",  "log_dropped",     "log_queue",       "snapshots",   "last_snapshot_ms",
    "write_errors", "loaded_retained", "loaded_sessions", "log_files",   "log_bytes",
    "log_deleted",  "retention_days",  "max_total_mb",    "max_file_mb", "warning"};

// Owns the parsed document; root points into it and is valid only as long as this object lives,
// while keys holds copies.
struct report {
    yyjson_doc *doc = nullptr;
    yyjson_val *root = nullptr;
    std::vector<std::string> keys;
    explicit report(const char *text) {
        // With flags 0 yyjson copies the input and rejects invalid UTF-8. Text that fails to parse
        // leaves doc and root null, keys empty, and the getters below at their fallback values.
        doc = yyjson_read(text, strlen(text), 0);
        root = doc ? yyjson_doc_get_root(doc) : nullptr;
        yyjson_obj_iter it = yyjson_obj_iter_with(root);
        while (yyjson_val *k = yyjson_obj_iter_next(&it))
            keys.push_back(yyjson_get_str(k));
    }
    ~report() { yyjson_doc_free(doc); }
    std::string str(const char *k) const {
        yyjson_val *v = yyjson_obj_get(root, k);
        return v && yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : "<none>";
    }
    // A missing key reads as 0 here and as false in flag(), so an expected 0 does not prove that
    // the key exists; the KEYS comparison does that.
    int64_t num(const char *k) const { return yyjson_get_sint(yyjson_obj_get(root, k)); }
    bool flag(const char *k) const { return yyjson_get_bool(yyjson_obj_get(root, k)); }
};

class StorageStatus : public LogDirTest {};

} // namespace

// A plain TEST, because SetUp of LogDirTest fills in the storage directory and this report must
// show it empty.
TEST(StorageStatusDefaults, BeforeAnyStart) {
    EXPECT_STREQ(
        "{\"dir\":\"\",\"active\":false,\"persistence\":true,\"log\":false,\"log_file\":\"\","
        "\"log_written\":0,\"log_dropped\":0,\"log_queue\":0,\"snapshots\":0,"
        "\"last_snapshot_ms\":0,\"write_errors\":0,\"loaded_retained\":0,\"loaded_sessions\":0,"
        "\"log_files\":0,\"log_bytes\":0,\"log_deleted\":0,\"retention_days\":30,"
        "\"max_total_mb\":1024,\"max_file_mb\":64,\"warning\":\"\"}",
        mqtt_get_storage_status_json());
}

TEST(StorageStatusDefaults, SettingsShowBeforeStart) {
    // The -1 leaves the total limit at its default: the report below still shows 1024, while 7 and
    // 10 replace 30 and 64.
    EXPECT_EQ(0, mqtt_set_log_limits(7, -1, 10));
    EXPECT_EQ(0, mqtt_set_log_enabled(1));
    EXPECT_EQ(0, mqtt_set_persistence_enabled(0));
    EXPECT_EQ(0, mqtt_set_storage_dir("data/\"quoted\"\\dir"));
    EXPECT_STREQ(
        "{\"dir\":\"data/\\\"quoted\\\"\\\\dir\",\"active\":false,\"persistence\":false,"
        "\"log\":true,\"log_file\":\"\",\"log_written\":0,\"log_dropped\":0,\"log_queue\":0,"
        "\"snapshots\":0,\"last_snapshot_ms\":0,\"write_errors\":0,\"loaded_retained\":0,"
        "\"loaded_sessions\":0,\"log_files\":0,\"log_bytes\":0,\"log_deleted\":0,"
        "\"retention_days\":7,\"max_total_mb\":1024,\"max_file_mb\":10,\"warning\":\"\"}",
        mqtt_get_storage_status_json());
}

// A directory name in another encoding is shown with U+FFFD for each maximal
// invalid subpart instead of emptying the whole report.
TEST(StorageStatusDefaults, TextsThatAreNotUtf8AreRepaired) {
    // E9 is a lead byte with no continuation and becomes one U+FFFD (EF BF BD). E2 82 is a cut
    // three-byte sequence and becomes one as well, not two. C3 A9 is valid and stays.
    ASSERT_EQ(0, mqtt_set_storage_dir("/srv/caf\xe9/\xe2\x82/ok\xc3\xa9"));
    report r(mqtt_get_storage_status_json());
    ASSERT_NE(nullptr, r.doc) << mqtt_get_storage_status_json();
    EXPECT_EQ(KEYS, r.keys);
    EXPECT_EQ("/srv/caf\xef\xbf\xbd/\xef\xbf\xbd/ok\xc3\xa9", r.str("dir"));
    // The raw directory bytes enter the warning through %s, so this text needs the same repair as
    // dir.
    fs_set_warning("storage disabled: directory '%s' is not writable", s_fs_cfg.dir);
    report w(mqtt_get_storage_status_json());
    EXPECT_EQ("storage disabled: directory '/srv/caf\xef\xbf\xbd/\xef\xbf\xbd/ok\xc3\xa9' is not "
              "writable",
              w.str("warning"));
}

TEST_F(StorageStatus, WhileRunningAndAfterStop) {
    ASSERT_EQ(0, mqtt_set_storage_dir(dir.c_str()));
    mqtt_set_log_enabled(1);
    int port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr)) << mqtt_last_error();
    enqueue(fs_now_ms(), "status/t", "one");
    enqueue(fs_now_ms(), "status/t", "two");
    char day[FS_LOG_DAY_CAP];
    fs_local_day(fs_now_ms(), day);
    const std::string today = path(std::string(day) + ".jsonl");
    // The writer drains within a cycle, and the sweep after the open counts the file.
    ASSERT_TRUE(wait_until(3000, [] {
        // Both values are polled because the line count and the file count come from different
        // steps, the drain and the sweep. Each poll parses a new report, since a parsed one does
        // not change.
        report r(mqtt_get_storage_status_json());
        return r.num("log_written") == 2 && r.num("log_files") == 1;
    })) << mqtt_get_storage_status_json();
    {
        report r(mqtt_get_storage_status_json());
        EXPECT_EQ(KEYS, r.keys);
        EXPECT_EQ(dir, r.str("dir"));
        EXPECT_TRUE(r.flag("active"));
        EXPECT_TRUE(r.flag("log"));
        EXPECT_EQ(today, r.str("log_file"));
        EXPECT_EQ(0, r.num("log_queue"));
        // Today's file is the only one in the fresh directory, so the reported total must equal
        // its size on disk.
        EXPECT_EQ((int64_t)std::filesystem::file_size(today), r.num("log_bytes"));
        EXPECT_EQ(0, r.num("write_errors"));
        EXPECT_EQ("", r.str("warning"));
    }
    EXPECT_EQ(0, mqtt_storage_flush());
    EXPECT_EQ(0, mqtt_broker_stop());
    report r(mqtt_get_storage_status_json());
    EXPECT_FALSE(r.flag("active"));
    EXPECT_EQ("", r.str("log_file"));
    EXPECT_EQ(2, r.num("log_written")); // counters keep their values after stop
    EXPECT_EQ(1, r.num("log_files"));
    EXPECT_EQ(2u, lines_of(read_all(today)).size());
}

// No broker is started here, so the queue stays at exactly three items until drain() is called.
TEST_F(StorageStatus, QueueLengthAndAFailedLogWrite) {
    enqueue(fs_now_ms(), "t", "a");
    enqueue(fs_now_ms(), "t", "b");
    enqueue(fs_now_ms(), "t", "c");
    EXPECT_EQ(3, report(mqtt_get_storage_status_json()).num("log_queue"));
    std::string missing = path("gone");
    // Written straight into the configuration after SetUp marked storage usable, so the missing
    // directory is first noticed when the log is written.
    snprintf(s_fs_cfg.dir, sizeof s_fs_cfg.dir, "%s", missing.c_str());
    // The first drain loses a, b and c: one error, three dropped. The second loses d: two errors,
    // four dropped. Errors count failed drains, while drops count messages.
    for (int drains = 1; drains <= 2; drains++) {
        if (drains == 2) enqueue(fs_now_ms(), "t", "d");
        drain();
        report r(mqtt_get_storage_status_json());
        EXPECT_EQ(0, r.num("log_queue"));
        EXPECT_EQ(drains, r.num("write_errors"));
        EXPECT_EQ(drains == 1 ? 3 : 4, r.num("log_dropped"));
        EXPECT_EQ(0, r.num("log_written"));
        EXPECT_EQ("storage: daily log write failed (" + missing + "); messages dropped",
                  r.str("warning"));
        EXPECT_EQ("", r.str("log_file"));
    }
}
