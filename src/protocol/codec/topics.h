// Topic filter matching (topics.cpp): pure, no connection or state.
#pragma once

// 1 when topic matches filter: '+' takes one level, '#' what is left and the
// level above it; a topic beginning with '$' is never taken by a filter that
// begins with a wildcard.
int topic_matches(const char *filter, const char *topic);
