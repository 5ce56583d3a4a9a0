// Fuzz target: the PROXY header parser, and the read of a header off a
// socket in two writes. The first byte picks where the input is cut. Checks:
// a complete header never claims more than the input, its prefixes ask for
// more, and the socket read ends as the parse of the whole input says, with
// exactly the bytes behind the header left in the socket.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <span>

#include "core/core.h"
#include "transport/proxy_header.h"
#include "transport/transport.h"

#define CHECK(x)                                                                                   \
    do {                                                                                           \
        if (!(x)) __builtin_trap();                                                                \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t cut_seed = data[0];
    data++;
    size--;
    const std::span<const uint8_t> in(data, size);

    proxy_header h{};
    const proxy_parse whole = proxy_header_parse(in, &h);
    if (whole == PROXY_DONE) {
        CHECK(h.length >= 15 && h.length <= size && h.length <= PROXY_V2_MAX);
        proxy_header again{};
        CHECK(proxy_header_parse(in.first(h.length), &again) == PROXY_DONE);
        CHECK(again.length == h.length && again.has_source == h.has_source);
        proxy_header shorter{};
        CHECK(proxy_header_parse(in.first(h.length - 1), &shorter) == PROXY_NEED_MORE);
    } else if (whole == PROXY_NEED_MORE) {
        CHECK(size < PROXY_V2_MAX);
        CHECK(proxy_header_room(in) > 0);
    }

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return 0;
    int buf = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    client *c = (client *)calloc(1, sizeof(client));
    c->sock = sv[0];
    c->rx_buf = (uint8_t *)malloc(RX_INITIAL_CAP);
    c->rx_cap = RX_INITIAL_CAP;
    c->proxy_wait = 1;
    const size_t cut = size ? cut_seed % (size + 1) : 0;
    int r = 0;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        const std::span<const uint8_t> parts[2] = {in.first(cut), in.subspan(cut)};
        for (const std::span<const uint8_t> &part : parts) {
            size_t off = 0;
            while (off < part.size()) {
                ssize_t w = send(sv[1], part.data() + off, part.size() - off, MSG_NOSIGNAL);
                if (w <= 0) break;
                off += (size_t)w;
            }
            CHECK(off == part.size());
            // Each read that does not end the header takes at least one byte.
            for (size_t i = 0; i <= part.size() + 1 && r == 0; i++) {
                const uint64_t before = c->rx_len;
                r = proxy_read(c, 1);
                if (r == 0 && c->rx_len == before) break; // all there is was taken
            }
        }
    }
    if (whole == PROXY_DONE) {
        CHECK(r == 1 && c->rx_len == 0 && !c->proxy_wait);
        // Exactly the bytes behind the header wait in the socket.
        const size_t rest = size - h.length;
        uint8_t *tail = (uint8_t *)malloc(rest + 1);
        ssize_t n = recv(sv[0], tail, rest + 1, 0);
        CHECK(rest == 0 ? n < 0 : n == (ssize_t)rest);
        CHECK(rest == 0 || memcmp(tail, data + h.length, rest) == 0);
        free(tail);
        CHECK(h.has_source == (c->peer[0] != 0));
    } else if (whole == PROXY_INVALID) {
        CHECK(r == -1 && c->closing);
    } else {
        CHECK(r == 0 && c->rx_len == size && c->proxy_wait);
    }
    close(sv[0]);
    close(sv[1]);
    free(c->rx_buf);
    free(c);
    return 0;
}
