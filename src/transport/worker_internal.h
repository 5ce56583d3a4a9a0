// Worker-private state shared by the loop, the send path and teardown.
// Everything here is guarded by s_mutex except where noted.
#pragma once

struct client;

extern int s_epfd;           // epoll instance of the running worker, -1 when stopped
extern int s_client_count;   // records in s_clients
extern client *s_out_list;   // connections with output not yet attempted this cycle

bool worker_on_this_thread();
void out_list_add(client *c);
void out_list_remove(client *c);
// Writes every listed connection's pending output once.
void out_list_flush();
