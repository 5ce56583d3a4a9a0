// The clients report: who is connected, from where, with what protocol,
// subscriptions and traffic; records on their way out are not listed.
#include <string>

#include "cove.h"
#include "probe.h"
#include "test_support.h"

using namespace ct;

namespace {
class ClientsReport : public BrokerFixture {};
} // namespace

TEST_F(ClientsReport, ListsEveryConnectedClientWithItsDetails) {
    EXPECT_STREQ("[]", mqtt_get_clients_json());
    TestClient a(port), b(port), pending(port);
    connect_opts o;
    o.client_id = "alpha";
    o.keepalive = 30;
    o.has_user = true;
    // The quote must be escaped in the JSON and come back unchanged once parsed below.
    o.user = "al\"ice";
    ASSERT_TRUE(a.send(connect_packet(o)));
    ASSERT_TRUE(a.expect_hex("20 02 00 00"));
    ASSERT_TRUE(b.handshake("beta", 5));
    ASSERT_TRUE(a.send(subscribe_packet(1, {{"r/#", 1}, {"x", 0}})));
    ASSERT_TRUE(a.expect_hex("90 04 00 01 01 00"));
    ASSERT_TRUE(b.send(publish_packet("r/1", str_bytes("hello"), 0, 0, false, 5)));
    // Waiting for the delivery ensures the publish has been routed before the report is taken; the
    // message counts below depend on it.
    ASSERT_TRUE(parse_publish(a.recv_packet()).ok);

    json_doc d(mqtt_get_clients_json());
    ASSERT_EQ(2u, d.size()) << mqtt_get_clients_json(); // "pending" never sent CONNECT
    yyjson_val *ca = d.at(0), *cb = d.at(1);
    // Compares the names as one string, so adding, dropping or reordering a field fails here.
    EXPECT_EQ("client_id,username,peer,peer_port,listener,protocol_level,keepalive,"
              "connected_since,subscriptions,bytes_in,bytes_out,messages_in,messages_out,"
              "queued_bytes,inflight,session_queue",
              keys_of(ca));
    EXPECT_EQ("alpha", str_of(ca, "client_id"));
    EXPECT_EQ("al\"ice", str_of(ca, "username"));
    EXPECT_EQ("127.0.0.1", str_of(ca, "peer"));
    EXPECT_GT(int_of(ca, "peer_port"), 0);
    EXPECT_EQ("tcp", str_of(ca, "listener"));
    EXPECT_EQ(4, int_of(ca, "protocol_level"));
    EXPECT_EQ(30, int_of(ca, "keepalive"));
    // A lower bound only; zero or an uptime in seconds would fall short of it.
    EXPECT_GT(int_of(ca, "connected_since"), 1700000000);
    yyjson_val *subs = yyjson_obj_get(ca, "subscriptions");
    ASSERT_EQ(2u, yyjson_arr_size(subs));
    // Newest first, as the connection's list keeps them.
    EXPECT_EQ("x", str_of(yyjson_arr_get(subs, 0), "filter"));
    EXPECT_EQ("r/#", str_of(yyjson_arr_get(subs, 1), "filter"));
    EXPECT_EQ(1, int_of(yyjson_arr_get(subs, 1), "qos"));
    EXPECT_EQ(1, int_of(ca, "messages_out"));
    // SUBSCRIBE adds to alpha's bytes but not to its messages.
    EXPECT_EQ(0, int_of(ca, "messages_in"));
    EXPECT_EQ(1, int_of(cb, "messages_in"));
    EXPECT_EQ(5, int_of(cb, "protocol_level"));
    // CONNECT + SUBSCRIBE of alpha; CONNACK + SUBACK + PUBLISH back to it.
    EXPECT_EQ(
        (long long)(connect_packet(o).size() + subscribe_packet(1, {{"r/#", 1}, {"x", 0}}).size()),
        int_of(ca, "bytes_in"));
    // CONNACK 4, SUBACK 6, then PUBLISH 12 (fixed header 2, topic length 2, "r/1" 3, "hello" 5),
    // making 22. QoS 0 carries no packet identifier, and alpha speaks level 4, so no property
    // length byte is added although beta published over MQTT 5.
    EXPECT_EQ(4 + 6 + (2 + 2 + 3 + 5), int_of(ca, "bytes_out"));
    EXPECT_EQ(0, int_of(ca, "queued_bytes"));

    b.close();
    // The broker notices the close in its own time, hence the wait; alpha alone remains, as
    // pending still does not count.
    ASSERT_TRUE(wait_until(5000, [] { return json_doc(mqtt_get_clients_json()).size() == 1; }));
}
