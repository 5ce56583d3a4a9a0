// The `cove` program's descriptor budget (fd_limit.cpp): the soft descriptor
// limit raised to the hard one at start, and how many connections fit in it.
#pragma once

// Raises the soft RLIMIT_NOFILE to the hard limit; the limit in force after.
long long raise_descriptor_limit();

// Descriptors kept back from connections for what the program opens beside
// them: listeners, state and log files, the storage thread, the metrics
// HTTP server's connections, bridges.
constexpr int DESCRIPTOR_RESERVE = 128;

// The connections the program takes: the smaller of `wanted` and what the
// descriptor limit leaves after the reserve (and one per listener and
// bridge beyond it); at least 1.
int connections_allowed(int wanted, long long descriptor_limit, int listeners, int bridges);
