// The MQTT 5 properties of a PUBLISH a bridge receives from its remote: checked,
// and the ones a message carries on to its receivers picked out (as wire bytes,
// in the order received) for route_message. Pure: no broker state.
#include <cstring>

#include "bridge/bridge.h"
#include "core/core.h"
#include "core/utf8.h"
#include "protocol/codec/wire.h"
#include "protocol/handlers/checks.h"
#include "protocol/routing/routing.h"

namespace {

bool text_ok(std::span<const uint8_t> s) {
    return utf8_valid_text(s.data(), s.size());
}

} // namespace

const char *bridge_publish_props(std::span<const uint8_t> block, std::vector<uint8_t> &fwd,
                                 msg_props *out) {
    fwd.clear();
    *out = msg_props{};
    wire_reader r = wire_reader_of(block);
    wire_property p;
    uint64_t seen = 0;
    int k;
    // Every property takes at least two bytes: the block's size bounds the loop.
    for (size_t guard = 0; guard <= block.size(); guard++) {
        const size_t start = r.pos;
        if ((k = wire_next_property(r, &p)) != 1) break;
        if (p.id >= 64 || !(PROPS_PUBLISH & props_bit((uint8_t)p.id)))
            return "a property not allowed in PUBLISH";
        const uint64_t bit = props_bit((uint8_t)p.id);
        if (p.id != WIRE_P_USER_PROPERTY && p.id != WIRE_P_SUBSCRIPTION_ID) {
            if (seen & bit) return "a property given twice";
            seen |= bit;
        }
        bool forward = false;
        switch (p.id) {
        case WIRE_P_PAYLOAD_FORMAT:
            if (p.value > 1) return "a bad payload format indicator";
            forward = true;
            break;
        case WIRE_P_MESSAGE_EXPIRY:
            // Travels apart: receivers get what remains of it.
            out->expiry_s = p.value;
            out->has_expiry = true;
            break;
        case WIRE_P_CONTENT_TYPE:
            if (!text_ok(p.bytes)) return "a content type that is not UTF-8 text";
            forward = true;
            break;
        case WIRE_P_RESPONSE_TOPIC:
            // A topic name, never a filter (MQTT-3.3.2-13, MQTT-3.3.2-14).
            if (p.bytes.empty() || !text_ok(p.bytes) ||
                memchr(p.bytes.data(), '+', p.bytes.size()) ||
                memchr(p.bytes.data(), '#', p.bytes.size()))
                return "a response topic that is not a topic name";
            forward = true;
            break;
        case WIRE_P_CORRELATION_DATA:
            forward = true;
            break;
        case WIRE_P_USER_PROPERTY:
            if (!text_ok(p.bytes) || !text_ok(p.bytes2))
                return "a user property that is not UTF-8 text";
            forward = true;
            break;
        case WIRE_P_TOPIC_ALIAS:
            // The bridge announces no Topic Alias Maximum: the remote may use none.
            return "a topic alias the bridge never allowed";
        default:
            // Subscription identifiers name the remote's subscriptions: not carried on.
            break;
        }
        if (forward)
            fwd.insert(fwd.end(), block.begin() + (ptrdiff_t)start,
                       block.begin() + (ptrdiff_t)r.pos);
    }
    if (k != 0) return "malformed properties";
    out->fwd = {fwd.data(), fwd.size()};
    return nullptr;
}
