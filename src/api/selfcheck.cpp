// C API: the built-in self-check's three entry points. The check itself is
// src/selfcheck.cpp, which talks to the broker over sockets only.
#include "selfcheck.h"
#include "cove.h"

extern "C" COVE_API int run_v110_regressions(int tcp_port) {
    return selfcheck_run(tcp_port);
}

extern "C" COVE_API int regressions_failed(void) {
    return selfcheck_failed();
}

extern "C" COVE_API void regressions_summary(void) {
    selfcheck_summary();
}
