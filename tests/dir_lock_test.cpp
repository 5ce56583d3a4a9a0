// The storage directory lock: a broker holds it from start to stop; a start
// on a directory that another process holds runs without storage, says
// which process holds it, and writes nothing there.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "cove.h"
#include "storage_test_support.h"
#include "test_support.h"

using namespace ct;

namespace {

// An open descriptor of the directory with the lock taken, or -1.
int take_lock(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

class DirLock : public BrokerFixture {};

} // namespace

TEST_F(DirLock, HeldFromStartToStop) {
    TempDir d;
    ASSERT_EQ(0, mqtt_broker_stop());
    ASSERT_EQ(0, mqtt_set_storage_dir(d.path().c_str()));
    ASSERT_EQ(0, start());
    EXPECT_EQ(-1, take_lock(d.path())) << "the running broker holds the directory";
    ASSERT_EQ(0, mqtt_publish("kept", "v", 0, 1));
    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    int fd = take_lock(d.path());
    EXPECT_GE(fd, 0) << "the stop released it";
    if (fd >= 0) close(fd);
    EXPECT_TRUE(path_exists(d.file("retained.json")));
}

TEST_F(DirLock, AHeldDirectoryDisablesStorageAndNamesTheHolder) {
    TempDir d;
    ASSERT_EQ(0, mqtt_broker_stop());
    ASSERT_EQ(0, mqtt_set_storage_dir(d.path().c_str()));
    int other = take_lock(d.path()); // another open file: another holder
    ASSERT_GE(other, 0);
    ASSERT_EQ(0, start()) << "the start goes on without storage";
    const std::string why = "storage disabled: directory '" + d.path() + "' is in use by process " +
                            std::to_string(getpid());
    EXPECT_EQ(why, std::string(mqtt_last_error()));
    std::string status = mqtt_get_storage_status_json();
    EXPECT_NE(std::string::npos, status.find(why)) << status;
    ASSERT_EQ(0, mqtt_publish("lost", "v", 0, 1));
    ASSERT_EQ(0, mqtt_broker_stop());
    EXPECT_TRUE(list_dir(d.path()).empty()) << "nothing was written beside the holder";
    // Once the holder lets go, the next start keeps its state again.
    close(other);
    ASSERT_EQ(0, start());
    EXPECT_STREQ("", mqtt_last_error());
    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    EXPECT_TRUE(path_exists(d.file("retained.json")));
}
