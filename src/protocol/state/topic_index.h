// Topic index: every subscription of a connection or of a detached session,
// filed under its filter's levels, so a publish visits what can match instead
// of every subscription list. Every function here needs s_mutex held.
//
// A record is in one of three states:
//   - indexed: filed at a node (or on the irregular side list) with exactly
//     one owner, a connection or a session, and found by that owner and its
//     filter text (tindex_find); counted in the owner's subs_filed;
//   - held outside: it belongs to a list the index cannot file (a list built
//     by subs_add, whose owner is unknown, or a node allocation failed). While
//     any record is held outside, tindex_exact() is false and fan-out walks
//     every list as before, so deliveries stay exact;
//   - untracked: never seen by the index (all index fields zero).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct client;
struct session;
struct subscription;

// Files a new record as the head of its owner's list (exactly one of c, s set).
void tindex_add_head(subscription *sub, client *c, session *s);
// Notes a new head record of a list whose owner is not known (subs_add).
void tindex_add_unowned(subscription *sub);
// Takes a record out of the index, whatever its state. Call before free().
void tindex_remove(subscription *sub);
// Takes every record of the list out of the index, leaving them untracked: for
// a connection already unlinked from s_broker.clients, whose will is still to go out.
void tindex_unfile(subscription *list);
// The whole list now belongs to c or to s (exactly one set): after a list
// moved between a connection and its session, or was built by appending
// (a loaded session). Renumbers the records in list order and files every
// record not yet filed. Costs one step per record of the list.
void tindex_own(subscription *list, client *c, session *s);

// The filed record of c's list (or s's: exactly one set) with this filter, or
// null. While tindex_exact() holds, null means the list has no such record;
// otherwise the record may be one held outside.
subscription *tindex_find(const client *c, const session *s, const char *filter);

// True when every subscription of every list is filed, so tindex_match finds all.
bool tindex_exact();
// Appends every filed record whose filter matches topic (as topic_matches
// decides) to out, in no particular order.
void tindex_match(const char *topic, std::vector<subscription *> &out);

// Sizes, for the tests: filed records, tree nodes besides the root, records held outside.
size_t tindex_record_count();
size_t tindex_node_count();
size_t tindex_outside_count();
