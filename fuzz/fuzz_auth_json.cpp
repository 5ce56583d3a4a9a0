// Fuzz target: the credentials JSON a host hands to the start, then one check
// against whatever table it produced.
#include <string>

#include "core/core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size); // NUL-terminated copy
    std::lock_guard<std::mutex> lock(s_mutex);
    if (auth_load(text.c_str()) == 0) {
        (void)auth_check("u", (const unsigned char *)"p", 1);
        (void)auth_check("", nullptr, 0);
    }
    auth_free();
    return 0;
}
