// The benchmark client's TLS sessions (see bench_tls.h).
#include "bench_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

namespace bench {

// Wraps an OpenSSL session around a socket that the caller has already connected and still owns.
// tls_client does the handshake while the socket blocks, tls_send_all and tls_read_packet carry
// the MQTT set-up, and tls_read and tls_write take over once the socket is non-blocking. Sessions
// come from one shared context, created on first use.
struct tls_conn {
    SSL *ssl;
};

namespace {

// call_once lets several dialing threads arrive together. A failed creation is not retried: later
// calls get null as well.
SSL_CTX *client_ctx() {
    static std::once_flag once;
    static SSL_CTX *ctx = nullptr;
    std::call_once(once, [] {
        ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) return;
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        // Every connection makes a full handshake: no session is kept for resumption.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        // Partial writes let tls_write report progress on a large batch. A repeated write may come
        // from another address, as happens when lg_flush_sub's vector grows between attempts.
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    });
    return ctx;
}

} // namespace

tls_conn *tls_client(int fd) {
    SSL_CTX *ctx = client_ctx();
    if (!ctx) return nullptr;
    SSL *ssl = SSL_new(ctx);
    if (!ssl) return nullptr;
    if (SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) {
        // Errors left in this thread's queue could make a later SSL_get_error misjudge another
        // session.
        ERR_clear_error();
        SSL_free(ssl);
        return nullptr;
    }
    return new tls_conn{ssl};
}

// Leaves the descriptor open; the caller closes it afterwards.
void tls_free(tls_conn *t) {
    if (!t) return;
    SSL_free(t->ssl);
    delete t;
}

bool tls_send_all(tls_conn *t, const void *data, size_t len) {
    const uint8_t *p = (const uint8_t *)data;
    while (len) {
        int w = SSL_write(t->ssl, p, (int)len);
        if (w <= 0) return false;
        p += w;
        len -= (size_t)w;
    }
    return true;
}

bool tls_read_packet(tls_conn *t, uint8_t *buf, size_t cap, size_t &len) {
    // Byte-exact, so nothing after the packet is taken from the session.
    len = 0;
    // Appends exactly n bytes, and fails once cap is reached, so a packet larger than buf gives
    // false.
    auto take = [&](size_t n) {
        while (n) {
            if (len >= cap) return false;
            int r = SSL_read(t->ssl, buf + len, (int)(n < cap - len ? n : cap - len));
            if (r <= 0) return false;
            len += (size_t)r;
            n -= (size_t)r;
        }
        return true;
    };
    if (!take(2)) return false;
    while (buf[len - 1] & 0x80) {
        if (len == 5 || !take(1)) return false;
    }
    uint32_t rl = 0;
    for (size_t i = 1; i < len; i++)
        rl |= (uint32_t)(buf[i] & 0x7F) << (7 * (i - 1));
    return take(rl);
}

ssize_t tls_read(tls_conn *t, uint8_t *buf, size_t cap) {
    // SSL_read takes an int, so huge sizes are clamped to 1 GiB.
    int r = SSL_read(t->ssl, buf, (int)(cap > 1 << 30 ? 1 << 30 : cap));
    if (r > 0) return r;
    int e = SSL_get_error(t->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
    ERR_clear_error();
    return -1;
}

ssize_t tls_write(tls_conn *t, const uint8_t *buf, size_t len) {
    int w = SSL_write(t->ssl, buf, (int)(len > 1 << 30 ? 1 << 30 : len));
    if (w > 0) return w;
    int e = SSL_get_error(t->ssl, w);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
    ERR_clear_error();
    return -1;
}

bool tls_pending(tls_conn *t) {
    // Also counts buffered records not yet decrypted, so a following tls_read may still return 0.
    return SSL_has_pending(t->ssl) == 1;
}

} // namespace bench
