// C API: broker start and stop, status, version and the last-error accessor.
// Opens and closes the listeners and the worker thread; storage work is delegated.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/core.h"
#include "cove.h"
#include "protocol/full_mqtt.h"
#include "protocol/protocol.h"
#include "storage/storage.h"
#include "transport/transport.h"

static void close_listener(int *sock) {
    if (*sock >= 0) {
        shutdown(*sock, SHUT_RDWR);
        close(*sock);
    }
    *sock = -1;
}

// Opens an IPv4 listener on all interfaces. Returns the socket, or -1 with
// *stage telling what failed (0 socket, 1 bind, 2 listen).
static int open_listener(int port, int backlog, bool check_listen, int *stage) {
    // Non-blocking: a connection reset between the readiness report and accept()
    // must not leave the worker blocked in accept, holding the broker lock.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        *stage = 0;
        return -1;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) s_listeners_nodelay = false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons((uint16_t)port);
    if (bind(s, (sockaddr *)&addr, sizeof addr) != 0) {
        close(s);
        *stage = 1;
        return -1;
    }
    if (listen(s, backlog) != 0 && check_listen) {
        close(s);
        *stage = 2;
        return -1;
    }
    return s;
}

// Serialises whole starts and stops against each other. A stop releases
// s_mutex while it joins the threads and finishes storage; a start on another
// host thread must not slip into that window. Taken before every other lock.
static std::mutex s_lifecycle_mutex;

extern "C" COVE_API int mqtt_broker_start(int tcp_port, int ws_port, const char *auth_json) {
    std::lock_guard<std::mutex> life(s_lifecycle_mutex);
    const char *fail = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (s_broker_running) {
            fail = "Broker is already running";
            set_last_error("%s", fail);
            return 0;
        }
        clear_last_error();
        s_ws_port = ws_port;
        s_tcp_port = tcp_port < 1 ? DEFAULT_TCP_PORT : tcp_port;

        auth_free();
        if (auth_json && auth_json[0]) {
            if (auth_load(auth_json) != 0) return -1;  // auth_load wrote the reason
        }

        fs_prepare_at_start();

        int stage = 0;
        s_listeners_nodelay = true;  // until a listener fails to take the option
        s_tcp_sock = open_listener(s_tcp_port, 128, true, &stage);
        if (s_tcp_sock < 0) {
            fail = stage == 0 ? "Failed to create TCP socket"
                   : stage == 1 ? "Failed to bind TCP port"
                                : "Failed to listen on TCP port";
        } else {
            s_ws_sock = -1;
            if (s_ws_port > 0) s_ws_sock = open_listener(s_ws_port, 64, false, &stage);
            if (worker_prepare() != 0) {
                fail = "Failed to create worker thread";
            } else {
                s_broker_running = 1;
                s_start_time = time(nullptr);
                try {
                    s_broker_thread = new std::thread(broker_worker);
                } catch (...) {
                    fail = "Failed to create worker thread";
                    s_broker_running = 0;
                    worker_release();
                }
            }
            if (fail) {
                close_listener(&s_tcp_sock);
                close_listener(&s_ws_sock);
            }
        }
        if (!fail) fs_start_writer();
    }
    if (fail) {
        set_last_error("%s", fail);
        return -1;
    }
    return 0;
}

extern "C" COVE_API int mqtt_broker_stop(void) {
    std::lock_guard<std::mutex> life(s_lifecycle_mutex);
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (!s_broker_running) return 0;
        s_broker_running = 0;
        close_listener(&s_tcp_sock);
        close_listener(&s_ws_sock);
        // A stop publishes no wills and sends nothing more (in full mode
        // after the MQTT 5 clients were told why).
        if (full_mqtt()) full_notify_shutdown();
        for (client *c = s_clients; c; c = c->next) {
            c->closing = 1;
            c->has_will = 0;
            if (c->sock >= 0) {
                shutdown(c->sock, SHUT_RDWR);
                close(c->sock);
                c->sock = -1;
            }
        }
    }
    worker_wake();
    if (s_broker_thread) {
        s_broker_thread->join();
        delete s_broker_thread;
        s_broker_thread = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        while (s_clients) {
            client *c = s_clients;
            s_clients = c->next;
            free_client(c);
        }
        pool_release_idle();
        worker_release();
    }
    fs_stop_writer();
    return 0;
}

extern "C" COVE_API int mqtt_broker_status(void) { return s_broker_running ? 1 : 0; }

extern "C" COVE_API const char *mqtt_version(void) {
    return "1.5.0";
}

extern "C" COVE_API const char *mqtt_last_error(void) { return last_error_snapshot(); }
