// Tests of the built-in self-check run in this process against a live broker: its lines, its
// counters, its exit status, and its behaviour with nothing listening.
//
// The check's WebSocket cases always use port 19001, so every test here first takes a lock file
// shared by all test programs on the machine (several suites run at once) and checks who listens
// on 19001 before relying on it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cove.h"
#include "test_support.h"

namespace {

constexpr int CHECK_WS_PORT = 19001;

const char *const LABELS[9] = {
    "D1: QoS 2 PUBLISH -> connection closed immediately (no hang)",
    "D2: Remaining Length above cap -> connection closed",
    "D4: client silent past 1.5x keepalive -> disconnected",
    "D5: truncated WS header -> broker stays up",
    "D6: CONNECT with reserved flag set -> closed",
    "D6: protocol level 6 -> CONNACK refused (rc=1) or closed",
    "D6: duplicate client id -> older session kicked",
    "D6: duplicate client id -> new session works (PINGRESP)",
    "D5: MQTT.js-style permessage-deflate CONNECT -> CONNACK sent",
};
const int FAIL_LINES[9] = {110, 124, 137, 152, 167, 182, 204, 205, 264};

std::string pass_line(int i) {
    return std::string("  [PASS] ") + LABELS[i];
}
std::string fail_line(int i) {
    return std::string("  [FAIL] ") + LABELS[i] + " (line " + std::to_string(FAIL_LINES[i]) + ")";
}

// The whole expected output of one run, given each case's line.
std::string expected_output(const std::vector<std::string> &lines, const std::string &summary) {
    std::string out = "\n=== v1.1.0 Regression Tests ===\n";
    for (size_t i = 0; i + 1 < lines.size(); i++)
        out += lines[i] + "\n";
    out += "\n=== v1.1.0 WS permessage-deflate Regression ===\n";
    out += lines.back() + "\n";
    out += "\n=== Regressions: " + summary + " ===\n";
    return out;
}

std::string run_check(int port) {
    ::testing::internal::CaptureStdout();
    run_v110_regressions(port);
    return ::testing::internal::GetCapturedStdout();
}

bool listening(int port) {
    ct::TestClient probe;
    return probe.connect_to(port);
}

class Regressions : public ct::BrokerFixture {
  protected:
    void SetUp() override {
        const char *tmp = std::getenv("TMPDIR");
        std::string path = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/cove-port19001.lock";
        lock_fd_ = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_GE(lock_fd_, 0) << path;
        // Other suites hold it for a few seconds per test; give up well inside the test timeout.
        if (!ct::wait_until(200000, [&] { return flock(lock_fd_, LOCK_EX | LOCK_NB) == 0; }))
            GTEST_SKIP() << "port 19001 stayed locked by other tests";
        if (listening(CHECK_WS_PORT)) GTEST_SKIP() << "something else listens on port 19001";
        BrokerFixture::SetUp();
    }
    void TearDown() override {
        BrokerFixture::TearDown();
        if (lock_fd_ >= 0) close(lock_fd_); // also drops the lock
    }
    // Stops the fixture's broker, so that the exit status can be checked in a child process.
    void stop_broker() {
        ASSERT_EQ(0, mqtt_broker_stop());
        started = false;
    }

  private:
    int lock_fd_ = -1;
};

TEST_F(Regressions, AllNinePassAgainstBrokerWithWebSocketOn19001) {
    ASSERT_EQ(0, mqtt_broker_stop());
    ASSERT_EQ(0, mqtt_broker_start(port, CHECK_WS_PORT, nullptr)) << mqtt_last_error();
    ASSERT_TRUE(listening(CHECK_WS_PORT));

    std::string out = run_check(port);
    std::vector<std::string> lines;
    for (int i = 0; i < 9; i++)
        lines.push_back(pass_line(i));
    EXPECT_EQ(expected_output(lines, "9 PASSED, 0 FAILED"), out);
    EXPECT_EQ(0, regressions_failed());
    EXPECT_EQ(1, mqtt_broker_status()) << "the broker stays up through the check";

    stop_broker();
    EXPECT_EXIT(regressions_summary(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Regressions, WithoutWebSocketListenerPortOpenFailsWith219) {
    std::string out = run_check(port);
    std::vector<std::string> lines;
    for (int i = 0; i < 8; i++)
        lines.push_back(pass_line(i));
    lines.push_back("  [FAIL] D5: WS port open (line 219)");
    EXPECT_EQ(expected_output(lines, "8 PASSED, 1 FAILED"), out);
    EXPECT_EQ(1, regressions_failed());

    stop_broker();
    EXPECT_EXIT(regressions_summary(), ::testing::ExitedWithCode(1), "");
}

TEST_F(Regressions, SecondRunAddsToTheCounts) {
    std::string first = run_check(port);
    std::string second = run_check(port);
    EXPECT_NE(std::string::npos, first.find("=== Regressions: 8 PASSED, 1 FAILED ===")) << first;
    EXPECT_NE(std::string::npos, second.find("=== Regressions: 16 PASSED, 2 FAILED ===")) << second;
    EXPECT_EQ(2, regressions_failed());
}

TEST_F(Regressions, NothingListeningFailsEveryCaseWithoutHanging) {
    int dead_port = ct::free_tcp_port();
    ASSERT_FALSE(listening(dead_port));
    // Run on a thread so that a hang fails this test instead of stalling it.
    std::atomic<bool> done{false};
    std::string out;
    ::testing::internal::CaptureStdout();
    std::thread t([&] {
        run_v110_regressions(dead_port);
        done = true;
    });
    bool finished = ct::wait_until(30000, [&] { return done.load(); });
    if (!finished) {
        t.detach();
        ::testing::internal::GetCapturedStdout();
        FAIL() << "the check did not return";
    }
    t.join();
    out = ::testing::internal::GetCapturedStdout();

    std::vector<std::string> lines;
    for (int i = 0; i < 8; i++)
        lines.push_back(fail_line(i));
    lines.push_back("  [FAIL] D5: WS port open (line 219)");
    EXPECT_EQ(expected_output(lines, "0 PASSED, 9 FAILED"), out);
    EXPECT_EQ(9, regressions_failed());
}

} // namespace
