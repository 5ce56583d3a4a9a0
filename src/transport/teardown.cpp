// Connection teardown: closes the socket, lets the packet engine publish an
// armed will and hand the subscriptions to the session (engine_closed), and
// frees everything the record owns.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "core/core.h"
#include "core/memory_cap.h"
#include "transport/engine.h"
#include "transport/events.h"
#include "transport/tls.h"
#include "transport/transport.h"
#include "transport/worker_internal.h"

void clients_unlink(client *c) {
    if (c->bridge) return; // a bridge's link is never on the list
    if (c->prev) {
        if (c->prev->next == c) c->prev->next = c->next;
    } else if (s_broker.clients == c) {
        s_broker.clients = c->next;
    }
    if (c->next && c->next->prev == c) c->next->prev = c->prev;
    c->next = nullptr;
    c->prev = nullptr;
    COVE_ASSERT(!s_broker.clients || !s_broker.clients->prev);
}

// Several loops: a record owned by another loop (taken over by a CONNECT
// here) ends its MQTT half now, so the session and the identifier pass to
// the new connection at once; nothing more is queued for it, and its owner
// frees the rest (the socket, the buffers, the record) in its next cycle.
static void end_elsewhere(client *c) {
    clients_unlink(c);
    event_disconnected(c);
    engine_release(c);
    c->proto_ended = 1;
    engine_closed(c);
    c->closing = 1;
    worker_close_later(c);
}

void free_client(client *c) {
    if (!c) return;
    // Another loop's record is only ended here (its owner may hold it in a
    // batch outside the lock), also by a loop still in its last cycle while
    // a stop is under way; the stop, once the loops ended, frees the rest.
    worker_state *here = loop_here();
    if (!c->proto_ended && multi_loop() && !c->bridge && here != &loop_of(c) &&
        (here || s_broker_running))
        return end_elsewhere(c);
    const bool proto = !c->proto_ended;
    clients_unlink(c);
    if (proto) event_disconnected(c);
    out_list_remove(c);
    worker_forget(c);
    big_rx_forget(c);
    timeouts_remove(c);
    if (proto) engine_release(c); // what the engine holds that refers to the record
    if (c->wr_buf) out_wr_release(c);
    if (c->inbox_n) out_inbox_forget(c); // behind what was taken already
    // Several loops: the owner writes the last answers and closes the socket
    // after its locked phase (linger.cpp); c->sock is -1 then.
    if (c->sock >= 0 && !linger_end_later(c)) {
        // Last answers (a refusing CONNACK, a close frame) go out if the socket takes them.
        if (c->out_off < c->out_len) client_flush(c);
    }
    out_kept_forget(c); // after the last flush, which may have listed it again
    // A close the broker decided on lingers, so its last answers are read
    // even by a peer that is still sending (linger.cpp). A peer that closed,
    // failed, or ended with its own DISCONNECT has nothing more to read.
    if (c->sock >= 0 && !c->sock_dead && c->close_reason != CLOSE_CLIENT_DISCONNECT) linger_take(c);
    if (c->sock >= 0) {
        tls_detach(c);
        shutdown(c->sock, SHUT_RDWR);
        close(c->sock);
        c->sock = -1;
    }
    tls_detach(c);               // a session whose socket a stop closed
    if (proto) engine_closed(c); // the will, and the subscriptions back to the session
    rx_buf_release(c);
    free(c->ws_frag_buf);
    free(c->ws_msg_buf);
    memcap_output(-(int64_t)(c->out_len - c->out_off)); // what the peer never took
    free(c->out_buf);
    ws_inflate_end(c);
    clients_count_add(c, -1);
    if (c->pooled)
        pool_client_put(c);
    else
        free(c);
}

void rx_buf_release(client *c) {
    if (c->rx_pooled)
        pool_rx_put(c->rx_buf);
    else
        free(c->rx_buf);
    c->rx_buf = nullptr;
    c->rx_pooled = 0;
}
