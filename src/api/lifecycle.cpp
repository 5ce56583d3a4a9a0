// C API: broker start and stop, status, version and the last-error accessor.
// Opens and closes the listeners and the worker thread; storage work is delegated.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "bridge/bridge.h"
#include "core/core.h"
#include "cove.h"
#include "delivery/delivery.h"
#include "protocol/codec/profile.h"
#include "protocol/connection.h"
#include "protocol/handlers/handlers.h"
#include "reports/reports.h"
#include "storage/storage.h"
#include "transport/events.h"
#include "transport/listeners.h"
#include "transport/transport.h"

// Serialises whole starts and stops against each other. A stop releases
// s_mutex while it joins the threads and finishes storage; a start on another
// host thread must not slip into that window. Taken before every other lock.
static std::mutex s_lifecycle_mutex;

extern "C" COVE_API int mqtt_broker_start(int tcp_port, int ws_port, const char *auth_json) {
    std::lock_guard<std::mutex> life(s_lifecycle_mutex);
    const char *fail = nullptr;
    {
        broker_lock lock;
        if (s_broker_running) {
            fail = "Broker is already running";
            set_last_error("%s", fail);
            return 0;
        }
        clear_last_error();
        s_broker.ws_port = ws_port;
        s_broker.tcp_port = tcp_port < 1 ? DEFAULT_TCP_PORT : tcp_port;

        auth_free();
        auth_keep_json(auth_json);
        if (auth_json && auth_json[0]) {
            if (auth_load(auth_json) != 0) return -1; // auth_load wrote the reason
        }
        if (auth_load_files() != 0) return -1; // the reason names the file

        fs_prepare_at_start();

        static char bridge_fail[512];
        if (bridge_start(bridge_fail, sizeof bridge_fail) != 0)
            fail = bridge_fail;
        else if (listeners_open(s_broker.tcp_port, s_broker.ws_port, &fail) == 0) {
            const int loops = s_worker_threads.load();
            if (worker_prepare(loops) != 0) {
                fail = loops > 1 ? "Failed to create the worker threads' event loops"
                                 : "Failed to create worker thread";
            } else {
                s_broker_running = 1;
                s_broker.start_time = time(nullptr);
                sys_topics_restart();
                try {
                    s_broker_thread = new std::thread(loops > 1 ? loops_worker : broker_worker);
                } catch (...) {
                    fail = "Failed to create worker thread";
                }
                if (!fail && loops > 1 && loops_spawn() != 0)
                    fail = "Failed to create the worker threads";
                if (fail) {
                    // Threads that started see the flag and end; none holds a connection yet.
                    s_broker_running = 0;
                    worker_wake();
                }
            }
            if (fail && !s_broker_thread) {
                worker_release();
                listeners_close();
            }
        }
        if (fail) bridge_stop();
        if (!fail) fs_start_writer();
        if (!fail) delivery_start();
    }
    if (fail && s_broker_thread) {
        // Some threads started: joined without the lock, then released.
        s_broker_thread->join();
        delete s_broker_thread;
        s_broker_thread = nullptr;
        loops_join();
        broker_lock lock;
        worker_release();
        listeners_close();
        bridge_stop();
    }
    if (fail) {
        fs_dir_unlock(); // taken by the storage preparation of this start
        set_last_error("%s", fail);
        return -1;
    }
    return 0;
}

extern "C" COVE_API int mqtt_broker_stop(void) {
    // The stop joins the delivery thread, so a callback cannot make it.
    if (delivery_on_this_thread()) {
        set_last_error("mqtt_broker_stop: not from a host callback");
        return -1;
    }
    std::lock_guard<std::mutex> life(s_lifecycle_mutex);
    // A stop publishes no wills and sends nothing more (in full mode after
    // the MQTT 5 clients were told why). s_mutex held.
    auto close_all = [] {
        listeners_close();
        if (profile_in_force().reason_codes) full_notify_shutdown();
        for (client *c = s_broker.clients; c; c = c->next) {
            if (!c->closing) c->close_reason = CLOSE_BROKER_STOP;
            c->closing = 1;
            mq(c)->has_will = 0;
            if (c->sock >= 0) {
                shutdown(c->sock, SHUT_RDWR);
                close(c->sock);
                c->sock = -1;
            }
        }
    };
    bool loops = false;
    {
        broker_lock lock;
        if (!s_broker_running) return 0;
        s_broker_running = 0;
        loops = multi_loop();
        if (!loops) close_all();
    }
    if (loops) {
        // Several loops read and write without the lock: they end first,
        // then the connections are told and closed as with one loop.
        worker_wake();
        if (s_broker_thread) {
            s_broker_thread->join();
            delete s_broker_thread;
            s_broker_thread = nullptr;
        }
        loops_join();
        broker_lock lock;
        close_all();
    }
    worker_wake();
    if (s_broker_thread) {
        s_broker_thread->join();
        delete s_broker_thread;
        s_broker_thread = nullptr;
    }
    {
        broker_lock lock;
        bridge_stop(); // the links, after the worker; the queues stay for the final save
        while (s_broker.clients) {
            client *c = s_broker.clients;
            s_broker.clients = c->next;
            free_client(c);
        }
        worker_release(); // also frees records still listed to be freed
        pool_release_idle();
    }
    delivery_stop(); // after the last disconnect event was queued
    fs_stop_writer();
    return 0;
}

extern "C" COVE_API int mqtt_broker_status(void) {
    return s_broker_running ? 1 : 0;
}

extern "C" COVE_API const char *mqtt_version(void) {
    return "1.5.0";
}

extern "C" COVE_API const char *mqtt_last_error(void) {
    return last_error_snapshot();
}
