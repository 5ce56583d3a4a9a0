// Bridge status for the reports: the bridges JSON (mqtt_get_bridges_json and
// the "bridges" member of the health report), the Prometheus lines and the
// $SYS/broker/connection/NAME/state topics. Never shows a password. Under s_mutex.
#include <cstdio>
#include <string>

#include "bridge/bridge.h"
#include "core/core.h"

namespace {

// Renders the bridges in s_bridges.list in three forms: a JSON array, Prometheus text, and one
// name and value per bridge handed to a callback. Each form walks the list afresh and only reads
// it, so its order is the list's order. Text of open length in the JSON goes through json_str,
// which quotes and escapes it, while numbers are formatted in small stack buffers. The JSON folds
// the link state to one of three words; the metrics and the callback tell only connected from not
// connected.
void json_str(std::string &o, const std::string &s) {
    o += '"';
    // Unsigned, so that bytes from 0x80 up are copied as they are; as negative chars they would
    // pass the test for control characters below.
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            o += '\\';
            o += (char)ch;
        } else if (ch < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", ch);
            o += buf;
        } else {
            o += (char)ch;
        }
    }
    o += '"';
}

// What a reader of the status needs: connected, or on its way, or waiting.
const char *shown_state(bridge_state s) {
    // Every state without a case of its own reads as "connecting", including one added to the enum
    // later.
    switch (s) {
    case BRIDGE_CONNECTED:
        return "connected";
    case BRIDGE_WAITING:
        return "waiting";
    default:
        return "connecting";
    }
}

} // namespace

const char *bridge_state_name(bridge_state s) {
    return shown_state(s);
}

std::string bridges_json() {
    std::string o = "[";
    bool first = true;
    for (const auto &bp : s_bridges.list) {
        const bridge *b = bp.get();
        if (!first) o += ',';
        first = false;
        // Holds only fixed words and numbers: seven counts of up to 20 digits fit with their
        // labels. Names, the remote and errors go straight to the string through json_str, because
        // their length has no bound here.
        char nums[400];
        o += "{\"name\":";
        json_str(o, b->cfg.name);
        o += ",\"state\":\"";
        o += shown_state(b->state);
        o += "\",\"remote\":";
        json_str(o, b->remote);
        // The text stops right after "last_error": so that json_str can add the quoted value; the
        // next snprintf goes on with the comma and closes the object.
        snprintf(nums, sizeof nums,
                 ",\"protocol\":\"%s\",\"tls\":%s,\"since\":%lld,\"last_error\":",
                 b->cfg.protocol == 5 ? "5" : "3.1.1", b->cfg.tls.on ? "true" : "false",
                 (long long)b->state_since);
        o += nums;
        json_str(o, b->last_error);
        snprintf(nums, sizeof nums,
                 ",\"queued\":%zu,\"queued_bytes\":%zu,\"inflight\":%zu,\"sent\":%llu,"
                 "\"received\":%llu,\"dropped\":%llu,\"reconnects\":%llu}",
                 b->queue.size(), b->queue_bytes, b->sent_count, (unsigned long long)b->sent,
                 (unsigned long long)b->received, (unsigned long long)b->dropped,
                 (unsigned long long)b->reconnects);
        o += nums;
    }
    o += ']';
    return o;
}

void bridges_metrics(std::string &out) {
    // Without bridges not even the HELP and TYPE lines appear.
    if (s_bridges.list.empty()) return;
    struct series {
        const char *name, *type, *help;
        // A plain function pointer is enough because the lambdas below capture nothing.
        long long (*value)(const bridge *);
    };
    static const series SERIES[] = {
        {"cove_bridge_connected", "gauge", "1 while the bridge's link is connected.",
         [](const bridge *b) { return (long long)(b->state == BRIDGE_CONNECTED); }},
        {"cove_bridge_queued_messages", "gauge", "Messages waiting for the remote.",
         [](const bridge *b) { return (long long)b->queue.size(); }},
        {"cove_bridge_queued_bytes", "gauge", "Payload bytes waiting for the remote.",
         [](const bridge *b) { return (long long)b->queue_bytes; }},
        {"cove_bridge_sent_total", "counter", "Messages the remote took.",
         [](const bridge *b) { return (long long)b->sent; }},
        {"cove_bridge_received_total", "counter", "Messages received from the remote.",
         [](const bridge *b) { return (long long)b->received; }},
        {"cove_bridge_dropped_total", "counter", "Messages dropped from the bridge's queue.",
         [](const bridge *b) { return (long long)b->dropped; }},
        {"cove_bridge_reconnects_total", "counter", "Connection attempts after the first.",
         [](const bridge *b) { return (long long)b->reconnects; }},
    };
    char buf[512];
    // Metrics outside, bridges inside: the Prometheus text format wants all samples of one metric
    // together under its HELP and TYPE lines.
    for (const series &s : SERIES) {
        snprintf(buf, sizeof buf, "# HELP %s %s\n# TYPE %s %s\n", s.name, s.help, s.name, s.type);
        out += buf;
        for (const auto &bp : s_bridges.list) {
            // Names are letters, digits, '-' and '_': no escaping needed in a label.
            snprintf(buf, sizeof buf, "%s{bridge=\"%s\"} %lld\n", s.name, bp->cfg.name.c_str(),
                     s.value(bp.get()));
            out += buf;
        }
    }
}

void bridges_sys(void (*publish)(const char *name, const char *value)) {
    // Reused for each bridge, so publish must be done with the name when it returns. A bridge "b1"
    // gives "connection/b1/state".
    char name[160];
    for (const auto &bp : s_bridges.list) {
        snprintf(name, sizeof name, "connection/%s/state", bp->cfg.name.c_str());
        publish(name, bp->state == BRIDGE_CONNECTED ? "1" : "0");
    }
}
