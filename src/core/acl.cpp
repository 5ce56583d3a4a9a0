// Access rules: who may publish to and subscribe to which topics. Owns the
// principals (a user, or the anonymous clients, with their rules) and the
// patterns of an ACL file that apply to everyone. Built at start under
// s_mutex, read by the checks under s_mutex.
#include "core/acl.h"

#include <yyjson.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"

namespace {

// One allow or deny line. A rule from an entry's "publish" list carries ACL_WRITE alone and one
// from "subscribe" ACL_READ alone; a rule from an ACL file may carry both bits or none.
struct acl_rule {
    std::string filter; // may hold %u and %c
    int access;         // ACL_READ | ACL_WRITE; 0 denies both
};

// Principals are referred to by their index in s_principals, so an index from acl_principal_of
// holds only until the tables are replaced or cleared.
struct acl_principal {
    std::string username;
    bool anonymous;
    bool from_file; // a file section: nothing is allowed that no rule names
    bool pub_all;   // no "publish" list: publish anywhere
    bool sub_all;   // no "subscribe" list: subscribe anywhere
    std::vector<acl_rule> rules;
};

std::vector<acl_principal> s_principals;
std::vector<acl_rule> s_patterns; // from an ACL file, for every client
bool s_file_loaded = false;
// Derived from the principals and s_file_loaded by update_active, which has to run after either
// changes. While it is false, acl_allows lets everything through without looking at a rule.
bool s_active = false;

// A well-formed topic filter: '#' only as the last level, wildcards alone in their level.
bool filter_valid(std::string_view f) {
    if (f.empty() || f.size() >= TOPIC_CAP || f.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    for (;;) {
        size_t end = f.find('/', start);
        std::string_view level =
            f.substr(start, end == std::string_view::npos ? f.npos : end - start);
        // "a/+/b" passes, since the wildcard is the whole level; "a+/b" fails because that level
        // has two characters.
        if (level.find_first_of("+#") != std::string_view::npos && level.size() != 1) return false;
        // A slash after '#' means another level follows, so "a/#/b" and "a/#/" are both refused.
        // Empty levels elsewhere, as in "a//b", are accepted.
        if (level == "#" && end != std::string_view::npos) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// The next level of a topic or filter from *pos; *pos moves past it (npos at the end).
std::string_view next_level(std::string_view s, size_t *pos) {
    // *pos must not be npos on entry, or substr would throw; callers test it first. For "a/b" the
    // calls give "a" (pos 2), then "b" (pos npos). For "a/" the second call gives an empty level,
    // so a trailing slash counts as a level of its own.
    size_t end = s.find('/', *pos);
    std::string_view level = s.substr(*pos, end == std::string_view::npos ? s.npos : end - *pos);
    *pos = end == std::string_view::npos ? std::string_view::npos : end + 1;
    return level;
}

// The rule's filter with %u and %c replaced. False when a needed value is
// missing or holds a character that would widen the filter.
bool substitute(const std::string &rule, const char *username, const char *client_id,
                std::string *out) {
    if (rule.find('%') == std::string::npos) {
        *out = rule;
        return true;
    }
    out->clear();
    for (size_t i = 0; i < rule.size(); i++) {
        if (rule[i] == '%' && i + 1 < rule.size() && (rule[i + 1] == 'u' || rule[i + 1] == 'c')) {
            const char *v = rule[i + 1] == 'u' ? username : client_id;
            // With the name "x/#", a rule "home/%u" would grow extra levels and a wildcard, so a
            // value holding any of these characters makes the rule unusable for this client.
            if (!v || !v[0] || strpbrk(v, "/+#")) return false;
            out->append(v);
            // Skips the letter after '%'. The inserted value is not scanned again: a user name
            // containing "%c" stays as it is. Any other '%' in the rule is copied literally.
            i++;
        } else {
            out->push_back(rule[i]);
        }
    }
    // The rule was measured with its placeholders still in it, so the length is checked again once
    // the values are in.
    return out->size() < TOPIC_CAP;
}

// Appends one rule per string and returns null, or returns what as the error text. Rules read
// before a bad element stay in *rules, so the caller has to discard them on error. An empty list
// is valid and adds nothing.
const char *load_list(yyjson_val *list, const char *what, std::vector<acl_rule> *rules,
                      int access) {
    if (!yyjson_is_arr(list)) return what;
    yyjson_arr_iter it = yyjson_arr_iter_with(list);
    yyjson_val *v;
    while ((v = yyjson_arr_iter_next(&it)) != nullptr) {
        if (!yyjson_is_str(v)) return what;
        std::string_view f(yyjson_get_str(v), yyjson_get_len(v));
        if (!filter_valid(f)) return what;
        rules->push_back({std::string(f), access});
    }
    return nullptr;
}

yyjson_val *member(yyjson_val *obj, const char *key) {
    yyjson_obj_iter it = yyjson_obj_iter_with(obj);
    yyjson_val *k;
    while ((k = yyjson_obj_iter_next(&it)) != nullptr)
        if (yyjson_equals_str(k, key)) return yyjson_obj_iter_get_val(k);
    return nullptr;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // The '\r' goes too, so files with CRLF line ends parse like the others.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Parses an ACL file into principals and patterns. Returns 0, or the number
// of the first malformed line.
int parse_file(std::string_view text, std::vector<acl_principal> *principals,
               std::vector<acl_rule> *patterns) {
    // Rules ahead of the first "user" line belong to the anonymous clients. Both "all" flags are
    // false, as in each file section, so what no rule allows is refused.
    acl_principal anon{"", true, true, false, false, {}};
    std::vector<acl_principal> users;
    acl_principal *current = &anon;
    int line_no = 0;
    while (!text.empty()) {
        line_no++;
        size_t nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty() || line[0] == '#') continue;
        size_t sp = line.find_first_of(" \t");
        std::string_view word = line.substr(0, sp);
        std::string_view rest =
            sp == std::string_view::npos ? std::string_view() : trim(line.substr(sp));
        if (word == "user") {
            if (rest.empty() || rest.size() >= 128 || rest.find('\0') != std::string_view::npos)
                return line_no;
            users.push_back({std::string(rest), false, true, false, false, {}});
            // push_back may move the vector's elements, so current is taken afresh after each one;
            // nothing else grows users while it is in use.
            current = &users.back();
            continue;
        }
        if (word != "topic" && word != "pattern") return line_no;
        int access = ACL_READ | ACL_WRITE;
        // An access word counts only when something follows it. "topic read a/b" gives read access
        // to "a/b", while "topic read" is the filter "read" with both accesses.
        size_t sp2 = rest.find_first_of(" \t");
        std::string_view kw = rest.substr(0, sp2);
        if (sp2 != std::string_view::npos) {
            if (kw == "read")
                access = ACL_READ;
            else if (kw == "write")
                access = ACL_WRITE;
            else if (kw == "readwrite")
                access = ACL_READ | ACL_WRITE;
            else if (kw == "deny")
                access = 0;
            else
                sp2 = std::string_view::npos; // a filter with a space in it
            if (sp2 != std::string_view::npos) rest = trim(rest.substr(sp2));
        }
        if (!filter_valid(rest)) return line_no;
        // Patterns go to the shared list whichever section they stand in; a "user" line above does
        // not limit them.
        if (word == "pattern")
            patterns->push_back({std::string(rest), access});
        else
            current->rules.push_back({std::string(rest), access});
    }
    if (!anon.rules.empty()) principals->push_back(std::move(anon));
    for (auto &u : users)
        principals->push_back(std::move(u));
    return 0;
}

void update_active() {
    // A loaded file switches checking on even if it holds no rules, and then everything is refused
    // to clients without an entry of their own. Without a file, one principal with a "publish" or
    // "subscribe" list is enough.
    s_active = s_file_loaded;
    for (const acl_principal &p : s_principals)
        if (!p.pub_all || !p.sub_all) s_active = true;
}

} // namespace

void acl_free() {
    s_principals.clear();
    s_patterns.clear();
    s_file_loaded = false;
    s_active = false;
}

struct acl_tables {
    std::vector<acl_principal> principals;
    std::vector<acl_rule> patterns;
    bool file_loaded;
};

// Moves the current rules out and leaves the tables empty, ready for a fresh load. The result is
// owned by the caller and must go to exactly one of acl_tables_restore or acl_tables_drop, since
// both delete it.
acl_tables *acl_tables_take() {
    acl_tables *t = new acl_tables{std::move(s_principals), std::move(s_patterns), s_file_loaded};
    acl_free();
    return t;
}

// Replaces whatever was loaded since the take. s_active is not part of the saved tables, so it is
// worked out again.
void acl_tables_restore(acl_tables *saved) {
    s_principals = std::move(saved->principals);
    s_patterns = std::move(saved->patterns);
    s_file_loaded = saved->file_loaded;
    delete saved;
    update_active();
}

void acl_tables_drop(acl_tables *saved) {
    delete saved;
}

// Returns null on success or an error text, in which case no principal is added. A list that is
// absent leaves that direction unrestricted, whereas an empty one forbids it: "publish": [] clears
// pub_all and supplies no rule that could allow. username must not be null, even for the anonymous
// entry, because it initializes a std::string.
const char *acl_load_entry(yyjson_val *entry, const char *username, bool anonymous) {
    yyjson_val *pub = member(entry, "publish");
    yyjson_val *sub = member(entry, "subscribe");
    if (!pub && !sub) return nullptr;
    acl_principal p{username, anonymous, false, pub == nullptr, sub == nullptr, {}};
    const char *err = nullptr;
    if (pub)
        err = load_list(pub, "\"publish\" must be a list of topic filters", &p.rules, ACL_WRITE);
    if (!err && sub)
        err = load_list(sub, "\"subscribe\" must be a list of topic filters", &p.rules, ACL_READ);
    if (err) return err;
    s_principals.push_back(std::move(p));
    update_active();
    return nullptr;
}

// Only checks the text: the rules land in local vectors and the tables in use stay untouched.
// Returns 0 or the number of the first malformed line.
int acl_parse_file(std::string_view text) {
    std::vector<acl_principal> principals;
    std::vector<acl_rule> patterns;
    return parse_file(text, &principals, &patterns);
}

int acl_load_file(const char *text, size_t len, const char *name) {
    std::vector<acl_principal> principals;
    std::vector<acl_rule> patterns;
    int bad = parse_file(std::string_view(text, len), &principals, &patterns);
    if (bad) {
        set_last_error("ACL file %s line %d: expected user NAME, topic [read|write|readwrite|deny] "
                       "FILTER or pattern [...] FILTER",
                       name, bad);
        return -1;
    }
    // Reached only once the whole text has parsed, so a malformed file changes nothing. The
    // sections are added behind the principals already there.
    for (auto &p : principals)
        s_principals.push_back(std::move(p));
    for (auto &r : patterns)
        s_patterns.push_back(std::move(r));
    s_file_loaded = true;
    update_active();
    return 0;
}

bool acl_active() {
    return s_active;
}

int acl_principal_of(const char *username) {
    const bool anon = !username || !username[0];
    for (size_t i = 0; i < s_principals.size(); i++) {
        const acl_principal &p = s_principals[i];
        // The first match wins, so with two principals of the same name the one loaded earlier
        // decides.
        if (anon ? p.anonymous : (!p.anonymous && p.username == username)) return (int)i;
    }
    return ACL_NONE;
}

bool acl_topic_matches(std::string_view filter, std::string_view topic) {
    // Wildcards at the first level never match topics that begin with '$'.
    if (!topic.empty() && topic[0] == '$' && !filter.empty() &&
        (filter[0] == '+' || filter[0] == '#'))
        return false;
    size_t fp = 0, tp = 0;
    while (fp != std::string_view::npos) {
        std::string_view fl = next_level(filter, &fp);
        if (fl == "#") return true; // also the parent level: "a/#" matches "a"
        if (tp == std::string_view::npos) return false;
        std::string_view tl = next_level(topic, &tp);
        if (fl != "+" && fl != tl) return false;
    }
    // The filter has run out; it matches only if the topic has too. "a/+" matches "a/b" but not
    // "a/b/c".
    return tp == std::string_view::npos;
}

// Tells whether each topic inner can match is also matched by outer, comparing level by level.
// "a/+" covers "a/b" and "a/+", but not "a/#", which reaches deeper.
bool acl_filter_covers(std::string_view outer, std::string_view inner) {
    if (!inner.empty() && inner[0] == '$' && !outer.empty() && (outer[0] == '+' || outer[0] == '#'))
        return false;
    size_t op = 0, ip = 0;
    while (op != std::string_view::npos) {
        std::string_view ol = next_level(outer, &op);
        if (ol == "#") return true;
        if (ip == std::string_view::npos) return false;
        std::string_view il = next_level(inner, &ip);
        if (il == "#") return false;
        if (ol == "+") continue;
        // A '+' in inner stands for many names, so a literal level in outer cannot cover it.
        if (il == "+" || il != ol) return false;
    }
    return ip == std::string_view::npos;
}

bool acl_allows(int principal, const char *username, const char *client_id, std::string_view topic,
                int access, bool is_filter) {
    // The order of these early exits matters: first no rules at all, then a client no rule names,
    // then a direction its entry leaves open. access must be a single bit, as anything but
    // ACL_WRITE is taken as reading here.
    if (!s_active) return true;
    const acl_principal *p = principal >= 0 && (size_t)principal < s_principals.size()
                                 ? &s_principals[principal]
                                 : nullptr;
    if (!p && !s_file_loaded) return true; // a user whose entry has no lists
    if (p && !p->from_file && (access == ACL_WRITE ? p->pub_all : p->sub_all)) return true;
    bool allow = false, deny = false;
    std::string f;
    auto check = [&](const std::vector<acl_rule> &rules) {
        for (const acl_rule &r : rules) {
            if (!substitute(r.filter, username, client_id, &f)) continue;
            // A subscription must lie wholly within a rule's filter, while a publish topic only
            // has to match it.
            const bool hit = is_filter ? acl_filter_covers(f, topic) : acl_topic_matches(f, topic);
            if (!hit) continue;
            if (r.access == 0)
                deny = true;
            else if (r.access & access)
                allow = true;
        }
    };
    if (p) check(p->rules);
    if (s_file_loaded) check(s_patterns);
    // A deny wins wherever it stands: with "topic a/#" and "topic deny a/b", publishing to "a/b"
    // is refused in either order. When no rule hits, the answer is no.
    return allow && !deny;
}
