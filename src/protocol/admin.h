// Administrative operations on the broker's state (admin.cpp): ending a
// connection, dropping an offline session or a retained message, and the
// reports of sessions, subscriptions and retained messages an operator
// browses. Every function here needs s_mutex held.
#pragma once

#include <cstddef>

// Largest page of the retained report, and the payload bytes one page carries
// at most (a page that reaches them ends early, with its cursor set).
constexpr int ADMIN_RETAINED_PAGE_MAX = 1000;
constexpr int ADMIN_RETAINED_PAGE_DEFAULT = 100;
constexpr size_t ADMIN_RETAINED_PAGE_BYTES = 4u << 20;
// Entries the sessions and subscriptions reports list at most; beyond, the
// report says it was cut.
constexpr size_t ADMIN_REPORT_ENTRIES_MAX = 100000;

// Ends the live connection with this client identifier: an MQTT 5 client
// (full mode) first gets DISCONNECT 0x98 (Administrative action). The close
// is not a clean end, so its will is published. 0, or -1 with the reason in
// the last error.
int admin_disconnect_client(const char *client_id);
// Removes the stored session of a client that is not connected. 0, or -1.
int admin_remove_session(const char *client_id);
// Removes the retained message stored under exactly this topic. 0, or -1.
int admin_delete_retained(const char *topic);

// The reports: library-owned texts, valid until the next call of the same
// function; the retained report is null (reason in the last error) for a
// malformed filter or limit.
const char *admin_sessions_json();
const char *admin_subscriptions_json();
const char *admin_retained_json(const char *filter, int limit, const char *after);
