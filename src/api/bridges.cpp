// C API: bridges to remote brokers (set while stopped) and their status.
// The work is in bridge/.
#include <string>

#include "bridge/bridge.h"
#include "core/core.h"
#include "cove.h"
#include "transport/transport.h"

extern "C" COVE_API int mqtt_add_bridge(const char *json) {
    broker_lock lock;
    if (s_broker_running) {
        set_last_error("mqtt_add_bridge: stop the broker first");
        return -1;
    }
    return bridge_parse_add(json);
}

extern "C" COVE_API int mqtt_clear_bridges(void) {
    broker_lock lock;
    if (s_broker_running) {
        set_last_error("mqtt_clear_bridges: stop the broker first");
        return -1;
    }
    for (auto &b : s_bridges.list)
        bridge_queue_clear(b.get());
    s_bridges.list.clear();
    return 0;
}

extern "C" COVE_API const char *mqtt_get_bridges_json(void) {
    static std::string s_text;
    broker_lock lock;
    s_text = bridges_json();
    return s_text.c_str();
}
