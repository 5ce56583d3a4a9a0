// Credentials and access control: "$7$" password hashes (a password file's
// own lines verify), logins of hashed, plain and anonymous entries at one
// derivation each, password and ACL files, topic rules with %u, %c, '+',
// '#' and '$' topics against subscribe, publish, retained and queued
// delivery at both protocol levels, the host's hooks, and wills under the
// same publish rules at CONNECT and when they are published.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/acl.h"
#include "core/core.h"
#include "core/passwd.h"
#include "cove.h"
#include "probe.h"
#include "protocol/state/will_delay.h"
#include "test_support.h"

using namespace ct;

namespace {

// A line written by the password tool of a peer broker for alice / "secret".
const char *ALICE_LINE = "alice:$7$101$2jDjj11zmbs8iUIS$b2nLv81VmVfhiNYDUs0SsxLDcVIfQ52/"
                         "yngVFUa+gt8854Re89yTIFNBTlze/9EeUQAlEm5wrDk6VtvH2c8kPA==";
// Skips the six characters of the user name and its colon.
const char *ALICE_HASH = ALICE_LINE + 6;

// CONNECT with optional user and password; returns the CONNACK's code or -1.
int login(TestClient &c, int port, const char *user, const char *pass, int level = 4,
          const std::string &id = "c", bool clean = true) {
    // Every failure on the way gives -1, which is no CONNACK code, so a broken connection cannot
    // pass for a refusal.
    if (!c.connect_to(port)) return -1;
    connect_opts o;
    o.client_id = id;
    o.level = level;
    o.clean = clean;
    // A null leaves the field out of the packet, which is not the same as sending an empty name. A
    // client without a user name is anonymous.
    if (user) {
        o.has_user = true;
        o.user = user;
    }
    if (pass) {
        o.has_pass = true;
        o.pass = pass;
    }
    if (!c.send(connect_packet(o))) return -1;
    bytes p = c.recv_packet(5000);
    // Byte 0 is the packet type, byte 1 the remaining length, byte 2 the session flag and byte 3
    // the result. MQTT 5 adds its properties after the result, so the same index serves both
    // levels.
    if (p.size() < 4 || p[0] != 0x20) return -1;
    return p[3];
}

// Holds a file for as long as the object lives. The broker reads it at start, so the object must
// still exist when restart is called.
struct temp_file {
    std::string path;
    explicit temp_file(const std::string &text) {
        char tmpl[] = "/tmp/cove-sec-XXXXXX";
        int fd = mkstemp(tmpl);
        // mkstemp writes the final name over the X characters, so the path can be copied only
        // after the call.
        path = tmpl;
        if (fd >= 0) {
            ssize_t n = write(fd, text.data(), text.size());
            (void)n;
            close(fd);
        }
    }
    ~temp_file() { std::remove(path.c_str()); }
};

// The broker has to be stopped before a password or ACL file is set, and the next start reads it.
// Tests therefore call stop, set the file and then call restart; a second stop does no harm,
// because started is checked.
class Security : public BrokerFixture {
  protected:
    void stop() {
        if (started) mqtt_broker_stop();
        started = false;
    }
    // Restarts with the credentials (and the files set before).
    ::testing::AssertionResult restart(const char *auth_json) {
        if (started) mqtt_broker_stop();
        // Cleared before the new start, so that a refused start does not leave the flag claiming a
        // running broker.
        started = false;
        // Returning a result object lets tests expect either outcome, and a failure prints the
        // broker's own error text.
        if (start(0, auth_json) != 0) return ::testing::AssertionFailure() << mqtt_last_error();
        return ::testing::AssertionSuccess();
    }
};

} // namespace

TEST(Passwd, ParsesVerifiesAndMakesHashes) {
    passwd_hash h;
    ASSERT_TRUE(passwd_parse(ALICE_HASH, &h));
    // The count is stored in the text in decimal, and the 16 Base64 characters of the salt decode
    // to 12 bytes.
    EXPECT_EQ(101u, h.iterations);
    EXPECT_EQ(12u, h.salt_len);
    EXPECT_EQ(1, passwd_verify(h, (const unsigned char *)"secret", 6));
    EXPECT_EQ(0, passwd_verify(h, (const unsigned char *)"secreT", 6));
    // The right password with one more character is refused, so the full length counts and not
    // just a matching beginning.
    EXPECT_EQ(0, passwd_verify(h, (const unsigned char *)"secret!", 7));
    EXPECT_EQ(0, passwd_verify(h, (const unsigned char *)"", 0));
    // A made hash parses back and verifies only its own password; salts differ.
    char a[PASSWD_TEXT_CAP], b[PASSWD_TEXT_CAP];
    ASSERT_EQ(0, passwd_make((const unsigned char *)"pw", 2, a, sizeof a));
    ASSERT_EQ(0, passwd_make((const unsigned char *)"pw", 2, b, sizeof b));
    EXPECT_STRNE(a, b);
    ASSERT_TRUE(passwd_parse(a, &h));
    EXPECT_EQ(PASSWD_ITERATIONS, h.iterations);
    EXPECT_EQ(1, passwd_verify(h, (const unsigned char *)"pw", 2));
    EXPECT_EQ(0, passwd_verify(h, (const unsigned char *)"pW", 2));
    // The Base64 text of the 64-byte hash alone takes 88 characters, so 64 bytes cannot hold the
    // result and the call reports failure.
    char small[64];
    EXPECT_EQ(-1, passwd_make((const unsigned char *)"pw", 2, small, sizeof small));

    const std::string salt = "2jDjj11zmbs8iUIS", hash(ALICE_HASH + 21);
    for (const std::string &bad : std::vector<std::string>{
             std::string("$6$101$") + salt + "$" + hash, // another scheme
             "$7$0$" + salt + "$" + hash,                // no iterations
             "$7$1000001$" + salt + "$" + hash,          // beyond the bound
             "$7$1x1$" + salt + "$" + hash,
             "$7$$" + salt + "$" + hash,
             "$7$101$" + salt,                         // no hash
             "$7$101$$" + hash,                        // no salt
             "$7$101$" + salt + "$" + hash.substr(4),  // a hash of 61 bytes
             "$7$101$" + salt + "$" + hash + "AAAA",   // of 67 bytes
             "$7$101$2jDjj11zmbs8iUI*$" + hash,        // not Base64
             "$7$101$" + salt + "$=" + hash.substr(1), // padding in front
             std::string(),
         }) {
        EXPECT_FALSE(passwd_parse(bad, &h)) << bad;
    }
    // Password file lines.
    std::string_view user;
    // A carriage return left over from a file with Windows line ends does not spoil the hash. The
    // line has a name because user is a view and owns no characters.
    const std::string crlf = std::string(ALICE_LINE) + "\r";
    // The result is 1 for a user, 0 for a line with nothing to read and -1 for a malformed one.
    EXPECT_EQ(1, passwd_file_line(crlf, &user, &h));
    EXPECT_EQ("alice", user);
    EXPECT_EQ(0, passwd_file_line("  # a comment", &user, &h));
    EXPECT_EQ(0, passwd_file_line("", &user, &h));
    EXPECT_EQ(-1, passwd_file_line("alice", &user, &h));
    // A hash without a name in front of it is malformed, even though the hash itself is good.
    EXPECT_EQ(-1, passwd_file_line(":" + std::string(ALICE_HASH), &user, &h));
    EXPECT_EQ(-1, passwd_file_line("bob:secret", &user, &h)); // clear text is no hash
}

// Hashed, plain and anonymous entries side by side; every login against the
// table makes exactly one derivation, whether or not the user exists, so a
// refusal takes the same time for a known and an unknown name.
TEST_F(Security, HashedPlainAndAnonymousEntriesLogIn) {
    const std::string json = std::string("[{\"username\":\"alice\",\"password_hash\":\"") +
                             ALICE_HASH + "\"},{\"username\":\"bob\",\"password\":\"pw\"}]";
    ASSERT_TRUE(restart(json.c_str()));
    const struct {
        // A null user or password is left out of the CONNECT. A refusal has code 5 at level 4 and
        // 0x86 at level 5. The cases cover a wrong password, a missing one, one belonging to
        // another user, and a name that differs only in letter case.
        const char *user, *pass;
        int level;
        uint8_t code;
    } CASES[] = {
        {"alice", "secret", 4, 0},   {"alice", "secret", 5, 0},  {"alice", "wrong", 4, 5},
        {"alice", "wrong", 5, 0x86}, {"alice", nullptr, 4, 5},   {"bob", "pw", 4, 0},
        {"bob", "secret", 4, 5},     {"nobody", "secret", 4, 5}, {"nobody", "pw", 5, 0x86},
        {nullptr, nullptr, 4, 5},    {"Alice", "secret", 4, 5},
    };
    for (const auto &c : CASES) {
        TestClient t;
        // Read right before the login. No other client connects in between, so the difference
        // belongs to this attempt alone.
        const uint64_t before = passwd_derivations();
        EXPECT_EQ(c.code, login(t, port, c.user, c.pass, c.level))
            << (c.user ? c.user : "-") << " / " << (c.pass ? c.pass : "-") << " v" << c.level;
        // Also holds for bob, whose password is given in clear text, and for a client that sends
        // no name at all.
        EXPECT_EQ(before + 1, passwd_derivations()) << (c.user ? c.user : "-");
    }
    // An anonymous entry lets clients without a user name in, and only them.
    ASSERT_TRUE(restart((json.substr(0, json.size() - 1) + ",{\"anonymous\":true}]").c_str()));
    TestClient anon, named;
    EXPECT_EQ(0, login(anon, port, nullptr, nullptr));
    // An unknown name is not treated as anonymous; it fails as it did without that entry.
    EXPECT_EQ(5, login(named, port, "nobody", "x"));
    // A hash that is not one refuses the start.
    EXPECT_FALSE(restart("[{\"username\":\"a\",\"password_hash\":\"$7$101$abc\"}]"));
    // The error names the key at fault, so the host can find it in its own JSON.
    EXPECT_NE(nullptr, strstr(mqtt_last_error(), "password_hash")) << mqtt_last_error();
    EXPECT_FALSE(restart("[{\"username\":\"a\",\"subscribe\":\"a/#\"}]"));
    EXPECT_NE(nullptr, strstr(mqtt_last_error(), "\"subscribe\" must be a list"))
        << mqtt_last_error();
    // A # is valid only as the last level of a filter, so this rule stops the start as well.
    EXPECT_FALSE(restart("[{\"username\":\"a\",\"publish\":[\"a/#/b\"]}]"));
}

TEST_F(Security, PasswordFileUsersLogInBesideTheJson) {
    // The comment and the empty line in front are skipped, and alice on the third line is still
    // found.
    temp_file pw(std::string("# users\n\n") + ALICE_LINE + "\n");
    stop();
    ASSERT_EQ(0, mqtt_set_password_file(pw.path.c_str()));
    ASSERT_TRUE(restart("[{\"username\":\"bob\",\"password\":\"pw\"}]"));
    TestClient a, b, x;
    EXPECT_EQ(0, login(a, port, "alice", "secret"));
    EXPECT_EQ(0, login(b, port, "bob", "pw"));
    // The password belongs to bob from the other source; each user is checked against that user's
    // own entry only.
    EXPECT_EQ(5, login(x, port, "alice", "pw"));
    // The file alone turns the check on.
    ASSERT_TRUE(restart(nullptr));
    EXPECT_EQ(0, login(a, port, "alice", "secret"));
    // Starting without JSON drops bob, since credentials are not carried over from the previous
    // start.
    EXPECT_EQ(5, login(b, port, "bob", "pw"));

    // One bad line refuses the whole file, although alice's line before it is good. Skipping it
    // instead would leave bob locked out with no explanation.
    temp_file bad(std::string(ALICE_LINE) + "\nbob:pw\n");
    stop();
    ASSERT_EQ(0, mqtt_set_password_file(bad.path.c_str()));
    EXPECT_FALSE(restart(nullptr));
    EXPECT_EQ("password file " + bad.path + " line 2: expected user:$7$ITERATIONS$SALT$HASH",
              std::string(mqtt_last_error()));
    // A file with only comments is an error, so a start with it fails and does not leave a broker
    // that admits either nobody or everybody.
    temp_file empty("# nobody yet\n");
    stop();
    ASSERT_EQ(0, mqtt_set_password_file(empty.path.c_str()));
    EXPECT_FALSE(restart(nullptr));
    EXPECT_NE(nullptr, strstr(mqtt_last_error(), "holds no users")) << mqtt_last_error();
    stop();
    // Setting the path succeeds although nothing is there; the file is opened only at the start,
    // which then reports the system's reason.
    ASSERT_EQ(0, mqtt_set_password_file("/nonexistent/passwords"));
    EXPECT_FALSE(restart(nullptr));
    EXPECT_STREQ("cannot read /nonexistent/passwords: No such file or directory",
                 mqtt_last_error());
    stop();
    // A null forgets the path. With neither a file nor JSON there is no check, and any name and
    // password get in.
    ASSERT_EQ(0, mqtt_set_password_file(nullptr));
    ASSERT_TRUE(restart(nullptr));
    EXPECT_EQ(0, login(x, port, "anyone", "anything"));
}

// mqtt_reload_security reads the files and the JSON of the last start again;
// the _json form replaces the JSON; a failure keeps every old rule, the
// JSON's included; while stopped it refuses.
TEST_F(Security, ReloadSwapsEverythingOrNothing) {
    temp_file pw(std::string(ALICE_LINE) + "\n");
    stop();
    EXPECT_EQ(-1, mqtt_reload_security());
    EXPECT_STREQ("mqtt_reload_security: the broker is not running", mqtt_last_error());
    ASSERT_EQ(0, mqtt_set_password_file(pw.path.c_str()));
    ASSERT_TRUE(restart("[{\"username\":\"bob\",\"password\":\"pw\"}]"));
    TestClient a, b, c;
    EXPECT_EQ(0, login(b, port, "bob", "pw"));
    ASSERT_EQ(0, mqtt_reload_security()); // the same JSON again
    EXPECT_EQ(0, login(a, port, "alice", "secret"));
    EXPECT_EQ(0, login(b, port, "bob", "pw", 4, "b2"));
    // A bad JSON keeps bob; a bad password file keeps carol out and bob in.
    EXPECT_EQ(-1, mqtt_reload_security_json("[{\"username\":"));
    EXPECT_NE(nullptr, strstr(mqtt_last_error(), "reload refused, the old rules stay: auth_json"))
        << mqtt_last_error();
    EXPECT_EQ(0, login(c, port, "bob", "pw", 4, "b3"));
    {
        FILE *f = fopen(pw.path.c_str(), "a");
        ASSERT_NE(nullptr, f);
        fputs("broken\n", f);
        fclose(f);
    }
    EXPECT_EQ(-1, mqtt_reload_security_json("[{\"username\":\"carol\",\"password\":\"c\"}]"));
    EXPECT_EQ("reload refused, the old rules stay: password file " + pw.path +
                  " line 2: expected user:$7$ITERATIONS$SALT$HASH",
              std::string(mqtt_last_error()));
    TestClient d, e;
    EXPECT_EQ(5, login(d, port, "carol", "c", 4, "c1"));
    EXPECT_EQ(0, login(e, port, "bob", "pw", 4, "b4"));
    stop();
    ASSERT_EQ(0, mqtt_set_password_file(nullptr));
}

TEST(AclMatch, TopicsAndFilterCoverage) {
    const struct {
        // A trailing # also matches the level above it, so a/# takes a. A + stands for exactly one
        // level, which may be empty: a/+/c takes a//c. A topic starting with $ is matched only by
        // a filter that spells out its first level.
        const char *filter, *topic;
        bool match;
    } TOPICS[] = {
        {"a/b", "a/b", true},    {"a/+", "a/b", true},     {"a/+", "a/b/c", false},
        {"a/#", "a", true},      {"a/#", "a/b/c", true},   {"#", "a", true},
        {"+/b", "/b", true},     {"+", "", true},          {"a/b", "a/b/", false},
        {"#", "$SYS/x", false},  {"+/x", "$SYS/x", false}, {"$SYS/#", "$SYS/x", true},
        {"a/+/c", "a//c", true}, {"a", "a/b", false},
    };
    for (const auto &t : TOPICS)
        EXPECT_EQ(t.match, acl_topic_matches(t.filter, t.topic)) << t.filter << " " << t.topic;
    const struct {
        // The outer filter covers the inner one if it takes every topic that the inner one can
        // take. So a/+ covers a/b but not a/#, which would also take a and a/b/c, and # does not
        // cover $SYS/#.
        const char *outer, *inner;
        bool covers;
    } FILTERS[] = {
        {"a/#", "a/#", true},    {"a/#", "a/+", true},    {"a/#", "a", true},
        {"a/+", "a/#", false},   {"a/+", "a/+", true},    {"a/+", "a/b", true},
        {"a/b", "a/+", false},   {"#", "$SYS/#", false},  {"$SYS/#", "$SYS/+/x", true},
        {"+/+", "a/b", true},    {"+/+", "a/b/c", false}, {"a/+/c", "a/+/c", true},
        {"a/+/c", "a/#", false}, {"#", "+/x", true},
    };
    for (const auto &f : FILTERS)
        EXPECT_EQ(f.covers, acl_filter_covers(f.outer, f.inner)) << f.outer << " " << f.inner;
}

namespace {

// The rules of one table, from the credentials JSON or from an ACL file.
const char *RULES_JSON =
    "[{\"username\":\"alice\",\"password\":\"a\",\"publish\":[\"users/%u/#\",\"shared/+\"],"
    "\"subscribe\":[\"users/%u/#\",\"shared/#\",\"clients/%c\"]},"
    "{\"username\":\"bob\",\"password\":\"b\",\"subscribe\":[\"$SYS/#\"]},"
    "{\"username\":\"root\",\"password\":\"r\"},"
    "{\"anonymous\":true,\"publish\":[],\"subscribe\":[\"public/#\"]}]";
// Must lead to the same decisions as the JSON above. Lines before the first user apply to
// anonymous clients. In the JSON, a missing list sets no limit while an empty one allows nothing,
// so bob's right to publish anywhere has to be written out here. A topic line without an access
// word grants both directions, and the pattern line replaces %c with the client id.
const char *RULES_FILE = "# anonymous clients\n"
                         "topic read public/#\n"
                         "\n"
                         "user alice\n"
                         "topic readwrite users/alice/#\n"
                         "topic write shared/+\n"
                         "topic read shared/#\n"
                         "user bob\n"
                         "topic read $SYS/#\n"
                         "topic write #\n"
                         "user root\n"
                         "topic #\n"
                         "pattern read clients/%c\n";

// One request and its expected outcome. For a subscription the topic is a filter, which must be
// covered as a whole by the user's rules.
struct acl_case {
    const char *user; // null: anonymous
    const char *client_id;
    bool subscribe; // else publish
    const char *topic;
    bool allowed;
};

// A filter that is wider than the rule is refused, not narrowed: users/+/x would also reach
// users/bob/x, so alice does not get it. With the client id ca she may read clients/ca but not
// clients/cb. She may publish one level below shared yet read at any depth, so the two directions
// are separate.
const acl_case ACL_CASES[] = {
    {"alice", "ca", true, "users/alice/#", true},
    {"alice", "ca", true, "users/alice/+/x", true},
    {"alice", "ca", true, "users/bob/#", false},
    {"alice", "ca", true, "users/+/x", false},
    {"alice", "ca", true, "#", false},
    {"alice", "ca", true, "shared/x/y", true},
    {"alice", "ca", true, "clients/ca", true},
    {"alice", "ca", true, "clients/cb", false},
    {"alice", "ca", false, "users/alice/in", true},
    {"alice", "ca", false, "users/bob/in", false},
    {"alice", "ca", false, "shared/x", true},
    {"alice", "ca", false, "shared/x/y", false},
    {"bob", "cb", true, "$SYS/broker/#", true},
    {"bob", "cb", true, "+/broker", false},
    {"bob", "cb", true, "public/#", false},
    {"bob", "cb", false, "anything/at/all", true},
    {"root", "cr", true, "#", true},
    {"root", "cr", false, "a/b", true},
    {nullptr, "cn", true, "public/news", true},
    {nullptr, "cn", true, "public/#", true},
    {nullptr, "cn", true, "shared/#", false},
    {nullptr, "cn", false, "public/news", false},
};

// Picks the password by the first letter of the name, matching both credential lists. A further
// user in the table needs a branch here unless the password is r. Null keeps anonymous clients
// without one.
const char *password_of(const char *user) {
    return !user ? nullptr : user[0] == 'a' ? "a" : user[0] == 'b' ? "b" : "r";
}

} // namespace

// The same table of users, filters and topics, with the rules given in the
// credentials JSON and in an ACL file, at both protocol levels: refused
// filters get 0x80 / 0x87, refused publications are acknowledged (0x87 for
// MQTT 5) and reach nobody.
TEST_F(Security, RulesDecideSubscribeAndPublish) {
    temp_file acl(RULES_FILE);
    // Round 0 takes the rules from the JSON and round 1 from the file.
    for (int source = 0; source < 2; source++) {
        if (source == 1) {
            stop();
            ASSERT_EQ(0, mqtt_set_acl_file(acl.path.c_str()));
        }
        // In the second round the JSON holds only credentials, so each decision comes from the
        // file.
        const char *json = source == 0 ? RULES_JSON
                                       : "[{\"username\":\"alice\",\"password\":\"a\"},"
                                         "{\"username\":\"bob\",\"password\":\"b\"},"
                                         "{\"username\":\"root\",\"password\":\"r\"},"
                                         "{\"anonymous\":true}]";
        ASSERT_TRUE(restart(json));
        TestClient spy; // sees every delivered message
        // Root may read everything, so what the spy misses was refused at the publisher and not
        // withheld from the spy.
        ASSERT_EQ(0, login(spy, port, "root", "r", 4, "spy"));
        // Subscribed with QoS 0, so every message reaches the spy as QoS 0 without a packet id,
        // although the clients publish with QoS 1.
        ASSERT_TRUE(spy.send(subscribe_packet(1, {{"#", 0}})));
        ASSERT_TRUE(spy.expect_hex("90 03 00 01 00"));
        for (int level : {4, 5}) {
            for (const acl_case &c : ACL_CASES) {
                SCOPED_TRACE(std::string(source ? "file " : "json ") + (c.user ? c.user : "-") +
                             (c.subscribe ? " sub " : " pub ") + c.topic + " v" +
                             std::to_string(level));
                TestClient t;
                ASSERT_EQ(0, login(t, port, c.user, password_of(c.user), level, c.client_id));
                if (c.subscribe) {
                    ASSERT_TRUE(t.send(subscribe_packet(7, {{c.topic, 1}}, level)));
                    // An allowed filter is granted the QoS 1 it asked for.
                    const uint8_t code = c.allowed ? 0x01 : level == 5 ? 0x87 : 0x80;
                    // MQTT 5 puts a property length, here 0, in front of the codes, which makes
                    // the packet one byte longer.
                    bytes want = level == 5 ? bytes{0x90, 0x04, 0x00, 0x07, 0x00, code}
                                            : bytes{0x90, 0x03, 0x00, 0x07, code};
                    EXPECT_TRUE(t.expect(want));
                    continue;
                }
                // QoS 1 makes the broker answer even a refused publication, so there is something
                // to check in both cases.
                ASSERT_TRUE(t.send(publish_packet(c.topic, str_bytes("m"), 1, 9, false, level)));
                // Only a refusal at level 5 carries a reason code and so has a length of 3. A
                // level 4 client gets the same acknowledgement either way and cannot tell that its
                // message was dropped.
                bytes ack = level == 5 && !c.allowed ? hex("40 03 00 09 87") : hex("40 02 00 09");
                EXPECT_TRUE(t.expect(ack));
                // The spy reads each message before the next case begins, so anything left over
                // from a refused one would break the silence or a later comparison.
                if (c.allowed)
                    EXPECT_TRUE(spy.expect(publish_packet(c.topic, str_bytes("m"))));
                else
                    EXPECT_TRUE(spy.expect_silence(100));
            }
        }
    }
}

// Stored messages respect the reader's rights when they are delivered:
// retained messages after SUBSCRIBE, a session's queue at reconnect, and a
// deny rule inside a granted filter for live messages too.
TEST_F(Security, RetainedAndQueuedDeliveriesFollowReadRights) {
    // No lists are given, so both users may read and write everything in this first phase and both
    // messages are accepted.
    const char *open_json = "[{\"username\":\"w\",\"password\":\"w\"},"
                            "{\"username\":\"r\",\"password\":\"r\"}]";
    ASSERT_TRUE(restart(open_json));
    {
        // The block closes the writer before the broker restarts; the reader is already gone by
        // then.
        TestClient w, r;
        ASSERT_EQ(0, login(r, port, "r", "r", 4, "reader", false)); // a persistent session
        ASSERT_TRUE(r.send(subscribe_packet(1, {{"a/#", 1}})));
        ASSERT_TRUE(r.expect_hex("90 03 00 01 01"));
        // Closed before anything is published, so the messages wait in the session's queue.
        r.close();
        ASSERT_EQ(0, login(w, port, "w", "w", 4, "writer"));
        for (const char *t : {"a/open", "a/secret"}) {
            // Retained with QoS 1, so one publication fills both the queue and the retained store.
            // Packet id 1 can be used twice because the first use is acknowledged before the
            // second.
            ASSERT_TRUE(w.send(publish_packet(t, str_bytes("kept"), 1, 1, true)));
            ASSERT_TRUE(w.expect_hex("40 02 00 01"));
        }
    }
    // The reader may read a/# except a/secret from now on.
    temp_file acl("user w\ntopic write #\nuser r\ntopic read a/#\ntopic deny a/secret\n");
    // The session, its queue and the retained messages come through this restart; only the rights
    // are different afterwards.
    stop();
    ASSERT_EQ(0, mqtt_set_acl_file(acl.path.c_str()));
    ASSERT_TRUE(restart(open_json));
    TestClient r;
    // The login helper returns the result code, but here the session flag in byte 2 is needed, so
    // the CONNECT is sent by hand. The client id and clean set to false must repeat the first
    // connection, or a new session would begin.
    ASSERT_EQ(0x01, [&] { // the session is still there
        if (!r.connect_to(port)) return -1;
        connect_opts o;
        o.client_id = "reader";
        o.clean = false;
        o.has_user = o.has_pass = true;
        o.user = o.pass = "r";
        if (!r.send(connect_packet(o))) return -1;
        bytes p = r.recv_packet(5000);
        return p.size() == 4 ? (int)p[2] : -1;
    }());
    // The queue: only a/open arrives.
    bytes p = r.recv_packet(5000);
    ASSERT_GE(p.size(), 2u);
    // Only the topic is searched for, since the broker chooses the packet id of a QoS 1 delivery.
    EXPECT_NE(std::string::npos, std::string(p.begin(), p.end()).find("a/open"));
    // Waiting shows that a/secret was dropped from the queue and is not merely late.
    EXPECT_TRUE(r.expect_silence(300));
    // Retained: only a/open.
    ASSERT_TRUE(r.send(subscribe_packet(2, {{"a/#", 0}})));
    EXPECT_TRUE(r.expect_hex("90 03 00 02 00"));
    EXPECT_TRUE(r.expect(publish_packet("a/open", str_bytes("kept"), 0, 0, true)));
    EXPECT_TRUE(r.expect_silence(300));
    // Live: a/secret never arrives either.
    TestClient w;
    ASSERT_EQ(0, login(w, port, "w", "w", 4, "writer"));
    // The denied message goes first. If it were delivered, it would be the next packet the reader
    // gets.
    ASSERT_TRUE(w.send(publish_packet("a/secret", str_bytes("live"))));
    ASSERT_TRUE(w.send(publish_packet("a/open", str_bytes("live"))));
    p = r.recv_packet(5000);
    // In a QoS 0 packet the payload follows the topic directly, so the two texts appear joined.
    EXPECT_NE(std::string::npos, std::string(p.begin(), p.end()).find("a/openlive"));
    EXPECT_TRUE(r.expect_silence(300));
    std::string h = mqtt_get_health_json();
    EXPECT_NE(std::string::npos, h.find("\"acl_denied_delivery\":")) << h;
    // The first check finds the key and this one rules out a zero, so at least one delivery was
    // counted as denied.
    EXPECT_EQ(std::string::npos, h.find("\"acl_denied_delivery\":0")) << h;
}

TEST_F(Security, AclFileErrorsNameTheLine) {
    // The faults are a user without a name, a # that is not the last level, an unknown keyword, a
    // topic line without a filter, and a + that shares its level with other text.
    for (const char *bad : {"topic read a/#\nuser\n", "topic read a/#/b\n", "allow all\n",
                            "user a\ntopic\n", "pattern write a+\n"}) {
        EXPECT_NE(0, acl_parse_file(bad)) << bad;
    }
    // The result is the number of the first bad line, counted from 1; zero means that the whole
    // text was accepted, even if it holds no rules.
    EXPECT_EQ(2, acl_parse_file("user a\nfoo\n"));
    EXPECT_EQ(0, acl_parse_file("# only comments\n\n   \n"));
    // The word after topic is not an access word here, so it belongs to the filter.
    EXPECT_EQ(0, acl_parse_file("topic a b/c d\n")); // a filter with spaces in it
    temp_file acl("user a\ntopics read a/b\n");
    stop();
    ASSERT_EQ(0, mqtt_set_acl_file(acl.path.c_str()));
    EXPECT_FALSE(restart(nullptr));
    // The start adds the path to the line number, so the message points to the exact place.
    EXPECT_NE(nullptr, strstr(mqtt_last_error(), (acl.path + " line 2").c_str()))
        << mqtt_last_error();
}

namespace {

// Passed to the hooks as their context pointer, so it has to live until they are unset.
struct hook_log {
    std::vector<std::string> calls;
};

int auth_hook(void *ctx, const char *user, const unsigned char *pw, int len, const char *id,
              const char *peer, const char *subject) {
    auto *log = (hook_log *)ctx;
    // The password comes with a length and is copied by it, so no terminating NUL is assumed.
    log->calls.push_back(std::string(user) + "|" + std::string((const char *)pw, (size_t)len) +
                         "|" + id + "|" + peer + "|" + subject);
    // Nonzero lets the client in. The password is recorded but plays no part.
    return std::string(user) == "host-ok";
}

// The access value is 1 for a subscription and 2 for a publication, as the expected calls below
// show.
int acl_hook(void *ctx, const char *id, const char *user, const char *topic, int access) {
    auto *log = (hook_log *)ctx;
    log->calls.push_back(std::string(id) + "|" + user + "|" + topic + "|" + std::to_string(access));
    // True only if the topic starts with ok/, since the search is limited to position 0.
    return std::string(topic).rfind("ok/", 0) == 0;
}

} // namespace

// The hooks decide instead of the JSON table and rules, and see what the
// CONNECT, SUBSCRIBE and PUBLISH carried.
TEST_F(Security, HostHooksDecideInsteadOfTheRules) {
    hook_log auth_log, acl_log;
    ASSERT_EQ(0, mqtt_set_auth_callback(auth_hook, &auth_log));
    ASSERT_EQ(0, mqtt_set_acl_callback(acl_hook, &acl_log));
    ASSERT_TRUE(restart("[{\"username\":\"json\",\"password\":\"j\"}]"));
    TestClient a, b;
    // The name and password match the JSON entry, yet the hook refuses them: the table is not
    // consulted as well.
    EXPECT_EQ(5, login(a, port, "json", "j", 4, "id1"));
    // The control character in the password must reach the hook unchanged.
    EXPECT_EQ(0, login(b, port, "host-ok", "p\001w", 4, "id2"));
    ASSERT_EQ(2u, auth_log.calls.size());
    // The text ends in a bar because the subject is empty on these connections.
    EXPECT_EQ("json|j|id1|127.0.0.1|", auth_log.calls[0]);
    EXPECT_EQ("host-ok|p\001w|id2|127.0.0.1|", auth_log.calls[1]);
    // Two filters in one packet are decided one by one: the first is granted QoS 0 and the second
    // gets 0x80.
    ASSERT_TRUE(b.send(subscribe_packet(1, {{"ok/#", 0}, {"no/#", 0}})));
    EXPECT_TRUE(b.expect_hex("90 04 00 01 00 80"));
    ASSERT_TRUE(b.send(publish_packet("no/x", str_bytes("m"), 1, 3)));
    EXPECT_TRUE(b.expect_hex("40 02 00 03"));
    // The client is subscribed to its own topic and gets the message back. As it is the next
    // packet to arrive, no/x was not delivered before it.
    ASSERT_TRUE(b.send(publish_packet("ok/x", str_bytes("m"))));
    EXPECT_TRUE(b.expect(publish_packet("ok/x", str_bytes("m"))));
    // More calls may follow, so the test fixes only the first four, which come in the order of the
    // requests.
    ASSERT_GE(acl_log.calls.size(), 4u);
    EXPECT_EQ("id2|host-ok|ok/#|1", acl_log.calls[0]);
    EXPECT_EQ("id2|host-ok|no/#|1", acl_log.calls[1]);
    EXPECT_EQ("id2|host-ok|no/x|2", acl_log.calls[2]);
    EXPECT_EQ("id2|host-ok|ok/x|2", acl_log.calls[3]);
    // Unset, the JSON decides again.
    ASSERT_EQ(0, mqtt_set_auth_callback(nullptr, nullptr));
    // Unset before the two logs go out of scope, so the broker is not left with pointers to them.
    ASSERT_EQ(0, mqtt_set_acl_callback(nullptr, nullptr));
    TestClient c;
    // The same login that the hook refused now succeeds, without a restart.
    EXPECT_EQ(0, login(c, port, "json", "j", 4, "id3"));
}

namespace {

// The rules of the will tests: alice may publish under devices/alice/ only,
// root anything. The hook applies the same rules.
const char *WILL_USERS = "[{\"username\":\"alice\",\"password\":\"a\"},"
                         "{\"username\":\"root\",\"password\":\"r\"}]";
const char *WILL_LISTS =
    "[{\"username\":\"alice\",\"password\":\"a\",\"publish\":[\"devices/%u/#\"]},"
    "{\"username\":\"root\",\"password\":\"r\"}]";
const char *WILL_FILE = "user alice\ntopic write devices/alice/#\nuser root\ntopic #\n";

int devices_hook(void *, const char *, const char *user, const char *topic, int access) {
    const std::string u(user);
    if (u == "root") return 1;
    return access == MQTT_ACL_PUBLISH && std::string(topic).rfind("devices/" + u + "/", 0) == 0;
}

// Whether alice may publish at all, as the host decides it (the will tests
// withdraw the right while a will is armed or waiting).
std::atomic<bool> s_alice_may_publish{true};

int withdrawable_hook(void *, const char *, const char *user, const char *, int access) {
    return std::string(user) == "root" || access != MQTT_ACL_PUBLISH || s_alice_may_publish;
}

connect_opts alice_will(const std::string &id, int level, const std::string &topic, bool retain) {
    connect_opts o;
    o.client_id = id;
    o.level = level;
    o.will = true;
    o.will_topic = topic;
    o.will_payload = "gone " + id;
    o.will_qos = 1;
    o.will_retain = retain;
    o.has_user = o.has_pass = true;
    o.user = "alice";
    o.pass = "a";
    return o;
}

// alice's MQTT 5 CONNECT with a retained will on topic that waits `delay`
// seconds, in a session of 300 s.
bytes alice_delayed_will(const std::string &id, const std::string &topic, uint32_t delay) {
    const bytes props{0x11, 0, 0, 0x01, 0x2C};
    const bytes wprops{0x18, (uint8_t)(delay >> 24), (uint8_t)(delay >> 16), (uint8_t)(delay >> 8),
                       (uint8_t)delay};
    return packet(0x10, concat({mqtt_str("MQTT"), bytes{5, 0xE6, 0, 0}, // user, password, retain
                                varlen((uint32_t)props.size()), props, mqtt_str(id),
                                varlen((uint32_t)wprops.size()), wprops, mqtt_str(topic),
                                mqtt_str("late"), mqtt_str("alice"), mqtt_str("a")}));
}

bool accepted(TestClient &c) {
    const bytes p = c.recv_packet(5000);
    return p.size() >= 4 && p[0] == 0x20 && p[3] == 0;
}

long long denied_publications() {
    json_doc d(mqtt_get_health_json());
    return int_of(d.root(), "acl_denied_publish");
}

size_t wills_waiting() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return will_delay_count();
}

} // namespace

// A will is a publication: one the publish rules refuse (the credentials'
// lists, an ACL file, the host's hook) refuses the CONNECT with return code 5
// or reason 0x87, in both modes, retained or not; nothing of it is delivered
// or stored, and the connection it would have taken over stays. An allowed
// will is published as before.
TEST_F(Security, WillFollowsThePublishRules) {
    temp_file acl(WILL_FILE);
    enum { FROM_LISTS, FROM_FILE, FROM_HOOK };
    for (int source : {FROM_LISTS, FROM_FILE, FROM_HOOK}) {
        for (int full : {0, 1}) {
            stop();
            ASSERT_EQ(0, mqtt_reset_state()); // the last round's retained will goes
            ASSERT_EQ(0, mqtt_set_full_mqtt(full));
            ASSERT_EQ(0, mqtt_set_acl_file(source == FROM_FILE ? acl.path.c_str() : nullptr));
            ASSERT_EQ(0,
                      mqtt_set_acl_callback(source == FROM_HOOK ? devices_hook : nullptr, nullptr));
            ASSERT_TRUE(restart(source == FROM_LISTS ? WILL_LISTS : WILL_USERS));
            TestClient spy;
            ASSERT_EQ(0, login(spy, port, "root", "r", 4, "spy"));
            ASSERT_TRUE(spy.send(subscribe_packet(1, {{"#", 0}})));
            ASSERT_TRUE(spy.expect_hex("90 03 00 01 00"));
            for (int level : {4, 5}) {
                for (bool retain : {false, true}) {
                    const std::string id = "alice-" + std::to_string(level) + (retain ? "r" : "");
                    SCOPED_TRACE(std::string(source == FROM_LISTS  ? "lists"
                                             : source == FROM_FILE ? "file"
                                                                   : "hook") +
                                 (full ? " full " : " basic ") + id);
                    TestClient first; // holds the identifier meanwhile
                    ASSERT_EQ(0, login(first, port, "alice", "a", level, id));
                    TestClient bad;
                    ASSERT_TRUE(bad.connect_to(port));
                    ASSERT_TRUE(
                        bad.send(connect_packet(alice_will(id, level, "devices/bob/cmd", retain))));
                    EXPECT_TRUE(
                        bad.expect(level == 5 ? hex("20 03 00 87 00") : hex("20 02 00 05")));
                    EXPECT_TRUE(bad.expect_closed());
                    ASSERT_TRUE(first.send_hex("C0 00"));
                    EXPECT_TRUE(first.expect_hex("D0 00")) << "the refused CONNECT took over";
                    first.close();

                    TestClient good;
                    ASSERT_TRUE(good.connect_to(port));
                    ASSERT_TRUE(good.send(
                        connect_packet(alice_will(id, level, "devices/alice/status", retain))));
                    ASSERT_TRUE(accepted(good));
                    good.close();
                    const publish_view p = parse_publish(spy.recv_packet(3000));
                    ASSERT_TRUE(p.ok);
                    EXPECT_EQ("devices/alice/status", p.topic);
                    EXPECT_EQ("gone " + id, p.payload);
                    EXPECT_TRUE(spy.expect_silence(100));
                }
            }
            // Only alice's own retained will was stored.
            EXPECT_EQ(1, stat("retained_count"));
            TestClient later;
            ASSERT_EQ(0, login(later, port, "root", "r", 4, "later"));
            ASSERT_TRUE(later.send(subscribe_packet(1, {{"devices/#", 0}})));
            ASSERT_TRUE(later.expect_hex("90 03 00 01 00"));
            const publish_view kept = parse_publish(later.recv_packet());
            EXPECT_EQ("devices/alice/status", kept.topic);
            EXPECT_TRUE(kept.retain);
            EXPECT_TRUE(later.expect_silence(100));
        }
    }
    ASSERT_EQ(0, mqtt_set_acl_callback(nullptr, nullptr));
}

// The rules are asked again when the will is published: a right withdrawn
// after CONNECT drops the will (counted as a denied publication), at once
// for a will without delay and at the end of the delay for a waiting one,
// also when the rules were loaded again across a stop in between.
TEST_F(Security, WillDroppedWhenItsRightIsWithdrawn) {
    stop();
    ASSERT_EQ(0, mqtt_set_full_mqtt(1));
    ASSERT_EQ(0, mqtt_set_acl_callback(withdrawable_hook, nullptr));
    ASSERT_TRUE(restart(WILL_USERS));
    TestClient spy;
    ASSERT_EQ(0, login(spy, port, "root", "r", 4, "spy"));
    ASSERT_TRUE(spy.send(subscribe_packet(1, {{"#", 0}})));
    ASSERT_TRUE(spy.expect_hex("90 03 00 01 00"));
    for (int level : {4, 5}) {
        SCOPED_TRACE(level);
        s_alice_may_publish = true;
        TestClient c;
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_TRUE(c.send(connect_packet(alice_will("now", level, "devices/alice/now", true))));
        ASSERT_TRUE(accepted(c));
        s_alice_may_publish = false;
        const long long before = denied_publications();
        c.close();
        EXPECT_TRUE(wait_until(3000, [&] { return denied_publications() == before + 1; }));
        EXPECT_TRUE(spy.expect_silence(200));
    }
    {
        s_alice_may_publish = true;
        TestClient c;
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_TRUE(c.send(alice_delayed_will("later", "devices/alice/later", 1)));
        ASSERT_TRUE(accepted(c));
        c.close();
        ASSERT_TRUE(wait_until(3000, [] { return wills_waiting() == 1; }));
        s_alice_may_publish = false;
        const long long before = denied_publications();
        EXPECT_TRUE(wait_until(4000, [] { return wills_waiting() == 0; }));
        EXPECT_EQ(before + 1, denied_publications());
        EXPECT_TRUE(spy.expect_silence(200));
    }
    EXPECT_EQ(0, stat("retained_count"));
    spy.close();

    // Allowed by the credentials' lists when armed; the ACL file of the next
    // start lets alice only read.
    ASSERT_EQ(0, mqtt_set_acl_callback(nullptr, nullptr));
    ASSERT_TRUE(restart(WILL_LISTS));
    {
        TestClient c;
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_TRUE(c.send(alice_delayed_will("restart", "devices/alice/restart", 2)));
        ASSERT_TRUE(accepted(c));
        c.close();
        ASSERT_TRUE(wait_until(3000, [] { return wills_waiting() == 1; }));
    }
    temp_file acl("user alice\ntopic read devices/#\n");
    stop();
    ASSERT_EQ(0, mqtt_set_acl_file(acl.path.c_str()));
    ASSERT_TRUE(restart(WILL_USERS));
    EXPECT_TRUE(wait_until(5000, [] { return wills_waiting() == 0; }));
    EXPECT_EQ(0, stat("retained_count"));
    EXPECT_STREQ("[]", mqtt_poll_messages_json(0));
}
