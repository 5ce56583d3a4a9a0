// The `cove` host program: parses flags, starts the embedded broker, prints a
// statistics line every 10 seconds, and on SIGINT or SIGTERM flushes storage and stops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cove.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void usage(FILE *to) {
    std::fprintf(to,
                 "usage: cove [options]\n"
                 "  --port N        MQTT over TCP on port N (default 1883)\n"
                 "  --ws-port N     MQTT over WebSocket on port N (default 9001, 0 disables)\n"
                 "  --auth FILE     credentials JSON: [{\"username\":..,\"password\":..}] or {\"users\":[..]}\n"
                 "  --password-file FILE\n"
                 "                  users and password hashes, one user:$7$... line each (see\n"
                 "                  cove passwd FILE USER, which adds or replaces a user)\n"
                 "  --acl-file FILE access rules: user NAME, topic [read|write|readwrite|deny] FILTER,\n"
                 "                  pattern [read|write|readwrite|deny] FILTER (%%u user, %%c client id)\n"
                 "  --bind ADDR     listen on the numeric address ADDR (repeatable; default\n"
                 "                  127.0.0.1 and ::1: loopback only)\n"
                 "  --listen URL    add a listener (repeatable): mqtt://HOST:PORT, ws://HOST:PORT,\n"
                 "                  mqtts://HOST:PORT, wss://HOST:PORT; IPv6 in brackets. Without\n"
                 "                  --port the first mqtt:// URL is the TCP listener, and without\n"
                 "                  --ws-port no other WebSocket listener opens\n"
                 "  --tls-cert FILE certificate chain (PEM) of the mqtts:// and wss:// listeners\n"
                 "  --tls-key FILE  its private key (PEM)\n"
                 "  --tls-ca FILE   CA certificates (PEM) that client certificates are checked against\n"
                 "  --require-cert  refuse TLS clients without a certificate signed by --tls-ca\n"
                 "  --self-check    run the built-in regression check against the broker on\n"
                 "                  --port (started here, WebSocket on 19001, if none listens)\n"
                 "                  and exit with its status (0: every check passed)\n"
                 "  --data DIR      keep retained messages and sessions in DIR (default cove-data)\n"
                 "  --no-persist    keep state in memory only\n"
                 "  --log           append every message to a daily JSON-lines log in the\n"
                 "                  storage directory\n"
                 "  --retention-days N\n"
                 "                  delete daily logs older than N days (default 30; 0 keeps all)\n"
                 "  --log-total-mb N\n"
                 "                  keep all daily logs within N MiB, oldest first (default 1024;\n"
                 "                  0: no limit)\n"
                 "  --log-file-mb N continue a day's log in a new part at N MiB (default 64; 0: never)\n"
                 "  --max-subscriptions N\n"
                 "                  subscriptions one connection may hold (default 10000; 0: no cap)\n"
                 "  --connect-timeout SECONDS\n"
                 "                  close a connection that has not completed CONNECT within\n"
                 "                  SECONDS (default 10; 0: never)\n"
                 "  --status        print the storage status line at start, with every statistics\n"
                 "                  line and at stop\n"
                 "  --help          this text\n");
}

bool read_file(const char *path, std::string &out) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool parse_int(const char *s, int &out) {
    char *end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (!s[0] || *end || v < -1 || v > 65535) return false;
    out = (int)v;
    return true;
}

// A count flag: 0 up to INT_MAX.
bool parse_count(const char *s, int &out) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (!s[0] || *end || errno || v < 0 || v > INT_MAX) return false;
    out = (int)v;
    return true;
}

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// One listener the flags asked for.
struct listen_url {
    bool ws = false, tls = false;
    std::string host;
    int port = 0;
};

// mqtt://HOST:PORT, ws://, mqtts://, wss://; HOST numeric (IPv6 in brackets)
// or localhost.
bool parse_listen_url(const std::string &url, listen_url &out) {
    static const struct {
        const char *scheme;
        bool ws, tls;
    } SCHEMES[] = {{"mqtt://", false, false},
                   {"ws://", true, false},
                   {"mqtts://", false, true},
                   {"wss://", true, true}};
    std::string rest;
    bool known = false;
    for (const auto &sc : SCHEMES) {
        size_t n = std::strlen(sc.scheme);
        if (url.compare(0, n, sc.scheme) == 0) {
            out.ws = sc.ws;
            out.tls = sc.tls;
            rest = url.substr(n);
            known = true;
            break;
        }
    }
    if (!known) return false;
    size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return false;
        out.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string::npos) return false;
        out.host = rest.substr(0, colon);
        if (out.host.find(':') != std::string::npos) return false;  // IPv6 needs brackets
    }
    if (out.host == "localhost") out.host = "127.0.0.1";
    if (out.host.empty()) return false;
    int port = 0;
    if (!parse_int(rest.c_str() + colon + 1, port) || port < 1) return false;
    out.port = port;
    return true;
}

bool is_loopback(const std::string &addr) {
    return addr.compare(0, 4, "127.") == 0 || addr == "::1";
}

// True when ::1 can be bound here: hosts without IPv6 get the IPv4 loopback only.
bool ipv6_loopback_usable() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, (sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// A JSON string literal for the listener texts.
std::string json_quote(const std::string &s) {
    std::string o = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') o += '\\';
        if ((unsigned char)ch < 0x20) continue;
        o += ch;
    }
    return o + "\"";
}

// The "error" text of the first listener in the health report that does not
// listen, or an empty text.
std::string failed_listener_error(const char *health) {
    const char *key = "\"listening\":false,\"error\":\"";
    const char *p = std::strstr(health, key);
    if (!p) return {};
    std::string out;
    for (p += std::strlen(key); *p && *p != '"'; p++) {
        if (*p == '\\' && p[1]) p++;
        out += *p;
    }
    return out;
}

// An --auth file with no user in it would run the broker without any check.
bool auth_text_empty(const std::string &text) {
    std::string t;
    for (char ch : text)
        if (!std::isspace((unsigned char)ch)) t += ch;
    return t.empty() || t == "[]" || t == "{\"users\":[]}";
}

// --self-check: the check's WebSocket cases always use port 19001, so a broker started here
// listens there whatever --ws-port says. Does not return.
[[noreturn]] void self_check(int port, const char *auth) {
    constexpr int CHECK_WS_PORT = 19001;
    if (port < 1) port = 1883;  // the broker's own default for such ports
    bool own = false;
    if (!port_listening(port)) {
        if (mqtt_broker_start(port, CHECK_WS_PORT, auth) != 0) {
            std::fprintf(stderr, "cove: %s\n", mqtt_last_error());
            std::exit(1);
        }
        own = true;
    }
    run_v110_regressions(port);
    if (own) mqtt_broker_stop();
    regressions_summary();
    std::exit(1);  // not reached: regressions_summary ends the process
}

// Turns --bind, --listen and the TLS flags into the library's listener
// settings. Returns -1 after printing what was wrong.
int configure_listeners(int &port, int &ws_port, bool port_given, bool ws_port_given,
                        std::vector<std::string> binds, std::vector<listen_url> listens,
                        const std::string &cert, const std::string &key, const std::string &ca,
                        bool require_cert, bool have_auth) {
    if (!listens.empty()) {
        // The URLs say where to listen: the classic TCP listener becomes the
        // first mqtt:// URL, and no other WebSocket listener opens.
        if (!port_given && binds.empty()) {
            for (size_t i = 0; i < listens.size(); i++) {
                if (!listens[i].ws && !listens[i].tls) {
                    port = listens[i].port;
                    binds.push_back(listens[i].host);
                    listens.erase(listens.begin() + (long)i);
                    break;
                }
            }
        }
        if (!ws_port_given) ws_port = 0;
    }
    if (binds.empty()) {
        binds.emplace_back("127.0.0.1");
        if (ipv6_loopback_usable()) binds.emplace_back("::1");
    }
    if (mqtt_set_bind_address(binds[0].c_str()) != 0) {
        std::fprintf(stderr, "cove: bad --bind %s: not a numeric IPv4 or IPv6 address\n",
                     binds[0].c_str());
        return -1;
    }
    std::vector<std::string> added;
    for (size_t i = 1; i < binds.size(); i++) {
        const int tcp = port < 1 ? 1883 : port;
        added.push_back("{\"transport\":\"tcp\",\"address\":" + json_quote(binds[i]) +
                        ",\"port\":" + std::to_string(tcp) + "}");
        if (ws_port > 0)
            added.push_back("{\"transport\":\"ws\",\"address\":" + json_quote(binds[i]) +
                            ",\"port\":" + std::to_string(ws_port) + "}");
    }
    std::string tls;
    if (!cert.empty() || !key.empty()) {
        tls = ",\"tls\":{\"cert\":" + json_quote(cert) + ",\"key\":" + json_quote(key);
        if (!ca.empty()) tls += ",\"ca\":" + json_quote(ca);
        if (require_cert) tls += ",\"require_client_cert\":true";
        tls += "}";
    }
    for (const listen_url &u : listens) {
        if (u.tls && (cert.empty() || key.empty())) {
            std::fprintf(stderr, "cove: %s listeners need --tls-cert and --tls-key\n",
                         u.ws ? "wss://" : "mqtts://");
            return -1;
        }
        added.push_back(std::string("{\"transport\":\"") + (u.ws ? "ws" : "tcp") +
                        "\",\"address\":" + json_quote(u.host) +
                        ",\"port\":" + std::to_string(u.port) + (u.tls ? tls : "") + "}");
    }
    for (const std::string &json : added) {
        if (mqtt_add_listener(json.c_str()) != 0) {
            std::fprintf(stderr, "cove: %s\n", mqtt_last_error());
            return -1;
        }
    }
    if (!have_auth) {
        std::vector<std::string> all = binds;
        for (const listen_url &u : listens) all.push_back(u.host);
        for (const std::string &addr : all) {
            if (!is_loopback(addr)) {
                std::fprintf(stderr,
                             "cove: warning: listening on %s beyond loopback with no credentials "
                             "check (--auth)\n",
                             addr.c_str());
                break;
            }
        }
    }
    return 0;
}

// Reads one password line: from the terminal without echo (asked twice),
// else from standard input.
bool read_password(std::string &out) {
    auto line = [](std::string &s) {
        s.clear();
        int ch;
        while ((ch = std::fgetc(stdin)) != EOF && ch != '\n') s += (char)ch;
        if (!s.empty() && s.back() == '\r') s.pop_back();
        return ch != EOF || !s.empty();
    };
    if (!isatty(STDIN_FILENO)) return line(out);
    termios old{};
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~(tcflag_t)ECHO;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::string again;
    std::fprintf(stderr, "Password: ");
    bool ok = line(out);
    std::fprintf(stderr, "\nPassword again: ");
    ok = ok && line(again);
    std::fprintf(stderr, "\n");
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    if (ok && out != again) {
        std::fprintf(stderr, "cove: the passwords differ\n");
        return false;
    }
    return ok;
}

// cove passwd FILE USER: adds USER to the password file or replaces its line.
// The file is rewritten through a temporary file and a rename, mode 0600.
int passwd_command(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: cove passwd FILE USER (the password comes from the terminal "
                             "or standard input)\n");
        return 2;
    }
    const std::string file = argv[2], user = argv[3];
    if (user.empty() || user.size() > 127 || user.find_first_of(":\r\n") != std::string::npos) {
        std::fprintf(stderr, "cove: a user name is 1 to 127 bytes without ':' or line breaks\n");
        return 2;
    }
    std::string password;
    if (!read_password(password) || password.empty()) {
        std::fprintf(stderr, "cove: no password given\n");
        return 1;
    }
    char hash[256];
    if (mqtt_hash_password(password.c_str(), hash, sizeof hash) != 0) {
        std::fprintf(stderr, "cove: %s\n", mqtt_last_error());
        return 1;
    }
    std::string old, out;
    if (!read_file(file.c_str(), old) && errno != ENOENT) {
        std::fprintf(stderr, "cove: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
        return 1;
    }
    bool replaced = false;
    size_t pos = 0;
    while (pos < old.size()) {
        size_t nl = old.find('\n', pos);
        std::string line = old.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? old.size() : nl + 1;
        if (line.compare(0, user.size() + 1, user + ":") == 0) {
            if (replaced) continue;  // one line per user
            line = user + ":" + hash;
            replaced = true;
        }
        out += line + "\n";
    }
    if (!replaced) out += user + ":" + hash + "\n";
    const std::string tmp = file + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "wbx");
    if (!f && errno == EEXIST) {
        std::remove(tmp.c_str());
        f = std::fopen(tmp.c_str(), "wbx");
    }
    if (!f) {
        std::fprintf(stderr, "cove: cannot write %s: %s\n", tmp.c_str(), std::strerror(errno));
        return 1;
    }
    fchmod(fileno(f), 0600);
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    ok = (std::fflush(f) == 0) && ok && fsync(fileno(f)) == 0;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), file.c_str()) != 0) {
        std::fprintf(stderr, "cove: cannot write %s: %s\n", file.c_str(), std::strerror(errno));
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && std::string(argv[1]) == "passwd") return passwd_command(argc, argv);
    int port = 1883, ws_port = 9001;
    const char *password_file = nullptr, *acl_file = nullptr;
    const char *auth_file = nullptr;
    bool check = false;
    const char *data_dir = "cove-data";
    bool persist = true;
    bool log = false, status = false;
    int retention_days = -1, log_total_mb = -1, log_file_mb = -1;  // -1: the library's default
    int connect_timeout = -1;                                        // -1: the library's default
    int max_subscriptions = -1;                                      // -1: the library's default
    std::vector<std::string> binds;
    std::vector<listen_url> listens;
    std::string tls_cert, tls_key, tls_ca;
    bool require_cert = false, port_given = false, ws_port_given = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto need = [&](const char *flag) -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "cove: %s needs a value\n", flag);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--port") {
            if (!parse_int(need("--port"), port)) { std::fprintf(stderr, "cove: bad --port\n"); return 2; }
            port_given = true;
        } else if (a == "--ws-port") {
            if (!parse_int(need("--ws-port"), ws_port)) { std::fprintf(stderr, "cove: bad --ws-port\n"); return 2; }
            ws_port_given = true;
        } else if (a == "--self-check") {
            check = true;
        } else if (a == "--auth") {
            auth_file = need("--auth");
        } else if (a == "--password-file") {
            password_file = need("--password-file");
        } else if (a == "--acl-file") {
            acl_file = need("--acl-file");
        } else if (a == "--bind") {
            binds.emplace_back(need("--bind"));
        } else if (a == "--listen") {
            listen_url u;
            const char *v = need("--listen");
            if (!parse_listen_url(v, u)) {
                std::fprintf(stderr, "cove: bad --listen %s (mqtt://HOST:PORT, ws://, mqtts://, wss://)\n", v);
                return 2;
            }
            listens.push_back(u);
        } else if (a == "--tls-cert") {
            tls_cert = need("--tls-cert");
        } else if (a == "--tls-key") {
            tls_key = need("--tls-key");
        } else if (a == "--tls-ca") {
            tls_ca = need("--tls-ca");
        } else if (a == "--require-cert") {
            require_cert = true;
        } else if (a == "--data") {
            data_dir = need("--data");
        } else if (a == "--no-persist") {
            persist = false;
        } else if (a == "--log") {
            log = true;
        } else if (a == "--status") {
            status = true;
        } else if (a == "--retention-days" || a == "--log-total-mb" || a == "--log-file-mb" ||
                   a == "--connect-timeout" || a == "--max-subscriptions") {
            int &v = a == "--retention-days"      ? retention_days
                     : a == "--log-total-mb"      ? log_total_mb
                     : a == "--log-file-mb"       ? log_file_mb
                     : a == "--max-subscriptions" ? max_subscriptions
                                                  : connect_timeout;
            if (!parse_count(need(argv[i]), v)) {
                std::fprintf(stderr, "cove: bad %s\n", a.c_str());
                return 2;
            }
        } else {
            std::fprintf(stderr, "cove: unknown option %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    std::string auth;
    if (auth_file && !read_file(auth_file, auth)) {
        std::fprintf(stderr, "cove: cannot read %s: %s\n", auth_file, std::strerror(errno));
        return 1;
    }

    if (auth_file && auth_text_empty(auth)) {
        std::fprintf(stderr, "cove: %s holds no users; refusing to start without a credentials check\n",
                     auth_file);
        return 1;
    }

    // The self-check runs before storage is configured: its own broker keeps no saved state.
    if (check) self_check(port, auth_file ? auth.c_str() : nullptr);

    if (mqtt_set_storage_dir(data_dir) != 0 || mqtt_set_persistence_enabled(persist ? 1 : 0) != 0) {
        std::fprintf(stderr, "cove: %s\n", mqtt_last_error());
        return 2;
    }
    mqtt_set_log_enabled(log ? 1 : 0);
    mqtt_set_log_limits(retention_days, log_total_mb, log_file_mb);
    if (connect_timeout >= 0) mqtt_set_connect_timeout(connect_timeout);
    if (max_subscriptions >= 0) mqtt_set_max_subscriptions(max_subscriptions);

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (configure_listeners(port, ws_port, port_given, ws_port_given, binds, listens, tls_cert,
                            tls_key, tls_ca, require_cert,
                            auth_file != nullptr || password_file != nullptr) != 0)
        return 2;
    mqtt_set_password_file(password_file);
    mqtt_set_acl_file(acl_file);
    if (mqtt_broker_start(port, ws_port, auth_file ? auth.c_str() : nullptr) != 0) {
        std::fprintf(stderr, "cove: %s\n", mqtt_last_error());
        std::string why = failed_listener_error(mqtt_get_health_json());
        if (!why.empty() && why != mqtt_last_error()) std::fprintf(stderr, "cove: %s\n", why.c_str());
        return 1;
    }
    // The library opens its WebSocket listener on a best-effort basis; here
    // every listener asked for must listen.
    std::string ws_fail = failed_listener_error(mqtt_get_health_json());
    if (!ws_fail.empty()) {
        std::fprintf(stderr, "cove: %s\n", ws_fail.c_str());
        mqtt_broker_stop();
        return 1;
    }
    // Another broker writes this storage directory: running beside it would
    // lose what this one is given to keep.
    if (std::strstr(mqtt_get_storage_status_json(), "is in use by")) {
        std::fprintf(stderr, "cove: %s\n", mqtt_last_error());
        mqtt_broker_stop();
        return 1;
    }
    if (ws_port > 0)
        std::printf("cove %s listening on tcp %d, websocket %d\n", mqtt_version(), port, ws_port);
    else
        std::printf("cove %s listening on tcp %d\n", mqtt_version(), port);
    if (status) std::printf("%s\n", mqtt_get_storage_status_json());
    // Storage problems never stop the broker; say what they were.
    if (mqtt_last_error()[0]) std::fprintf(stderr, "cove: %s\n", mqtt_last_error());
    std::fflush(stdout);

    int ticks = 0;
    while (!g_stop) {
        usleep(100 * 1000);
        if (++ticks % 100 == 0) {
            std::printf("%s\n", mqtt_get_stats_json());
            if (status) std::printf("%s\n", mqtt_get_storage_status_json());
            std::fflush(stdout);
        }
    }
    // Write the state files now; the stop writes them again after the last connection.
    mqtt_storage_flush();
    mqtt_broker_stop();
    if (status) std::printf("%s\n", mqtt_get_storage_status_json());
    std::printf("cove stopped\n");
    return 0;
}
