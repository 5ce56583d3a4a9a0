// TLS for listeners and their connections (tls.cpp): contexts built from a
// listener's settings, and the per-connection session that the worker's reads
// and the send path go through. Callers hold s_mutex, except a loop's own
// reads and writes of its connections when several loops run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct client;
struct listener_tls;

// A handshake not finished within this many seconds (or the CONNECT timeout
// when that is shorter) closes the connection.
constexpr int TLS_HANDSHAKE_TIMEOUT_S = 10;

// A server context for the settings, or null with the reason in why.
void *tls_context_new(const listener_tls &cfg, char *why, size_t why_cap);
void tls_context_free(void *ctx);

// Gives an accepted connection its TLS session. -1 when none could be made.
int tls_attach(client *c, void *ctx);
// Sends the closing alert when the socket is still open, then frees the session.
void tls_detach(client *c);
// recv() and send() for a TLS connection: bytes of the application stream,
// 0 when the peer closed or the session failed, -1 with errno EAGAIN while
// the socket has nothing to give or take. The handshake runs inside them.
ssize_t tls_recv(client *c, uint8_t *dst, size_t want);
ssize_t tls_send(client *c, const uint8_t *src, size_t len);
// Several loops read without s_mutex: while a record is set, a failed
// handshake is noted in it (with its reason) instead of being counted and
// reported; the loop counts it under the lock with tls_failure_count. The
// record is the calling thread's; null counts at once (s_mutex held).
constexpr size_t TLS_FAILURE_CAP = 200;
struct tls_failure {
    bool failed;
    char why[TLS_FAILURE_CAP];
};
void tls_defer_failures(tls_failure *f);
void tls_failure_count(client *c, const char *why);
// A session handed to a closing socket (linger.cpp): send() of its remaining
// output with the conventions of tls_send, and its end (the closing alert
// first when alert is set; one try, never waits).
ssize_t tls_session_send(void *session, const uint8_t *src, size_t len);
void tls_session_end(void *session, bool alert);
// Decrypted or received bytes wait inside the session: read again without
// waiting for the socket.
bool tls_has_pending(const client *c);
// The subject of the peer's verified certificate, or an empty text.
void tls_peer_subject(const client *c, char *out, size_t cap);

// Client side, for bridge links: a context trusting ca (the system's store
// when empty), with an optional client certificate; null with "FIELD: why".
void *tls_client_context_new(const char *ca, const char *cert, const char *key, bool verify,
                             char *why, size_t why_cap);
// Gives a connecting record its client session, checking server_name
// (a host name or numeric address) when verify is set. -1 when none could be made.
int tls_attach_client(client *c, void *ctx, const char *server_name, bool verify);
// One step of the client handshake: 1 done, 0 waiting (for writability when
// *want_write), -1 failed with the reason in why.
int tls_client_handshake(client *c, bool *want_write, char *why, size_t why_cap);
