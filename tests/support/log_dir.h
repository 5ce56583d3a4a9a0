// Helpers for the daily log, retention and storage status tests: a temporary
// storage directory used in place, queue items, file contents and local times.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/state/history.h"
#include "storage/daily_log.h"
#include "storage/storage.h"

namespace ct {

// A fresh directory under TMPDIR, made the storage directory, storage marked
// usable, in a fixed time zone (JST, UTC+9, no tz database needed) so that
// local days differ visibly from UTC days.
class LogDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "JST-9", 1);
        tzset();
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/cove-log-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back(0);
        ASSERT_NE(nullptr, mkdtemp(buf.data()));
        dir = buf.data();
        fs_mutexes_ready();
        snprintf(s_fs_cfg.dir, sizeof s_fs_cfg.dir, "%s", dir.c_str());
        s_fs.usable = true;
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> io(s_fs_iomutex);
            fs_log_close();
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
};

// Local time (in the test's zone) as a storage-clock value in ms.
inline int64_t local_ms(int y, int mon, int d, int h = 12, int mi = 0, int s = 0, int ms = 0) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return (int64_t)mktime(&tm) * 1000 + ms;
}

// Queues one message for the daily log the way the history hand-off does.
inline void enqueue(int64_t ts_ms, const std::string &topic, const std::string &payload,
                    int qos = 0, bool retain = false, const std::string &client = "c1") {
    fs_q_item *it = (fs_q_item *)calloc(1, sizeof *it);
    it->ts_ms = ts_ms;
    snprintf(it->topic, sizeof it->topic, "%.*s", (int)topic.size(), topic.data());
    snprintf(it->client, sizeof it->client, "%.*s", (int)client.size(), client.data());
    it->qos = qos;
    it->retain = retain;
    it->payload_len = payload.size();
    if (!payload.empty()) {
        it->payload = it->block = (unsigned char *)malloc(payload.size());
        it->block_cap = payload.size();
        memcpy(it->payload, payload.data(), payload.size());
    }
    std::lock_guard<std::mutex> lock(s_fs_qmutex);
    if (s_fs_q.tail)
        s_fs_q.tail->next = it;
    else
        s_fs_q.head = it;
    s_fs_q.tail = it;
    s_fs_q.items++;
    s_fs_q.bytes += payload.size();
}

inline void drain() {
    std::lock_guard<std::mutex> io(s_fs_iomutex);
    fs_log_drain();
}

inline std::string read_all(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_all(const std::string &p, const std::string &data) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
}

// A file of exactly `size` bytes whose last byte is a line feed (sparse).
inline void make_sized(const std::string &p, off_t size) {
    FILE *f = fopen(p.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    if (size > 0) {
        ASSERT_EQ(0, ftruncate(fileno(f), size - 1));
        fseek(f, 0, SEEK_END);
        fputc('\n', f);
    }
    fclose(f);
}

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

inline bool exists(const std::string &p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

struct log_counts {
    uint64_t written, dropped, errors;
};
inline log_counts counts() {
    std::lock_guard<std::mutex> lock(s_fs_qmutex);
    return {s_fs_logstat.written, s_fs_stats.log_dropped + s_fs_logstat.write_dropped,
            s_fs_stats.write_errors};
}

} // namespace ct
