// C API: the listener settings (added listeners, the classic pair's bind
// address). They take effect at the next start; the work is in transport/listeners.cpp.
#include "transport/listeners.h"
#include "core/core.h"
#include "cove.h"
#include "transport/transport.h"

extern "C" COVE_API int mqtt_add_listener(const char *json) {
    broker_lock lock;
    if (s_broker_running) {
        set_last_error("mqtt_add_listener: stop the broker first");
        return -1;
    }
    return listeners_add_json(json);
}

extern "C" COVE_API int mqtt_clear_listeners(void) {
    broker_lock lock;
    if (s_broker_running) {
        set_last_error("mqtt_clear_listeners: stop the broker first");
        return -1;
    }
    listeners_clear_added();
    return 0;
}

extern "C" COVE_API int mqtt_set_bind_address(const char *addr) {
    broker_lock lock;
    if (s_broker_running) {
        set_last_error("mqtt_set_bind_address: stop the broker first");
        return -1;
    }
    return listeners_set_bind_address(addr);
}

extern "C" COVE_API int mqtt_set_tcp_listener(int on) {
    broker_lock lock;
    if (s_broker_running) {
        set_last_error("mqtt_set_tcp_listener: stop the broker first");
        return -1;
    }
    listeners_set_tcp_enabled(on != 0);
    return 0;
}
