// The benchmark client's TLS: one client context (TLS 1.2 and 1.3, no
// certificate check: the broker's certificate is made for the run), a
// blocking handshake during set-up, then non-blocking reads and writes with
// the same conventions as the plain ones. Client side only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace bench {

struct tls_conn; // one OpenSSL session over a connected socket

// Runs the TLS handshake on a connected blocking socket; null on failure.
tls_conn *tls_client(int fd);
void tls_free(tls_conn *t);
// Blocking set-up I/O over the session (the socket's timeouts apply).
bool tls_send_all(tls_conn *t, const void *data, size_t len);
bool tls_read_packet(tls_conn *t, uint8_t *buf, size_t cap, size_t &len);
// Non-blocking, once the socket is: bytes moved, 0 when the socket would
// block, -1 when the peer closed or failed. A write that returned 0 must be
// repeated with the same bytes.
ssize_t tls_read(tls_conn *t, uint8_t *buf, size_t cap);
ssize_t tls_write(tls_conn *t, const uint8_t *buf, size_t len);
// Decrypted bytes wait inside the session (the socket may not report them).
bool tls_pending(tls_conn *t);

} // namespace bench
