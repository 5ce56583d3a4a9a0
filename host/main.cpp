// The `cove` host program: parses flags, starts the embedded broker, prints a
// statistics line every 10 seconds, and on SIGINT or SIGTERM flushes storage and stops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
                 "  --connect-timeout SECONDS\n"
                 "                  close a connection that has not completed CONNECT within\n"
                 "                  SECONDS (default 10; 0: never)\n"
                 "  --basic-mqtt    serve MQTT as version 1.4 did (default: full MQTT 3.1, 3.1.1\n"
                 "                  and 5 with QoS 2)\n"
                 "  --max-packet-size BYTES\n"
                 "                  largest packet accepted, 1024 to 268435455 (default 1048576)\n"
                 "  --max-keepalive SECONDS\n"
                 "                  largest keep-alive granted to MQTT 5 clients (default 0: no cap)\n"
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

}  // namespace

int main(int argc, char **argv) {
    int port = 1883, ws_port = 9001;
    const char *auth_file = nullptr;
    bool check = false;
    const char *data_dir = "cove-data";
    bool persist = true;
    bool log = false, status = false;
    int retention_days = -1, log_total_mb = -1, log_file_mb = -1;  // -1: the library's default
    int connect_timeout = -1;                                        // -1: the library's default
    bool basic_mqtt = false;
    int max_packet_size = -1, max_keepalive = -1;  // -1: the library's default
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
        } else if (a == "--ws-port") {
            if (!parse_int(need("--ws-port"), ws_port)) { std::fprintf(stderr, "cove: bad --ws-port\n"); return 2; }
        } else if (a == "--self-check") {
            check = true;
        } else if (a == "--auth") {
            auth_file = need("--auth");
        } else if (a == "--data") {
            data_dir = need("--data");
        } else if (a == "--no-persist") {
            persist = false;
        } else if (a == "--log") {
            log = true;
        } else if (a == "--status") {
            status = true;
        } else if (a == "--basic-mqtt") {
            basic_mqtt = true;
        } else if (a == "--max-packet-size" || a == "--max-keepalive") {
            int &v = a == "--max-packet-size" ? max_packet_size : max_keepalive;
            if (!parse_count(need(argv[i]), v) ||
                (a == "--max-packet-size" && (v < 1024 || v > 268435455)) ||
                (a == "--max-keepalive" && v > 65535)) {
                std::fprintf(stderr, "cove: bad %s\n", a.c_str());
                return 2;
            }
        } else if (a == "--retention-days" || a == "--log-total-mb" || a == "--log-file-mb" ||
                   a == "--connect-timeout") {
            int &v = a == "--retention-days"   ? retention_days
                     : a == "--log-total-mb"   ? log_total_mb
                     : a == "--log-file-mb"    ? log_file_mb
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
        std::fprintf(stderr, "cove: cannot read %s\n", auth_file);
        return 1;
    }

    mqtt_set_full_mqtt(basic_mqtt ? 0 : 1);
    if (max_packet_size >= 0) mqtt_set_max_packet_size((unsigned long)max_packet_size);
    if (max_keepalive >= 0) mqtt_set_max_keepalive(max_keepalive);

    // The self-check runs before storage is configured: its own broker keeps no saved state.
    if (check) self_check(port, auth_file ? auth.c_str() : nullptr);

    if (mqtt_set_storage_dir(data_dir) != 0 || mqtt_set_persistence_enabled(persist ? 1 : 0) != 0) {
        std::fprintf(stderr, "cove: %s\n", mqtt_last_error());
        return 2;
    }
    mqtt_set_log_enabled(log ? 1 : 0);
    mqtt_set_log_limits(retention_days, log_total_mb, log_file_mb);
    if (connect_timeout >= 0) mqtt_set_connect_timeout(connect_timeout);

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (mqtt_broker_start(port, ws_port, auth_file ? auth.c_str() : nullptr) != 0) {
        std::fprintf(stderr, "cove: %s\n", mqtt_last_error());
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
