// Worker-private state shared by the loop, the send path and teardown.
// Everything here is guarded by s_mutex except where noted.
#pragma once

struct client;

// The worker loop's own state, guarded by s_mutex.
struct worker_state {
    int epfd = -1;              // epoll instance of the running worker, -1 when stopped
    int client_count = 0;       // records in s_broker.clients
    client *out_list = nullptr; // connections with output not yet attempted this cycle
    client *out_tail = nullptr; // its last entry (first queued, first written)
    // Set whenever a record may have been marked closing outside the input
    // pass, so the next freeing pass walks the list.
    bool close_hint = false;
};
extern worker_state s_worker;

// Set (under s_mutex) whenever a record may have been marked closing outside
// the input pass, so the next freeing pass walks the list.

// Drops a record that is being freed from the worker's readable set.
void worker_forget(client *c);
// The once-a-second timeout rules for one record at time `now` (seconds):
// marks it closing when it has been silent for more than one and a half
// keep-alive periods, or has not completed CONNECT within the connect
// timeout, and counts the guard that acted.
void worker_check_timeouts(client *c, int64_t now);
void out_list_add(client *c);
void out_list_remove(client *c);
// Writes every listed connection's pending output once.
void out_list_flush();
