// Broker lifecycle, status, version, last error and credentials loading.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "cove.h"
#include "test_support.h"

using namespace ct;

// Drives the broker through its C interface inside the test process, where one global broker and
// one last-error text serve the whole program. A test that starts the broker here has to stop it
// again, because a start on a running broker returns 0 without opening the new port. The tests
// pair each return code with the status and the last error, then use a client handshake to show
// that a started broker really serves. The two death tests leave the broker running on purpose and
// judge only the exit code of a child process.
TEST(Lifecycle, VersionAndStatusBeforeStart) {
    EXPECT_STREQ("1.5.0", mqtt_version());
    EXPECT_EQ(0, mqtt_broker_status());
    EXPECT_EQ(0, mqtt_broker_stop()); // stop while stopped does nothing
}

TEST(Lifecycle, StartTwiceAndRestart) {
    int port = free_tcp_port();
    // Taken before the first start, as the baseline for the descriptor check after the stop.
    int fds = count_open_fds();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr)) << mqtt_last_error();
    EXPECT_EQ(1, mqtt_broker_status());
    // A repeated start counts as success, so only the last error tells the caller that nothing was
    // started.
    EXPECT_EQ(0, mqtt_broker_start(port, 0, nullptr));
    EXPECT_STREQ("Broker is already running", mqtt_last_error());
    {
        // The inner scope destroys this client before the descriptors are counted.
        TestClient c(port);
        EXPECT_TRUE(c.handshake("a"));
    }
    EXPECT_EQ(0, mqtt_broker_stop());
    EXPECT_EQ(0, mqtt_broker_status());
    EXPECT_LE(count_open_fds(), fds);
    // Restart in the same process; a start empties the last error.
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr)) << mqtt_last_error();
    EXPECT_STREQ("", mqtt_last_error());
    TestClient c(port);
    EXPECT_TRUE(c.handshake("b"));
    EXPECT_EQ(0, mqtt_broker_stop());
}

TEST(Lifecycle, TcpPortTakenFailsToBind) {
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back.
    a.sin_port = 0;
    ASSERT_EQ(0, bind(blocker, (sockaddr *)&a, sizeof a));
    // On Linux a listening socket keeps the port taken even for a binder that sets SO_REUSEADDR; a
    // merely bound one might not.
    ASSERT_EQ(0, listen(blocker, 1));
    socklen_t l = sizeof a;
    getsockname(blocker, (sockaddr *)&a, &l);
    int port = ntohs(a.sin_port);
    EXPECT_EQ(-1, mqtt_broker_start(port, 0, nullptr));
    EXPECT_STREQ("Failed to bind TCP port", mqtt_last_error());
    EXPECT_EQ(0, mqtt_broker_status());
    close(blocker);
}

TEST(Lifecycle, WebSocketPortTakenStillStartsTcp) {
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(0, bind(blocker, (sockaddr *)&a, sizeof a));
    ASSERT_EQ(0, listen(blocker, 1));
    socklen_t l = sizeof a;
    getsockname(blocker, (sockaddr *)&a, &l);
    int port = free_tcp_port();
    // The blocked port goes in as the WebSocket port, and the start must still return 0.
    ASSERT_EQ(0, mqtt_broker_start(port, ntohs(a.sin_port), nullptr)) << mqtt_last_error();
    TestClient c(port);
    EXPECT_TRUE(c.handshake("a"));
    mqtt_broker_stop();
    close(blocker);
}

// Credentials texts and the outcome of the start.
struct AuthCase {
    // Passed unchanged as the third argument of the start.
    const char *json;
    int result;
    const char *error; // expected last error on failure
};

// Empty text and empty user lists start the broker, while a text that names no usable user must
// stop it from starting. The failures fall into three stages: parsing, outer shape, then users.
// For example, [1,"s",{"password":"x"}] parses and is an array, but no element has a username, so
// it ends with the third message.
TEST(Lifecycle, CredentialsTexts) {
    const char *not_json =
        "auth_json is not valid JSON; refusing to start an unauthenticated broker";
    const char *shape =
        "auth_json must be an array of users or {\"users\":[...]}; refusing to start an "
        "unauthenticated broker";
    const char *none =
        "auth_json contains no valid users (each needs a \"username\"); refusing to start an "
        "unauthenticated broker";
    const AuthCase cases[] = {
        {"", 0, nullptr},
        {"[]", 0, nullptr},
        {"{\"users\":[]}", 0, nullptr},
        {"[{\"username\":\"u\"}]", 0, nullptr},
        {"{\"users\":[{\"username\":\"u\",\"password\":\"p\"}],\"other\":1}", 0, nullptr},
        {"{\"users\":{}}", -1, shape},
        {"{\"user\":[]}", -1, shape},
        {"42", -1, shape},
        {"\"text\"", -1, shape},
        {"[1,\"s\",{\"password\":\"x\"}]", -1, none},
        {"[{}]", -1, none},
        {"[{\"username\":1}]", -1, none},
        {"{", -1, not_json},
        {"[{\"username\":\"u\",}]", -1, not_json},
    };
    for (const auto &tc : cases) {
        int port = free_tcp_port();
        int r = mqtt_broker_start(port, 0, tc.json);
        EXPECT_EQ(tc.result, r) << tc.json;
        if (tc.error) {
            EXPECT_STREQ(tc.error, mqtt_last_error()) << tc.json;
        }
        // The status follows from the result: 0 must leave the broker running, -1 must leave it
        // stopped.
        EXPECT_EQ(tc.result == 0 ? 1 : 0, mqtt_broker_status()) << tc.json;
        // Also runs after a failed start, where a stop does nothing and returns 0.
        mqtt_broker_stop();
    }
    // A failed start leaves no table behind.
    int port = free_tcp_port();
    ASSERT_EQ(-1, mqtt_broker_start(port, 0, "[{}]"));
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr));
    TestClient c(port);
    connect_opts o;
    o.client_id = "x";
    o.has_user = true;
    o.user = "anyone";
    ASSERT_TRUE(c.send(connect_packet(o)));
    // The last byte is the CONNACK return code, and 0 means accepted. A user table kept from the
    // failed start would refuse this unknown name.
    EXPECT_TRUE(c.expect_hex("20 02 00 00"));
    mqtt_broker_stop();
}

// A host may end its process with the broker still running.
TEST(LifecycleDeathTest, ExitWhileRunningIsClean) {
    // This style runs the test binary anew for the child instead of continuing from a bare fork,
    // which matters once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 9 marks a failed start, so 3 proves that the exit happened with a running broker.
    // std::exit runs static destructors, which a running broker has to survive.
    EXPECT_EXIT(
        {
            if (mqtt_broker_start(free_tcp_port(), 0, nullptr) != 0) std::exit(9);
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "");
}

// Starts and stops from several host threads at once never overlap.
TEST(Lifecycle, ConcurrentStartStopFromHostThreads) {
    // A writable array, since mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/cove-life-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    ASSERT_EQ(0, mqtt_set_storage_dir(dir));
    int port = free_tcp_port();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([port] {
            for (int i = 0; i < 25; i++) {
                // Results are ignored because another thread may have started or stopped the
                // broker in between. Four threads with 25 rounds make 100 such pairs on one port.
                mqtt_broker_start(port, 0, nullptr);
                mqtt_broker_stop();
            }
        });
    }
    for (auto &t : threads)
        t.join();
    // Every thread ends with a stop, so whatever the interleaving, no start can be the last call.
    EXPECT_EQ(0, mqtt_broker_status());
    EXPECT_EQ(0, mqtt_broker_start(port, 0, nullptr)) << mqtt_last_error();
    TestClient c(port);
    EXPECT_TRUE(c.handshake("after"));
    mqtt_broker_stop();
    std::string cmd = std::string("rm -rf ") + dir;
    EXPECT_EQ(0, system(cmd.c_str()));
}

TEST(LifecycleDeathTest, ExitWhileRunningWithStorageIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char dir[] = "/tmp/cove-exit-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    // The storage directory is set before the start, so the exit also happens with storage
    // configured.
    EXPECT_EXIT(
        {
            mqtt_set_storage_dir(dir);
            if (mqtt_broker_start(free_tcp_port(), 0, nullptr) != 0) std::exit(9);
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "");
    std::string cmd = std::string("rm -rf ") + dir;
    EXPECT_EQ(0, system(cmd.c_str()));
}

// A connection that is reset between the readiness report and accept() leaves
// nothing to accept: the listeners must be non-blocking, or the worker would
// wait in accept() holding the broker lock until the next client came.
TEST(Lifecycle, ListenersAreNonBlocking) {
    int port = free_tcp_port();
    int ws = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, ws, nullptr)) << mqtt_last_error();
    {
        // The worker shares s_broker, so it is read under its mutex; the scope frees the lock
        // before clients connect.
        std::lock_guard<std::mutex> lock(s_mutex);
        // Without this check a closed socket would pass below: fcntl on -1 returns -1, which has
        // every bit set, O_NONBLOCK included.
        ASSERT_GE(s_broker.tcp_sock, 0);
        ASSERT_GE(s_broker.ws_sock, 0);
        EXPECT_TRUE(fcntl(s_broker.tcp_sock, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(s_broker.ws_sock, F_GETFL) & O_NONBLOCK);
    }
    // A client that connects and resets at once does not stall the next one.
    for (int i = 0; i < 20; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        ASSERT_EQ(0, connect(fd, (sockaddr *)&a, sizeof a));
        // Linger switched on with zero seconds makes close send a reset instead of an orderly
        // shutdown.
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(fd);
    }
    TestClient c(port);
    EXPECT_TRUE(c.handshake("after-resets"));
    mqtt_broker_stop();
}
