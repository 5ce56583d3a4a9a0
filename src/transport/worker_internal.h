// Worker-private state shared by the loop, the send path and teardown.
// Everything here is guarded by s_mutex except where noted.
#pragma once

struct client;

extern int s_epfd;           // epoll instance of the running worker, -1 when stopped
extern int s_client_count;   // records in s_clients
extern client *s_out_list;   // connections with output not yet attempted this cycle

// Set (under s_mutex) whenever a record may have been marked closing outside
// the input pass, so the next freeing pass walks the list.
extern bool s_close_hint;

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
