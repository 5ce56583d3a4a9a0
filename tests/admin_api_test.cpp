// The administrative C API against a running broker with real clients:
// disconnecting a client (DISCONNECT 0x98 for MQTT 5, the will published),
// removing an offline session, the sessions, subscriptions and retained
// reports (paging, filters, Base64 for bytes that are not text), deleting a
// retained message, and the password and access checks a front end makes.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cove.h"
#include "probe.h"
#include "test_support.h"

using namespace ct;

namespace {

// Switches the broker to full MQTT mode around the base fixture. The order mirrors itself: the
// mode is set before the base SetUp and reset after the base TearDown, so the fixture works in one
// mode from start to end. Tests here share no client state; they build on port from the base.
class Admin : public BrokerFixture {
  protected:
    void SetUp() override {
        // A fatal failure here returns from SetUp before the base part runs, and GoogleTest then
        // skips the test body but still calls TearDown.
        ASSERT_EQ(0, mqtt_set_full_mqtt(1));
        BrokerFixture::SetUp();
    }
    void TearDown() override {
        BrokerFixture::TearDown();
        // The setting outlives the fixture object, and AdminBasic below expects basic mode, so it
        // has to be put back here.
        mqtt_set_full_mqtt(0);
        mqtt_set_acl_file(nullptr);
    }
};

// An MQTT 5 CONNECT with a property block and, optionally, a will.
bytes connect5(const std::string &id, const bytes &props, bool clean, const std::string &will_topic,
               const std::string &will_payload) {
    // Bit 0x02 is Clean Start and 0x04 the will flag, so a clean connect with a will sends 0x06.
    // The will's QoS and retain bits stay 0.
    uint8_t flags = clean ? 0x02 : 0;
    if (!will_topic.empty()) flags |= 0x04;
    // The two zero bytes after the flags are a keep alive of 0, which turns the timeout off. props
    // must hold the encoded properties without their length, since varlen adds it.
    bytes body = concat({mqtt_str("MQTT"), bytes{5, flags, 0, 0}, varlen((uint32_t)props.size()),
                         props, mqtt_str(id)});
    // The will fields come after the client identifier, in the order the protocol fixes: an empty
    // property block (the single 0), the topic, then the payload. They must appear exactly when
    // the will flag is set, so both places test will_topic.
    if (!will_topic.empty())
        body = concat({body, bytes{0}, mqtt_str(will_topic), mqtt_str(will_payload)});
    return packet(0x10, body);
}

// Connects c and subscribes at QoS 1. The ASSERT macros return only from this helper, so after a
// failure the calling test carries on with its next line.
void subscriber(TestClient &c, int port, const std::string &id, const std::string &filter) {
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_TRUE(c.handshake(id));
    ASSERT_TRUE(c.send(subscribe_packet(1, {{filter, 1}})));
    // The SUBACK repeats packet identifier 1 and grants QoS 1. Reading it here means later reads
    // on c start with what the subscription delivers.
    ASSERT_TRUE(c.expect_hex("90 03 00 01 01"));
}

// Fetches a fresh report on each call, which lets wait_until poll it until a client has gone.
bool client_listed(const std::string &id) {
    json_doc d(mqtt_get_clients_json());
    for (size_t i = 0; i < d.size(); i++)
        if (str_of(d.at(i), "client_id") == id) return true;
    return false;
}

// Returns the first match or null. The value points into the document behind d, so d has to stay
// alive while the result is used.
yyjson_val *find_by(const json_doc &d, const char *key, const std::string &value) {
    for (size_t i = 0; i < d.size(); i++)
        if (str_of(d.at(i), key) == value) return d.at(i);
    return nullptr;
}

// The topics of one retained page, joined by spaces.
std::string page_topics(const json_doc &d) {
    std::string out;
    yyjson_val *arr = yyjson_obj_get(d.root(), "messages");
    // yyjson reports size 0 for a null array, so the result is an empty string both for an empty
    // page and for one without "messages".
    for (size_t i = 0; i < yyjson_arr_size(arr); i++)
        out += (out.empty() ? "" : " ") + str_of(yyjson_arr_get(arr, i), "topic");
    return out;
}

} // namespace

TEST_F(Admin, DisconnectEndsTheClientAndPublishesItsWill) {
    TestClient sub, v5, v4;
    // The wills are not retained, so the subscriber has to be in place before either client is cut
    // off.
    subscriber(sub, port, "sub", "w/#");
    ASSERT_TRUE(v5.connect_to(port));
    ASSERT_TRUE(v5.send(connect5("five", {}, true, "w/five", "gone5")));
    // Only the packet type is compared, because an MQTT 5 CONNACK carries properties after the
    // reason code.
    ASSERT_EQ(0x20, v5.recv_packet()[0]);
    connect_opts o;
    o.client_id = "four";
    o.will = true;
    o.will_topic = "w/four";
    o.will_payload = "gone4";
    ASSERT_TRUE(v4.connect_to(port));
    ASSERT_TRUE(v4.send(connect_packet(o)));
    ASSERT_TRUE(v4.expect_hex("20 02 00 00"));

    // MQTT 5: DISCONNECT with reason 0x98, then the close; the will follows.
    ASSERT_EQ(0, mqtt_disconnect_client("five"));
    // Remaining length 2: the reason code 0x98 and an empty property block.
    EXPECT_TRUE(v5.expect_hex("E0 02 98 00"));
    EXPECT_TRUE(v5.expect_closed());
    publish_view w = parse_publish(sub.recv_packet(3000));
    ASSERT_TRUE(w.ok);
    EXPECT_EQ("w/five", w.topic);
    EXPECT_EQ("gone5", w.payload);

    // MQTT 3.1.1 has no server DISCONNECT: the connection is just closed.
    ASSERT_EQ(0, mqtt_disconnect_client("four"));
    EXPECT_TRUE(v4.expect_closed());
    // The first will was read before "four" was disconnected, so the next packet on sub can only
    // stem from this second disconnect.
    w = parse_publish(sub.recv_packet(3000));
    ASSERT_TRUE(w.ok);
    EXPECT_EQ("w/four", w.topic);
    EXPECT_TRUE(wait_until(2000, [] { return !client_listed("four") && !client_listed("five"); }));
    EXPECT_TRUE(client_listed("sub"));

    // Gone already, unknown, or no identifier at all.
    for (const char *id : {"four", "nobody", ""}) {
        EXPECT_EQ(-1, mqtt_disconnect_client(id)) << id;
        EXPECT_NE(nullptr, strstr(mqtt_last_error(), "mqtt_disconnect_client")) << id;
    }
    EXPECT_EQ(-1, mqtt_disconnect_client(nullptr));
    EXPECT_NE(nullptr, strstr(mqtt_last_error(), "needs a client identifier"));
}

// Uses no fixture, so no broker is started for it; it relies on earlier tests having stopped
// theirs.
TEST(AdminStopped, DisconnectNeedsARunningBroker) {
    EXPECT_EQ(-1, mqtt_disconnect_client("x"));
    EXPECT_STREQ("mqtt_disconnect_client: the broker is not running", mqtt_last_error());
}

TEST_F(Admin, RemoveSessionOnlyWhenOffline) {
    TestClient c, pub;
    ASSERT_TRUE(c.connect_to(port));
    connect_opts o;
    o.client_id = "keeper";
    // Without the clean flag the session outlives its connection. The same options serve again at
    // the end, when the client returns.
    o.clean = false;
    ASSERT_TRUE(c.send(connect_packet(o)));
    ASSERT_TRUE(c.expect_hex("20 02 00 00"));
    ASSERT_TRUE(c.send(subscribe_packet(1, {{"q/#", 1}})));
    ASSERT_TRUE(c.expect_hex("90 03 00 01 01"));

    // Refusal must leave the session intact, which the report below confirms with its one
    // subscription.
    EXPECT_EQ(-1, mqtt_remove_session("keeper"));
    EXPECT_STREQ("mqtt_remove_session: session \"keeper\" is online", mqtt_last_error());
    {
        json_doc d(mqtt_get_sessions_json());
        yyjson_val *s = find_by(d, "client_id", "keeper");
        ASSERT_NE(nullptr, s);
        EXPECT_TRUE(bool_of(s, "online"));
        EXPECT_EQ(1, int_of(s, "subscriptions"));
    }
    ASSERT_TRUE(c.send_hex("E0 00"));
    ASSERT_TRUE(c.expect_closed());
    // The publish has to come after the broker has dropped the connection, so that the message is
    // queued for the offline session.
    ASSERT_TRUE(wait_until(2000, [] { return !client_listed("keeper"); }));
    ASSERT_TRUE(pub.connect_to(port));
    ASSERT_TRUE(pub.handshake("pub"));
    ASSERT_TRUE(pub.send(publish_packet("q/1", str_bytes("hello"), 1, 7)));
    // The PUBACK for packet identifier 7 shows that the broker has taken the message before the
    // report is read.
    ASSERT_TRUE(pub.expect_hex("40 02 00 07"));
    {
        json_doc d(mqtt_get_sessions_json());
        yyjson_val *s = find_by(d, "client_id", "keeper");
        ASSERT_NE(nullptr, s);
        EXPECT_FALSE(bool_of(s, "online"));
        EXPECT_EQ(1, int_of(s, "subscriptions"));
        EXPECT_EQ(1, int_of(s, "queued"));
        // Only the payload counts: "hello" is 5 bytes, and the topic "q/1" is not added.
        EXPECT_EQ(5, int_of(s, "queued_bytes"));
        EXPECT_TRUE(yyjson_is_null(yyjson_obj_get(s, "expiry"))); // MQTT 3.1.1: until evicted
        // The subscription of the offline session is listed as such.
        json_doc subs(mqtt_get_subscriptions_json());
        yyjson_val *k = find_by(subs, "client_id", "keeper");
        ASSERT_NE(nullptr, k);
        EXPECT_FALSE(bool_of(k, "online"));
        EXPECT_EQ("q/#", str_of(k, "filter"));
    }
    ASSERT_EQ(0, mqtt_remove_session("keeper"));
    {
        json_doc d(mqtt_get_sessions_json());
        EXPECT_EQ(nullptr, find_by(d, "client_id", "keeper"));
    }
    EXPECT_EQ(-1, mqtt_remove_session("keeper"));
    EXPECT_STREQ("mqtt_remove_session: no session \"keeper\"", mqtt_last_error());
    EXPECT_EQ(-1, mqtt_remove_session(nullptr));
    // The client comes back to no session: nothing stored, nothing queued.
    TestClient again;
    ASSERT_TRUE(again.connect_to(port));
    ASSERT_TRUE(again.send(connect_packet(o)));
    // The third byte is the session present flag. It would be 01 if the old session had survived,
    // and the silence after it shows that "hello" went with the session.
    EXPECT_TRUE(again.expect_hex("20 02 00 00"));
    EXPECT_TRUE(again.expect_silence(300));
}

TEST_F(Admin, SessionExpiryAndSubscriptionOptions) {
    TestClient c;
    ASSERT_TRUE(c.connect_to(port));
    // Session Expiry Interval 3600.
    ASSERT_TRUE(c.send(connect5("opts", hex("11 00 00 0E 10"), false, "", "")));
    ASSERT_EQ(0x20, c.recv_packet()[0]);
    // SUBSCRIBE with Subscription Identifier 9, filter o/# with No Local,
    // Retain As Published, Retain Handling 2 and QoS 1.
    const bytes sub = packet(0x82, concat({hex("00 05 02 0B 09"), mqtt_str("o/#"), hex("2D")}));
    ASSERT_TRUE(c.send(sub));
    // Unlike the 3.1.1 answer there is a 00 for the empty property block between packet identifier
    // 5 and the granted QoS 1.
    ASSERT_TRUE(c.expect_hex("90 04 00 05 00 01"));
    {
        json_doc d(mqtt_get_subscriptions_json());
        yyjson_val *s = find_by(d, "client_id", "opts");
        ASSERT_NE(nullptr, s);
        EXPECT_TRUE(bool_of(s, "online"));
        EXPECT_EQ("o/#", str_of(s, "filter"));
        // These values come from the options byte 2D: 0x20 is Retain Handling 2, 0x08 Retain As
        // Published, 0x04 No Local and 0x01 the QoS.
        EXPECT_EQ(1, int_of(s, "qos"));
        EXPECT_TRUE(bool_of(s, "no_local"));
        EXPECT_TRUE(bool_of(s, "retain_as_published"));
        EXPECT_EQ(2, int_of(s, "retain_handling"));
        EXPECT_EQ(9, int_of(s, "subscription_id"));
        EXPECT_FALSE(bool_of(s, "shared"));
    }
    // A DISCONNECT without properties leaves the expiry interval from the CONNECT in force.
    ASSERT_TRUE(c.send_hex("E0 00"));
    ASSERT_TRUE(c.expect_closed());
    ASSERT_TRUE(wait_until(2000, [] { return !client_listed("opts"); }));
    json_doc d(mqtt_get_sessions_json());
    yyjson_val *s = find_by(d, "client_id", "opts");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(3600, int_of(s, "expiry"));
    // The remaining time is already running down, so ten seconds of slack are allowed for a slow
    // run.
    EXPECT_GE(int_of(s, "expires_in"), 3590);
    EXPECT_LE(int_of(s, "expires_in"), 3600);
}

TEST_F(Admin, RetainedPagesSortedByTopic) {
    TestClient pub;
    ASSERT_TRUE(pub.connect_to(port));
    ASSERT_TRUE(pub.handshake("pub"));
    // Stored out of order, with one beside the filter and one binary payload.
    for (const char *t : {"a/5", "a/2", "a/7", "b/1", "a/1", "a/6", "a/3", "a/4"})
        ASSERT_TRUE(pub.send(publish_packet(t, str_bytes(std::string("v-") + t), 0, 0, true)));
    ASSERT_TRUE(pub.send(publish_packet("a/bin", bytes{0x00, 0xFF, 0x10}, 0, 0, true)));
    // QoS 0 publishes are not acknowledged, so the stored count is polled: eight text messages
    // plus a/bin make 9.
    ASSERT_TRUE(wait_until(2000, [] { return stat("retained_count") == 9; }));

    json_doc p1(mqtt_get_retained_json("a/+", 3, nullptr));
    EXPECT_EQ("a/1 a/2 a/3", page_topics(p1));
    EXPECT_EQ("a/3", str_of(p1.root(), "next"));
    // Counts the matches from the start of this page, its own three included: a/1 to a/7 and a/bin
    // are 8, while b/1 lies outside the filter.
    EXPECT_EQ(8, int_of(p1.root(), "remaining"));
    yyjson_val *first = yyjson_arr_get(yyjson_obj_get(p1.root(), "messages"), 0);
    EXPECT_EQ("v-a/1", str_of(first, "payload"));
    EXPECT_EQ(5, int_of(first, "payload_len"));
    // The cursor is exclusive: passing the "next" value a/3 resumes at a/4.
    json_doc p2(mqtt_get_retained_json("a/+", 3, "a/3"));
    EXPECT_EQ("a/4 a/5 a/6", page_topics(p2));
    json_doc p3(mqtt_get_retained_json("a/+", 3, "a/6"));
    // Two of three places are filled, so this is the last page and "next" is null. a/7 sorts
    // before a/bin because the byte '7' is lower than 'b'.
    EXPECT_EQ("a/7 a/bin", page_topics(p3));
    EXPECT_TRUE(yyjson_is_null(yyjson_obj_get(p3.root(), "next")));
    // A payload that is not text comes in Base64.
    yyjson_val *bin = yyjson_arr_get(yyjson_obj_get(p3.root(), "messages"), 1);
    EXPECT_EQ("<none>", str_of(bin, "payload"));
    // The bytes 00 FF 10 are 24 bits, which split into the sextets 0, 15, 60 and 16: A, P, 8 and
    // Q, with no padding.
    EXPECT_EQ("AP8Q", str_of(bin, "payload_b64"));

    // The default filter is "#", the default page 100; an exact topic is one lookup.
    json_doc all(mqtt_get_retained_json(nullptr, 0, nullptr));
    EXPECT_EQ("a/1 a/2 a/3 a/4 a/5 a/6 a/7 a/bin b/1", page_topics(all));
    // An empty cursor starts at the beginning, just as null does.
    json_doc one(mqtt_get_retained_json("b/1", 10, ""));
    EXPECT_EQ("b/1", page_topics(one));
    json_doc none(mqtt_get_retained_json("c/#", 10, ""));
    EXPECT_EQ("", page_topics(none));

    // Malformed filters and limits are refused with the reason.
    for (const char *f : {"a/#/b", "a+", "#/x", "a/b#"}) {
        // A # must be the last level and stand alone in it, and a + must fill its whole level;
        // each of these breaks one of those rules.
        EXPECT_EQ(nullptr, mqtt_get_retained_json(f, 10, nullptr)) << f;
        EXPECT_STREQ("mqtt_get_retained_json: invalid filter", mqtt_last_error());
    }
    // This one has no wildcard at all; its 300 bytes alone get it refused.
    EXPECT_EQ(nullptr, mqtt_get_retained_json(std::string(300, 'a').c_str(), 10, nullptr));
    for (int limit : {-1, 1001}) {
        EXPECT_EQ(nullptr, mqtt_get_retained_json("#", limit, nullptr)) << limit;
        EXPECT_NE(nullptr, strstr(mqtt_last_error(), "the limit must be"));
    }

    // Deleting: the message is gone for later subscribers; a second delete fails.
    ASSERT_EQ(0, mqtt_delete_retained("a/1"));
    EXPECT_EQ(-1, mqtt_delete_retained("a/1"));
    EXPECT_STREQ("mqtt_delete_retained: no retained message on that topic", mqtt_last_error());
    EXPECT_EQ(-1, mqtt_delete_retained("a/#")); // a filter names no stored topic
    EXPECT_EQ(-1, mqtt_delete_retained(""));
    EXPECT_EQ(-1, mqtt_delete_retained(nullptr));
    // Nine less the one deleted: the failed calls removed nothing.
    EXPECT_EQ(8, stat("retained_count"));
    TestClient later;
    subscriber(later, port, "later", "a/1");
    EXPECT_TRUE(later.expect_silence(300));
}

// A client identifier that is not UTF-8 text (accepted by the MQTT 3.1.1
// handling of the basic mode) is shown in Base64 and can still be acted on.
TEST(AdminBasic, BinaryClientIdentifier) {
    // Started by hand instead of through Admin, which would switch to full mode.
    const int port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr));
    {
        TestClient c(port);
        connect_opts o;
        o.client_id = "\xFF\xFE";
        o.clean = false;
        ASSERT_TRUE(c.send(connect_packet(o)));
        ASSERT_TRUE(c.expect_hex("20 02 00 00"));
        json_doc d(mqtt_get_sessions_json());
        // FF FE is 16 bits, padded to the sextets 63, 63 and 56: two slashes, a 4 and one padding
        // sign.
        yyjson_val *s = find_by(d, "client_id_b64", "//4=");
        ASSERT_NE(nullptr, s) << mqtt_get_sessions_json();
        EXPECT_EQ(-1, mqtt_remove_session("\xFF\xFE"));
        ASSERT_EQ(0, mqtt_disconnect_client("\xFF\xFE"));
        EXPECT_TRUE(c.expect_closed());
        // The session is not clean and stays listed after the disconnect, so the wait is for its
        // online flag to drop, not for its entry to vanish. Removal would be refused before that.
        ASSERT_TRUE(wait_until(2000, [] {
            json_doc d(mqtt_get_sessions_json());
            yyjson_val *s = find_by(d, "client_id_b64", "//4=");
            return s && !bool_of(s, "online");
        }));
        EXPECT_EQ(0, mqtt_remove_session("\xFF\xFE"));
        EXPECT_STREQ("[]", mqtt_get_sessions_json());
    }
    // The client's scope has ended by now, so its connection is gone before the broker stops. With
    // no fixture, stopping and clearing the state is up to the test.
    mqtt_broker_stop();
    mqtt_reset_state();
}

TEST(AdminChecks, PasswordAndAccessRules) {
    char hash[256];
    ASSERT_EQ(0, mqtt_hash_password("s3cret", hash, sizeof hash));
    EXPECT_EQ(1, mqtt_check_password(hash, "s3cret"));
    EXPECT_EQ(0, mqtt_check_password(hash, "s3cre"));
    EXPECT_EQ(0, mqtt_check_password(hash, ""));
    // The first argument must be a stored hash; other text gives -1 and is not compared as a
    // password. A wrong password gives 0.
    EXPECT_EQ(-1, mqtt_check_password("plain", "s3cret"));
    EXPECT_EQ(-1, mqtt_check_password(hash, nullptr));

    char path[] = "/tmp/cove-admin-acl-XXXXXX";
    // mkstemp writes the real name over the XXXXXX, so path must be a writable array and is valid
    // for the calls below only from here on.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string acl = "topic read public/#\nuser alice\ntopic readwrite a/#\n";
    ASSERT_EQ((ssize_t)acl.size(), write(fd, acl.data(), acl.size()));
    close(fd);
    ASSERT_EQ(0, mqtt_set_acl_file(path));
    const int port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr));
    struct row {
        const char *user, *topic;
        int access, want;
    } rows[] = {
        {"", "public/x", MQTT_ACL_READ, 1},
        {"", "public/#", MQTT_ACL_SUBSCRIBE, 1},
        {"", "a/x", MQTT_ACL_READ, 0},
        {"", "#", MQTT_ACL_SUBSCRIBE, 0},
        {"alice", "a/#", MQTT_ACL_SUBSCRIBE, 1},
        {"alice", "#", MQTT_ACL_SUBSCRIBE, 0},
        {"alice", "a/b", MQTT_ACL_PUBLISH, 1},
        {"alice", "public/x", MQTT_ACL_PUBLISH, 0},
        {nullptr, "public/y", MQTT_ACL_READ, 1},
        {"bob", "a/b", MQTT_ACL_READ, 0},
        {"alice", "a/b", 99, -1},
        {"alice", "", MQTT_ACL_READ, -1},
    };
    // Results are 1 for allowed, 0 for denied and -1 for unusable arguments such as access 99 or
    // an empty topic. A subscribe check needs the whole filter covered: alice may take a/# but not
    // the wider #. A null user is granted public/y just as the empty name is granted public/x.
    for (const row &r : rows)
        EXPECT_EQ(r.want, mqtt_acl_check(r.user, "cid", r.topic, r.access))
            << (r.user ? r.user : "null") << " " << r.topic << " " << r.access;
    mqtt_broker_stop();
    // Clears the setting before the file is deleted, so that no later broker start is pointed at a
    // missing file.
    mqtt_set_acl_file(nullptr);
    unlink(path);
}
