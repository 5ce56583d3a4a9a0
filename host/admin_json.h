// JSON pieces of the admin API and live view: a byte string as "NAME": text
// when it is valid UTF-8 without NUL, else as "NAME_b64": Base64 (the rule of
// the library's reports), and Base64 decoding for request bodies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "admin_auth.h"

inline bool admin_utf8_text(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = (unsigned char)s[i];
        if (c == 0) return false;
        if (c < 0x80) {
            i++;
            continue;
        }
        const size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        if (n == 0 || i + n > s.size()) return false;
        uint32_t cp = c & (0xFF >> (n + 1));
        for (size_t k = 1; k < n; k++) {
            const unsigned char d = (unsigned char)s[i + k];
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += n;
    }
    return true;
}

inline std::string admin_base64(std::string_view in) {
    static const char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    for (size_t i = 0; i < in.size(); i += 3) {
        const uint32_t b0 = (unsigned char)in[i];
        const uint32_t b1 = i + 1 < in.size() ? (unsigned char)in[i + 1] : 0;
        const uint32_t b2 = i + 2 < in.size() ? (unsigned char)in[i + 2] : 0;
        const uint32_t v = b0 << 16 | b1 << 8 | b2;
        out += A[v >> 18];
        out += A[(v >> 12) & 63];
        out += i + 1 < in.size() ? A[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? A[v & 63] : '=';
    }
    return out;
}

// False for a character outside the alphabet or a wrong length.
inline bool admin_unbase64(std::string_view in, std::string &out) {
    out.clear();
    if (in.size() % 4) return false;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < in.size(); i++) {
        const char c = in[i];
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+'             ? 62
                : c == '/'             ? 63
                                       : -1;
        if (c == '=') {
            // Padding only at the end.
            if (i + 2 < in.size() || (i + 1 < in.size() && in[i + 1] != '=')) return false;
            break;
        }
        if (v < 0) return false;
        acc = acc << 6 | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += (char)((acc >> bits) & 0xFF);
        }
    }
    return true;
}

// ,"name":"text" or ,"name_b64":"..." (lead is "," or "").
inline std::string admin_json_member(const char *lead, const char *name, std::string_view bytes) {
    if (admin_utf8_text(bytes))
        return std::string(lead) + "\"" + name + "\":" + admin_json_quote(std::string(bytes));
    return std::string(lead) + "\"" + name + "_b64\":\"" + admin_base64(bytes) + "\"";
}

// The percent-decoded value of key in a query string ('+' stays '+': it is a
// topic wildcard here). False when absent or malformed.
inline bool admin_query(std::string_view query, std::string_view key, std::string &out) {
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        const size_t eq = part.find('=');
        if (part.substr(0, eq) == key)
            return http_percent_decode(eq == std::string_view::npos ? "" : part.substr(eq + 1),
                                       out);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}
