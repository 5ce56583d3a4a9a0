// Storage settings and the writer thread's start and stop.
// Placeholder until the storage subsystem lands: storage is never usable.
#include "storage/storage.h"

std::atomic<int> s_fs_active{0};
std::atomic<int> s_fs_log_on{0};
std::atomic<bool> s_fs_loaded{false};
std::mutex s_fs_qmutex;
std::mutex s_fs_iomutex;
std::atomic<bool> s_fs_mutexes_init{false};
std::atomic<int64_t> s_fs_clock_offset_s{0};
uint64_t s_fs_log_dropped = 0;

void fs_prepare_at_start() {}
void fs_start_writer() {}
void fs_stop_writer() {}
