// CONNECT: protocol checks and their refusal codes, identifiers, credentials,
// takeover of an older connection, keep-alive enforcement.
#include <memory>
#include <string>
#include <vector>

#include "cove.h"
#include "test_support.h"

using namespace ct;

// Talks raw MQTT to the broker through TestClient and compares the replies byte for byte. Most
// cases have the same shape: send a CONNECT, read the CONNACK, then either send a ping (C0 00) and
// expect its answer (D0 00), which shows that the connection is still served, or wait for the
// broker to close. Tests on the two fixtures use the broker and port the fixture provides, with or
// without a user list. The plain tests near the end start a broker with their own user list and
// stop it themselves.
class Connect : public BrokerFixture {};

TEST_F(Connect, AcceptsBothLevels) {
    TestClient a(port), b(port);
    ASSERT_TRUE(a.send(connect_packet("a", 4, true)));
    EXPECT_TRUE(a.expect_hex("20 02 00 00"));
    ASSERT_TRUE(b.send(connect_packet("b", 5, false)));
    // At level 5 the CONNACK body has a third byte, the property length, here 0. At level 4 it is
    // the flags and the return code alone.
    EXPECT_TRUE(b.expect_hex("20 03 00 00 00"));
    ASSERT_TRUE(b.send_hex("C0 00"));
    EXPECT_TRUE(b.expect_hex("D0 00"));
}

// Malformed CONNECT bodies: what is sent back, and that the connection closes.
TEST_F(Connect, RefusalTable) {
    // Unsupported levels and an empty identifier with a persistent session are answered with a
    // return code, 1 or 2, before the close. A wrong name, a truncated body or the reserved flag
    // bit gets the close alone. The body of 9 bytes is 6 for the name, then level, flags and half
    // of the keep-alive: one byte less than the fixed part of a CONNECT.
    struct Case {
        const char *name;
        bytes packet;
        const char *reply; // hex, empty for none
    } cases[] = {
        {"level 3", packet(0x10, concat({mqtt_str("MQTT"), hex("03 02 00 00"), mqtt_str("a")})),
         "20 02 00 01"},
        {"level 6", packet(0x10, concat({mqtt_str("MQTT"), hex("06 02 00 00"), mqtt_str("a")})),
         "20 02 00 01"},
        {"MQIsdp name",
         packet(0x10, concat({mqtt_str("MQIsdp"), hex("03 02 00 00"), mqtt_str("a")})), ""},
        {"wrong name", packet(0x10, concat({mqtt_str("MQTX"), hex("04 02 00 00"), mqtt_str("a")})),
         ""},
        {"body too short", hex("10 01 00"), ""},
        {"name runs past body", hex("10 04 00 09 4D 51"), ""},
        {"body of 9 bytes", packet(0x10, concat({mqtt_str("MQTT"), hex("04 02 00")})), ""},
        {"reserved flag",
         packet(0x10, concat({mqtt_str("MQTT"), hex("04 03 00 00"), mqtt_str("a")})), ""},
        {"empty id, persistent",
         packet(0x10, concat({mqtt_str("MQTT"), hex("04 00 00 00"), mqtt_str("")})), "20 02 00 02"},
    };
    for (auto &tc : cases) {
        TestClient c(port);
        ASSERT_TRUE(c.send(tc.packet)) << tc.name;
        // An empty reply means that no CONNACK is expected, so the case goes straight to the
        // close.
        if (tc.reply[0]) {
            EXPECT_TRUE(c.expect_hex(tc.reply)) << tc.name;
        }
        EXPECT_TRUE(c.expect_closed()) << tc.name;
    }
    // The broker still serves others.
    TestClient ok(port);
    EXPECT_TRUE(ok.handshake("fine"));
}

// A field whose length runs past the end of the CONNECT is read as absent
// (the position moves past its length only) and the fields after it are
// still read: nothing is read beyond the packet, the connection is served as
// before, a will without a topic is never published and one without a
// payload is published empty.
TEST_F(Connect, FieldsPastTheEndReadAsAbsent) {
    TestClient sub(port);
    ASSERT_TRUE(sub.handshake("watcher"));
    // Has to be in place before the first case: a will sent without the retain flag reaches just
    // the subscribers present when it is published.
    ASSERT_TRUE(sub.send(subscribe_packet(1, {{"#", 0}})));
    ASSERT_TRUE(sub.expect_hex("90 03 00 01 00"));
    // Builds the ten fixed bytes of a CONNECT with a keep-alive of 0x3C, 60 seconds, so that no
    // connection here runs into its timeout. Flags used below: 02 is clean session, 06 adds a
    // will, C2 is clean session with user name and password.
    auto head = [](uint8_t flags) {
        return concat({mqtt_str("MQTT"), bytes{4, flags, 0x00, 0x3C}});
    };
    // In the first packet the remaining length 0x19 is 25: 10 fixed bytes, 7 for the identifier, 2
    // for the length of the user name and 6 more. That length says 255 where 6 bytes are left, so
    // the name counts as absent. An identifier that does not fit is treated like an empty one:
    // accepted with a clean session, refused with code 2 otherwise.
    struct Case {
        const char *name;
        bytes packet;
        const char *reply;
    } cases[] = {
        // The 27 bytes that once read the user name from past the packet.
        {"user name",
         hex("10 19 00 04 4D 51 54 54 04 82 00 3C 00 05 61 62 63 64 65 00 FF 75 73 65 "
             "72 6E 61"),
         "20 02 00 00"},
        {"identifier, clean", packet(0x10, concat({head(0x02), hex("00 09 61 62")})),
         "20 02 00 00"},
        {"identifier, persistent", packet(0x10, concat({head(0x00), hex("00 09 61 62")})),
         "20 02 00 02"},
        {"will topic", packet(0x10, concat({head(0x06), mqtt_str("w1"), hex("00 09 74")})),
         "20 02 00 00"},
        {"will payload",
         packet(0x10, concat({head(0x06), mqtt_str("w2"), mqtt_str("wt"), hex("00 05 61")})),
         "20 02 00 00"},
        {"password",
         packet(0x10, concat({head(0xC2), mqtt_str("p1"), mqtt_str("u"), hex("00 07")})),
         "20 02 00 00"},
    };
    for (auto &tc : cases) {
        TestClient c(port);
        ASSERT_TRUE(c.send(tc.packet)) << tc.name;
        EXPECT_TRUE(c.expect_hex(tc.reply)) << tc.name;
        // The expected reply decides what follows: an accepted connection must answer a ping, a
        // refused one must close.
        if (std::string(tc.reply) == "20 02 00 00") {
            ASSERT_TRUE(c.send_hex("C0 00")) << tc.name;
            EXPECT_TRUE(c.expect_hex("D0 00")) << tc.name;
        } else {
            EXPECT_TRUE(c.expect_closed()) << tc.name;
        }
    }
    // Every connection above has gone without DISCONNECT: only the will
    // whose topic fitted is published, without a payload.
    EXPECT_TRUE(sub.expect_hex("30 04 00 02 77 74"));
    EXPECT_TRUE(sub.expect_silence(300));
    TestClient ok(port);
    EXPECT_TRUE(ok.handshake("fine"));
}

TEST_F(Connect, EmptyIdWithCleanSessionGetsAssignedOne) {
    TestClient c(port);
    ASSERT_TRUE(c.send(connect_packet("", 4, true)));
    EXPECT_TRUE(c.expect_hex("20 02 00 00"));
    TestClient d(port);
    // Level 5 takes an empty identifier without the clean flag, which level 4 refuses with code 2.
    // The property length of 0 in the reply means the client is not told which identifier it was
    // given.
    ASSERT_TRUE(d.send(connect_packet("", 5, false)));
    EXPECT_TRUE(d.expect_hex("20 03 00 00 00"));
    // Both stay connected: their assigned identifiers differ.
    ASSERT_TRUE(c.send_hex("C0 00"));
    // The older connection is the one to ping: with equal identifiers the second CONNECT would
    // have taken it over and closed it.
    EXPECT_TRUE(c.expect_hex("D0 00"));
}

TEST_F(Connect, TakeoverClosesOlderConnection) {
    TestClient a(port), b(port);
    ASSERT_TRUE(a.handshake("dup1"));
    ASSERT_TRUE(b.handshake("dup1"));
    EXPECT_TRUE(a.expect_closed());
    ASSERT_TRUE(b.send_hex("C0 00"));
    EXPECT_TRUE(b.expect_hex("D0 00"));
}

TEST_F(Connect, LongIdentifiersAreCutAndTakeEachOtherOver) {
    // The two agree in their first 127 bytes and differ at byte 128, x against d, so the second
    // can take over the first only when both are cut before they are compared.
    std::string id1(200, 'x'), id2(127, 'x');
    id2 += "different tail";
    TestClient a(port), b(port);
    ASSERT_TRUE(a.handshake(id1));
    ASSERT_TRUE(b.handshake(id2));
    EXPECT_TRUE(a.expect_closed());
}

// Among many connections (identifiers sharing index buckets among them), a
// takeover closes exactly the connection with the same identifier.
TEST_F(Connect, TakeoverAmongManyClosesOnlyTheSameIdentifier) {
    constexpr int N = 300;
    // Both lists hold their clients open to the end, so a close seen in the checks comes from the
    // broker and not from this side.
    std::vector<std::unique_ptr<TestClient>> old, fresh;
    for (int i = 0; i < N; i++) {
        old.push_back(std::make_unique<TestClient>(port));
        ASSERT_TRUE(old.back()->handshake("client-" + std::to_string(i) + "-x")) << i;
    }
    // Takes over the 150 even-numbered identifiers before the first check, so that a wrong close
    // caused by a late takeover is noticed too.
    for (int i = 0; i < N; i += 2) {
        fresh.push_back(std::make_unique<TestClient>(port));
        ASSERT_TRUE(fresh.back()->handshake("client-" + std::to_string(i) + "-x")) << i;
    }
    for (int i = 0; i < N; i++) {
        if (i % 2 == 0) {
            EXPECT_TRUE(old[i]->expect_closed()) << i;
        } else {
            ASSERT_TRUE(old[i]->send_hex("C0 00")) << i;
            EXPECT_TRUE(old[i]->expect_hex("D0 00")) << i;
        }
    }
    for (auto &c : fresh) {
        ASSERT_TRUE(c->send_hex("C0 00"));
        EXPECT_TRUE(c->expect_hex("D0 00"));
    }
}

TEST_F(Connect, KeepAliveExpiry) {
    TestClient c(port), idle(port);
    connect_opts o;
    o.client_id = "k";
    o.keepalive = 1;
    ASSERT_TRUE(c.send(connect_packet(o)));
    EXPECT_TRUE(c.expect_hex("20 02 00 00"));
    // 1 s keep-alive: closed once 2 s have passed without a byte (3*1/2 = 1, "more than 1").
    EXPECT_TRUE(c.expect_closed(4000));
    // A connection that never sent CONNECT is never timed out.
    EXPECT_TRUE(idle.expect_silence(300));
}

TEST_F(Connect, WillQosThreeIsNotAnError) {
    TestClient c(port);
    connect_opts o;
    o.client_id = "w";
    o.will = true;
    o.will_topic = "w/t";
    o.will_payload = "bye";
    // Sets both will QoS bits, a value MQTT reserves; the CONNECT is still answered with a plain
    // acceptance.
    o.will_qos = 3;
    ASSERT_TRUE(c.send(connect_packet(o)));
    EXPECT_TRUE(c.expect_hex("20 02 00 00"));
}

class ConnectAuth : public BrokerFixture {
  protected:
    // Starts the broker with a user list once the base fixture is set up. The entries cover one
    // name with two valid passwords, a name without a password and a password that is not a
    // string. A failed ASSERT here makes GoogleTest skip the test body, so no case runs against a
    // broker without these users.
    void SetUp() override {
        BrokerFixture::SetUp();
        ASSERT_EQ(0, start(0, "{\"users\":[{\"username\":\"u\",\"password\":\"p\"},"
                              "{\"username\":\"nopass\"},{\"username\":\"u\",\"password\":\"q\"},"
                              "{\"username\":\"num\",\"password\":5}]}"))
            << mqtt_last_error();
    }
};

TEST_F(ConnectAuth, CredentialTable) {
    // A refusal is code 05 at level 4 and 86 at level 5, where the empty property length follows.
    // An entry without a password matches a client that sends none, but not one that sends "z".
    // The last case sends an empty password, which is a prefix of "p" and must not match it.
    struct Case {
        const char *name;
        bool has_user;
        const char *user;
        bool has_pass;
        const char *pass;
        int level;
        const char *reply;
    } cases[] = {
        {"right", true, "u", true, "p", 4, "20 02 00 00"},
        {"second password of same user", true, "u", true, "q", 4, "20 02 00 00"},
        {"wrong password 3.1.1", true, "u", true, "x", 4, "20 02 00 05"},
        {"wrong password 5", true, "u", true, "x", 5, "20 03 00 86 00"},
        {"no credentials", false, "", false, "", 4, "20 02 00 05"},
        {"user without password entry", true, "nopass", false, "", 4, "20 02 00 00"},
        {"user without password entry, password given", true, "nopass", true, "z", 4,
         "20 02 00 05"},
        {"non-string password counts as empty", true, "num", false, "", 5, "20 03 00 00 00"},
        {"unknown user", true, "v", true, "p", 4, "20 02 00 05"},
        {"password is a prefix", true, "u", true, "", 4, "20 02 00 05"},
    };
    for (auto &tc : cases) {
        TestClient c(port);
        connect_opts o;
        // A separate identifier per case keeps takeover out of the picture.
        o.client_id = std::string("id-") + tc.name;
        o.level = tc.level;
        o.has_user = tc.has_user;
        o.user = tc.user;
        o.has_pass = tc.has_pass;
        o.pass = tc.pass;
        ASSERT_TRUE(c.send(connect_packet(o)));
        EXPECT_TRUE(c.expect_hex(tc.reply)) << tc.name;
        std::string r = tc.reply;
        bool refused = r == "20 02 00 05" || r == "20 03 00 86 00";
        if (refused) {
            EXPECT_TRUE(c.expect_closed()) << tc.name;
        } else {
            ASSERT_TRUE(c.send_hex("C0 00"));
            EXPECT_TRUE(c.expect_hex("D0 00")) << tc.name;
        }
    }
}

TEST_F(ConnectAuth, RefusedLoginLeavesSameIdUntouched) {
    TestClient good(port), bad(port);
    connect_opts o;
    o.client_id = "same";
    o.has_user = true;
    o.user = "u";
    o.has_pass = true;
    o.pass = "p";
    ASSERT_TRUE(good.send(connect_packet(o)));
    EXPECT_TRUE(good.expect_hex("20 02 00 00"));
    // Same identifier and user, only the password changes. That the first connection still answers
    // its ping afterwards shows that credentials are checked before a takeover closes anything.
    o.pass = "wrong";
    ASSERT_TRUE(bad.send(connect_packet(o)));
    EXPECT_TRUE(bad.expect_hex("20 02 00 05"));
    EXPECT_TRUE(bad.expect_closed());
    ASSERT_TRUE(good.send_hex("C0 00"));
    EXPECT_TRUE(good.expect_hex("D0 00"));
}

TEST(ConnectAuthEmpty, EmptyUserNameEntryAcceptsAnonymous) {
    int port = free_tcp_port();
    // The user list may be a bare array, as here, or an object with a "users" member, as in
    // ConnectAuth. A client that sends no user name is matched against the entry with the empty
    // name.
    ASSERT_EQ(0, mqtt_broker_start(port, 0, "[{\"username\":\"\"}]")) << mqtt_last_error();
    TestClient c(port);
    ASSERT_TRUE(c.send(connect_packet("anon")));
    EXPECT_TRUE(c.expect_hex("20 02 00 00"));
    mqtt_broker_stop();
}

TEST(ConnectAuthLong, LongNamesCompareOnFirst127Bytes) {
    std::string user(200, 'n');
    std::string json = "[{\"username\":\"" + user + "\",\"password\":\"pw\"}]";
    int port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, json.c_str())) << mqtt_last_error();
    TestClient c(port);
    connect_opts o;
    o.client_id = "l";
    o.has_user = true;
    // The configured name is 200 bytes and this one 130; they differ from byte 128 on, which is
    // past the part that is compared.
    o.user = std::string(127, 'n') + "zzz";
    o.has_pass = true;
    o.pass = "pw";
    ASSERT_TRUE(c.send(connect_packet(o)));
    EXPECT_TRUE(c.expect_hex("20 02 00 00"));
    mqtt_broker_stop();
}

// Passwords are bytes compared over their whole length (up to 127 bytes):
// a NUL inside is an ordinary byte, and a difference anywhere counts.
TEST(ConnectAuthPasswords, ComparedOverEveryByte) {
    const std::string long_pw = std::string(100, 'p');
    const std::string max_pw = std::string(126, 'm') + "Z"; // exactly 127 bytes
    std::string json = "[{\"username\":\"nul\",\"password\":\"secret\"},"
                       "{\"username\":\"esc\",\"password\":\"se\\u0000cret\"},"
                       "{\"username\":\"long\",\"password\":\"" +
                       long_pw +
                       "\"},"
                       "{\"username\":\"max\",\"password\":\"" +
                       max_pw + "\"}]";
    int port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, json.c_str())) << mqtt_last_error();
    struct Case {
        const char *name;
        const char *user;
        // A std::string built with an explicit length, since a C string would stop at the NUL:
        // "secret", the NUL and "junk" make 11 bytes.
        std::string pass;
        bool accepted;
    } cases[] = {
        {"exact", "nul", "secret", true},
        {"NUL and junk after the password", "nul", std::string("secret\0junk", 11), false},
        {"trailing NUL", "nul", std::string("secret\0", 7), false},
        {"NUL inside the stored password", "esc", std::string("se\0cret", 7), true},
        {"stored password cut at its NUL", "esc", "se", false},
        {"100 bytes, exact", "long", long_pw, true},
        {"differs at byte 65", "long", std::string(64, 'p') + "x" + std::string(35, 'p'), false},
        {"differs at byte 100", "long", std::string(99, 'p') + "x", false},
        {"one byte short", "long", std::string(99, 'p'), false},
        {"127 bytes, exact", "max", max_pw, true},
        {"differs at byte 127", "max", std::string(126, 'm') + "Y", false},
        {"longer than 127, first 127 equal", "max", max_pw + "extra", true},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        TestClient c(port);
        connect_opts o;
        o.client_id = "pw";
        o.has_user = true;
        o.user = tc.user;
        o.has_pass = true;
        o.pass = tc.pass;
        ASSERT_TRUE(c.send(connect_packet(o)));
        EXPECT_TRUE(c.expect_hex(tc.accepted ? "20 02 00 00" : "20 02 00 05"));
    }
    mqtt_broker_stop();
}
