// The `cove` host program: parses flags (from the command line and a
// configuration file, through one table), starts the embedded broker, prints
// a statistics line every --stats-interval seconds, logs connection events
// with -v, reloads credentials, rules and certificates on SIGHUP, and on
// SIGINT or SIGTERM flushes storage and stops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "admin_auth.h"
#include "cove.h"
#include "fd_limit.h"
#include "metrics_server.h"
#include "start_line.h"

namespace {

// Exit statuses: a start that failed (a file that cannot be read or is
// invalid, a port that cannot be opened, an unusable storage directory), and
// a command line or configuration file that cannot be understood.
constexpr int EXIT_START = 1;
// read_config hands either status back and main returns it unchanged. The passwd subcommand uses
// the plain numbers 1 and 2 in the same sense.
constexpr int EXIT_USAGE = 2;

// Goes to stderr after an unknown option and to stdout for --help. The text is itself the format
// string, so a literal percent sign has to be doubled: %%u prints as %u. It is separate from the
// FLAGS table, so a new flag needs its lines here as well.
void usage(FILE *to) {
    std::fprintf(
        to,
        "usage: cove [options]\n"
        "  --port N        MQTT over TCP on port N (default 1883; 0: no plain TCP listener)\n"
        "  --ws-port N     MQTT over WebSocket on port N (default 9001, 0 disables)\n"
        "  --auth FILE     credentials JSON: [{\"username\":..,\"password\":..}] or "
        "{\"users\":[..]}\n"
        "  --password-file FILE\n"
        "                  users and password hashes, one user:$7$... line each (see\n"
        "                  cove passwd FILE USER, which adds or replaces a user)\n"
        "  --allow-anonymous\n"
        "                  let clients without a user name in beside --auth or\n"
        "                  --password-file (without it every client must log in)\n"
        "  --acl-file FILE access rules: user NAME, topic [read|write|readwrite|deny] FILTER,\n"
        "                  pattern [read|write|readwrite|deny] FILTER (%%u user, %%c client id)\n"
        "  --bind ADDR     listen on the numeric address ADDR (repeatable; default\n"
        "                  127.0.0.1 and ::1: loopback only)\n"
        "  --listen URL    add a listener (repeatable): mqtt://HOST:PORT, ws://HOST:PORT,\n"
        "                  mqtts://HOST:PORT, wss://HOST:PORT; IPv6 in brackets;\n"
        "                  ?proxy_protocol=1 reads a PROXY header (v1 or v2) first. Without\n"
        "                  --port the first plain mqtt:// URL is the TCP listener (none\n"
        "                  without one), and without --ws-port no other WebSocket listener opens\n"
        "  --tls-cert FILE certificate chain (PEM) of the mqtts:// and wss:// listeners\n"
        "  --tls-key FILE  its private key (PEM)\n"
        "  --tls-ca FILE   CA certificates (PEM) that client certificates are checked against\n"
        "  --require-cert  refuse TLS clients without a certificate signed by --tls-ca\n"
        "  --bridge FILE   bridges to remote brokers: a JSON array of bridge objects\n"
        "                  (see mqtt_add_bridge in cove.h); repeatable\n"
        "  --self-check    run the built-in regression check against the broker on\n"
        "                  --port (started here, WebSocket on 19001, if none listens)\n"
        "                  and exit with its status (0: every check passed)\n"
        "  --data DIR      keep retained messages and sessions in DIR (default cove-data)\n"
        "  --no-persist    keep state in memory only\n"
        "  --durability snapshot|journal|sync\n"
        "                  how saved state reaches the disk (default sync): snapshot\n"
        "                  rewrites the state files at most every 250 ms; journal appends\n"
        "                  each change to a journal synced within 250 ms; sync also holds\n"
        "                  each PUBACK, PUBREC, PUBCOMP and SUBACK that confirms a saved\n"
        "                  change until the journal is synced\n"
        "  --log           append every message to a daily JSON-lines log in the\n"
        "                  storage directory\n"
        "  --retention-days N\n"
        "                  delete daily logs older than N days (default 30; 0 keeps all)\n"
        "  --log-total-mb N\n"
        "                  keep all daily logs within N MiB, oldest first (default 1024;\n"
        "                  0: no limit)\n"
        "  --log-file-mb N continue a day's log in a new part at N MiB (default 64; 0: never)\n"
        "  --max-connections N\n"
        "                  connections held at once (default 100000), at most what the\n"
        "                  descriptor limit leaves (the start line says how many)\n"
        "  --threads N     worker threads, each an event loop serving its share of the\n"
        "                  connections (default: the number of CPUs, at most 16; 1 to 64)\n"
        "  --max-subscriptions N\n"
        "                  subscriptions one connection may hold (default 10000; 0: no cap)\n"
        "  --memory-limit MIB\n"
        "                  cap on the memory held for clients: unsent output, the history,\n"
        "                  retained messages, session queues, subscriptions and topic\n"
        "                  aliases (default: half the physical memory; 0: no cap). Beyond\n"
        "                  it QoS 0 to slow readers, new retained messages and new\n"
        "                  subscriptions are refused, QoS 1 and 2 to slow readers wait in\n"
        "                  their queues, and queues drop their oldest\n"
        "  --connect-timeout SECONDS\n"
        "                  close a connection that has not completed CONNECT within\n"
        "                  SECONDS (default 10; 0: never)\n"
        "  --basic-mqtt    serve MQTT as version 1.4 did (default: full MQTT 3.1, 3.1.1\n"
        "                  and 5 with QoS 2)\n"
        "  --max-packet-size BYTES\n"
        "                  largest packet accepted, 1024 to 268435455 (default 1048576)\n"
        "  --max-keepalive SECONDS\n"
        "                  largest keep-alive granted to MQTT 5 clients (default 0: no cap)\n"
        "  --topic-alias-maximum N\n"
        "                  topic aliases an MQTT 5 client may set, 0 to 65535 (default 10)\n"
        "  --status        print the storage status line at start, with every statistics\n"
        "                  line and at stop\n"
        "  --stats-interval SECONDS\n"
        "                  print the statistics line every SECONDS (default 10; 0: never)\n"
        "  --sys-interval SECONDS\n"
        "                  publish the $SYS/broker/... topics every SECONDS (default 10;\n"
        "                  0: never)\n"
        "  --http ADDR:PORT\n"
        "                  serve HTTP on ADDR:PORT (PORT alone: 127.0.0.1:PORT, loopback\n"
        "                  only): GET /metrics (Prometheus text), /health and /clients\n"
        "                  (the JSON reports), the dashboard at / and the admin API at\n"
        "                  /api/; --metrics is the same flag\n"
        "  --http-user USER:HASH\n"
        "                  an admin of the dashboard (HASH as `cove passwd` writes it;\n"
        "                  repeatable); with one, or off loopback, logins are required\n"
        "  --quiet         print no start line, statistics or stop line (errors still)\n"
        "  -v, --verbose   log connects, disconnects with their reason, subscribes,\n"
        "                  refused logins, access-rule denials, failed TLS handshakes,\n"
        "                  bridge links up and down and the memory cap, one timestamped\n"
        "                  line each\n"
        "  -c, --config FILE\n"
        "                  read flags from FILE: one `name value` per line (a long flag\n"
        "                  name without its dashes; a switch alone), # comments;\n"
        "                  the command line wins\n"
        "  --version       print the version and exit\n"
        "  --help          this text\n");
}

// Appends to out without clearing it, so a caller that reuses a string must empty it first. An
// empty file is a success that adds nothing. After a failed open errno still holds fopen's reason,
// which callers print and passwd_command compares with ENOENT. A read that fails midway returns
// false with the part already read left in out.
bool read_file(const char *path, std::string &out) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    // fread returns 0 both at the end of the file and on an error, so the error flag decides which
    // it was. It has to be read before fclose, after which the stream no longer exists.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Takes -1 to 65535 and leaves out untouched on failure. Callers narrow the range themselves: the
// port flags want 0 or more, a listener URL wants 1 or more.
bool parse_int(const char *s, int &out) {
    char *end = nullptr;
    long v = std::strtol(s, &end, 10);
    // An empty string needs its own test: strtol then returns 0 with end at the terminator, which
    // looks like a good parse. "80x" fails because end stops at the x. A number too large for a
    // long comes back as LONG_MAX and fails the upper bound.
    if (!s[0] || *end || v < -1 || v > 65535) return false;
    out = (int)v;
    return true;
}

// A count flag: 0 up to INT_MAX.
bool parse_count(const char *s, int &out) {
    char *end = nullptr;
    // strtol sets errno on overflow but never resets it, so a value left by an earlier call would
    // make a good number look bad.
    errno = 0;
    long v = std::strtol(s, &end, 10);
    // Where long is as wide as int, an overflowing number is clamped to INT_MAX and passes the
    // range test; there only errno catches it.
    if (!s[0] || *end || errno || v < 0 || v > INT_MAX) return false;
    out = (int)v;
    return true;
}

// Worker threads when --threads is not given: the CPUs this process may run
// on, at most 16.
constexpr int DEFAULT_THREADS_MAX = 16;
// The affinity mask comes first, so a process pinned to 2 CPUs of a 32-CPU machine gets 2 workers.
// If the mask cannot be read the count of online CPUs is used, and 1 if that is unknown too. An
// unpinned process on those 32 CPUs gets 16.
int default_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails when the kernel's CPU mask is larger than cpu_set_t. The 0 then leads to the
    // sysconf fallback on the next line.
    long n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    if (n < 1) n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) return 1;
    return n > DEFAULT_THREADS_MAX ? DEFAULT_THREADS_MAX : (int)n;
}

// The memory cap in bytes for --memory-limit (-1: not given). By default half
// the physical memory: the cap then acts only where the broker would
// otherwise crowd out the rest of the machine, whatever its size.
unsigned long long memory_limit_bytes(int mib) {
    // The cast comes before the shift because 2048 MiB and more would overflow an int. 256 becomes
    // 268435456 bytes, and 0 stays 0, the documented value for no cap.
    if (mib >= 0) return (unsigned long long)mib << 20;
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 1ull << 30; // unknown: 1 GiB
    // Both factors are widened first, since their product can exceed a 32-bit long. 2097152 pages
    // of 4096 bytes are 8 GiB, so the cap becomes 4 GiB.
    const unsigned long long half = (unsigned long long)pages * (unsigned long long)page / 2;
    // The default never falls below 64 MiB: a machine with 100 MiB would give 50 and gets 64
    // instead. An explicit --memory-limit returned earlier and is not raised.
    return half < (64ull << 20) ? (64ull << 20) : half;
}

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Without a socket the answer is "nobody listens"; self_check then tries to start its own
    // broker, and that start reports its own error.
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A completed handshake is the whole test. Nothing is sent, so a broker that does listen sees
    // a connection that closes at once.
    bool ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// One listener the flags asked for.
struct listen_url {
    bool ws = false, tls = false;
    bool proxy = false; // ?proxy_protocol=1: connections start with a PROXY header
    std::string host;
    int port = 0;
};

// mqtt://HOST:PORT, ws://, mqtts://, wss://; HOST numeric (IPv6 in brackets)
// or localhost; an optional query ?proxy_protocol=1 (or 0).
bool parse_listen_url(std::string url, listen_url &out) {
    // url is taken by value because the query is cut off it here, which leaves only the port after
    // the last colon. out is filled step by step, so after a false return it may be half set and
    // must be thrown away.
    const size_t query = url.find('?');
    if (query != std::string::npos) {
        const std::string q = url.substr(query + 1);
        if (q == "proxy_protocol=1" || q == "proxy_protocol=true")
            out.proxy = true;
        else if (q != "proxy_protocol=0" && q != "proxy_protocol=false")
            return false;
        // The query has to be exactly one of the four accepted spellings; a second parameter or
        // another name has already been refused.
        url.resize(query);
    }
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
        // compare clips the range to the length of url, so text shorter than the scheme simply
        // differs.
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
        // For "[::1]:8883" the closing bracket is at index 4, so the host is the 3 characters
        // "::1" and the separating colon is at index 5. The check above has made sure that a colon
        // follows the bracket.
        out.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        // The last colon separates the port. Any colon left in the host then marks an IPv6 address
        // without brackets: "::1:8883" would split into "::1" and 8883, but whether the final
        // group was meant as a port cannot be told, so it is refused.
        colon = rest.rfind(':');
        if (colon == std::string::npos) return false;
        out.host = rest.substr(0, colon);
        if (out.host.find(':') != std::string::npos) return false; // IPv6 needs brackets
    }
    // The name is replaced here because the library is given numeric addresses. It stands for the
    // IPv4 loopback only; ::1 needs a URL of its own.
    if (out.host == "localhost") out.host = "127.0.0.1";
    if (out.host.empty()) return false;
    int port = 0;
    if (!parse_int(rest.c_str() + colon + 1, port) || port < 1) return false;
    out.port = port;
    return true;
}

// Compares the text and does not parse the address. configure_listeners uses the answer only to
// decide on a warning; it refuses nothing.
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
    // The port in a is left at 0, so the kernel picks a free one. A port in use therefore cannot
    // make this fail; only a missing IPv6 loopback can. Closing the socket releases the port
    // again.
    bool ok = bind(fd, (sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// A JSON string literal for the listener texts.
std::string json_quote(const std::string &s) {
    // The result includes its surrounding quotes, so callers paste it straight after a colon. For
    // example, the path a"b becomes "a\"b".
    std::string o = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') o += '\\';
        // A raw control character is not allowed inside a JSON string, so it is left out. The cast
        // matters where char is signed: UTF-8 bytes above 0x7F would be negative there and would
        // be dropped as well.
        if ((unsigned char)ch < 0x20) continue;
        o += ch;
    }
    return o + "\"";
}

// The "error" text of the first listener in the health report that does not
// listen, or an empty text.
std::string failed_listener_error(const char *health) {
    // The search relies on the compact form of the report, with "error" directly after
    // "listening":false and no blanks between. Both the match and the length skipped below depend
    // on this exact text.
    const char *key = "\"listening\":false,\"error\":\"";
    const char *p = std::strstr(health, key);
    // An empty result is how main learns that no listener failed.
    if (!p) return {};
    std::string out;
    for (p += std::strlen(key); *p && *p != '"'; p++) {
        // Drops the backslash and keeps the character after it, so an escaped quote does not end
        // the text. The look at p[1] stops a lone backslash at the end from carrying p past the
        // terminator.
        if (*p == '\\' && p[1]) p++;
        out += *p;
    }
    return out;
}

// An --auth file with no user in it would run the broker without any check.
bool auth_text_empty(const std::string &text) {
    // Blanks are removed only for the comparison, so "[ ]" followed by a line break counts as
    // empty. Text of any other shape is not judged here.
    std::string t;
    for (char ch : text)
        if (!std::isspace((unsigned char)ch)) t += ch;
    // credentials_json turns a true answer into a refusal, both at start and on reload.
    return t.empty() || t == "[]" || t == "{\"users\":[]}";
}

// The credentials JSON with an entry for clients without a user name added
// first (--allow-anonymous), or "" when the text has neither of the two forms.
std::string with_anonymous(const std::string &text) {
    static const char ENTRY[] = "{\"anonymous\":true}";
    // This is the case of a password file without --auth: there is no JSON to extend, so the list
    // consists of the anonymous entry alone.
    if (text.empty()) return std::string("[") + ENTRY + "]";
    size_t p = text.find_first_not_of(" \t\r\n");
    if (p != std::string::npos && text[p] == '{') {
        // {"users":[...]}: the entry goes first in the list.
        p = text.find("\"users\"", p);
        // The 7 is the length of "users" with its two quotes. Each later step first checks for
        // npos, because a text that ends early, such as {"users", leaves nothing to index.
        if (p != std::string::npos) p = text.find_first_not_of(" \t\r\n", p + 7);
        if (p != std::string::npos && text[p] == ':') p = text.find_first_not_of(" \t\r\n", p + 1);
        if (p == std::string::npos || text[p] != '[') return "";
    } else if (p == std::string::npos || text[p] != '[') {
        return "";
    }
    // Only an empty list can do without a comma. [] becomes [{"anonymous":true}], while
    // [{"username":"a"}] becomes [{"anonymous":true},{"username":"a"}]; a comma before the closing
    // bracket would make the JSON invalid.
    const size_t next = text.find_first_not_of(" \t\r\n", p + 1);
    const bool empty = next != std::string::npos && text[next] == ']';
    // Everything up to and including the opening bracket is kept, then the entry goes in, then the
    // remainder follows unchanged. The result is therefore as valid as the text that came in; the
    // library does the real parsing.
    return text.substr(0, p + 1) + ENTRY + (empty ? "" : ",") + text.substr(p + 1);
}

// --self-check: the check's WebSocket cases always use port 19001, so a broker started here
// listens there whatever --ws-port says. Does not return.
[[noreturn]] void self_check(int port, const char *auth) {
    constexpr int CHECK_WS_PORT = 19001;
    if (port < 1) port = 1883; // the broker's own default for such ports
    // Remembers whether the broker was started here. One that was already listening on the port is
    // tested as it is and left running.
    bool own = false;
    if (!port_listening(port)) {
        if (mqtt_broker_start(port, CHECK_WS_PORT, auth) != 0) {
            std::fprintf(stderr, "cove: %s\n", mqtt_last_error());
            std::exit(1);
        }
        own = true;
    }
    run_v110_regressions(port);
    // The stop has to come before the summary, because that call ends the process.
    if (own) mqtt_broker_stop();
    regressions_summary();
    std::exit(1); // not reached: regressions_summary ends the process
}

// Turns --bind, --listen and the TLS flags into the library's listener
// settings. Returns -1 after printing what was wrong.
int configure_listeners(int &port, int &ws_port, bool port_given, bool ws_port_given,
                        std::vector<std::string> binds, std::vector<listen_url> listens,
                        const std::string &cert, const std::string &key, const std::string &ca,
                        bool require_cert, bool have_auth) {
    // binds and listens are copies that may be rearranged freely, while port and ws_port are
    // references: main passes the values left here on to mqtt_broker_start.
    if (!listens.empty()) {
        // The URLs say where to listen: the classic TCP listener becomes the
        // first plain mqtt:// URL (none without one), and no other WebSocket
        // listener opens.
        if (!port_given && binds.empty()) {
            port = 0;
            for (size_t i = 0; i < listens.size(); i++) {
                // The classic listener is described by an address and a port alone. A URL that
                // asks for TLS or a PROXY header therefore stays in the list and is added as JSON
                // below.
                if (!listens[i].ws && !listens[i].tls && !listens[i].proxy) {
                    port = listens[i].port;
                    binds.push_back(listens[i].host);
                    // The URL must leave the list, or the same address and port would be opened a
                    // second time further down. The erase shifts the later elements, so the loop
                    // ends right after it.
                    listens.erase(listens.begin() + (long)i);
                    break;
                }
            }
        }
        // This applies even when --port or --bind was given; only an explicit --ws-port keeps the
        // classic WebSocket listener beside the URLs.
        if (!ws_port_given) ws_port = 0;
    }
    // Port 0: no plain TCP listener at all (say, a TLS-only broker).
    mqtt_set_tcp_listener(port > 0 ? 1 : 0);
    if (binds.empty()) {
        binds.emplace_back("127.0.0.1");
        // ::1 is added only where it can be bound. On a host without IPv6 the default would
        // otherwise ask for a listener that cannot open, and main treats that as a failed start.
        if (ipv6_loopback_usable()) binds.emplace_back("::1");
    }
    // The library's classic listeners take one address, the first. The remaining ones are turned
    // into added listeners below.
    if (mqtt_set_bind_address(binds[0].c_str()) != 0) {
        std::fprintf(stderr, "cove: bad --bind %s: not a numeric IPv4 or IPv6 address\n",
                     binds[0].c_str());
        return -1;
    }
    std::vector<std::string> added;
    // Starts at 1 because binds[0] is already set. With the default ports and both loopback
    // addresses this adds two listeners: tcp on ::1 port 1883 and ws on ::1 port 9001. A port of 0
    // adds none of its kind.
    for (size_t i = 1; i < binds.size(); i++) {
        if (port > 0)
            added.push_back("{\"transport\":\"tcp\",\"address\":" + json_quote(binds[i]) +
                            ",\"port\":" + std::to_string(port) + "}");
        if (ws_port > 0)
            added.push_back("{\"transport\":\"ws\",\"address\":" + json_quote(binds[i]) +
                            ",\"port\":" + std::to_string(ws_port) + "}");
    }
    // A fragment that begins with its own comma, so it can be inserted after the port of each TLS
    // listener. All of them share one certificate and key. It goes unused when no URL asks for
    // TLS.
    std::string tls;
    if (!cert.empty() || !key.empty()) {
        tls = ",\"tls\":{\"cert\":" + json_quote(cert) + ",\"key\":" + json_quote(key);
        if (!ca.empty()) tls += ",\"ca\":" + json_quote(ca);
        if (require_cert) tls += ",\"require_client_cert\":true";
        tls += "}";
    }
    for (const listen_url &u : listens) {
        // Half a pair is caught here: with --tls-cert alone the fragment above exists, but its key
        // is empty.
        if (u.tls && (cert.empty() || key.empty())) {
            std::fprintf(stderr, "cove: %s listeners need --tls-cert and --tls-key\n",
                         u.ws ? "wss://" : "mqtts://");
            return -1;
        }
        added.push_back(std::string("{\"transport\":\"") + (u.ws ? "ws" : "tcp") +
                        "\",\"address\":" + json_quote(u.host) +
                        ",\"port\":" + std::to_string(u.port) + (u.tls ? tls : "") +
                        (u.proxy ? ",\"proxy_protocol\":true" : "") + "}");
    }
    // The listeners are registered only after the whole list has been built, so a missing
    // certificate is reported before the first one is added.
    for (const std::string &json : added) {
        if (mqtt_add_listener(json.c_str()) != 0) {
            std::fprintf(stderr, "cove: %s\n", mqtt_last_error());
            return -1;
        }
    }
    // have_auth is true for an --auth file as well as for a password file. This part only warns,
    // and it stops at the first address beyond loopback so that the warning appears once.
    if (!have_auth) {
        std::vector<std::string> all = binds;
        for (const listen_url &u : listens)
            all.push_back(u.host);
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
// else from standard input. False after printing why there is none.
bool read_password(std::string &out) {
    // Reads one line byte by byte and drops a carriage return at its end. It returns false only
    // when the input ends before a single byte arrives, so a last line without a line break still
    // counts.
    auto line = [](std::string &s) {
        s.clear();
        int ch;
        while ((ch = std::fgetc(stdin)) != EOF && ch != '\n')
            s += (char)ch;
        if (!s.empty() && s.back() == '\r') s.pop_back();
        return ch != EOF || !s.empty();
    };
    // Input from a pipe or a file is read once with no prompt, which lets a script supply the
    // password. An empty line is refused here as it is on a terminal.
    if (!isatty(STDIN_FILENO)) {
        if (line(out) && !out.empty()) return true;
        std::fprintf(stderr, "cove: no password given\n");
        return false;
    }
    termios old{};
    tcgetattr(STDIN_FILENO, &old);
    // The changed copy turns off echo alone, so the terminal still edits and delivers whole lines.
    // old is kept to put the earlier settings back.
    termios quiet = old;
    quiet.c_lflag &= ~(tcflag_t)ECHO;
    // TCSAFLUSH also throws away what was typed before the prompt, so stray keystrokes do not
    // become part of the password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::string again;
    std::fprintf(stderr, "Password: ");
    bool ok = line(out);
    // With echo off the user's Enter is not shown either, so the line break is printed here. The
    // prompts go to stderr and leave stdout empty.
    std::fprintf(stderr, "\nPassword again: ");
    ok = ok && line(again);
    std::fprintf(stderr, "\n");
    // The settings are restored before the results are judged, so each return below leaves a
    // terminal that echoes again.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    if (ok && out != again) {
        std::fprintf(stderr, "cove: the passwords differ\n");
        return false;
    }
    if (!ok || out.empty()) {
        std::fprintf(stderr, "cove: no password given\n");
        return false;
    }
    return true;
}

// cove passwd FILE USER: adds USER to the password file or replaces its line.
// The file is rewritten through a temporary file and a rename, mode 0600.
int passwd_command(int argc, char **argv) {
    // argv holds the program name, "passwd", FILE and USER, which makes four.
    if (argc != 4) {
        std::fprintf(stderr, "usage: cove passwd FILE USER (the password comes from the terminal "
                             "or standard input)\n");
        return 2;
    }
    const std::string file = argv[2], user = argv[3];
    // What the file's lines can carry: the name ends at the first ':', a line
    // break or control character would break its line, and a line whose
    // first character after blanks is '#' is a comment.
    const size_t first = user.find_first_not_of(" \t");
    // The cast keeps the bytes of UTF-8 names from counting as negative and therefore as control
    // characters. 0x7F is the one control character above the 0x20 limit.
    bool control = false;
    for (const char ch : user)
        control = control || (unsigned char)ch < 0x20 || ch == 0x7F;
    if (user.empty() || user.size() > 127 || user.find(':') != std::string::npos || control ||
        (first != std::string::npos && user[first] == '#')) {
        std::fprintf(stderr, "cove: a user name is 1 to 127 bytes without ':' or control "
                             "characters, and does not start with '#'\n");
        return 2;
    }
    std::string password;
    // The name has been checked by now, so nobody types a password twice only to learn that the
    // name is refused.
    if (!read_password(password)) return 1;
    char hash[256];
    if (mqtt_hash_password(password.c_str(), hash, sizeof hash) != 0) {
        std::fprintf(stderr, "cove: %s\n", mqtt_last_error());
        return 1;
    }
    std::string old, out;
    // A file that does not exist is the normal first use and starts from an empty text. Any other
    // failure has to stop here: going on would replace the file with one that holds this user
    // alone.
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
        // The colon belongs to the comparison, so "ann" does not match the line of "anna".
        // Comments and the lines of other users are copied in their order.
        if (line.compare(0, user.size() + 1, user + ":") == 0) {
            // Only the first line of the user is rewritten, in its old place; later lines of the
            // same user are left out.
            if (replaced) continue; // one line per user
            line = user + ":" + hash;
            replaced = true;
        }
        // Each line gets a line break, including a last one that had none, so the entry appended
        // below cannot run into it.
        out += line + "\n";
    }
    if (!replaced) out += user + ":" + hash + "\n";
    const std::string tmp = file + ".tmp";
    // The x makes fopen fail if the name exists, so the text goes only into a file created here. A
    // leftover from an interrupted run is removed and the creation tried once more, again with x.
    FILE *f = std::fopen(tmp.c_str(), "wbx");
    if (!f && errno == EEXIST) {
        std::remove(tmp.c_str());
        f = std::fopen(tmp.c_str(), "wbx");
    }
    if (!f) {
        std::fprintf(stderr, "cove: cannot write %s: %s\n", tmp.c_str(), std::strerror(errno));
        return 1;
    }
    // The mode is set before the first byte is written, so the hashes are not in the file while it
    // still has the mode the umask gave it.
    fchmod(fileno(f), 0600);
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // fflush moves the text from the stdio buffer to the kernel and fsync moves it to the disk; in
    // the other order fsync would miss buffered data. It happens before the rename, so that the
    // new name does not point at content that was never stored.
    ok = (std::fflush(f) == 0) && ok && fsync(fileno(f)) == 0;
    // fclose stands on the left so that it runs even when an earlier step failed. Its own failure
    // counts too.
    ok = (std::fclose(f) == 0) && ok;
    // The temporary file is in the same directory, so the rename replaces the old file in one
    // step: a reader finds either the old list or the new one. On failure the old file stays as it
    // was and the temporary one is removed.
    if (!ok || std::rename(tmp.c_str(), file.c_str()) != 0) {
        std::fprintf(stderr, "cove: cannot write %s: %s\n", file.c_str(), std::strerror(errno));
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}

} // namespace

namespace {

// Everything the flags set. -1 in a limit: the library's default.
struct options {
    int port = 1883, ws_port = 9001; // 0: no such listener
    // These tell "--port 1883" from the untouched default of the same value. With --listen,
    // configure_listeners changes only a port that was not given.
    bool port_given = false, ws_port_given = false;
    std::string auth_file;
    bool allow_anonymous = false;
    std::string password_file, acl_file;
    // Empty means the loopback default, which configure_listeners fills in on its own copy.
    std::vector<std::string> binds;
    std::vector<listen_url> listens;
    std::string tls_cert, tls_key, tls_ca;
    bool require_cert = false;
    int max_subscriptions = -1;
    // This is the number asked for. main passes it through connections_allowed together with the
    // descriptor limit and sets what comes back.
    int max_connections = 100000;
    int threads = 0;           // 0: the number of CPUs, at most 16
    int memory_limit_mib = -1; // -1: half the physical memory
    bool basic_mqtt = false;
    int max_packet_size = -1, max_keepalive = -1;
    int topic_alias_max = -1;
    bool check = false;
    std::string data_dir = "cove-data";
    bool persist = true;
    // 0 is snapshot, 1 is journal and 2 is sync, as the --durability entry maps them.
    int durability = 2; // mqtt_set_durability's mode
    bool log = false, status = false;
    int retention_days = -1, log_total_mb = -1, log_file_mb = -1;
    int connect_timeout = -1;
    int stats_interval = 10;
    int sys_interval = 10;
    bool quiet = false, verbose = false;
    std::string metrics; // ADDR:PORT of the HTTP endpoint (--http), empty: none
    std::vector<std::string> bridge_files;
    bool help = false, version = false;
};

// One flag: its long name (also its configuration key), a short alias, the
// name of its value (null for a switch) and what it does with the value.
// Returns false for a bad value. A flag added here is a configuration key too.
struct flag_def {
    // find_flag matches this with its leading dashes. read_config puts the dashes in front of a
    // key before it asks.
    const char *name;
    const char *alias;
    const char *value;
    // A plain function pointer, so the table's lambdas cannot capture anything and reach the
    // settings through the reference. v is never null: both callers pass "" for a switch.
    bool (*apply)(options &, const char *v);
};

// Stores the number before the table entry checks its own range, so a refused value may remain in
// options. Both callers end the program on false, so it is not used.
bool set_count(int &dst, const char *v) {
    return parse_count(v, dst);
}

// Most entries store and return in one expression: a file name is assigned and the comma operator
// then yields true, while a switch returns the true it has just assigned. --no-persist stores
// false and therefore negates the result.
const flag_def FLAGS[] = {
    {"--port", nullptr, "N",
     [](options &o, const char *v) {
         // parse_int also accepts -1, so the second test narrows the range to 0 and above; 0 is
         // kept because it means no plain TCP listener.
         return (o.port_given = true), parse_int(v, o.port) && o.port >= 0;
     }},
    {"--ws-port", nullptr, "N",
     [](options &o, const char *v) {
         return (o.ws_port_given = true), parse_int(v, o.ws_port) && o.ws_port >= 0;
     }},
    {"--auth", nullptr, "FILE", [](options &o, const char *v) { return (o.auth_file = v), true; }},
    {"--password-file", nullptr, "FILE",
     [](options &o, const char *v) { return (o.password_file = v), true; }},
    {"--allow-anonymous", nullptr, nullptr,
     [](options &o, const char *) { return o.allow_anonymous = true; }},
    {"--acl-file", nullptr, "FILE",
     [](options &o, const char *v) { return (o.acl_file = v), true; }},
    {"--bind", nullptr, "ADDR",
     [](options &o, const char *v) { return o.binds.emplace_back(v), true; }},
    {"--listen", nullptr, "URL",
     [](options &o, const char *v) {
         // Parsing goes into a fresh object because a failed parse may leave it half filled; the
         // list only receives complete URLs.
         listen_url u;
         if (!parse_listen_url(v, u)) return false;
         o.listens.push_back(u);
         return true;
     }},
    {"--tls-cert", nullptr, "FILE",
     [](options &o, const char *v) { return (o.tls_cert = v), true; }},
    {"--tls-key", nullptr, "FILE", [](options &o, const char *v) { return (o.tls_key = v), true; }},
    {"--tls-ca", nullptr, "FILE", [](options &o, const char *v) { return (o.tls_ca = v), true; }},
    {"--require-cert", nullptr, nullptr,
     [](options &o, const char *) { return o.require_cert = true; }},
    {"--max-connections", nullptr, "N",
     [](options &o, const char *v) {
         return set_count(o.max_connections, v) && o.max_connections >= 1;
     }},
    {"--threads", nullptr, "N",
     [](options &o, const char *v) {
         // 0 is refused here although it is the stored default. That leaves 0 in options with the
         // single meaning "not given", on which main calls default_threads.
         return set_count(o.threads, v) && o.threads >= 1 && o.threads <= 64;
     }},
    {"--max-subscriptions", nullptr, "N",
     [](options &o, const char *v) { return set_count(o.max_subscriptions, v); }},
    {"--memory-limit", nullptr, "MIB",
     [](options &o, const char *v) { return set_count(o.memory_limit_mib, v); }},
    {"--basic-mqtt", nullptr, nullptr,
     [](options &o, const char *) { return o.basic_mqtt = true; }},
    {"--max-packet-size", nullptr, "BYTES",
     [](options &o, const char *v) {
         return set_count(o.max_packet_size, v) && o.max_packet_size >= 1024 &&
                o.max_packet_size <= 268435455;
     }},
    {"--max-keepalive", nullptr, "SECONDS",
     [](options &o, const char *v) {
         // The keep-alive is a 16-bit field in MQTT, so nothing larger could be sent to a client.
         return set_count(o.max_keepalive, v) && o.max_keepalive <= 65535;
     }},
    {"--bridge", nullptr, "FILE",
     [](options &o, const char *v) { return o.bridge_files.emplace_back(v), true; }},
    {"--topic-alias-maximum", nullptr, "N",
     [](options &o, const char *v) {
         return set_count(o.topic_alias_max, v) && o.topic_alias_max <= 65535;
     }},
    {"--self-check", nullptr, nullptr, [](options &o, const char *) { return o.check = true; }},
    {"--data", nullptr, "DIR", [](options &o, const char *v) { return (o.data_dir = v), true; }},
    {"--durability", nullptr, "snapshot|journal|sync",
     [](options &o, const char *v) {
         const std::string m = v;
         // The words are compared as written, in lower case. Any other word becomes -1, which the
         // next line refuses.
         o.durability = m == "snapshot" ? 0 : m == "journal" ? 1 : m == "sync" ? 2 : -1;
         return o.durability >= 0;
     }},
    {"--no-persist", nullptr, nullptr,
     [](options &o, const char *) { return !(o.persist = false); }},
    {"--log", nullptr, nullptr, [](options &o, const char *) { return o.log = true; }},
    {"--status", nullptr, nullptr, [](options &o, const char *) { return o.status = true; }},
    {"--retention-days", nullptr, "N",
     [](options &o, const char *v) { return set_count(o.retention_days, v); }},
    {"--log-total-mb", nullptr, "N",
     [](options &o, const char *v) { return set_count(o.log_total_mb, v); }},
    {"--log-file-mb", nullptr, "N",
     [](options &o, const char *v) { return set_count(o.log_file_mb, v); }},
    {"--connect-timeout", nullptr, "SECONDS",
     [](options &o, const char *v) { return set_count(o.connect_timeout, v); }},
    {"--stats-interval", nullptr, "SECONDS",
     [](options &o, const char *v) { return set_count(o.stats_interval, v); }},
    {"--sys-interval", nullptr, "SECONDS",
     [](options &o, const char *v) { return set_count(o.sys_interval, v); }},
    {"--http", "--metrics", "ADDR:PORT",
     [](options &o, const char *v) {
         // The canonical form is stored first and then checked, so the text that was validated is
         // the one metrics_server_start receives later.
         return metrics_addr_valid(o.metrics = metrics_addr_canonical(v));
     }},
    {"--http-user", nullptr, "USER:HASH",
     [](options &, const char *v) { return admin_auth_add_user(v); }},
    {"--quiet", nullptr, nullptr, [](options &o, const char *) { return o.quiet = true; }},
    {"--verbose", "-v", nullptr, [](options &o, const char *) { return o.verbose = true; }},
    {"--version", nullptr, nullptr, [](options &o, const char *) { return o.version = true; }},
    {"--help", "-h", nullptr, [](options &o, const char *) { return o.help = true; }},
};

// Only the whole argument matches: "--port=1884" is unknown, since a value is a separate argument.
// The result points into the static table and must not be freed.
const flag_def *find_flag(const std::string &arg) {
    for (const flag_def &f : FLAGS)
        if (arg == f.name || (f.alias && arg == f.alias)) return &f;
    return nullptr;
}

// This flag is not in FLAGS because main handles it in a pass of its own and skips it in the
// second. read_config refuses it as a key, so one configuration file cannot pull in another.
bool is_config_flag(const std::string &a) {
    return a == "-c" || a == "--config";
}

// Reads FILE's `key value` lines into o through the flag table. On an error
// prints "cove: FILE:LINE: ..." and returns its exit status; 0 when read.
int read_config(const char *path, options &o) {
    std::string text;
    if (!read_file(path, text)) {
        std::fprintf(stderr, "cove: cannot read %s: %s\n", path, std::strerror(errno));
        return EXIT_START;
    }
    size_t pos = 0;
    // The counter advances on each turn, including those that skip a blank or comment line, so the
    // number in an error matches what an editor shows.
    for (int line = 1; pos < text.size(); line++) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string l = text.substr(pos, end - pos);
        // After a last line without a line break this is one past the size, which ends the loop.
        pos = end + 1;
        const size_t hash = l.find('#');
        // The comment sign cuts the line wherever it stands, also in the middle of a value, so no
        // value in the file can contain one.
        if (hash != std::string::npos) l.erase(hash);
        // The carriage return counts as blank, so files with Windows line ends read the same.
        auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; };
        size_t b = 0;
        while (b < l.size() && blank(l[b]))
            b++;
        size_t e = l.size();
        while (e > b && blank(l[e - 1]))
            e--;
        if (b == e) continue;
        l = l.substr(b, e - b);
        // The key ends at the first blank and the value is all that follows, inner blanks
        // included: "data /srv/my data" gives the key data and the value "/srv/my data". Quotes
        // are not special and would become part of the value.
        size_t k = 0;
        while (k < l.size() && !blank(l[k]))
            k++;
        const std::string key = l.substr(0, k);
        while (k < l.size() && blank(l[k]))
            k++;
        const std::string value = l.substr(k);
        // rfind with position 0 tests whether the key starts with a dash; such keys are refused,
        // since the dashes are added here. A long alias works too: "metrics" finds the --http
        // entry.
        const flag_def *f = key.rfind("-", 0) == 0 ? nullptr : find_flag("--" + key);
        if (!f || is_config_flag("--" + key)) {
            std::fprintf(stderr, "cove: %s:%d: unknown key '%s'\n", path, line, key.c_str());
            return EXIT_USAGE;
        }
        if (!f->value) {
            // A switch stands alone, or says true or false.
            if (value == "false") continue;
            if (!value.empty() && value != "true") {
                std::fprintf(stderr, "cove: %s:%d: '%s' is a switch: no value, true or false\n",
                             path, line, key.c_str());
                return EXIT_USAGE;
            }
            // The lambda of a switch ignores its text, so "" stands in for the missing value, as
            // on the command line.
            f->apply(o, "");
            continue;
        }
        // An empty value is refused before apply sees it, so a line with "auth" alone is an error
        // and does not set an empty file name.
        if (value.empty() || !f->apply(o, value.c_str())) {
            std::fprintf(stderr, "cove: %s:%d: bad value for %s: '%s'\n", path, line, key.c_str(),
                         value.c_str());
            return EXIT_USAGE;
        }
    }
    return 0;
}

// The value of "key" in one compact event object from the library: a string
// (with its escapes resolved for \" and \\) or a number/literal as written.
std::string json_field(const char *json, const char *key) {
    // The quotes and the colon are part of the search, so "peer" does not hit "peer_port". The
    // first match in the text is taken.
    const std::string k = std::string("\"") + key + "\":";
    const char *p = std::strstr(json, k.c_str());
    // A missing key and an empty string both give "", and log_event prints them alike.
    if (!p) return "";
    p += k.size();
    std::string out;
    if (*p == '"') {
        for (p++; *p && *p != '"'; p++) {
            if (*p == '\\' && p[1]) p++;
            out += *p;
        }
    } else {
        // A number or literal runs up to the next comma or closing brace: from "qos":1} this takes
        // 1. That is enough for flat values; a nested object would be cut at its first comma.
        while (*p && *p != ',' && *p != '}')
            out += *p++;
    }
    return out;
}

// Each result is a string literal, so the pointer stays good after r, often a temporary, is gone.
// A reason that is not listed reads as a protocol error.
const char *reason_words(const std::string &r) {
    if (r == "disconnect") return "client sent DISCONNECT";
    if (r == "keepalive_timeout") return "keep-alive timeout";
    if (r == "taken_over") return "taken over by a new connection with the same identifier";
    if (r == "output_backlog") return "output backlog exceeded";
    if (r == "broker_stop") return "broker stopping";
    if (r == "connection_lost") return "connection closed by the client";
    if (r == "quota_exceeded") return "quota exceeded (memory its topic aliases took)";
    if (r == "websocket_close") return "client closed the WebSocket";
    if (r == "not_authorized") return "its user is no longer in the credentials (reload)";
    return "protocol error";
}

// -v: one line per event, on the library's delivery thread.
void log_event(void *, const char *json) {
    // The fields shared by several events are read up front. An event without one of them gives an
    // empty text, and the branches below print only those that fit their event.
    const std::string ev = json_field(json, "event");
    const std::string id = json_field(json, "client_id");
    const std::string user = json_field(json, "username");
    const std::string peer = json_field(json, "peer") + ":" + json_field(json, "peer_port");
    // snprintf cuts a longer line to this size and still ends it, so long topics or names cannot
    // overrun the buffer. The line break is added by the printf at the end and survives a cut.
    char line[1024];
    if (ev == "connected") {
        // With a user the line ends as in "(p4, c1, k60, u'ann')."; without one the last three
        // arguments are empty and it ends "(p4, c1, k60).". The temporary strings behind the c_str
        // calls live until snprintf has returned.
        std::snprintf(line, sizeof line,
                      "New client connected from %s as %s (p%s, c%d, k%s%s%s%s).", peer.c_str(),
                      id.c_str(), json_field(json, "protocol_level").c_str(),
                      json_field(json, "clean_start") == "true" ? 1 : 0,
                      json_field(json, "keepalive").c_str(), user.empty() ? "" : ", u'",
                      user.c_str(), user.empty() ? "" : "'");
    } else if (ev == "disconnected") {
        std::snprintf(line, sizeof line, "Client %s disconnected: %s.", id.c_str(),
                      reason_words(json_field(json, "reason")));
    } else if (ev == "subscribed") {
        std::snprintf(line, sizeof line, "Client %s subscribed to %s (QoS %s).", id.c_str(),
                      json_field(json, "filter").c_str(), json_field(json, "qos").c_str());
    } else if (ev == "unsubscribed") {
        std::snprintf(line, sizeof line, "Client %s unsubscribed from %s.", id.c_str(),
                      json_field(json, "filter").c_str());
    } else if (ev == "memory_limit") {
        std::snprintf(line, sizeof line, "Memory limit of %s bytes reached (%s used): %s.",
                      json_field(json, "limit_bytes").c_str(),
                      json_field(json, "used_bytes").c_str(), json_field(json, "action").c_str());
    } else if (ev == "refused") {
        std::snprintf(line, sizeof line, "Refused login from %s as %s (u'%s'): %s.", peer.c_str(),
                      id.c_str(), user.c_str(), json_field(json, "reason").c_str());
    } else if (ev == "acl_denied") {
        std::snprintf(line, sizeof line,
                      "Denied %s of %s to client %s (u'%s') by the access rules.",
                      json_field(json, "action").c_str(), json_field(json, "topic").c_str(),
                      id.c_str(), user.c_str());
    } else if (ev == "tls_failed") {
        std::snprintf(line, sizeof line, "TLS handshake from %s failed: %s.", peer.c_str(),
                      json_field(json, "reason").c_str());
    } else if (ev == "bridge_connected") {
        std::snprintf(line, sizeof line, "Bridge %s connected to %s.",
                      json_field(json, "name").c_str(), json_field(json, "remote").c_str());
    } else if (ev == "bridge_lost") {
        std::snprintf(line, sizeof line, "Bridge %s lost its link to %s: %s.",
                      json_field(json, "name").c_str(), json_field(json, "remote").c_str(),
                      json_field(json, "reason").c_str());
    } else {
        // Event kinds not listed above print nothing, not even a timestamp.
        return;
    }
    std::printf("%lld: %s\n", (long long)time(nullptr), line);
    // When stdout is a pipe or a file it is fully buffered, and without the flush a line could
    // stay unseen for a long time.
    std::fflush(stdout);
}

// The credentials JSON for the library from --auth and --allow-anonymous
// ("" for none). False with the reason in why.
bool credentials_json(const options &o, std::string &auth, std::string &why) {
    // read_file appends, so a text left by the caller would otherwise end up in front of the new
    // one.
    auth.clear();
    if (!o.auth_file.empty() && !read_file(o.auth_file.c_str(), auth)) {
        why = "cannot read " + o.auth_file + ": " + std::strerror(errno);
        return false;
    }
    // The file was named but lists nobody. An empty result means "no credentials" to main, so this
    // case must be an error and not fall through as one.
    if (!o.auth_file.empty() && auth_text_empty(auth)) {
        why = o.auth_file + " holds no users; refusing to start without a credentials check";
        return false;
    }
    // Without --allow-anonymous a password file or credentials JSON means
    // every client logs in; with it, clients without a user name are let in.
    if (o.allow_anonymous && (!o.auth_file.empty() || !o.password_file.empty())) {
        // With a password file alone, auth is empty here and becomes a list holding just the
        // anonymous entry. With neither file the flag changes nothing, since clients are not asked
        // to log in anyway.
        auth = with_anonymous(auth);
        // with_anonymous returns "" only when the text is neither an array nor an object with a
        // "users" array.
        if (auth.empty()) {
            why = o.auth_file + " is no list of users; --allow-anonymous needs one";
            return false;
        }
    }
    return true;
}

// SIGHUP: the credentials file, the password and ACL files and the TLS
// certificates read again; the old ones stay unless all of it is valid.
void reload(const options &o) {
    // The same function as at start builds the text, so a reload refuses what a start would
    // refuse. Only security settings are read again; ports, limits and the configuration file are
    // not.
    std::string auth, why;
    if (!credentials_json(o, auth, why)) {
        std::fprintf(stderr, "cove: reload refused, the old rules stay: %s\n", why.c_str());
    } else if (mqtt_reload_security_json(auth.c_str()) != 0) {
        std::fprintf(stderr, "cove: %s\n", mqtt_last_error());
    } else if (!o.quiet) {
        std::printf("%lld: Reloaded the credentials, access rules and TLS certificates.\n",
                    (long long)time(nullptr));
    }
    // The main loop may now wait for up to an hour, so the message is pushed out at once. --quiet
    // hides the success line but not a refusal.
    std::fflush(stdout);
    std::fflush(stderr);
}

} // namespace

int main(int argc, char **argv) {
    // Only the first argument can select this command. It is handled before flags are read or
    // limits changed, and it starts no broker.
    if (argc >= 2 && std::string(argv[1]) == "passwd") return passwd_command(argc, argv);
    // The result goes to connections_allowed further down, which needs the limit that is really in
    // force.
    const long long descriptor_limit = raise_descriptor_limit();
    options o;
    // The configuration file first, so that every flag of the command line wins.
    for (int i = 1; i < argc; i++) {
        if (!is_config_flag(argv[i])) continue;
        if (i + 1 >= argc) {
            std::fprintf(stderr, "cove: %s needs a value\n", argv[i]);
            return EXIT_USAGE;
        }
        // Several files are read in the order given. A later value wins by overwriting the earlier
        // one, but --bind, --listen and --bridge append, so entries from the files and from the
        // command line add up.
        if (const int status = read_config(argv[i + 1], o)) return status;
        i++;
    }
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (is_config_flag(a)) {
            // Steps over the file name, which the first pass has already used.
            i++;
            continue;
        }
        const flag_def *f = find_flag(a);
        if (!f) {
            std::fprintf(stderr, "cove: unknown option %s\n", argv[i]);
            usage(stderr);
            return EXIT_USAGE;
        }
        const char *v = "";
        if (f->value) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "cove: %s needs a value\n", a.c_str());
                return EXIT_USAGE;
            }
            v = argv[++i];
        }
        if (!f->apply(o, v)) {
            std::fprintf(stderr, "cove: bad %s\n", a.c_str()); // as written: a synonym too
            return EXIT_USAGE;
        }
        // Checked after each flag, so --help prints its text without looking at the arguments
        // behind it. An error in an argument before it still ends the program first.
        if (o.help) {
            usage(stdout);
            return 0;
        }
    }
    // Unlike --help this waits until all arguments are parsed, so a bad flag anywhere is reported
    // instead of the version.
    if (o.version) {
        std::printf("cove %s\n", mqtt_version());
        return 0;
    }
    std::string auth, why;
    if (!credentials_json(o, auth, why)) {
        std::fprintf(stderr, "cove: %s\n", why.c_str());
        return EXIT_START;
    }
    // Points into auth, which must stay alive and unchanged until mqtt_broker_start has been
    // called. Null tells the library that there are no credentials.
    const char *auth_text = auth.empty() ? nullptr : auth.c_str();

    // These protocol settings come before the self-check, so a broker that it starts uses them as
    // well. A limit still at -1 is not passed on and leaves the library's default in place.
    mqtt_set_full_mqtt(o.basic_mqtt ? 0 : 1);
    if (o.max_packet_size >= 0) mqtt_set_max_packet_size((unsigned long)o.max_packet_size);
    if (o.max_keepalive >= 0) mqtt_set_max_keepalive(o.max_keepalive);
    if (o.topic_alias_max >= 0) mqtt_set_topic_alias_maximum(o.topic_alias_max);

    // The self-check runs before storage is configured: its own broker keeps no saved state.
    if (o.check) self_check(o.port, auth_text);

    if (mqtt_set_storage_dir(o.data_dir.c_str()) != 0 ||
        mqtt_set_persistence_enabled(o.persist ? 1 : 0) != 0 ||
        mqtt_set_durability(o.durability) != 0) {
        // The calls above stop at the first failure, so the library's last error belongs to the
        // step that failed.
        std::fprintf(stderr, "cove: %s\n", mqtt_last_error());
        return EXIT_USAGE;
    }
    mqtt_set_log_enabled(o.log ? 1 : 0);
    mqtt_set_log_limits(o.retention_days, o.log_total_mb, o.log_file_mb);
    if (o.connect_timeout >= 0) mqtt_set_connect_timeout(o.connect_timeout);
    if (o.max_subscriptions >= 0) mqtt_set_max_subscriptions(o.max_subscriptions);
    // The listener count is one for each URL, two for each --bind address (TCP and WebSocket) and
    // two more. 3 URLs and 2 addresses give 3 + 2 * 3 = 9.
    const int connections = connections_allowed(o.max_connections, descriptor_limit,
                                                (int)(o.listens.size() + 2 * (o.binds.size() + 1)),
                                                (int)o.bridge_files.size());
    if (mqtt_set_max_connections(connections) != 0) {
        std::fprintf(stderr, "cove: %s\n", mqtt_last_error());
        return EXIT_START;
    }
    const int threads = o.threads > 0 ? o.threads : default_threads();
    if (mqtt_set_worker_threads(threads) != 0) {
        std::fprintf(stderr, "cove: %s\n", mqtt_last_error());
        return EXIT_USAGE;
    }
    if (mqtt_set_memory_limit(memory_limit_bytes(o.memory_limit_mib)) != 0) {
        std::fprintf(stderr, "cove: %s\n", mqtt_last_error());
        return EXIT_USAGE;
    }
    // Set before the start so that early events, such as a bridge link coming up, are logged too.
    // Without -v no callback is installed.
    if (o.verbose) mqtt_set_event_callback(log_event, nullptr);
    mqtt_set_sys_interval(o.sys_interval);

    // SIGINT, SIGTERM and SIGHUP are blocked in every thread (the library's
    // inherit the mask) and taken by sigtimedwait below, so a stop (or a
    // reload) begins at once.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    // This has to come before the first call that starts threads. A thread started earlier would
    // not have the mask, and a signal delivered to it would end the process without the flush
    // below.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A write to a socket whose peer has gone then returns an error and does not end the process.
    signal(SIGPIPE, SIG_IGN);

    if (configure_listeners(o.port, o.ws_port, o.port_given, o.ws_port_given, o.binds, o.listens,
                            o.tls_cert, o.tls_key, o.tls_ca, o.require_cert,
                            auth_text != nullptr || !o.password_file.empty()) != 0)
        return EXIT_USAGE;
    // Only the path is handed over here. Null means no such file was asked for.
    mqtt_set_password_file(o.password_file.empty() ? nullptr : o.password_file.c_str());
    mqtt_set_acl_file(o.acl_file.empty() ? nullptr : o.acl_file.c_str());
    for (const std::string &file : o.bridge_files) {
        std::string text;
        if (!read_file(file.c_str(), text)) {
            std::fprintf(stderr, "cove: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
            return EXIT_START;
        }
        if (mqtt_add_bridge(text.c_str()) != 0) {
            std::fprintf(stderr, "cove: %s: %s\n", file.c_str(), mqtt_last_error());
            return EXIT_START;
        }
    }
    if (mqtt_broker_start(o.port, o.ws_port, auth_text) != 0) {
        std::fprintf(stderr, "cove: %s\n", mqtt_last_error());
        // The health report may name the listener that failed more exactly than the general error
        // does. It is printed only if it adds something.
        std::string why = failed_listener_error(mqtt_get_health_json());
        if (!why.empty() && why != mqtt_last_error())
            std::fprintf(stderr, "cove: %s\n", why.c_str());
        return EXIT_START;
    }
    // The library opens its WebSocket listener on a best-effort basis; here
    // every listener asked for must listen.
    std::string ws_fail = failed_listener_error(mqtt_get_health_json());
    if (!ws_fail.empty()) {
        std::fprintf(stderr, "cove: %s\n", ws_fail.c_str());
        // The broker itself is up at this point, so it has to be stopped before the program
        // leaves.
        mqtt_broker_stop();
        return EXIT_START;
    }
    // A storage directory that cannot be used (it cannot be created or
    // written, or another broker writes it) would lose what this broker is
    // given to keep: the library runs on in memory, `cove` refuses to.
    if ((o.persist || o.log) && std::strstr(mqtt_get_storage_status_json(), "\"active\":false")) {
        std::fprintf(stderr, "cove: %s\n",
                     mqtt_last_error()[0] ? mqtt_last_error() : "storage directory unusable");
        // Same rule as above: from a successful mqtt_broker_start on, each failing path stops the
        // broker first.
        mqtt_broker_stop();
        return EXIT_START;
    }
    // The start line is made before the HTTP server runs: its reports are
    // library texts that its thread asks for too.
    start_facts facts;
    facts.metrics = o.metrics;
    facts.auth_file = o.auth_file;
    facts.password_file = o.password_file;
    facts.allow_anonymous = o.allow_anonymous;
    facts.acl_file = o.acl_file;
    facts.basic_mqtt = o.basic_mqtt;
    facts.persist = o.persist;
    facts.data_dir = o.data_dir;
    // The number really set and not the one asked for, so the start line tells when the descriptor
    // limit lowered it.
    facts.connections = connections;
    facts.threads = threads;
    const std::string line = o.quiet ? std::string() : start_line(facts);
    std::string metrics_err;
    if (!o.metrics.empty() && !metrics_server_start(o.metrics, metrics_err)) {
        std::fprintf(stderr, "cove: %s\n", metrics_err.c_str());
        // An HTTP address that was asked for but cannot be served fails the whole start, as a
        // listener does.
        mqtt_broker_stop();
        return EXIT_START;
    }
    // Printed only now, after the last step that can fail, so whoever waits for this line knows
    // that the broker and the HTTP server are up.
    if (!o.quiet) {
        std::printf("%s\n", line.c_str());
        if (o.status) std::printf("%s\n", mqtt_get_storage_status_json());
    }
    // Storage problems never stop the broker; say what they were.
    if (mqtt_last_error()[0]) std::fprintf(stderr, "cove: %s\n", mqtt_last_error());
    std::fflush(stdout);

    const bool stats = o.stats_interval > 0 && !o.quiet;
    timespec next{};
    // The monotonic clock keeps the interval steady when the wall clock is set forward or back.
    clock_gettime(CLOCK_MONOTONIC, &next);
    next.tv_sec += o.stats_interval;
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Without statistics the wait is a long one; a signal ends it at once.
        timespec wait{3600, 0};
        if (stats) {
            // With next at 100 s 200000000 ns and now at 97 s 700000000 ns this is 3000000000 -
            // 500000000 = 2500000000, split below into 2 s and 500000000 ns. Going through one
            // total avoids a negative nanosecond part, which sigtimedwait would refuse.
            long long ns =
                (long long)(next.tv_sec - now.tv_sec) * 1000000000LL + (next.tv_nsec - now.tv_nsec);
            if (ns <= 0) {
                std::printf("%s\n", mqtt_get_stats_json());
                if (o.status) std::printf("%s\n", mqtt_get_storage_status_json());
                std::fflush(stdout);
                // Counts from the planned time and not from now, so small delays do not add up.
                // After a long pause the loop prints one line for each missed interval until next
                // lies ahead again.
                next.tv_sec += o.stats_interval;
                continue;
            }
            wait.tv_sec = (time_t)(ns / 1000000000LL);
            wait.tv_nsec = (long)(ns % 1000000000LL);
        }
        // Returns the signal taken, or -1 when the time is up or the wait was interrupted. On -1
        // the loop just works out the remaining time afresh.
        const int sig = sigtimedwait(&stop_signals, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM) break;
        // Runs here on the main thread and not in a signal handler, so it may read files, allocate
        // and print. Statistics wait until it is done.
        if (sig == SIGHUP) reload(o);
    }
    // Write the state files now; the stop writes them again after the last connection.
    metrics_server_stop();
    // The HTTP server is stopped first because its thread asks the library for reports, which must
    // not happen while the broker is being taken down.
    mqtt_storage_flush();
    mqtt_broker_stop();
    if (!o.quiet) {
        // Asked for after the stop, so the line shows the storage state including the final write.
        if (o.status) std::printf("%s\n", mqtt_get_storage_status_json());
        std::printf("cove stopped\n");
    }
    return 0;
}
