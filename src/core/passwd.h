// Password hashes in the "$7$" text form of PBKDF2-SHA512 password files:
// "$7$ITERATIONS$BASE64(SALT)$BASE64(HASH)" with a 64-byte hash (passwd.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr uint32_t PASSWD_ITERATIONS = 101;         // for new hashes, as the files' own tools use
constexpr uint32_t PASSWD_ITERATIONS_MAX = 1000000; // a login must not stall the worker
constexpr size_t PASSWD_SALT_LEN = 12;
constexpr size_t PASSWD_SALT_MAX = 64;
constexpr size_t PASSWD_HASH_LEN = 64;
constexpr size_t PASSWD_TEXT_CAP = 256; // room for the text form plus NUL

struct passwd_hash {
    uint32_t iterations;
    uint8_t salt[PASSWD_SALT_MAX];
    size_t salt_len;
    uint8_t hash[PASSWD_HASH_LEN];
};

// Parses the text form. False when it is not one (or its numbers are out of range).
bool passwd_parse(std::string_view text, passwd_hash *out);
// PBKDF2-HMAC-SHA512 of the password bytes with the record's salt and count.
void passwd_derive(const passwd_hash &h, const unsigned char *password, size_t len,
                   uint8_t out[PASSWD_HASH_LEN]);
// 1 when the password gives the record's hash; compares in constant time.
int passwd_verify(const passwd_hash &h, const unsigned char *password, size_t len);
// A new text form for the password with a random salt. -1 when no random
// bytes could be had or cap is too small.
int passwd_make(const unsigned char *password, size_t len, char *out, size_t cap);

// Derivations made so far: each login against a table with hashed entries
// makes exactly one, whether or not the user exists.
uint64_t passwd_derivations();

// One line of a password file ("user:hash"; blank lines and # comments are
// skipped). Returns 1 with *user and *hash set, 0 for a line to skip, -1
// for a malformed line.
int passwd_file_line(std::string_view line, std::string_view *user, passwd_hash *hash);
