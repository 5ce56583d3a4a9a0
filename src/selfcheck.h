// The built-in self-check (selfcheck.cpp), reached through the C API.
#pragma once

// Plays every case against 127.0.0.1 tcp_port (and 19001) and prints a line per case.
int selfcheck_run(int tcp_port);
// Failed cases counted since the library was loaded.
int selfcheck_failed();
// Ends the process: status 1 when any case failed, else 0.
[[noreturn]] void selfcheck_summary();
