// The metrics report: every sample has its HELP and TYPE lines, counters end
// in _total, and the values follow the traffic and the connections.
#include <map>
#include <sstream>
#include <string>

#include "cove.h"
#include "probe.h"
#include "test_support.h"

using namespace ct;

namespace {

// Compares a scrape taken before known traffic with one taken after it. samples() turns the report
// text into a map and checks its format on the way, so each scrape in the test is also a format
// check. Message totals are compared as differences from the first scrape, while gauges such as
// the connected clients are compared as plain values.
class Metrics : public BrokerFixture {};

// Sample values by name (with its labels); fails the test on a sample without
// HELP and TYPE of its family before it.
std::map<std::string, long long> samples() {
    std::map<std::string, long long> out;
    std::istringstream in(mqtt_get_metrics_text());
    std::string line, help, type, kind;
    while (std::getline(in, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            // The name runs from offset 7 to the next space: "# HELP cove_up text" has that space
            // at 14, so 7 characters give "cove_up".
            help = line.substr(7, line.find(' ', 7) - 7);
        } else if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream t(line.substr(7));
            t >> type >> kind;
        } else {
            std::istringstream s(line);
            std::string name;
            long long v = 0;
            s >> name >> v;
            // A labelled sample belongs to the family named before its '{'.
            const std::string family = name.substr(0, name.find('{'));
            // help and type keep their values from line to line, so several labelled samples may
            // follow one pair of header lines.
            EXPECT_EQ(help, family) << line;
            EXPECT_EQ(type, family) << line;
            EXPECT_TRUE(kind == "counter" || kind == "gauge") << line;
            // Checks both directions: a counter without the suffix fails, and so does a gauge with
            // it. The size test rules out a family named just "_total".
            EXPECT_EQ(kind == "counter", family.size() > 6 && family.ends_with("_total")) << line;
            // The key includes the labels, so one family may appear once per label set.
            EXPECT_EQ(0u, out.count(name)) << "twice: " << name;
            out[name] = v;
        }
    }
    return out;
}

} // namespace

TEST_F(Metrics, FollowTrafficAndConnections) {
    auto before = samples();
    EXPECT_EQ(1, before["cove_up"]);
    EXPECT_EQ(0, before["cove_clients_connected"]);
    TestClient sub(port), pub(port);
    ASSERT_TRUE(sub.handshake("sub"));
    // Two filters in one packet account for the two subscriptions expected below.
    ASSERT_TRUE(sub.send(subscribe_packet(1, {{"m/#", 0}, {"n", 0}})));
    ASSERT_TRUE(sub.expect_hex("90 04 00 01 00 00"));
    ASSERT_TRUE(pub.handshake("pub"));
    // The last argument sets the retain flag, which gives the one retained message; the host's
    // publish below leaves it unset.
    ASSERT_TRUE(pub.send(publish_packet("m/1", str_bytes("x"), 0, 0, true)));
    ASSERT_TRUE(parse_publish(sub.recv_packet()).ok);
    mqtt_publish("m/2", "y", 0, 0);
    ASSERT_TRUE(parse_publish(sub.recv_packet()).ok);

    auto m = samples();
    EXPECT_EQ(2, m["cove_clients_connected"]);
    // Only pub's message counts as received, but both it and the host's message went out to sub:
    // one in, two out.
    EXPECT_EQ(before["cove_messages_received_total"] + 1, m["cove_messages_received_total"]);
    EXPECT_EQ(before["cove_messages_sent_total"] + 2, m["cove_messages_sent_total"]);
    EXPECT_EQ(before["cove_host_messages_published_total"] + 1,
              m["cove_host_messages_published_total"]);
    EXPECT_EQ(1, m["cove_retained_messages"]);
    EXPECT_EQ(2, m["cove_subscriptions"]);
    EXPECT_EQ(stat("bytes_in"), m["cove_bytes_received_total"]);
    EXPECT_EQ(stat("bytes_out"), m["cove_bytes_sent_total"]);
    // Looks names up with count(), because operator[] would insert a missing name with value 0 and
    // hide its absence.
    for (const char *guard :
         {"cove_connect_timeouts_total", "cove_keepalive_timeouts_total",
          "cove_backlog_closed_total", "cove_refused_full_total", "cove_too_large_total",
          "cove_invalid_topics_total", "cove_host_dropped_messages_total"})
        EXPECT_EQ(1u, m.count(guard)) << guard;
    // Both connections came through the classic TCP listener.
    EXPECT_EQ(2, m["cove_listener_connections{transport=\"tcp\",address=\"0.0.0.0\",port=\"" +
                   std::to_string(port) + "\",tls=\"false\"}"]);
    for (const char *added :
         {"cove_refused_logins_total", "cove_acl_denied_total{action=\"publish\"}",
          "cove_tls_handshake_failures_total", "cove_memory_used_bytes", "cove_memory_limit_bytes"})
        EXPECT_EQ(1u, m.count(added)) << added;

    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    // The report can still be read after the stop, and still has to pass the format checks.
    EXPECT_EQ(0, samples()["cove_up"]);
}
