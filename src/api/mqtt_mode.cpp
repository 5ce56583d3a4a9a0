// C API: the protocol settings: full MQTT on or off, the largest packet
// accepted, the keep-alive cap and the
// Topic Alias Maximum. Each takes effect at the next start.
#include "core/core.h"
#include "cove.h"
#include "transport/transport.h"

extern "C" COVE_API int mqtt_set_full_mqtt(int on) {
    {
        broker_lock lock;
        if (!s_broker_running) {
            s_full_mqtt = on != 0;
            return 0;
        }
    }
    set_last_error("%s", "mqtt_set_full_mqtt: stop the broker first");
    return -1;
}

extern "C" COVE_API int mqtt_set_max_packet_size(unsigned long bytes) {
    if (bytes < MIN_MAX_PACKET_SIZE || bytes > MAX_MAX_PACKET_SIZE) {
        set_last_error("mqtt_set_max_packet_size: bytes must be %u to %u", MIN_MAX_PACKET_SIZE,
                       MAX_MAX_PACKET_SIZE);
        return -1;
    }
    {
        broker_lock lock;
        if (!s_broker_running) {
            s_max_packet_size = (uint32_t)bytes;
            return 0;
        }
    }
    set_last_error("%s", "mqtt_set_max_packet_size: stop the broker first");
    return -1;
}

extern "C" COVE_API int mqtt_set_max_keepalive(int seconds) {
    if (seconds < 0 || seconds > 65535) {
        set_last_error("%s", "mqtt_set_max_keepalive: seconds must be 0 to 65535");
        return -1;
    }
    {
        broker_lock lock;
        if (!s_broker_running) {
            s_max_keepalive_s = seconds;
            return 0;
        }
    }
    set_last_error("%s", "mqtt_set_max_keepalive: stop the broker first");
    return -1;
}

extern "C" COVE_API int mqtt_set_topic_alias_maximum(int n) {
    if (n < 0 || n > 65535) {
        set_last_error("%s", "mqtt_set_topic_alias_maximum: n must be 0 to 65535");
        return -1;
    }
    {
        broker_lock lock;
        if (!s_broker_running) {
            s_topic_alias_max = n;
            return 0;
        }
    }
    set_last_error("%s", "mqtt_set_topic_alias_maximum: stop the broker first");
    return -1;
}
