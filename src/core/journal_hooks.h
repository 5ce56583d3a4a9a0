// The changes of saved state, one call at each store's mutation site, for the
// journal of changes. Declared here so the stores (protocol/) can report them;
// storage (storage/journal_store.cpp) defines them. Each call is one branch
// on s_journal_on when no journal is kept (snapshot mode), so the stores pay
// nothing for it there. Called with s_mutex held, on the thread that changes
// the state; the record is encoded at once and written by the storage thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct client;
struct msg_body;
struct session;
struct queued_msg;

// Whether changes are journaled: set by storage at broker start and stop,
// read by the stores under s_mutex. Atomic because a host thread may still
// change a store (a retained message from mqtt_publish) while a stop turns
// the journal off.
extern std::atomic<bool> s_journal_on;
// Bytes of journal records held in memory until they are on disk (handed
// over, refused by a failing disk, or written and not yet synced): counted in
// the memory cap (core/memory_cap.h). 0 while no journal is kept.
extern std::atomic<int64_t> s_journal_held_bytes;

void jn_retained(const char *topic, const msg_body *body, int qos);
void jn_session(const session *s);
void jn_session_removed(const session *s);
void jn_subs(const session *s);
void jn_unsubscribed(const session *s, const char *filter);
void jn_queued(const session *s, const queued_msg *m);
void jn_unqueued(const session *s, const queued_msg *m);
void jn_qos2_in(const session *s, uint16_t packet_id, bool received);
void jn_qos2_out(const session *s, const queued_msg *m);
void jn_packet_id(const session *s, const queued_msg *m);
// A bridge's outbound queue (bridge/bridge_journal.cpp calls these while the
// journal is on): a message queued as number seq, with the topic it goes to
// at the remote; number seq leaving the queue; the queue numbered 1..count
// anew by a checkpoint's capture.
void jn_bridge_queued(std::string_view bridge, uint64_t seq, std::string_view topic,
                      const msg_body *body, int qos, int retain);
void jn_bridge_done(std::string_view bridge, uint64_t seq);
void jn_bridge_cut(std::string_view bridge, uint64_t count);
// The last record handed over so far (0 before the first): a handler compares
// it before and after its work to learn whether it journaled anything.
uint64_t jn_last();
// The records staged under this hold of s_mutex go to the journal thread
// (each loop's flush phase calls it; the hooks only stage them).
void jn_publish();
inline void journal_publish() {
    if (s_journal_on) [[unlikely]]
        jn_publish();
}

// A retained message stored for topic, or removed (body null or empty).
inline void journal_note_retained(const char *topic, const msg_body *body, int qos) {
    if (s_journal_on) [[unlikely]]
        jn_retained(topic, body, qos);
}
// A session created, or its expiry changed.
inline void journal_note_session(const session *s) {
    if (s_journal_on) [[unlikely]]
        jn_session(s);
}
inline void journal_note_session_removed(const session *s) {
    if (s_journal_on) [[unlikely]]
        jn_session_removed(s);
}
// A SUBSCRIBE changed the session's subscriptions: each is recorded as it
// now stands (a replay replaces what the filter had).
inline void journal_note_subs(const session *s) {
    if (s_journal_on && s) [[unlikely]]
        jn_subs(s);
}
// A filter (or "$share/GROUP/FILTER") unsubscribed.
inline void journal_note_unsubscribed(const session *s, const char *filter) {
    if (s_journal_on && s) [[unlikely]]
        jn_unsubscribed(s, filter);
}
// A message appended to a session's queue, or removed from it (acknowledged,
// expired, refused or pushed out by the queue's limits).
inline void journal_note_queued(const session *s, const queued_msg *m) {
    if (s_journal_on) [[unlikely]]
        jn_queued(s, m);
}
inline void journal_note_unqueued(const session *s, const queued_msg *m) {
    if (s_journal_on) [[unlikely]]
        jn_unqueued(s, m);
}
// An inbound QoS 2 identifier taken (PUBREC due) or released (PUBCOMP due).
inline void journal_note_qos2_in(const session *s, uint16_t packet_id, bool received) {
    if (s_journal_on && s) [[unlikely]]
        jn_qos2_in(s, packet_id, received);
}
// An outbound QoS 2 delivery got its PUBREC: PUBREL from now on.
inline void journal_note_qos2_out(const session *s, const queued_msg *m) {
    if (s_journal_on && s) [[unlikely]]
        jn_qos2_out(s, m);
}
// A queued message got its packet identifier as its delivery started (it was
// queued without one): a resend after a restart carries the same one.
inline void journal_note_packet_id(const session *s, const queued_msg *m) {
    if (s_journal_on && s) [[unlikely]]
        jn_packet_id(s, m);
}
inline uint64_t journal_mark() {
    return s_journal_on ? jn_last() : 0;
}

// ---- Acknowledgements that wait for the disk (sync mode) ----

// Set with s_journal_on when acknowledgements wait for their records to be
// synced; read under s_mutex (atomic for the same reason as s_journal_on).
extern std::atomic<bool> s_journal_sync_acks;
// The last record known to be on disk (any thread).
uint64_t jn_synced();
// Sends an acknowledgement (or another packet whose change must be on disk
// first) now, or holds it: when the caller journaled a change since `mark`
// (journal_mark() taken before its work) or c already has packets waiting,
// which it keeps in order. Without sync durability it sends at once.
// Defined by protocol/handlers/held_acks.cpp.
void ack_send(client *c, uint64_t mark, const uint8_t *pkt, size_t len);
// A packet of its own nothing to wait for, in two pieces (b may be null):
// sent now, or held behind what c already has waiting (sync durability; see
// protocol/conn_send.h). `owed`: a delivery paced work owes the reader.
void held_send(client *c, const uint8_t *a, size_t alen, const uint8_t *b, size_t blen, bool owed);
// Bytes of c's packets waiting for the disk (paced work counts them as output).
size_t held_acks_bytes(const client *c);
