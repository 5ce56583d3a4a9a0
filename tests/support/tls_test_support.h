// TLS helpers for the tests: a self-signed certificate made by the openssl
// program in a fresh directory, and a blocking TLS client on a test socket.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace ct {

struct test_cert {
    std::string dir, cert, key;
    bool make() {
        char tmpl[] = "/tmp/cove-tls-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        cert = dir + "/cert.pem";
        key = dir + "/key.pem";
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                          " -keyout " +
                          key + " -out " + cert + " >/dev/null 2>&1";
        return system(cmd.c_str()) == 0;
    }
    ~test_cert() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

// A TLS client on a plain socket of the test, blocking, with a deadline.
// Bytes given as `before` go out in plain first, corked so the ClientHello
// travels in the same segment behind them.
struct tls_client {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    TestClient sock;
    // rcvbuf: the socket's receive buffer, when given (a slow reader).
    bool connect(int port, const bytes &before = {}, int rcvbuf = 0) {
        ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx || !sock.connect_to(port, rcvbuf)) return false;
        timeval tv{10, 0};
        setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (!before.empty() &&
            ::send(sock.fd(), before.data(), before.size(), MSG_MORE) != (ssize_t)before.size())
            return false;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, sock.fd());
        return SSL_connect(ssl) == 1;
    }
    bool write(const bytes &b) { return SSL_write(ssl, b.data(), (int)b.size()) == (int)b.size(); }
    bytes read_exact(size_t n) {
        bytes out(n);
        size_t got = 0;
        while (got < n) {
            int r = SSL_read(ssl, out.data() + got, (int)(n - got));
            if (r <= 0) break;
            got += (size_t)r;
        }
        out.resize(got);
        return out;
    }
    ~tls_client() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
};

} // namespace ct
