// Topic filter matching: whether a subscription filter takes a topic name.
// Pure: no connection or state.
#include "protocol/codec/topics.h"

#include <cstddef>

// Topic matching compares the filter F and the topic T byte by byte, with f
// and t walking them; neither text is copied or split, so a match costs no
// allocation and at most one pass over each text.
//
// Topics that begin with '$' are never matched by a filter that begins with a
// wildcard. A '+' takes one level of the topic, possibly empty. A '#' (only
// ever last, after a '/' or alone: SUBSCRIBE validates that) takes everything
// that is left, and also stands for the level above it: "a/#" matches "a".
// That parent-level rule holds wherever the "/#" comes, also after a '+'
// level, so "+/#" matches "a" and "a/+/#" matches "a/b": once the topic has
// ended inside the level a '+' took, the walk steps past the '+' and lets the
// end-of-topic rules decide what is left of the filter.
int topic_matches(const char *filter, const char *topic) {
    if (!filter || !topic) return 0;
    if (topic[0] == '$' && (filter[0] == '#' || filter[0] == '+')) return 0;
    size_t f = 0, t = 0;
    for (;;) {
        const char fc = filter[f];
        if (fc == 0) return topic[t] == 0;
        if (topic[t] == 0) {
            if (fc == '#' && (f == 0 || filter[f - 1] == '/')) return 1;
            if (fc == '/' && filter[f + 1] == '#') return 1;
            if (fc != '+') return 0;
            f++; // '+' takes the empty last level
            continue;
        }
        if (fc == '#') return 1;
        if (fc == '+') {
            while (topic[t] != 0 && topic[t] != '/')
                t++;
            if (topic[t] == 0) {
                f++;
                continue;
            }
            if (filter[f + 1] != '/') return 0; // the topic has more levels than the filter
            f += 2;
            t += 1;
            continue;
        }
        if (fc != topic[t]) return 0;
        f++;
        t++;
    }
}
