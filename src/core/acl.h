// Access rules (acl.cpp): per-user "publish" and "subscribe" lists from the
// credentials JSON, the rules of an ACL file, and the checks against them.
// Built at start, read by the packet handlers; everything under s_mutex.
#pragma once

#include <string_view>

struct yyjson_val;

constexpr int ACL_READ = 1;  // subscribe, and receive a message
constexpr int ACL_WRITE = 2; // publish
constexpr int ACL_NONE = -1; // principal of a client that no rule names

void acl_free();
// The rules in force, taken out whole (the live rules are then empty) so a
// reload can build new ones and put the old back if they fail.
struct acl_tables;
acl_tables *acl_tables_take();
// Makes `saved` the rules in force again, freeing the current ones.
void acl_tables_restore(acl_tables *saved);
void acl_tables_drop(acl_tables *saved);
// The lists of credentials entry `entry` (a JSON object) for the user name
// (or the anonymous entry). Returns null, or the reason the lists are malformed.
const char *acl_load_entry(yyjson_val *entry, const char *username, bool anonymous);
// An ACL file: "user NAME" sections, "topic [read|write|readwrite|deny] FILTER"
// and "pattern [...] FILTER" with %u and %c. -1 with the reason (file name
// and line) in the last error.
int acl_load_file(const char *text, size_t len, const char *name);
// The parser alone: 0, or the 1-based number of the first malformed line.
int acl_parse_file(std::string_view text);
// True when some rule exists, so checks have work to do.
bool acl_active();
// The principal of a connection, decided once at CONNECT.
int acl_principal_of(const char *username);
// Whether the principal may do `access` on the topic (or, for a subscription,
// on every topic the filter matches).
bool acl_allows(int principal, const char *username, const char *client_id, std::string_view topic,
                int access, bool is_filter);

// Topic filter helpers (also used by the tests).
bool acl_topic_matches(std::string_view filter, std::string_view topic);
// True when every topic that `inner` matches is matched by `outer`.
bool acl_filter_covers(std::string_view outer, std::string_view inner);
