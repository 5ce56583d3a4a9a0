// Topic aliases a client sets (full mode, MQTT 5): the per-connection table
// from alias to topic, bounded by the Topic Alias Maximum the CONNACK announced.
// Every function here needs s_mutex held.
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "protocol/full_mqtt.h"
#include "transport/transport.h"

uint8_t topic_alias_resolve(client *c, bool has_alias, uint32_t alias, char *topic) {
    if (!has_alias) {
        // An empty topic needs an alias (MQTT-3.3.2-1 with 3.3.2.3.4).
        return topic[0] ? 0 : WIRE_RC_PROTOCOL_ERROR;
    }
    // 0 is never an alias, and none above the announced maximum may be sent
    // (MQTT-3.3.2-8, MQTT-3.3.2-9).
    const uint32_t max = (uint32_t)s_topic_alias_max.load(std::memory_order_relaxed);
    if (alias == 0 || alias > max) return WIRE_RC_TOPIC_ALIAS_INVALID;
    if (!c->alias_topics) {
        c->alias_topics = (char **)calloc(max + 1, sizeof(char *));
        if (!c->alias_topics) return WIRE_RC_UNSPECIFIED;
        c->alias_cap = max + 1;
    }
    if (alias >= c->alias_cap) return WIRE_RC_TOPIC_ALIAS_INVALID;
    char *&slot = c->alias_topics[alias];
    if (topic[0]) {
        // A topic with an alias (re)binds the alias for this connection.
        const size_t n = strlen(topic) + 1;
        char *copy = (char *)realloc(slot, n);
        if (!copy) return WIRE_RC_UNSPECIFIED;
        memcpy(copy, topic, n);
        slot = copy;
        return 0;
    }
    // An alias never set on this connection: the receiver cannot know the topic.
    if (!slot) return WIRE_RC_PROTOCOL_ERROR;
    memcpy(topic, slot, strlen(slot) + 1);
    return 0;
}

void topic_alias_release(client *c) {
    if (c->alias_topics)
        for (uint32_t i = 0; i < c->alias_cap; i++)
            free(c->alias_topics[i]);
    free(c->alias_topics);
    c->alias_topics = nullptr;
    c->alias_cap = 0;
}
