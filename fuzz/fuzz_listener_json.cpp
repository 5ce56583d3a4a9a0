// Fuzz target: the listener JSON of mqtt_add_listener, then the health
// report's listener list for whatever was kept.
#include <string>

#include "core/core.h"
#include "transport/listeners.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size); // NUL-terminated copy
    std::lock_guard<std::mutex> lock(s_mutex);
    listeners_clear_added();
    (void)listeners_add_json(text.c_str());
    (void)listeners_set_bind_address(text.c_str());
    char out[HEALTH_JSON_CAP];
    (void)listeners_health_json(out, sizeof out);
    listeners_clear_added();
    (void)listeners_set_bind_address(nullptr);
    return 0;
}
