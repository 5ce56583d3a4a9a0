// Fuzz target: the bridge JSON of mqtt_add_bridge, then the bridges report
// and a few messages offered to whatever bridges were kept (their queues are
// filled while no link runs), then everything cleared again.
#include <string>

#include "bridge/bridge.h"
#include "core/body.h"
#include "core/core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size); // NUL-terminated copy
    std::lock_guard<std::mutex> lock(s_mutex);
    (void)bridge_parse_add(text.c_str());
    (void)bridges_json();
    static const char *const topics[] = {"sensors/a", "a", "site1/cmd/x", "x/y/z"};
    for (const char *t : topics) {
        msg_body *b = body_new(t, data, size < 64 ? size : 64);
        bridge_route(t, b, data, size < 64 ? size : 64, 1, 0);
        body_release(b);
    }
    for (auto &b : s_bridges.list)
        bridge_queue_clear(b.get());
    s_bridges.list.clear();
    return 0;
}
