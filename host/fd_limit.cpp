// The `cove` program's descriptor budget: every connection is a descriptor,
// so the soft limit (often 1,024) is raised to the hard one at start, and the
// connection limit given to the library is what fits below it.
#include "fd_limit.h"

#include <sys/resource.h>

long long raise_descriptor_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit want = rl;
        // An unlimited hard limit still has the kernel's own cap (fs.nr_open,
        // 1,048,576 by default): ask for that.
        if (want.rlim_max == RLIM_INFINITY)
            want.rlim_cur = 1 << 20;
        else
            want.rlim_cur = want.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl.rlim_cur = want.rlim_cur;
    }
    return rl.rlim_cur == RLIM_INFINITY ? (long long)1 << 30 : (long long)rl.rlim_cur;
}

int connections_allowed(int wanted, long long descriptor_limit, int listeners, int bridges) {
    long long room = descriptor_limit - DESCRIPTOR_RESERVE - listeners - bridges;
    if (room < 1) room = 1;
    return room < wanted ? (int)room : wanted;
}
