// Fuzz target: an ACL file, then checks of a few users, topics and filters
// against the rules it produced.
#include <string>

#include "core/acl.h"
#include "core/core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::lock_guard<std::mutex> lock(s_mutex);
    if (acl_load_file((const char *)data, size, "fuzz") == 0) {
        for (const char *user : {"", "alice", "a+b"}) {
            const int p = acl_principal_of(user);
            for (const char *topic : {"a/b", "$SYS/x", "alice/c1", "x//y"}) {
                (void)acl_allows(p, user, "c1", topic, ACL_WRITE, false);
                (void)acl_allows(p, user, "c1", topic, ACL_READ, true);
            }
            (void)acl_allows(p, user, "c/1", "#", ACL_READ, true);
        }
    }
    // The first half against the second, as a filter pair and a topic.
    std::string_view all((const char *)data, size);
    (void)acl_filter_covers(all.substr(0, size / 2), all.substr(size / 2));
    (void)acl_topic_matches(all.substr(0, size / 2), all.substr(size / 2));
    acl_free();
    return 0;
}
