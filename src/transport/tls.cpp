// TLS 1.2 and 1.3 on the worker's non-blocking sockets: listener contexts,
// per-connection sessions, and the socket layer under them. Nothing here
// ever waits: a handshake or record that needs more bytes returns and
// continues when the socket is readable again.
#include "transport/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "transport/events.h"
#include "transport/listeners.h"
#include "transport/transport.h"

// The socket layer under every session: send() with MSG_NOSIGNAL, so a peer
// that went away never raises SIGPIPE in the host, and recv() as it is.
static BIO_METHOD *s_bio_method = nullptr;

static int sock_bio_write(BIO *b, const char *data, int len) {
    BIO_clear_retry_flags(b);
    int fd = (int)(intptr_t)BIO_get_data(b);
    ssize_t n = send(fd, data, (size_t)len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(b);
    return (int)n;
}

static int sock_bio_read(BIO *b, char *data, int len) {
    BIO_clear_retry_flags(b);
    int fd = (int)(intptr_t)BIO_get_data(b);
    ssize_t n = recv(fd, data, (size_t)len, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
    return (int)n;
}

static long sock_bio_ctrl(BIO *, int cmd, long, void *) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

static int sock_bio_create(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}

static BIO_METHOD *bio_method() {
    if (s_bio_method) return s_bio_method;
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "cove socket");
    if (!m) return nullptr;
    BIO_meth_set_write(m, sock_bio_write);
    BIO_meth_set_read(m, sock_bio_read);
    BIO_meth_set_ctrl(m, sock_bio_ctrl);
    BIO_meth_set_create(m, sock_bio_create);
    s_bio_method = m;
    return m;
}

// The first queued OpenSSL error as text, and the queue emptied.
static void ssl_reason(char *out, size_t cap) {
    unsigned long e = ERR_get_error();
    if (e)
        ERR_error_string_n(e, out, cap);
    else
        copy_text(out, cap, strerror(errno ? errno : EINVAL));
    ERR_clear_error();
}

// A context of the given method, TLS 1.2 at least; null with the reason in
// why when it (or the socket method the sessions use) cannot be made.
static SSL_CTX *context_new(const SSL_METHOD *method, char *why, size_t why_cap) {
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(method);
    if (!ctx || !bio_method()) {
        char reason[200];
        ssl_reason(reason, sizeof reason);
        snprintf(why, why_cap, "cannot create TLS context: %s", reason);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    return ctx;
}

void *tls_context_new(const listener_tls &cfg, char *why, size_t why_cap) {
    SSL_CTX *ctx = context_new(TLS_server_method(), why, why_cap);
    if (!ctx) return nullptr;
    char reason[200];
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Writes take what the socket takes and resume from the queue, which may
    // move as it grows; idle sessions give their record buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    // Resumption rests on stateless tickets alone: a server-side session cache
    // would hold every session for minutes and be walked whole every 255
    // handshakes. One ticket per TLS 1.3 handshake (not two) is all a
    // resuming client uses, and each costs an encryption on the worker.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 1);
    const char *file = nullptr;
    if (SSL_CTX_use_certificate_chain_file(ctx, cfg.cert) != 1)
        file = cfg.cert;
    else if (SSL_CTX_use_PrivateKey_file(ctx, cfg.key, SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_check_private_key(ctx) != 1)
        file = cfg.key;
    else if (cfg.ca[0] && SSL_CTX_load_verify_locations(ctx, cfg.ca, nullptr) != 1)
        file = cfg.ca;
    if (file) {
        ssl_reason(reason, sizeof reason);
        snprintf(why, why_cap, "cannot load %s: %s", file, reason);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (cfg.ca[0]) {
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(cfg.ca);
        if (names) SSL_CTX_set_client_CA_list(ctx, names);
        SSL_CTX_set_verify(
            ctx, SSL_VERIFY_PEER | (cfg.require_client_cert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
            nullptr);
    }
    ERR_clear_error();
    return ctx;
}

void tls_context_free(void *ctx) {
    SSL_CTX_free((SSL_CTX *)ctx);
}

// A session of ctx over c's socket, through the socket BIO; null (errors
// cleared) when it could not be made. The caller sets its side and adopts it.
static SSL *session_new(client *c, void *ctx) {
    SSL *ssl = SSL_new((SSL_CTX *)ctx);
    BIO *bio = ssl ? BIO_new(bio_method()) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    BIO_set_data(bio, (void *)(intptr_t)c->sock);
    SSL_set_bio(ssl, bio, bio);
    return ssl;
}

// c owns the session from now on; its handshake has not completed.
static void session_adopt(client *c, SSL *ssl) {
    c->tls = ssl;
    c->tls_ready = 0;
}

int tls_attach(client *c, void *ctx) {
    SSL *ssl = session_new(c, ctx);
    if (!ssl) return -1;
    SSL_set_accept_state(ssl);
    session_adopt(c, ssl);
    return 0;
}

void tls_detach(client *c) {
    if (!c->tls) return;
    tls_session_end(c->tls, c->sock >= 0 && c->tls_ready);
    c->tls = nullptr;
}

void tls_session_end(void *session, bool alert) {
    SSL *ssl = (SSL *)session;
    if (alert) SSL_shutdown(ssl); // one try; never waits
    SSL_free(ssl);
    ERR_clear_error();
}

// Where a loop reading without s_mutex wants handshake failures noted.
static thread_local tls_failure *t_deferred = nullptr;

void tls_defer_failures(tls_failure *f) {
    t_deferred = f;
}

void tls_failure_count(client *c, const char *why) {
    s_broker.health.tls_handshake_failures++;
    event_tls_failed(c, why);
}

// Sorts the outcome of a session call into the recv()/send() conventions.
static ssize_t ssl_result(client *c, int r, bool handshake) {
    const int e = SSL_get_error((SSL *)c->tls, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    if (handshake) {
        char why[TLS_FAILURE_CAP];
        if (e == SSL_ERROR_SSL)
            ssl_reason(why, sizeof why);
        else
            copy_text(why, sizeof why, "connection closed during the handshake");
        if (t_deferred) {
            t_deferred->failed = true;
            copy_text(t_deferred->why, sizeof t_deferred->why, why);
        } else {
            tls_failure_count(c, why);
        }
    }
    ERR_clear_error();
    return 0;
}

static bool handshake_step(client *c, ssize_t *res) {
    if (c->tls_ready) return true;
    int r = SSL_do_handshake((SSL *)c->tls);
    if (r == 1) {
        c->tls_ready = 1;
        return true;
    }
    *res = ssl_result(c, r, true);
    return false;
}

ssize_t tls_recv(client *c, uint8_t *dst, size_t want) {
    ssize_t res = 0;
    if (!handshake_step(c, &res)) return res;
    int r = SSL_read((SSL *)c->tls, dst, want > INT32_MAX ? INT32_MAX : (int)want);
    if (r > 0) return r;
    return ssl_result(c, r, false);
}

ssize_t tls_send(client *c, const uint8_t *src, size_t len) {
    ssize_t res = 0;
    if (!handshake_step(c, &res)) {
        if (res == 0) errno = EPIPE;
        return -1;
    }
    return tls_session_send(c->tls, src, len);
}

ssize_t tls_session_send(void *session, const uint8_t *src, size_t len) {
    SSL *ssl = (SSL *)session;
    int r = SSL_write(ssl, src, len > INT32_MAX ? INT32_MAX : (int)len);
    if (r > 0) return r;
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    ERR_clear_error();
    errno = EPIPE;
    return -1;
}

bool tls_has_pending(const client *c) {
    return c->tls && c->tls_ready && SSL_has_pending((const SSL *)c->tls);
}

void tls_peer_subject(const client *c, char *out, size_t cap) {
    out[0] = 0;
    if (!c->tls) return;
    X509 *cert = SSL_get0_peer_certificate((const SSL *)c->tls);
    if (!cert || SSL_get_verify_result((const SSL *)c->tls) != X509_V_OK) return;
    X509_NAME_oneline(X509_get_subject_name(cert), out, (int)cap);
}

// ---- Client side, for bridge links ----

void *tls_client_context_new(const char *ca, const char *cert, const char *key, bool verify,
                             char *why, size_t why_cap) {
    SSL_CTX *ctx = context_new(TLS_client_method(), why, why_cap);
    if (!ctx) return nullptr;
    char reason[200];
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    const char *field = nullptr, *file = nullptr;
    if (ca && ca[0]) {
        if (SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1) field = "tls.ca", file = ca;
    } else {
        SSL_CTX_set_default_verify_paths(ctx);
    }
    if (!field && cert && cert[0]) {
        if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1)
            field = "tls.cert", file = cert;
        else if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1 ||
                 SSL_CTX_check_private_key(ctx) != 1)
            field = "tls.key", file = key;
    }
    if (field) {
        ssl_reason(reason, sizeof reason);
        snprintf(why, why_cap, "%s: cannot load %s: %s", field, file, reason);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    ERR_clear_error();
    return ctx;
}

int tls_attach_client(client *c, void *ctx, const char *server_name, bool verify) {
    SSL *ssl = session_new(c, ctx);
    if (!ssl) return -1;
    SSL_set_connect_state(ssl);
    // A numeric address is checked against the certificate's IP entries;
    // a name is also sent as SNI.
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    const bool numeric = X509_VERIFY_PARAM_set1_ip_asc(param, server_name) == 1;
    if (!numeric) {
        SSL_set_tlsext_host_name(ssl, server_name);
        if (verify) SSL_set1_host(ssl, server_name);
    } else if (!verify) {
        X509_VERIFY_PARAM_set1_ip(param, nullptr, 0);
    }
    ERR_clear_error();
    session_adopt(c, ssl);
    return 0;
}

int tls_client_handshake(client *c, bool *want_write, char *why, size_t why_cap) {
    SSL *ssl = (SSL *)c->tls;
    *want_write = false;
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
        c->tls_ready = 1;
        return 1;
    }
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) return 0;
    if (e == SSL_ERROR_WANT_WRITE) {
        *want_write = true;
        return 0;
    }
    const long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) {
        snprintf(why, why_cap, "certificate verify failed: %s", X509_verify_cert_error_string(vr));
        ERR_clear_error();
    } else {
        char reason[200];
        ssl_reason(reason, sizeof reason);
        snprintf(why, why_cap, "%s", reason);
    }
    return -1;
}
