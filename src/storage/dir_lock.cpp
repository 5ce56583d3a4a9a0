// The storage directory's lock: an advisory lock on the directory itself,
// held from a start until the stop that wrote the last state files, so that
// two brokers never write the same directory. Locking the directory adds no
// file to it; the holder's process id comes from the kernel's lock table.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "storage/storage.h"

static int s_lock_fd = -1;               // open while the lock is held
static char s_lock_dir[FS_DIR_CAP] = ""; // the directory it was taken in

void fs_dir_unlock() {
    if (s_lock_fd < 0) return;
    close(s_lock_fd); // releases the lock
    s_lock_fd = -1;
    s_lock_dir[0] = 0;
}

// The process holding a lock on the file behind fd, from /proc/locks
// ("1: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE 0 EOF"); 0 when not found.
static long lock_holder(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return 0;
    FILE *f = fopen("/proc/locks", "re");
    if (!f) return 0;
    char line[256];
    long pid = 0;
    for (int n = 0; n < 100000 && !pid && fgets(line, sizeof line, f); n++) {
        char kind[16];
        long p = 0;
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0;
        // A blocked waiter's line starts with "->"; only holders count.
        if (sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &p, &maj, &min, &ino) == 5 &&
            strcmp(kind, "FLOCK") == 0 && maj == major(st.st_dev) && min == minor(st.st_dev) &&
            ino == (unsigned long long)st.st_ino)
            pid = p;
    }
    fclose(f);
    return pid;
}

bool fs_dir_lock() {
    if (s_lock_fd >= 0 && strcmp(s_lock_dir, s_fs_cfg.dir) == 0) return true;
    fs_dir_unlock();
    int fd = open(s_fs_cfg.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fs_set_warning("storage disabled: cannot open directory '%s': %s", s_fs_cfg.dir,
                       strerror(errno));
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const long pid = lock_holder(fd);
        close(fd);
        if (pid > 0)
            fs_set_warning("storage disabled: directory '%s' is in use by process %ld",
                           s_fs_cfg.dir, pid);
        else
            fs_set_warning("storage disabled: directory '%s' is in use by another process",
                           s_fs_cfg.dir);
        return false;
    }
    s_lock_fd = fd;
    memcpy(s_lock_dir, s_fs_cfg.dir, sizeof s_lock_dir);
    return true;
}
