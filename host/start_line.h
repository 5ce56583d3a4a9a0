// The start line of the `cove` program: what the running broker serves and
// how (start_line.cpp). Reads the library's health report; touches nothing.
#pragma once

#include <string>

struct start_facts {
    std::string metrics;       // ADDR:PORT of the metrics server, empty: none
    std::string auth_file;     // --auth, empty: none
    std::string password_file; // --password-file, empty: none
    bool allow_anonymous = false;
    std::string acl_file; // --acl-file, empty: none
    bool basic_mqtt = false;
    bool persist = true;
    std::string data_dir;
    int connections = 0; // connections it takes at once
    int threads = 1;     // worker threads
};

// "cove 1.5.0 listening on mqtt://127.0.0.1:1883, ws://[::1]:9001 (full MQTT
// 3.1, 3.1.1 and 5; passwords from pw.txt, anonymous clients refused; ACL from
// acl.txt; state in cove-data; up to 19872 connections on 4 threads)", every listener of the
// running broker in the order the library opened them.
std::string start_line(const start_facts &f);
