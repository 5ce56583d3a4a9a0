// The start line of the `cove` program: every listener that opened (from the
// library's health report), the metrics server, the credentials, the access
// rules, the protocol mode, where state is kept and how many connections it takes.
#include "start_line.h"

#include <cstring>

#include "cove.h"

namespace {

// The text of "key" in one flat JSON object (a string unescaped, or a
// literal as written), or "".
std::string member(const std::string &obj, const char *key) {
    const std::string k = std::string("\"") + key + "\":";
    size_t p = obj.find(k);
    if (p == std::string::npos) return "";
    p += k.size();
    std::string out;
    if (p < obj.size() && obj[p] == '"') {
        for (p++; p < obj.size() && obj[p] != '"'; p++) {
            if (obj[p] == '\\' && p + 1 < obj.size()) p++;
            out += obj[p];
        }
    } else {
        while (p < obj.size() && obj[p] != ',' && obj[p] != '}')
            out += obj[p++];
    }
    return out;
}

// mqtt://, ws://, mqtts:// or wss:// with the address (IPv6 in brackets) and port.
std::string listener_url(const std::string &obj) {
    const bool ws = member(obj, "transport") == "ws", tls = member(obj, "tls") == "true";
    const char *scheme = ws ? (tls ? "wss://" : "ws://") : (tls ? "mqtts://" : "mqtt://");
    std::string addr = member(obj, "address");
    if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
    return scheme + addr + ":" + member(obj, "port");
}

// The listeners that listen, comma-separated.
std::string listener_list() {
    const std::string health = mqtt_get_health_json();
    size_t p = health.find("\"listeners\":[");
    std::string out;
    while (p != std::string::npos) {
        p = health.find("{\"transport\":", p);
        if (p == std::string::npos) break;
        const size_t end = health.find('}', p);
        const std::string obj = health.substr(p, end == std::string::npos ? end : end - p + 1);
        p = end;
        if (member(obj, "listening") != "true") continue;
        if (!out.empty()) out += ", ";
        out += listener_url(obj);
    }
    return out;
}

std::string credentials(const start_facts &f) {
    std::string from;
    if (!f.auth_file.empty()) from = "credentials from " + f.auth_file;
    if (!f.password_file.empty())
        from += (from.empty() ? "passwords from " : " and passwords from ") + f.password_file;
    if (from.empty()) return "no credentials check";
    return from +
           (f.allow_anonymous ? ", anonymous clients allowed" : ", anonymous clients refused");
}

} // namespace

std::string start_line(const start_facts &f) {
    std::string line = std::string("cove ") + mqtt_version() + " listening on " + listener_list();
    if (!f.metrics.empty()) line += ", metrics on http://" + f.metrics + "/metrics";
    line += f.basic_mqtt ? " (basic MQTT as version 1.4; " : " (full MQTT 3.1, 3.1.1 and 5; ";
    line += credentials(f) + "; ";
    line += f.acl_file.empty() ? std::string("no ACL file") : "ACL from " + f.acl_file;
    line += f.persist ? "; state in " + f.data_dir : std::string("; state in memory");
    line += "; up to " + std::to_string(f.connections) + " connections";
    line += f.threads == 1 ? std::string(" on 1 thread)")
                           : " on " + std::to_string(f.threads) + " threads)";
    return line;
}
