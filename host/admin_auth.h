// Who may use the dashboard and the admin API of `cove` (admin_auth.cpp):
// the admin users (--http-user USER:HASH), login sessions kept in an
// HttpOnly SameSite=Strict cookie, and the token every state-changing
// request must carry in X-CSRF-Token. Everything here runs on the HTTP
// server's thread.
#pragma once

#include <string>

#include "http_server.h"

// Adds an admin user from "USER:HASH" (a "$7$" hash as `cove passwd` writes).
// False for a malformed text.
bool admin_auth_add_user(const std::string &user_hash);
// Whether logins are required: always when admin users exist or the server
// is bound to an address that is not a loopback one.
void admin_auth_configure(const std::string &bind_addr_port);
bool admin_auth_login_required();

// What a request may do: ok, or the status and reason to refuse it with.
struct admin_access {
    bool ok = false;
    int status = 0;
    std::string error;
    std::string user; // the logged-in user; "" without a login
};
// The checks for a request of the admin API or dashboard: the Host header
// (loopback names only while no login is required, against DNS rebinding),
// the login when one is required, and for POST and DELETE the Origin (when
// sent, it must be this server) and the X-CSRF-Token.
admin_access admin_auth_check(const http_request &req, bool need_login, bool changes_state);

// POST /api/login ({"user","password"}), POST /api/logout, GET /api/token.
void admin_auth_login(const http_request &req, http_response &resp);
void admin_auth_logout(const http_request &req, http_response &resp);
void admin_auth_token(const http_request &req, http_response &resp);

// {"error": text} with the status.
void admin_json_error(http_response &resp, int status, const std::string &text);
// A JSON string literal (quotes included) for UTF-8 text.
std::string admin_json_quote(const std::string &text);
