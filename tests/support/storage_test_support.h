// Helpers for the storage tests: temporary directories, whole-file reads and
// writes, a way to make a directory refuse new files even for root, and mounts.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ct {

inline bool path_exists(const std::string &p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

inline bool is_directory(const std::string &p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline ino_t inode_of(const std::string &p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

inline bool write_file(const std::string &p, const std::string &data) {
    FILE *f = std::fopen(p.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

inline std::string read_file(const std::string &p, bool *ok = nullptr) {
    std::string out;
    FILE *f = std::fopen(p.c_str(), "rb");
    if (ok) *ok = f != nullptr;
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

inline std::vector<std::string> list_dir(const std::string &p) {
    std::vector<std::string> names;
    DIR *d = opendir(p.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
    return names;
}

// Clears the immutable attribute a test may have set (ignored where unsupported).
inline void set_immutable(const std::string &p, bool on) {
    int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    close(fd);
}

inline void remove_tree(const std::string &p) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        set_immutable(p, false);
        chmod(p.c_str(), 0700);
        for (auto &n : list_dir(p))
            remove_tree(p + "/" + n);
        rmdir(p.c_str());
    } else {
        unlink(p.c_str());
    }
}

// A fresh directory under TMPDIR (or /tmp), removed with its contents at the end.
class TempDir {
  public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && base[0] ? base : "/tmp") + "/cove-test-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir() {
        if (!path_.empty()) remove_tree(path_);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Makes dir refuse new entries for this process: mode 0555 where permission
// bits count, else (root) the immutable attribute. Returns false when neither
// works here; restore() undoes whatever was done.
class ReadOnlyDir {
  public:
    explicit ReadOnlyDir(std::string dir) : dir_(std::move(dir)) {}
    ~ReadOnlyDir() { restore(); }
    bool apply() {
        chmod(dir_.c_str(), 0555);
        if (refuses_new_file()) return true;
        chmod(dir_.c_str(), 0755);
        set_immutable(dir_, true);
        if (refuses_new_file()) return true;
        set_immutable(dir_, false);
        return false;
    }
    void restore() {
        set_immutable(dir_, false);
        chmod(dir_.c_str(), 0755);
    }

  private:
    bool refuses_new_file() {
        std::string probe = dir_ + "/.probe-ro";
        int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return true;
        close(fd);
        unlink(probe.c_str());
        return false;
    }
    std::string dir_;
};

// Mounts made by a test (tmpfs for a full disk, a read-only bind), with the
// namespace that keeps them private to the test process.
// Mounts made by a test stay in a mount namespace of its own when one can be
// had (they then vanish with the process whatever happens); they are also
// undone explicitly. Must run before the process starts any thread.
inline bool private_mounts() {
    if (unshare(CLONE_NEWNS) != 0) return false;
    return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

class Mount {
  public:
    ~Mount() { undo(); }
    bool tmpfs(const std::string &at, const char *opts) {
        if (mount("tmpfs", at.c_str(), "tmpfs", 0, opts) != 0) return fail("tmpfs");
        at_ = at;
        return true;
    }
    // A read-only view of dir mounted over dir itself: new files cannot be
    // made there and existing ones cannot be opened for writing.
    bool read_only_over(const std::string &dir) {
        if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return fail("bind");
        at_ = dir;
        if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            undo();
            return fail("read-only remount");
        }
        return true;
    }
    void undo() {
        if (!at_.empty()) umount2(at_.c_str(), MNT_DETACH);
        at_.clear();
    }
    std::string why;

  private:
    bool fail(const char *what) {
        why = std::string(what) + " mount failed: " + strerror(errno);
        return false;
    }
    std::string at_;
};

constexpr const char *MOUNT_SKIP =
    "this test mounts file systems (needs root with CAP_SYS_ADMIN): ";

} // namespace ct
