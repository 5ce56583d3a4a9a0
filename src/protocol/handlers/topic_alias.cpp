// Topic aliases a client sets (full mode, MQTT 5): the per-connection table
// from alias to topic, bounded by the Topic Alias Maximum the CONNACK announced
// and by TOPIC_ALIAS_BYTES_MAX, and counted in the memory cap. Every function
// here needs s_mutex held.
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "core/memory_cap.h"
#include "protocol/connection.h"
#include "protocol/handlers/handlers.h"
#include "transport/transport.h"

namespace {

// Bytes one bound topic of n bytes (its NUL included) is counted for: the
// text and its allocation's header.
size_t topic_bytes(size_t n) {
    return n + 16;
}

// Grows c's table to hold `alias` (the table doubles, at most to max + 1
// slots); 0, or the reason code to close with.
uint8_t table_reserve(client *c, uint32_t alias, uint32_t max) {
    if (alias < mq(c)->alias_cap) return 0;
    uint32_t cap = mq(c)->alias_cap ? mq(c)->alias_cap : 16;
    while (cap <= alias)
        cap *= 2;
    if (cap > max + 1) cap = max + 1;
    const size_t grow = sizeof(char *) * (cap - mq(c)->alias_cap);
    if (mq(c)->alias_bytes + grow > TOPIC_ALIAS_BYTES_MAX ||
        memcap_refuse_alias(mq(c)->alias_bytes, (int64_t)grow))
        return WIRE_RC_QUOTA_EXCEEDED;
    char **t = (char **)realloc(mq(c)->alias_topics, sizeof(char *) * cap);
    if (!t) return WIRE_RC_UNSPECIFIED;
    memset(t + mq(c)->alias_cap, 0, grow);
    mq(c)->alias_topics = t;
    mq(c)->alias_cap = cap;
    mq(c)->alias_bytes += (uint32_t)grow;
    memcap_state((int64_t)grow);
    return 0;
}

} // namespace

uint8_t topic_alias_resolve(client *c, bool has_alias, uint32_t alias, char *topic) {
    if (!has_alias) {
        // An empty topic needs an alias (MQTT-3.3.2-1 with 3.3.2.3.4).
        return topic[0] ? 0 : WIRE_RC_PROTOCOL_ERROR;
    }
    // 0 is never an alias, and none above the announced maximum may be sent
    // (MQTT-3.3.2-8, MQTT-3.3.2-9).
    const uint32_t max = (uint32_t)s_topic_alias_max.load(std::memory_order_relaxed);
    if (alias == 0 || alias > max) return WIRE_RC_TOPIC_ALIAS_INVALID;
    if (!topic[0]) {
        // An alias never set on this connection: the receiver cannot know the topic.
        const char *slot = alias < mq(c)->alias_cap ? mq(c)->alias_topics[alias] : nullptr;
        if (!slot) return WIRE_RC_PROTOCOL_ERROR;
        memcpy(topic, slot, strlen(slot) + 1);
        return 0;
    }
    // A topic with an alias (re)binds the alias for this connection. Beyond
    // the bound (or the memory cap) the connection is closed with 0x97:
    // the alias cannot be refused alone, later packets may name it only.
    if (const uint8_t rc = table_reserve(c, alias, max)) return rc;
    char *&slot = mq(c)->alias_topics[alias];
    const size_t n = strlen(topic) + 1;
    const size_t had = slot ? topic_bytes(strlen(slot) + 1) : 0;
    const size_t want = topic_bytes(n);
    if (want > had) {
        const size_t grow = want - had;
        if (mq(c)->alias_bytes + grow > TOPIC_ALIAS_BYTES_MAX ||
            memcap_refuse_alias(mq(c)->alias_bytes, (int64_t)grow))
            return WIRE_RC_QUOTA_EXCEEDED;
    }
    char *copy = (char *)realloc(slot, n);
    if (!copy) return WIRE_RC_UNSPECIFIED;
    memcpy(copy, topic, n);
    slot = copy;
    mq(c)->alias_bytes = (uint32_t)(mq(c)->alias_bytes + want - had);
    memcap_state((int64_t)want - (int64_t)had);
    return 0;
}

void topic_alias_release(client *c) {
    if (mq(c)->alias_topics)
        for (uint32_t i = 0; i < mq(c)->alias_cap; i++)
            free(mq(c)->alias_topics[i]);
    free(mq(c)->alias_topics);
    memcap_state(-(int64_t)mq(c)->alias_bytes);
    mq(c)->alias_topics = nullptr;
    mq(c)->alias_cap = 0;
    mq(c)->alias_bytes = 0;
}
