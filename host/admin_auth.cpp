// Access to the dashboard and admin API of `cove`. Admin users come from
// --http-user USER:HASH. Logins are required whenever admin users exist or
// the server listens beyond loopback; without them (loopback, no users) the
// local machine is trusted, as for the MQTT port itself, but only under a
// loopback Host name, so a web page that rebinds its own name to 127.0.0.1
// is refused. A login makes a session: a 256-bit random identifier from the
// kernel's CSPRNG in an HttpOnly, SameSite=Strict cookie, with its own CSRF
// token; the table is bounded (the oldest session goes) and sessions expire.
// Every POST and DELETE must send the token in X-CSRF-Token; the server
// sends no CORS headers, so a page of another origin can never read it.
// Failed logins are throttled for everyone once too many came in a minute.
#include "admin_auth.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <yyjson.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "cove.h"

namespace {

struct admin_user {
    std::string name, hash;
};

struct login_session {
    std::string id, csrf, user;
    int64_t created = 0, used = 0; // monotonic seconds
};

constexpr size_t SESSIONS_MAX = 64;
constexpr int64_t SESSION_IDLE_S = 2 * 3600;
constexpr int64_t SESSION_LIFE_S = 24 * 3600;
constexpr int LOGIN_FAILURES_PER_MINUTE = 10;
constexpr const char *COOKIE = "cove_session";

struct auth_state {
    std::vector<admin_user> users;
    bool login_required = false;
    std::vector<login_session> sessions;
    std::string anon_csrf;         // the token while no login is required
    std::string login_csrf;        // the token a login request carries
    std::vector<int64_t> failures; // times of recent failed logins
};
auth_state s_auth;

int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// 32 random bytes as hex; empty when the kernel gave none.
std::string random_token() {
    unsigned char b[32];
    size_t got = 0;
    while (got < sizeof b) {
        const ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n <= 0) return "";
        got += (size_t)n;
    }
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
    return out;
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

std::string_view cookie_value(const http_request &req, std::string_view name) {
    for (const auto &h : req.headers) {
        if (h.first.size() != 6 || strncasecmp(h.first.data(), "Cookie", 6) != 0) continue;
        std::string_view v = h.second;
        while (!v.empty()) {
            const size_t semi = v.find(';');
            std::string_view part = v.substr(0, semi);
            while (!part.empty() && part.front() == ' ')
                part.remove_prefix(1);
            if (part.size() > name.size() && part.substr(0, name.size()) == name &&
                part[name.size()] == '=')
                return part.substr(name.size() + 1);
            if (semi == std::string_view::npos) break;
            v.remove_prefix(semi + 1);
        }
    }
    return {};
}

void expire_sessions(int64_t now) {
    std::erase_if(s_auth.sessions, [now](const login_session &s) {
        return now - s.used > SESSION_IDLE_S || now - s.created > SESSION_LIFE_S;
    });
}

login_session *session_of(const http_request &req) {
    const std::string_view id = cookie_value(req, COOKIE);
    if (id.empty()) return nullptr;
    const int64_t now = now_s();
    expire_sessions(now);
    for (login_session &s : s_auth.sessions)
        if (same_secret(s.id, id)) {
            s.used = now;
            return &s;
        }
    return nullptr;
}

// The host part of a Host header (without the port; IPv6 in brackets kept).
std::string_view host_name(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        const size_t end = host.find(']');
        return end == std::string_view::npos ? host : host.substr(0, end + 1);
    }
    return host.substr(0, host.find(':'));
}

bool loopback_name(std::string_view host) {
    const std::string_view h = host_name(host);
    if (h == "localhost" || h == "[::1]") return true;
    in_addr a{};
    const std::string text(h);
    return inet_pton(AF_INET, text.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// "http://HOST[:PORT]" of an Origin header, compared with the Host header.
bool origin_matches(std::string_view origin, std::string_view host) {
    for (std::string_view scheme : {"http://", "https://"})
        if (origin.substr(0, scheme.size()) == scheme) return origin.substr(scheme.size()) == host;
    return false;
}

bool login_throttled(int64_t now) {
    std::erase_if(s_auth.failures, [now](int64_t t) { return now - t >= 60; });
    return (int)s_auth.failures.size() >= LOGIN_FAILURES_PER_MINUTE;
}

} // namespace

bool admin_auth_add_user(const std::string &user_hash) {
    const size_t colon = user_hash.find(':');
    if (colon == 0 || colon == std::string::npos) return false;
    admin_user u{user_hash.substr(0, colon), user_hash.substr(colon + 1)};
    if (mqtt_check_password(u.hash.c_str(), "") < 0) return false; // not a "$7$" hash
    s_auth.users.push_back(std::move(u));
    return true;
}

void admin_auth_configure(const std::string &bind) {
    // The address part of ADDR:PORT, [ADDR6]:PORT or PORT (every interface).
    std::string addr;
    const size_t colon = bind.rfind(':');
    if (colon != std::string::npos) addr = bind.substr(0, colon);
    if (addr.size() >= 2 && addr.front() == '[') addr = addr.substr(1, addr.size() - 2);
    in_addr a4{};
    in6_addr a6{};
    bool loopback = false;
    if (inet_pton(AF_INET, addr.c_str(), &a4) == 1)
        loopback = (ntohl(a4.s_addr) >> 24) == 127;
    else if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1)
        loopback = IN6_IS_ADDR_LOOPBACK(&a6);
    s_auth.login_required = !loopback || !s_auth.users.empty();
    s_auth.anon_csrf = random_token();
    s_auth.login_csrf = random_token();
}

bool admin_auth_login_required() {
    return s_auth.login_required;
}

admin_access admin_auth_check(const http_request &req, bool need_login, bool changes_state) {
    admin_access a;
    const std::string_view host = req.header("Host");
    if (!s_auth.login_required && !loopback_name(host)) {
        a.status = 403;
        a.error = "this server answers to loopback names only (Host: localhost or 127.0.0.1)";
        return a;
    }
    const login_session *s = session_of(req);
    if (s) a.user = s->user;
    if (need_login && s_auth.login_required && !s) {
        a.status = 401;
        a.error = "log in first (POST /api/login)";
        return a;
    }
    if (changes_state) {
        const std::string_view origin = req.header("Origin");
        if (!origin.empty() && !origin_matches(origin, host)) {
            a.status = 403;
            a.error = "cross-origin request refused";
            return a;
        }
        const std::string_view token = req.header("X-CSRF-Token");
        const std::string &want = s ? s->csrf : (need_login ? s_auth.anon_csrf : s_auth.login_csrf);
        // Without a login, the anonymous token serves when no login is needed.
        const bool ok = same_secret(token, want) ||
                        (!s && !s_auth.login_required && same_secret(token, s_auth.anon_csrf));
        if (!ok) {
            a.status = 403;
            a.error = "missing or wrong X-CSRF-Token (GET /api/token gives it)";
            return a;
        }
    }
    a.ok = true;
    return a;
}

void admin_json_error(http_response &resp, int status, const std::string &text) {
    resp.status = status;
    resp.content_type = "application/json";
    resp.body = "{\"error\":" + admin_json_quote(text) + "}";
}

std::string admin_json_quote(const std::string &text) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *v = yyjson_mut_strncpy(doc, text.data(), text.size());
    yyjson_mut_doc_set_root(doc, v);
    char *out = yyjson_mut_write(doc, YYJSON_WRITE_ALLOW_INVALID_UNICODE, nullptr);
    std::string r = out ? out : "\"\"";
    free(out);
    yyjson_mut_doc_free(doc);
    return r;
}

void admin_auth_token(const http_request &req, http_response &resp) {
    const admin_access a = admin_auth_check(req, false, false);
    if (!a.ok) return admin_json_error(resp, a.status, a.error);
    const login_session *s = session_of(req);
    const std::string &token =
        s ? s->csrf : (s_auth.login_required ? s_auth.login_csrf : s_auth.anon_csrf);
    resp.content_type = "application/json";
    resp.body = "{\"token\":\"" + token +
                "\",\"login_required\":" + (s_auth.login_required ? "true" : "false") +
                ",\"user\":" + (s ? admin_json_quote(s->user) : std::string("null")) + "}";
}

void admin_auth_login(const http_request &req, http_response &resp) {
    const admin_access a = admin_auth_check(req, false, true);
    if (!a.ok) return admin_json_error(resp, a.status, a.error);
    const int64_t now = now_s();
    if (login_throttled(now))
        return admin_json_error(resp, 429, "too many failed logins; try again in a minute");
    yyjson_doc *doc = yyjson_read(req.body.data(), req.body.size(), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    const char *user = yyjson_get_str(yyjson_obj_get(root, "user"));
    const char *pass = yyjson_get_str(yyjson_obj_get(root, "password"));
    if (!yyjson_is_obj(root) || !user || !pass) {
        yyjson_doc_free(doc);
        return admin_json_error(resp, 400, "send {\"user\": ..., \"password\": ...}");
    }
    // Every attempt derives once, known user or not, so timing tells nothing.
    const admin_user *found = nullptr;
    for (const admin_user &u : s_auth.users)
        if (u.name == user) found = &u;
    static const std::string dummy = [] {
        char h[256];
        return mqtt_hash_password("-", h, sizeof h) == 0 ? std::string(h) : std::string();
    }();
    const int match = mqtt_check_password(found ? found->hash.c_str() : dummy.c_str(), pass);
    const std::string name = user;
    yyjson_doc_free(doc);
    if (!found || match != 1) {
        s_auth.failures.push_back(now);
        return admin_json_error(resp, 401, "wrong user or password");
    }
    expire_sessions(now);
    if (s_auth.sessions.size() >= SESSIONS_MAX) s_auth.sessions.erase(s_auth.sessions.begin());
    login_session s{random_token(), random_token(), name, now, now};
    if (s.id.empty() || s.csrf.empty())
        return admin_json_error(resp, 500, "no random bytes for a session");
    resp.headers.emplace_back("Set-Cookie", std::string(COOKIE) + "=" + s.id +
                                                "; Path=/; HttpOnly; SameSite=Strict");
    resp.content_type = "application/json";
    resp.body = "{\"user\":" + admin_json_quote(name) + ",\"token\":\"" + s.csrf + "\"}";
    s_auth.sessions.push_back(std::move(s));
}

void admin_auth_logout(const http_request &req, http_response &resp) {
    const admin_access a = admin_auth_check(req, true, true);
    if (!a.ok) return admin_json_error(resp, a.status, a.error);
    const std::string_view id = cookie_value(req, COOKIE);
    std::erase_if(s_auth.sessions, [id](const login_session &s) { return same_secret(s.id, id); });
    resp.headers.emplace_back("Set-Cookie", std::string(COOKIE) +
                                                "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    resp.content_type = "application/json";
    resp.body = "{\"logged_out\":true}";
}
