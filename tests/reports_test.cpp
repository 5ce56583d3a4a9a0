// The host's JSON reports built from the history ring and the retained store:
// message polling and the topic listing, their selection rules, key order,
// text cut at NUL and the repair of invalid UTF-8. No broker needs to run.
#include <cstring>
#include <string>

#include "core/core.h"
#include "cove.h"
#include "probe.h"
#include "protocol/routing/routing.h"
#include "protocol/state/history.h"
#include "protocol/state/retained.h"
#include "test_support.h"

using namespace ct;

namespace {

// Records one message as a client's PUBLISH would, bytes as given.
void record(const std::string &topic, const bytes &payload, int qos = 0, int retain = 0,
            const char *who = "dev") {
    // One lock covers both calls, so no other holder of s_mutex sees the history entry without its
    // retained counterpart. The payload goes with its length and may hold NUL bytes, but the topic
    // goes as a C string and ends at its first NUL.
    std::lock_guard<std::mutex> lock(s_mutex);
    log_message(topic.c_str(), payload.data(), payload.size(), qos, retain, who);
    if (retain) set_retained_message(topic.c_str(), payload.data(), payload.size(), qos);
}

// Collects the ids in report order, which is oldest first, so the callers can check that
// neighbours differ by exactly one.
std::vector<long long> ids_of(const json_doc &d) {
    std::vector<long long> ids;
    for (size_t i = 0; i < d.size(); i++)
        ids.push_back(int_of(d.at(i), "id"));
    return ids;
}

// Three bytes that encode one replacement character. The repair tests expect one R for each
// maximal invalid subpart, not one for each invalid byte.
const std::string R = "\xEF\xBF\xBD"; // U+FFFD

} // namespace

// The expected texts need an empty ring and an empty retained store at the start, as do the exact
// counts in the tests below.
TEST(PollReport, EmptyRing) {
    EXPECT_STREQ("[]", mqtt_poll_messages_json(0));
    EXPECT_STREQ("[]", mqtt_poll_messages_json(5));
    EXPECT_STREQ("[]", mqtt_get_topics_json());
}

TEST(PollReport, ExactTextOfOneEntry) {
    record("s/t", str_bytes("v\"1\\"), 1, 0, "dev-9");
    std::string text = mqtt_poll_messages_json(0);
    json_doc d(text.c_str());
    ASSERT_EQ(1u, d.size());
    // The id and the timestamp vary from run to run, so they are read from the parsed report and
    // put back into the expected text. The rest is compared byte for byte, including the escaped
    // quote and backslash in the payload.
    long long id = int_of(d.at(0), "id");
    long long ts = int_of(d.at(0), "timestamp");
    EXPECT_EQ("[{\"id\":" + std::to_string(id) +
                  ",\"topic\":\"s/t\",\"payload\":\"v\\\"1\\\\\",\"qos\":1,\"retain\":false,"
                  "\"client_id\":\"dev-9\",\"timestamp\":" +
                  std::to_string(ts) + "}]",
              text);
    // The clock may tick between recording and checking, hence a tolerance of five seconds instead
    // of equality.
    EXPECT_LE(std::abs(ts - (long long)time(nullptr)), 5);
}

TEST(PollReport, SelectionOfThreeEntries) {
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, mqtt_publish("t", std::to_string(i).c_str(), 0, 0));
    // Zero and negative limits mean no limit, and a limit equal to or above the number of entries
    // also returns all three.
    for (int max : {0, -1, 3, 10}) {
        json_doc d(mqtt_poll_messages_json(max));
        ASSERT_EQ(3u, d.size()) << max;
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(std::to_string(i), str_of(d.at(i), "payload")) << max;
            EXPECT_EQ("broker", str_of(d.at(i), "client_id"));
        }
        auto ids = ids_of(d);
        EXPECT_EQ(ids[0] + 1, ids[1]);
        EXPECT_EQ(ids[1] + 1, ids[2]);
    }
    // A limit below the number of entries drops the oldest ones but keeps the order: of the
    // payloads 0, 1 and 2, a limit of 2 leaves 1 and then 2.
    json_doc two(mqtt_poll_messages_json(2));
    ASSERT_EQ(2u, two.size());
    EXPECT_EQ("1", str_of(two.at(0), "payload"));
    EXPECT_EQ("2", str_of(two.at(1), "payload"));
}

TEST(PollReport, WrappedRing) {
    // 620 messages into a ring of 500 overwrite the first 120, so the payloads 120 to 619 remain.
    for (int i = 0; i < 620; i++)
        ASSERT_EQ(0, mqtt_publish("w", std::to_string(i).c_str(), 0, 0));
    json_doc one(mqtt_poll_messages_json(1));
    ASSERT_EQ(1u, one.size());
    EXPECT_EQ("619", str_of(one.at(0), "payload"));
    json_doc all(mqtt_poll_messages_json(0));
    ASSERT_EQ(500u, all.size());
    EXPECT_EQ("120", str_of(all.at(0), "payload"));
    auto ids = ids_of(all);
    // Ids without a gap show that the report starts at the oldest entry and follows the ring
    // across its wrap, wherever that lies.
    for (size_t i = 1; i < ids.size(); i++)
        ASSERT_EQ(ids[i - 1] + 1, ids[i]) << i;
    EXPECT_EQ(int_of(one.at(0), "id"), ids.back());
}

TEST(PollReport, PayloadEndsAtNulAndRetainFlag) {
    // The payload has three bytes, but the report shows it as text and stops at the NUL, which
    // leaves "a".
    record("n", bytes{'a', 0, 'b'}, 0, 1);
    record("e", bytes{}, 1, 0);
    json_doc d(mqtt_poll_messages_json(0));
    ASSERT_EQ(2u, d.size());
    EXPECT_EQ("a", str_of(d.at(0), "payload"));
    EXPECT_TRUE(bool_of(d.at(0), "retain"));
    EXPECT_EQ("", str_of(d.at(1), "payload"));
    EXPECT_FALSE(bool_of(d.at(1), "retain"));
    EXPECT_EQ(1, int_of(d.at(1), "qos"));
}

TEST(PollReport, RepeatedCallsGiveEqualTexts) {
    ASSERT_EQ(0, mqtt_publish("r", "x", 0, 0));
    // Nothing is published between the two polls, so even the ids and timestamps must match.
    std::string first = mqtt_poll_messages_json(0);
    std::string second = mqtt_poll_messages_json(0);
    EXPECT_EQ(first, second);
    ASSERT_EQ(0, mqtt_publish("r", "y", 0, 0));
    json_doc third(mqtt_poll_messages_json(0));
    EXPECT_EQ(2u, third.size()) << "polling removes nothing";
}

// A binary payload or topic no longer blanks the report: each maximal invalid
// subpart shows as U+FFFD and every other entry is reported as it is.
TEST(PollReport, InvalidUtf8IsRepairedEntryByEntry) {
    ASSERT_EQ(0, mqtt_publish("ok/1", "before", 0, 0));
    // The lone continuation byte 0x80 gives one R and the x survives. E2 82 is the start of an
    // unfinished three-byte sequence and counts as one subpart, so the result is R, x, R.
    record("bin", bytes{0x80, 'x', 0xE2, 0x82}, 1, 0);
    // This has to go through record(), because mqtt_publish refuses a topic that is not valid
    // UTF-8. FF can never occur in UTF-8, and the client id ends in a lead byte without its
    // continuation.
    record(std::string("t\xFF", 2), str_bytes("fine"), 0, 0, "id\xC3");
    ASSERT_EQ(0, mqtt_publish("ok/2", "after", 0, 0));
    json_doc d(mqtt_poll_messages_json(0));
    ASSERT_EQ(4u, d.size());
    EXPECT_EQ("before", str_of(d.at(0), "payload"));
    EXPECT_EQ(R + "x" + R, str_of(d.at(1), "payload"));
    EXPECT_EQ("t" + R, str_of(d.at(2), "topic"));
    EXPECT_EQ("id" + R, str_of(d.at(2), "client_id"));
    EXPECT_EQ("after", str_of(d.at(3), "payload"));
    // The ring itself still holds the original bytes.
    std::lock_guard<std::mutex> lock(s_mutex);
    // head is the slot of the oldest entry, so head + 1 is the second message recorded above, the
    // binary one. The modulo keeps the index inside the ring.
    const log_entry &e = s_history.ring[(s_history.head + 1) % LOG_RING_SIZE];
    ASSERT_EQ(4u, e.body->len);
    EXPECT_EQ(0x80, e.body->data[0]);
}

TEST(PollReport, KeyOrder) {
    // A single retained message appears in both reports, so one publish is enough to check both
    // key orders.
    ASSERT_EQ(0, mqtt_publish("k", "v", 0, 1));
    json_doc d(mqtt_poll_messages_json(0));
    ASSERT_EQ(1u, d.size());
    EXPECT_EQ("id,topic,payload,qos,retain,client_id,timestamp", keys_of(d.at(0)));
    json_doc t(mqtt_get_topics_json());
    ASSERT_EQ(1u, t.size());
    EXPECT_EQ("topic,retained,payload,qos,last_updated", keys_of(t.at(0)));
}

TEST(TopicsReport, RetainedHidesItsRingEntries) {
    // Both "room" messages are in the ring, and the second is also in the retained store. The
    // retained entry hides both ring entries, which leaves two rows: the retained "room" first,
    // then "hall" from the ring.
    ASSERT_EQ(0, mqtt_publish("room", "old", 0, 0));
    ASSERT_EQ(0, mqtt_publish("room", "22C", 1, 1));
    ASSERT_EQ(0, mqtt_publish("hall", "h1", 0, 0));
    std::string text = mqtt_get_topics_json();
    json_doc d(text.c_str());
    ASSERT_EQ(2u, d.size()) << text;
    EXPECT_EQ("room", str_of(d.at(0), "topic"));
    EXPECT_TRUE(bool_of(d.at(0), "retained"));
    EXPECT_EQ("22C", str_of(d.at(0), "payload"));
    EXPECT_EQ(1, int_of(d.at(0), "qos"));
    EXPECT_LE(std::abs(int_of(d.at(0), "last_updated") - (long long)time(nullptr)), 5);
    EXPECT_EQ("hall", str_of(d.at(1), "topic"));
    EXPECT_FALSE(bool_of(d.at(1), "retained"));
}

TEST(TopicsReport, RingEntriesAreNotMerged) {
    // No retained entry hides these messages, so each ring entry gets its own row, oldest first:
    // three for "same" and one for "Same".
    for (const char *p : {"1", "2", "3"})
        ASSERT_EQ(0, mqtt_publish("same", p, 0, 0));
    ASSERT_EQ(0, mqtt_publish("Same", "upper", 0, 0)); // letter case matters
    json_doc d(mqtt_get_topics_json());
    ASSERT_EQ(4u, d.size());
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ("same", str_of(d.at(i), "topic"));
        EXPECT_EQ(std::to_string(i + 1), str_of(d.at(i), "payload"));
        EXPECT_FALSE(bool_of(d.at(i), "retained"));
    }
    EXPECT_EQ("Same", str_of(d.at(3), "topic"));
}

// Clearing a retained message lets the topic's ring entries show again,
// the clearing message itself with an empty payload.
TEST(TopicsReport, ClearedRetainedNoLongerHides) {
    ASSERT_EQ(0, mqtt_publish("c", "set", 0, 1));
    // One row although the message is in both the store and the ring, because the retained entry
    // hides the ring's copy.
    ASSERT_EQ(1u, json_doc(mqtt_get_topics_json()).size());
    ASSERT_EQ(0, mqtt_publish("c", "", 0, 1));
    json_doc d(mqtt_get_topics_json());
    ASSERT_EQ(2u, d.size());
    EXPECT_EQ("set", str_of(d.at(0), "payload"));
    EXPECT_EQ("", str_of(d.at(1), "payload"));
    // Both messages were published with the retain flag, yet "retained" is false: here it tells
    // whether the row comes from the retained store.
    EXPECT_FALSE(bool_of(d.at(0), "retained"));
    EXPECT_FALSE(bool_of(d.at(1), "retained"));
}

TEST(TopicsReport, RetainedNewestFirstAndUpdatesStayInPlace) {
    ASSERT_EQ(0, mqtt_publish("first", "1", 0, 1));
    ASSERT_EQ(0, mqtt_publish("second", "2", 0, 1));
    // The update changes payload and QoS but not the position, so "second", which was stored
    // later, stays in front. The three ring entries add no rows, since both topics are retained.
    ASSERT_EQ(0, mqtt_publish("first", "1b", 1, 1));
    json_doc d(mqtt_get_topics_json());
    ASSERT_EQ(2u, d.size());
    EXPECT_EQ("second", str_of(d.at(0), "topic"));
    EXPECT_EQ("first", str_of(d.at(1), "topic"));
    EXPECT_EQ("1b", str_of(d.at(1), "payload"));
    EXPECT_EQ(1, int_of(d.at(1), "qos"));
}

TEST(TopicsReport, BinaryPayloadsAreRepaired) {
    // C0 can never start a valid sequence and AF is then a stray continuation byte, so these are
    // two subparts and give two R.
    record("r/bin", bytes{'o', 'k', 0xC0, 0xAF}, 0, 1);
    // FE gives one R, and the text ends at the NUL, so the FF behind it adds nothing.
    record("plain/bin", bytes{0xFE, 'z', 0, 0xFF}, 0, 0);
    ASSERT_EQ(0, mqtt_publish("plain/text", "hello", 0, 0));
    json_doc d(mqtt_get_topics_json());
    ASSERT_EQ(3u, d.size());
    EXPECT_EQ("ok" + R + R, str_of(d.at(0), "payload"));
    EXPECT_EQ(R + "z", str_of(d.at(1), "payload"));
    EXPECT_EQ("hello", str_of(d.at(2), "payload"));
}
