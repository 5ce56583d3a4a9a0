// The retained store as a data structure: order, replacement, deletion, the
// 255-byte topic key and large payloads. Called directly with s_mutex held.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "protocol/state/records.h"
#include "protocol/state/retained.h"
#include "storage/storage.h"
#include "test_support.h"

namespace {

// Lets the tests pass string literals as payload bytes. The length is always a separate argument,
// so the literal's own end plays no part.
const uint8_t *u8(const char *s) {
    return (const uint8_t *)s;
}

// Walks the list from its head without locking, so the caller must hold s_mutex. The same goes for
// find().
std::vector<std::string> topics_in_order() {
    std::vector<std::string> out;
    for (retained_msg *r = s_broker.retained; r; r = r->next)
        out.push_back(r->topic);
    return out;
}

// Deliberately a plain walk that does not use retained_find, so that the index test can check one
// against the other.
retained_msg *find(const char *topic) {
    for (retained_msg *r = s_broker.retained; r; r = r->next)
        if (strcmp(r->topic, topic) == 0) return r;
    return nullptr;
}

// TearDown locks s_mutex itself. That works because the lock_guard in a test body is gone once the
// body returns; a lock still held there would deadlock. Emptying the store keeps entries from
// reaching the next test in the process.
class Retained : public ::testing::Test {
  protected:
    void TearDown() override {
        std::lock_guard<std::mutex> lock(s_mutex);
        retained_free_all();
        EXPECT_EQ(nullptr, s_broker.retained);
    }
};

} // namespace

TEST_F(Retained, NewestFirstAndReplaceKeepsPlace) {
    std::lock_guard<std::mutex> lock(s_mutex);
    set_retained_message("a", u8("1"), 1, 0);
    set_retained_message("b", u8("2"), 1, 1);
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), topics_in_order());

    retained_msg *a = find("a");
    ASSERT_NE(nullptr, a);
    a->updated = 1; // so the refresh of the time is visible
    // Clears the mark left by the two stores above, so the check at the end sees only what the
    // replacement sets.
    fs_state_clean(state_kind::retained);
    set_retained_message("a", u8("333"), 3, 1);
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), topics_in_order());
    a = find("a");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(3u, a->body->len);
    EXPECT_EQ(0, memcmp(a->body->data, "333", 4)); // includes the trailing NUL
    EXPECT_EQ(1, a->qos);
    EXPECT_GT(a->updated, 1);
    EXPECT_TRUE(fs_state_dirty(state_kind::retained));
}

TEST_F(Retained, EmptyOrAbsentPayloadDeletes) {
    std::lock_guard<std::mutex> lock(s_mutex);
    set_retained_message("a", u8("1"), 1, 0);
    set_retained_message("b", u8("2"), 1, 0);
    set_retained_message("c", u8("3"), 1, 0);
    // The three removals hit different places in the list: "b" is in the middle of c, b, a, then
    // "c" is the head, and "a" is the last entry left.
    set_retained_message("b", u8(""), 0, 0);
    EXPECT_EQ((std::vector<std::string>{"c", "a"}), topics_in_order());
    set_retained_message("c", nullptr, 5, 0); // no payload: also a removal
    EXPECT_EQ((std::vector<std::string>{"a"}), topics_in_order());
    // The length decides, not the pointer: with length 0 the "x" is not looked at and the entry
    // goes.
    set_retained_message("a", u8("x"), 0, 0);
    EXPECT_TRUE(topics_in_order().empty());
}

TEST_F(Retained, DeletingAnAbsentTopicStoresNothingButMarksDirty) {
    std::lock_guard<std::mutex> lock(s_mutex);
    set_retained_message("a", u8("1"), 1, 0);
    fs_state_clean(state_kind::retained);
    // The dirty mark is set even though the list does not change, so a caller cannot read it as
    // proof of a change.
    set_retained_message("zzz", u8(""), 0, 1);
    EXPECT_TRUE(fs_state_dirty(state_kind::retained));
    EXPECT_EQ((std::vector<std::string>{"a"}), topics_in_order());
}

TEST_F(Retained, TopicsSharingTheirFirst255BytesAreOneEntry) {
    std::lock_guard<std::mutex> lock(s_mutex);
    const std::string base(255, 't');
    const std::string one = base + "one", two = base + "two";
    // The two topics differ only after byte 255. Cut to the key they are equal, so the second call
    // replaces the payload and QoS of the first instead of adding an entry.
    set_retained_message(one.c_str(), u8("1"), 1, 0);
    set_retained_message(two.c_str(), u8("2"), 1, 1);
    ASSERT_EQ((std::vector<std::string>{base}), topics_in_order());
    EXPECT_EQ(0, memcmp(s_broker.retained->body->data, "2", 2));
    EXPECT_EQ(1, s_broker.retained->qos);
}

TEST_F(Retained, LargeBinaryPayloadKeptByteForByte) {
    std::lock_guard<std::mutex> lock(s_mutex);
    std::vector<uint8_t> big(1000000);
    // The first term repeats every 256 bytes. The shifted term adds one more every 512 bytes, so
    // neighbouring blocks differ and a misplaced block would show.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (uint8_t)(i * 7 + (i >> 9));
    big[10] = 0; // an inner NUL byte does not cut the payload
    set_retained_message("big", big.data(), big.size(), 3);
    retained_msg *r = find("big");
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(big.size(), r->body->len);
    EXPECT_EQ(0, memcmp(r->body->data, big.data(), big.size()));
    // One byte past the stored length: the body carries a trailing NUL that len does not count.
    EXPECT_EQ(0, r->body->data[big.size()]);
    EXPECT_EQ(3, r->qos); // the QoS is kept as passed
}

TEST_F(Retained, FreeAllEmptiesTheStore) {
    std::lock_guard<std::mutex> lock(s_mutex);
    for (int i = 0; i < 100; i++) {
        const std::string t = "t/" + std::to_string(i);
        set_retained_message(t.c_str(), u8("v"), 1, 0);
    }
    EXPECT_EQ(100u, topics_in_order().size());
    retained_free_all();
    EXPECT_EQ(nullptr, s_broker.retained);
    // The store must be usable after it was emptied, with no old entry coming back through the
    // list.
    set_retained_message("after", u8("v"), 1, 0);
    EXPECT_EQ((std::vector<std::string>{"after"}), topics_in_order());
}

// The hash index against a plain model of the list: after every step of a
// seeded run of stores, replacements and deletions over a pool of topics
// (with shared prefixes, '$', empty levels and 255-byte cuts), the list
// order, the back links, the count and every lookup agree with the model.
TEST_F(Retained, IndexAgreesWithAPlainWalk) {
    // The last two topics share one key, so the 52 topics in the pool make at most 51 entries.
    std::vector<std::string> pool = {"a",
                                     "a/b",
                                     "a/b/c",
                                     "a/",
                                     "/a",
                                     "a//b",
                                     "$SYS/x",
                                     "+",
                                     "#",
                                     "caf\xC3\xA9",
                                     std::string(255, 't'),
                                     std::string(255, 't') + "cut"};
    for (int i = 0; i < 40; i++)
        pool.push_back("n/" + std::to_string(i));
    std::vector<std::string> model; // newest first, as the store keeps them
    // Mirrors the store's cut to 255 bytes. A plain byte cut is enough because the long topics
    // here are ASCII.
    auto key = [](const std::string &t) { return t.substr(0, 255); };
    std::lock_guard<std::mutex> lock(s_mutex);
    uint32_t seed = 12345;
    for (int step = 0; step < 3000; step++) {
        // Unsigned arithmetic wraps, so each run produces the same sequence and a failing step can
        // be repeated. The low bits of such a generator have short periods, so the topic and the
        // choice to remove are taken from higher bits.
        seed = seed * 1103515245u + 12345u;
        const std::string &t = pool[(seed >> 8) % pool.size()];
        // True for about one step in four, so the list can fill up while removals still happen
        // often.
        const bool remove = ((seed >> 20) % 4) == 0;
        set_retained_message(t.c_str(), u8("p"), remove ? 0 : 1, 0);
        auto it = std::find(model.begin(), model.end(), key(t));
        // The model follows the store's rules: removing an absent topic changes nothing, a new
        // topic goes to the front, and a replacement leaves the order alone.
        if (remove && it != model.end()) model.erase(it);
        if (!remove && it == model.end()) model.insert(model.begin(), key(t));

        ASSERT_EQ(model, topics_in_order()) << "step " << step;
        ASSERT_EQ((int)model.size(), s_broker.retained_count);
        // Starts as null, so the head's back link must be null and each later entry must point to
        // the one before it.
        retained_msg *prev = nullptr;
        for (retained_msg *r = s_broker.retained; r; prev = r, r = r->next)
            ASSERT_EQ(prev, r->prev);
    }
    // Compares addresses, so the index must return the very record in the list, or null for a
    // removed topic. retained_find gets the uncut topic and has to apply the 255-byte cut itself.
    for (const std::string &t : pool)
        EXPECT_EQ(find(key(t).c_str()), retained_find(t.c_str())) << t;
    EXPECT_EQ(nullptr, retained_find("absent"));
}
