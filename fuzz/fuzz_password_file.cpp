// Fuzz target: a password file appended to the credentials table, then one
// login against it (cheap: the file's iteration counts are kept small here).
#include <string>

#include "core/core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::lock_guard<std::mutex> lock(s_mutex);
    auth_free();
    // Large iteration counts are valid but only make the run slow.
    std::string text((const char *)data, size);
    for (size_t i = 0; (i = text.find("$7$", i)) != std::string::npos; i += 3)
        if (i + 4 < text.size() && text[i + 3] >= '0' && text[i + 3] <= '9' && text[i + 4] >= '0' &&
            text[i + 4] <= '9')
            text[i + 3] = '$'; // more than one digit: no longer a hash
    if (auth_add_password_file(text.data(), text.size(), "fuzz") == 0)
        (void)auth_check("alice", (const unsigned char *)"secret", 6);
    auth_free();
    return 0;
}
