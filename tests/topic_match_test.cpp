// Topic matching and subscription filter validation, as pure functions.
// No broker is started here.
#include <string>

#include "core/core.h"
#include "protocol/codec/topics.h"
#include "protocol/state/sessions.h"
#include "test_support.h"

namespace {

struct match_case {
    const char *filter; // nullptr for an absent text
    const char *topic;
    int want;
};

// Each row: filter, topic, expected result.
const match_case k_match_cases[] = {
    // The reference table of the matching rules.
    {"a/b", "a/b", 1},
    {"a/+", "a/b", 1},
    {"a/+", "a/b/c", 0},
    {"a/+", "a/", 1},
    {"a/#", "a", 1},
    {"a/#", "a/b/c", 1},
    {"#", "$SYS/x", 0},
    {"+/x", "$SYS/x", 0},
    {"$SYS/#", "$SYS/x", 1},
    {"+", "/", 0},
    {"+/+", "/b", 1},
    {"+", "", 1},
    {"", "", 1},
    // A trailing "/#" also matches the parent level when it follows a '+' level.
    {"+/#", "a", 1},
    {"a/+/#", "a/b", 1},
    {"a/+/#", "a/b/c/d", 1},
    {"a/+/#", "a", 0},
    {"+/#", "a/b", 1},
    {"+/#", "", 1},
    {"+/#", "$SYS", 0},
    {"+/+/#", "a/b", 1},
    {"+/+/#", "a", 0},
    // Exact levels and their boundaries.
    {"a/b", "a/b/", 0},
    {"a/b", "a/bc", 0},
    {"a/bc", "a/b", 0},
    {"a", "a/b", 0},
    {"a/b", "a", 0},
    {"A/b", "a/b", 0},
    {"", "a", 0},
    {"a", "", 0},
    // '+' takes exactly one level, possibly empty.
    {"+", "a", 1},
    {"+", "a/b", 0},
    {"+/+", "a", 0},
    {"+/+", "a/b", 1},
    {"+/+", "/", 1},
    {"a/+/c", "a/b/c", 1},
    {"a/+/c", "a//c", 1},
    {"a/+/c", "a/b/d", 0},
    {"a/+/c", "a/b", 0},
    {"a/+", "a", 0},
    {"/+", "/x", 1},
    {"/+", "x", 0},
    // '#' takes everything left, including nothing.
    {"#", "a", 1},
    {"#", "a/b/c", 1},
    {"#", "/", 1},
    {"#", "", 1},
    {"a/#", "a/", 1},
    {"a/#", "ab", 0},
    {"a/#", "b/a", 0},
    {"a/b/#", "a/b", 1},
    {"a/b/#", "a", 0},
    {"/#", "/a", 1},
    {"/#", "", 1},
    {"/#", "a", 0},
    // Topics that begin with '$' are only matched by filters that name the '$'.
    {"+", "$SYS", 0},
    {"+/#", "$SYS/a", 0},
    {"$SYS/+", "$SYS/x", 1},
    {"$SYS", "$SYS", 1},
    {"a/#", "a/$x", 1},
    {"a/+", "a/$x", 1},
    // Absent texts never match.
    {nullptr, "a", 0},
    {"a", nullptr, 0},
    {nullptr, nullptr, 0},
};

} // namespace

TEST(TopicMatch, Table) {
    for (const auto &tc : k_match_cases) {
        EXPECT_EQ(tc.want, topic_matches(tc.filter, tc.topic))
            << "filter '" << (tc.filter ? tc.filter : "(null)") << "' topic '"
            << (tc.topic ? tc.topic : "(null)") << "'";
    }
}

TEST(TopicMatch, LongTextsAtTheLimit) {
    const std::string level(255, 'x');
    EXPECT_EQ(1, topic_matches(level.c_str(), level.c_str()));
    EXPECT_EQ(1, topic_matches("+", level.c_str()));
    const std::string deep = "a/" + std::string(250, 'b') + "/c";
    EXPECT_EQ(1, topic_matches("a/+/c", deep.c_str()));
    EXPECT_EQ(1, topic_matches("a/+/#", deep.c_str()));
    EXPECT_EQ(0, topic_matches("a/+", deep.c_str()));
}

TEST(FilterValidation, Table) {
    struct Case {
        const char *filter;
        int valid;
    } cases[] = {
        {"#", 1},   {"+", 1},     {"+/+", 1}, {"a/+/b", 1}, {"/#", 1}, {"$SYS/#", 1}, {"a/b", 1},
        {"a/#", 1}, {"+/#", 1},   {"/", 1},   {"a//b", 1},  {"+/", 1}, {"/+", 1},     {"$", 1},
        {"a b", 1}, {"a/#/b", 0}, {"a#", 0},  {"a+", 0},    {"+a", 0}, {"a/+b", 0},   {"", 0},
        {"#/", 0},  {"##", 0},    {"++", 0},  {"a/b#", 0},  {"+#", 0}, {"#+", 0},     {"a/++/b", 0},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(tc.valid, subs_filter_valid(tc.filter)) << tc.filter;
    EXPECT_EQ(0, subs_filter_valid(nullptr));
}
