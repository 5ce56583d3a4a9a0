// SUBSCRIBE and UNSUBSCRIBE over real sockets: SUBACK/UNSUBACK bytes for both
// levels, filter validation, the subscription list, truncated bodies, retained deliveries.
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "protocol/connection.h"
#include "protocol/state/records.h"
#include "test_support.h"
#include "transport/transport.h"

using namespace ct;

namespace {

// Drives a live broker through sockets on the fixture's port and checks two views of each outcome:
// the raw reply bytes, and the broker's own lists, which sit in the same process and are read
// under s_mutex. Tests wait for the reply before they look at a list, because the socket and the
// test thread are otherwise unsynchronised. Where a packet has no reply of its own, a ping (C0 00,
// answered by D0 00) on the same connection takes that role.
class Subscribe : public BrokerFixture {};

// The connection's subscriptions, list order, as "filter:qos".
std::vector<std::string> subs_of(const char *client_id) {
    // Held for the whole walk, as the broker may change the client and subscription lists
    // meanwhile. The mutex is not recursive, so a caller must not already hold it.
    std::lock_guard<std::mutex> lock(s_mutex);
    std::vector<std::string> out;
    for (client *c = s_broker.clients; c; c = c->next) {
        // The walk goes on after a match, so two listed connections with one id would both add
        // their filters. An id that is not connected gives an empty result, just like a connection
        // without subscriptions.
        if (strcmp(mq(c)->client_id, client_id) != 0) continue;
        for (subscription *s = mq(c)->subs; s; s = s->next)
            out.push_back(std::string(s->filter) + ":" + std::to_string(s->qos));
    }
    return out;
}

// Builds only the part after the fixed header, so a test can append broken bytes before packet()
// frames the whole. It writes no property length, which makes the body fit level 4 but not level
// 5.
bytes sub_body(uint16_t pid, const std::vector<std::pair<std::string, int>> &filters) {
    bytes body{(uint8_t)(pid >> 8), (uint8_t)(pid & 255)};
    for (auto &f : filters) {
        body = concat({body, mqtt_str(f.first)});
        body.push_back((uint8_t)f.second);
    }
    return body;
}

bytes unsub_packet(uint16_t pid, const std::vector<std::string> &filters, int level = 4) {
    bytes body{(uint8_t)(pid >> 8), (uint8_t)(pid & 255)};
    // Level 5 puts a property length between the packet id and the first filter; 0 means no
    // properties. Without it the first filter's length bytes would be read as properties.
    if (level == 5) body.push_back(0);
    for (auto &f : filters)
        body = concat({body, mqtt_str(f)});
    return packet(0xA2, body);
}

} // namespace

TEST_F(Subscribe, SubackForTwoFilters) {
    TestClient c(port);
    ASSERT_TRUE(c.handshake("s"));
    ASSERT_TRUE(c.send(subscribe_packet(0x0A, {{"a/+", 1}, {"b/#", 0}})));
    // The codes follow the order of the request (a/+ gets 01, b/# gets 00), while the stored list
    // runs the other way.
    EXPECT_TRUE(c.expect_hex("90 04 00 0A 01 00"));
    // Newest first.
    EXPECT_EQ((std::vector<std::string>{"b/#:0", "a/+:1"}), subs_of("s"));
}

TEST_F(Subscribe, GrantedQosTable) {
    TestClient c(port);
    ASSERT_TRUE(c.handshake("s"));
    ASSERT_TRUE(c.send(subscribe_packet(1, {{"q0", 0}, {"q1", 1}, {"q2", 2}, {"q3", 3}})));
    // Requests for 2 and 3 are both granted 1, so a grant never exceeds 1 here and the
    // out-of-range value 3 is not answered with 80.
    EXPECT_TRUE(c.expect_hex("90 06 00 01 00 01 01 01"));
    // Option bits above the QoS (level 5 flags) do not change the grant.
    ASSERT_TRUE(c.send(subscribe_packet(2, {{"opt", 0x2C}})));
    // 0x2C is 0010 1100 in binary. Its low two bits are 00, so the grant is 0 although higher bits
    // are set.
    EXPECT_TRUE(c.expect_hex("90 03 00 02 00"));
}

TEST_F(Subscribe, FilterValidityInSuback) {
    struct Case {
        const char *filter;
        const char *code;
    } cases[] = {
        {"a/#/b", "80"}, {"a#", "80"}, {"a+", "80"},     {"+a", "80"},
        {"a/+b", "80"},  {"#", "01"},  {"+", "01"},      {"+/+", "01"},
        {"a/+/b", "01"}, {"/#", "01"}, {"$SYS/#", "01"},
    };
    TestClient c(port);
    ASSERT_TRUE(c.handshake("s"));
    uint16_t pid = 1;
    for (const auto &tc : cases) {
        ASSERT_TRUE(c.send(subscribe_packet(pid, {{tc.filter, 1}})));
        char want[32];
        // The id's high byte is written as a fixed 00, which holds while the table has fewer than
        // 256 rows. The codes expected show the rule: a wildcard must fill a whole level, and #
        // must also be the last one.
        snprintf(want, sizeof want, "90 03 00 %02X %s", pid, tc.code);
        EXPECT_TRUE(c.expect_hex(want)) << tc.filter;
        pid++;
    }
    // Only the valid ones are stored.
    EXPECT_EQ((std::vector<std::string>{"$SYS/#:1", "/#:1", "a/+/b:1", "+/+:1", "+:1", "#:1"}),
              subs_of("s"));
    // An empty filter is invalid too.
    ASSERT_TRUE(c.send(subscribe_packet(99, {{"", 0}})));
    EXPECT_TRUE(c.expect_hex("90 03 00 63 80"));
}

TEST_F(Subscribe, ResubscribeUpdatesInPlace) {
    TestClient c(port);
    ASSERT_TRUE(c.handshake("s"));
    ASSERT_TRUE(c.send(subscribe_packet(1, {{"a/b", 0}, {"x", 0}})));
    EXPECT_TRUE(c.expect_hex("90 04 00 01 00 00"));
    ASSERT_TRUE(c.send(subscribe_packet(2, {{"a/b", 1}})));
    EXPECT_TRUE(c.expect_hex("90 03 00 02 01"));
    // Removing and adding a/b again would put it at the head. Its place behind x shows that the
    // existing record was changed.
    EXPECT_EQ((std::vector<std::string>{"x:0", "a/b:1"}), subs_of("s"));
}

TEST_F(Subscribe, ThirtyThreeFiltersGiveThirtyTwoCodes) {
    std::vector<std::pair<std::string, int>> filters;
    for (int i = 0; i < 33; i++)
        filters.push_back({"f/" + std::to_string(i), 1});
    TestClient c(port);
    ASSERT_TRUE(c.handshake("s"));
    ASSERT_TRUE(c.send(subscribe_packet(7, filters)));
    // The remaining length 0x22 is 34: two id bytes plus 32 codes. The filter past the limit gets
    // no code at all, so the client sees one code fewer than it sent filters.
    EXPECT_TRUE(c.expect(concat({hex("90 22 00 07"), bytes(32, 0x01)})));
    auto subs = subs_of("s");
    EXPECT_EQ(32u, subs.size());
    for (auto &s : subs)
        EXPECT_NE("f/32:1", s);
    // Index 31 is the last of the 32 handled filters, and the newest record stands at the front.
    EXPECT_EQ("f/31:1", subs.front());
}

TEST_F(Subscribe, LongFilterStoredAsFirst255Bytes) {
    TestClient c(port);
    ASSERT_TRUE(c.handshake("s"));
    const std::string filter = std::string(250, 'a') + "/" + std::string(49, 'b'); // 300 bytes
    ASSERT_TRUE(c.send(subscribe_packet(1, {{filter, 0}})));
    EXPECT_TRUE(c.expect_hex("90 03 00 01 00"));
    // The 255 bytes kept are the 250 a's, the slash and four of the 49 b's. The grant is still an
    // ordinary 00, so the reply does not reveal the cut.
    EXPECT_EQ((std::vector<std::string>{filter.substr(0, 255) + ":0"}), subs_of("s"));
    // A filter holding a NUL byte ends there.
    ASSERT_TRUE(c.send(subscribe_packet(2, {{std::string("n\0x", 3), 0}})));
    EXPECT_TRUE(c.expect_hex("90 03 00 02 00"));
    EXPECT_EQ("n:0", subs_of("s").front());
}

TEST_F(Subscribe, Level5AcksCarryAPropertyLength) {
    TestClient c(port);
    ASSERT_TRUE(c.handshake("s5", 5));
    ASSERT_TRUE(c.send(subscribe_packet(0x0102, {{"a/+", 1}, {"a#", 0}}, 5)));
    EXPECT_TRUE(c.expect_hex("90 05 01 02 00 01 80"));
    // Properties of the SUBSCRIBE (here a subscription identifier) are skipped.
    ASSERT_TRUE(c.send(packet(0x82, concat({hex("00 03 02 0B 05"), mqtt_str("p"), hex("01")}))));
    EXPECT_TRUE(c.expect_hex("90 04 00 03 00 01"));
    ASSERT_TRUE(c.send(unsub_packet(4, {"a/+", "never", "p"}, 5)));
    // The zero after the id is the property length. Then come 00 for a/+, 11 for the filter that
    // was not held, and 00 for p.
    EXPECT_TRUE(c.expect_hex("B0 06 00 04 00 00 11 00"));
    EXPECT_TRUE(subs_of("s5").empty());
}

TEST_F(Subscribe, UnsubscribeIsExactText) {
    TestClient c(port);
    ASSERT_TRUE(c.handshake("s"));
    ASSERT_TRUE(c.send(subscribe_packet(1, {{"a/b", 0}, {"c", 1}})));
    EXPECT_TRUE(c.expect_hex("90 04 00 01 00 01"));
    ASSERT_TRUE(c.send(unsub_packet(0x0B0C, {"a/+"}))); // no wildcard matching
    EXPECT_TRUE(c.expect_hex("B0 02 0B 0C"));
    // With no codes at level 4, the acknowledgement looks the same whether or not anything was
    // removed, so only the list can show that a/+ left a/b alone.
    EXPECT_EQ((std::vector<std::string>{"c:1", "a/b:0"}), subs_of("s"));
    ASSERT_TRUE(c.send(unsub_packet(2, {"never"}))); // level 4: never any codes
    EXPECT_TRUE(c.expect_hex("B0 02 00 02"));
    ASSERT_TRUE(c.send(unsub_packet(3, {"a/b", "c"})));
    EXPECT_TRUE(c.expect_hex("B0 02 00 03"));
    EXPECT_TRUE(subs_of("s").empty());
}

// Truncated and inconsistent bodies: the answer lists codes for the filters
// handled before the problem; nothing is ever read past the body.
TEST_F(Subscribe, MalformedBodiesTable) {
    // In level 5 replies the first 00 after the id is the property length, not a code. With the
    // options byte missing, the filter counts as QoS 0 and gets code 00. In the long filter row,
    // 80 80 cannot end a property length, so it is read as the filter length 0x8080, or 32896;
    // exactly that many bytes follow, then options 01, hence one code 01.
    struct Case {
        const char *name;
        int level;
        bytes pkt;
        const char *reply; // hex; empty when the packet is ignored
    } cases[] = {
        {"no filter", 4, hex("82 02 00 01"), "90 02 00 01"},
        {"no filter, level 5", 5, hex("82 02 00 01"), "90 03 00 01 00"},
        {"property block only", 5, hex("82 03 00 01 00"), "90 03 00 01 00"},
        {"body of 1 byte", 4, hex("82 01 00"), ""},
        {"empty body", 4, hex("82 00"), ""},
        {"half a length field", 4, hex("82 03 00 01 00"), "90 02 00 01"},
        {"first filter past the end", 4, hex("82 05 00 01 00 05 61"), "90 02 00 01"},
        {"second filter past the end", 4,
         packet(0x82, concat({sub_body(1, {{"a", 1}}), hex("00 09 62")})), "90 03 00 01 01"},
        {"second filter's length cut", 4,
         packet(0x82, concat({sub_body(1, {{"a", 1}}), hex("00")})), "90 03 00 01 01"},
        {"options byte missing", 4, packet(0x82, concat({hex("00 01"), mqtt_str("a")})),
         "90 03 00 01 00"},
        {"property block past the end", 5, hex("82 05 00 01 09 00 00"), "90 03 00 01 00"},
        // An undecodable property length: the body is read as if there were
        // none, so the same bytes are taken as the first filter's length.
        {"property length runs out", 5, hex("82 05 00 01 80 80 80"), "90 03 00 01 00"},
        {"fourth property length byte continues", 5, hex("82 06 00 01 FF FF FF FF"),
         "90 03 00 01 00"},
        {"long filter read after an undecodable property length", 5,
         packet(0x82, concat({hex("00 01 80 80"), bytes(0x8080, 0x80), hex("01")})),
         "90 04 00 01 00 01"},
    };
    for (const auto &tc : cases) {
        // A new connection for each row, because the protocol level is fixed by the CONNECT.
        TestClient c(port);
        ASSERT_TRUE(c.handshake("m", tc.level)) << tc.name;
        ASSERT_TRUE(c.send(tc.pkt)) << tc.name;
        if (tc.reply[0]) {
            EXPECT_TRUE(c.expect_hex(tc.reply)) << tc.name;
        }
        // The connection stays and the next packet is read in step.
        ASSERT_TRUE(c.send_hex("C0 00")) << tc.name;
        EXPECT_TRUE(c.expect_hex("D0 00")) << tc.name;
    }
}

TEST_F(Subscribe, MalformedUnsubscribeTable) {
    // The last row first reads "a", which is not held and gets 11. It then meets a length of 7
    // with only two bytes left and stops, so the reply has a single code.
    struct Case {
        const char *name;
        int level;
        bytes pkt;
        const char *reply;
    } cases[] = {
        {"no filter", 4, hex("A2 02 00 01"), "B0 02 00 01"},
        {"no filter, level 5", 5, hex("A2 02 00 01"), "B0 03 00 01 00"},
        {"body of 1 byte", 4, hex("A2 01 00"), ""},
        {"filter past the end", 5, hex("A2 06 00 01 00 00 05 61"), "B0 03 00 01 00"},
        {"second filter past the end", 5, hex("A2 0A 00 01 00 00 01 61 00 07 62 62"),
         "B0 04 00 01 00 11"},
    };
    for (const auto &tc : cases) {
        TestClient c(port);
        ASSERT_TRUE(c.handshake("m", tc.level)) << tc.name;
        ASSERT_TRUE(c.send(tc.pkt)) << tc.name;
        if (tc.reply[0]) {
            EXPECT_TRUE(c.expect_hex(tc.reply)) << tc.name;
        }
        ASSERT_TRUE(c.send_hex("C0 00")) << tc.name;
        EXPECT_TRUE(c.expect_hex("D0 00")) << tc.name;
    }
}

TEST_F(Subscribe, ThirtyThreeUnsubscribeFiltersGiveThirtyTwoCodes) {
    std::vector<std::string> filters;
    for (int i = 0; i < 33; i++)
        filters.push_back("u/" + std::to_string(i));
    TestClient c(port);
    ASSERT_TRUE(c.handshake("u5", 5));
    ASSERT_TRUE(c.send(subscribe_packet(1, {{"u/32", 0}, {"u/0", 0}}, 5)));
    EXPECT_TRUE(c.expect_hex("90 05 00 01 00 00 00"));
    ASSERT_TRUE(c.send(unsub_packet(2, filters, 5)));
    // The remaining length 0x23 is 35: two id bytes, the property length and 32 codes. The first
    // code is 00 because u/0 was held; u/1 to u/31 were not and give 31 times 11.
    EXPECT_TRUE(c.expect(concat({hex("B0 23 00 02 00 00"), bytes(31, 0x11)})));
    EXPECT_EQ((std::vector<std::string>{"u/32:0"}), subs_of("u5")); // the 33rd stays
}

TEST_F(Subscribe, RetainedDeliveredAfterSubackAtTheLowerQos) {
    TestClient pub(port);
    ASSERT_TRUE(pub.handshake("pub"));
    ASSERT_TRUE(pub.send(publish_packet("t/1", str_bytes("v"), 1, 9, true)));
    // The PUBACK has to arrive before the other connection subscribes, or the retained message
    // might not be stored yet.
    EXPECT_TRUE(pub.expect_hex("40 02 00 09"));

    TestClient c(port);
    ASSERT_TRUE(c.handshake("s"));
    ASSERT_TRUE(c.send(subscribe_packet(1, {{"t/#", 0}})));
    EXPECT_TRUE(c.expect_hex("90 03 00 01 00"));
    EXPECT_TRUE(c.expect_hex("31 06 00 03 74 2F 31 76")); // QoS 0, retain, no identifier

    {
        std::lock_guard<std::mutex> lock(s_mutex);
        // Fixes the packet id of the next QoS 1 delivery so its bytes can be compared: 40 appears
        // below as 00 28. The QoS 0 delivery above carries no id.
        s_broker.out_pkt_id = 40;
    }
    ASSERT_TRUE(c.send(subscribe_packet(2, {{"t/#", 1}}))); // sent again on re-subscribe
    EXPECT_TRUE(c.expect_hex("90 03 00 02 01"));
    EXPECT_TRUE(c.expect_hex("33 08 00 03 74 2F 31 00 28 76"));
    EXPECT_TRUE(c.expect_silence());
}

TEST_F(Subscribe, RetainedOrderAndOncePerMatchingFilter) {
    TestClient pub(port);
    ASSERT_TRUE(pub.handshake("pub"));
    ASSERT_TRUE(pub.send(publish_packet("r/a", str_bytes("1"), 0, 0, true)));
    ASSERT_TRUE(pub.send(publish_packet("r/b", str_bytes("2"), 0, 0, true)));
    ASSERT_TRUE(pub.send(publish_packet("other", str_bytes("3"), 0, 0, true)));
    // QoS 0 publishes get no acknowledgement. The broker reads one connection's packets in order,
    // so the ping reply shows that all three were taken in before anyone subscribes.
    ASSERT_TRUE(pub.send_hex("C0 00"));
    ASSERT_TRUE(pub.expect_hex("D0 00"));

    TestClient c(port);
    ASSERT_TRUE(c.handshake("s"));
    // The invalid filter "r#" sends nothing; "r/a" and "r/+" both match r/a.
    ASSERT_TRUE(c.send(subscribe_packet(1, {{"r/+", 0}, {"r#", 0}, {"r/a", 0}})));
    EXPECT_TRUE(c.expect_hex("90 05 00 01 00 80 00"));
    EXPECT_TRUE(c.expect_hex("31 06 00 03 72 2F 62 32")); // newest first
    EXPECT_TRUE(c.expect_hex("31 06 00 03 72 2F 61 31"));
    EXPECT_TRUE(c.expect_hex("31 06 00 03 72 2F 61 31"));
    EXPECT_TRUE(c.expect_silence());

    // Level 5 retained deliveries carry an empty property block.
    TestClient d(port);
    ASSERT_TRUE(d.handshake("s5", 5));
    ASSERT_TRUE(d.send(subscribe_packet(1, {{"other", 1}}, 5)));
    EXPECT_TRUE(d.expect_hex("90 04 00 01 00 01"));
    // The subscription was granted 1 but the message was published at QoS 0, so it goes out at 0,
    // without a packet id. The 00 before the payload byte 33 is the property length.
    EXPECT_TRUE(d.expect_hex("31 09 00 05 6F 74 68 65 72 00 33"));
}

// A SUBSCRIBE finds the filter a connection already holds (to update it in
// place) and an UNSUBSCRIBE the one to remove, among many, after the list has
// moved to the session and back and through a takeover.
TEST_F(Subscribe, HeldFilterFoundAfterTheListMoves) {
    // Connects without a clean session, so the subscriptions outlive the socket. The third CONNACK
    // byte is the session present flag: 0 for the first connection, 1 for those that resume.
    auto connect = [&](TestClient &c, bool present) {
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_TRUE(c.send(connect_packet("mover", 4, false)));
        ASSERT_TRUE(c.expect(bytes{0x20, 0x02, (uint8_t)(present ? 1 : 0), 0x00}));
    };
    TestClient first;
    connect(first, false);
    std::vector<std::string> want;
    for (int p = 0; p < 8; p++) {
        std::vector<std::pair<std::string, int>> f;
        // 25 filters per packet stays below the limit of 32 codes, so eight packets store all 200,
        // f/0 to f/199.
        for (int i = 0; i < 25; i++)
            f.push_back({"f/" + std::to_string(p * 25 + i), 0});
        ASSERT_TRUE(first.send(subscribe_packet((uint16_t)(p + 1), f)));
        // Two bytes of fixed header, two of packet id and 25 codes make 29.
        ASSERT_EQ(29u, first.recv_packet().size());
        for (const auto &x : f) // each new one at the head
            want.insert(want.begin(), x.first + ":0");
    }
    ASSERT_EQ(want, subs_of("mover"));
    first.close();
    // Closing the socket only starts the detach. Connecting before the session has let go of its
    // client would test a takeover, which comes later, instead of a list parked in the session.
    ASSERT_TRUE(wait_until(2000, [] {
        std::lock_guard<std::mutex> lock(s_mutex);
        for (session *s = s_broker.sessions; s; s = s->next)
            if (!strcmp(s->client_id, "mover")) return s->attached_client == nullptr;
        return false;
    }));
    TestClient second, third;
    connect(second, true);
    ASSERT_EQ(want, subs_of("mover"));
    // Updated in place: same place in the list, the new QoS, no second record.
    ASSERT_TRUE(second.send(subscribe_packet(20, {{"f/7", 1}, {"f/150", 1}})));
    EXPECT_TRUE(second.expect_hex("90 04 00 14 01 01"));
    for (std::string &w : want)
        if (w == "f/7:0" || w == "f/150:0") w[w.size() - 1] = '1';
    EXPECT_EQ(want, subs_of("mover"));
    // A takeover: the list goes to the new connection.
    connect(third, true);
    EXPECT_TRUE(second.expect_closed());
    ASSERT_TRUE(third.send(subscribe_packet(21, {{"f/7", 0}})));
    EXPECT_TRUE(third.expect_hex("90 03 00 15 00"));
    for (std::string &w : want)
        if (w == "f/7:1") w = "f/7:0";
    // f/0 is the oldest record and therefore the tail, while f/150 lies in the middle, so both
    // kinds of removal are covered.
    ASSERT_TRUE(third.send(unsub_packet(22, {"f/150", "f/0"})));
    EXPECT_TRUE(third.expect_hex("B0 02 00 16"));
    std::erase(want, "f/150:1");
    std::erase(want, "f/0:0");
    EXPECT_EQ(want, subs_of("mover"));
    // What was removed delivers nothing; what is held delivers once.
    TestClient pub(port);
    ASSERT_TRUE(pub.handshake("pub"));
    // Published before f/7 on the same connection, so a wrongly kept f/150 would be delivered
    // first and fail the byte comparison. The silence afterwards rules out a second copy of f/7.
    ASSERT_TRUE(pub.send(publish_packet("f/150", str_bytes("gone"))));
    ASSERT_TRUE(pub.send(publish_packet("f/7", str_bytes("held"))));
    EXPECT_TRUE(third.expect_hex("30 09 00 03 66 2F 37 68 65 6C 64"));
    EXPECT_TRUE(third.expect_silence(200));
    // A clean session ends it for the next test.
    third.close();
    TestClient end(port);
    ASSERT_TRUE(end.handshake("mover"));
}
