// Snapshots when memory runs out: the file is not written, the previous file
// stays, and the dirty flag stays raised so the next pass writes it.
// Allocation failures are injected by replacing malloc for one exact size,
// which the sanitizer builds cannot do (their allocator owns malloc).
#include <atomic>
#include <cerrno>
#include <string>

#include "core/base64.h"
#include "core/body.h"
#include "core/core.h"
#include "cove.h"
#include "protocol/state/records.h"
#include "state_test_support.h"
#include "storage/storage.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define COVE_MALLOC_INJECTION 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COVE_MALLOC_INJECTION 0
#endif
#endif
#ifndef COVE_MALLOC_INJECTION
#define COVE_MALLOC_INJECTION 1
#endif

namespace {
std::atomic<size_t> g_fail_size{0};
std::atomic<int> g_failed{0};
} // namespace

#if COVE_MALLOC_INJECTION
extern "C" void *__libc_malloc(size_t);
extern "C" void *malloc(size_t n) {
    if (n != 0 && n == g_fail_size.load(std::memory_order_relaxed)) {
        g_failed.fetch_add(1, std::memory_order_relaxed);
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(n);
}
#endif

using namespace ct;

namespace {

constexpr size_t BIG = 700001; // a payload length no other allocation shares

void add_big_retained() {
    std::lock_guard<std::mutex> lock(s_mutex);
    retained_msg *r = (retained_msg *)calloc(1, sizeof *r);
    snprintf(r->topic, sizeof r->topic, "big");
    r->body = body_new("big", nullptr, BIG); // zeros
    r->next = s_broker.retained;
    s_broker.retained = r;
    state_changed(state_kind::retained);
}

uint64_t errors() {
    std::lock_guard<std::mutex> lock(s_fs_qmutex);
    return s_fs_stats.write_errors;
}

// Fails the allocation of the given size during one unforced snapshot and
// checks that nothing was lost.
void expect_failed_pass(const TempDir &d, size_t fail_size) {
    std::string before = read_file(d.file("retained.json"));
    uint64_t errs = errors();
    g_failed = 0;
    g_fail_size = fail_size;
    snap(0);
    g_fail_size = 0;
    ASSERT_GE(g_failed.load(), 1) << "the injected allocation did not happen";
    EXPECT_EQ(errs + 1, errors());
    EXPECT_TRUE(fs_state_dirty(state_kind::retained))
        << "the state must be written by a later pass";
    EXPECT_EQ(before, read_file(d.file("retained.json")));
    EXPECT_FALSE(path_exists(d.file("retained.json.tmp")));
    EXPECT_EQ("storage: state snapshot write failed (" + d.path() + "); will retry",
              std::string(mqtt_last_error()));
    // Memory is back: the next pass writes the message whole.
    snap(0);
    EXPECT_FALSE(fs_state_dirty(state_kind::retained));
    std::string after = read_file(d.file("retained.json"));
    EXPECT_NE(std::string::npos, after.find("\"big\""));
    EXPECT_GT(after.size(), BIG);
}

} // namespace

TEST(SnapshotOom, Base64BufferFailureKeepsStateDirty) {
    if (!COVE_MALLOC_INJECTION) GTEST_SKIP() << "malloc cannot be replaced in sanitizer builds";
    TempDir d;
    prepare(d);
    snap(1);
    add_big_retained();
    // The snapshot streams Base64 through one buffer for pieces of FS_B64_CHUNK bytes.
    expect_failed_pass(d, base64_encoded_size(FS_B64_CHUNK));
}

TEST(SnapshotOom, CaptureFailureKeepsStateDirty) {
    if (!COVE_MALLOC_INJECTION) GTEST_SKIP() << "malloc cannot be replaced in sanitizer builds";
    TempDir d;
    prepare(d);
    snap(1);
    add_big_retained();
    // The capture of one retained message: the count, then the topic with its
    // length, the body by reference, QoS and update time, eight bytes each.
    expect_failed_pass(d, 8 + (8 + 3) + 8 + 8 + 8);
}
