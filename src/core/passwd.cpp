// Password hashing: the "$7$" PBKDF2-SHA512 text form (parse, derive, verify,
// make) and the line format of password files. Pure functions; no state.
#include "core/passwd.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstring>

// Standard Base64 with padding. Returns the decoded length, or -1 when the
// text is not Base64 or does not fit in cap.
static long base64_decode(std::string_view in, uint8_t *out, size_t cap) {
    // An empty text is refused here, so an empty salt or hash field fails to parse instead of
    // giving zero bytes.
    if (in.empty() || in.size() % 4 != 0) return -1;
    auto value = [](char ch) -> int {
        if (ch >= 'A' && ch <= 'Z') return ch - 'A';
        if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
        if (ch >= '0' && ch <= '9') return ch - '0' + 52;
        if (ch == '+') return 62;
        if (ch == '/') return 63;
        return -1;
    };
    size_t n = 0;
    for (size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; k++) {
            const char ch = in[i + k];
            // Padding counts only as the third or fourth character of the last group. Once one is
            // seen, a further ordinary character fails the next test, so "AA=A" is refused.
            if (ch == '=' && i + 4 == in.size() && k >= 2) {
                v[k] = 0;
                pad++;
            } else if (pad || (v[k] = value(ch)) < 0) {
                return -1;
            }
        }
        const uint32_t w =
            (uint32_t)v[0] << 18 | (uint32_t)v[1] << 12 | (uint32_t)v[2] << 6 | (uint32_t)v[3];
        // Each '=' takes one byte off the group: "TQ==" gives the values 19, 16, 0, 0, so w is
        // 0x4D0000 and only the byte 0x4D is written.
        const int bytes = 3 - pad;
        if (n + (size_t)bytes > cap) return -1;
        for (int k = 0; k < bytes; k++)
            out[n++] = (uint8_t)(w >> (16 - 8 * k));
    }
    return (long)n;
}

// Writes padded Base64 and a closing NUL, returning the length without the NUL. The loop stops
// before a group that would leave no room for the NUL, so cap must be at least 1 and too small a
// buffer yields a shortened text.
static size_t base64_encode(const uint8_t *in, size_t len, char *out, size_t cap) {
    static const char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t o = 0;
    for (size_t i = 0; i < len && o + 4 < cap; i += 3) {
        uint32_t w = (uint32_t)in[i] << 16;
        if (i + 1 < len) w |= (uint32_t)in[i + 1] << 8;
        if (i + 2 < len) w |= in[i + 2];
        out[o++] = DIGITS[(w >> 18) & 63];
        out[o++] = DIGITS[(w >> 12) & 63];
        out[o++] = i + 1 < len ? DIGITS[(w >> 6) & 63] : '=';
        out[o++] = i + 2 < len ? DIGITS[w & 63] : '=';
    }
    out[o] = 0;
    return o;
}

bool passwd_parse(std::string_view text, passwd_hash *out) {
    if (text.substr(0, 3) != "$7$") return false;
    text.remove_prefix(3);
    const size_t d1 = text.find('$');
    // Seven digits are enough for PASSWD_ITERATIONS_MAX and keep the sum below at most 9999999, so
    // it can't overflow 32 bits before the range check.
    if (d1 == std::string_view::npos || d1 == 0 || d1 > 7) return false;
    uint32_t it = 0;
    for (size_t i = 0; i < d1; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        it = it * 10 + (uint32_t)(text[i] - '0');
    }
    if (it < 1 || it > PASSWD_ITERATIONS_MAX) return false;
    text.remove_prefix(d1 + 1);
    const size_t d2 = text.find('$');
    if (d2 == std::string_view::npos) return false;
    // Filled locally and copied out only at the end, so a text that fails to parse leaves *out as
    // it was.
    passwd_hash h{};
    h.iterations = it;
    long salt = base64_decode(text.substr(0, d2), h.salt, sizeof h.salt);
    if (salt < 1) return false;
    h.salt_len = (size_t)salt;
    // The rest of the text must decode to exactly 64 bytes. A further '$' is no Base64 digit, so
    // trailing fields are refused too.
    if (base64_decode(text.substr(d2 + 1), h.hash, sizeof h.hash) != (long)PASSWD_HASH_LEN)
        return false;
    *out = h;
    return true;
}

static std::atomic<uint64_t> s_derivations{0};

uint64_t passwd_derivations() {
    return s_derivations.load();
}

void passwd_derive(const passwd_hash &h, const unsigned char *password, size_t len,
                   uint8_t out[PASSWD_HASH_LEN]) {
    s_derivations++;
    // Stands in for the password pointer when the length is 0, so the caller may pass null for an
    // empty password.
    static const unsigned char EMPTY[1] = {0};
    if (PKCS5_PBKDF2_HMAC((const char *)(len ? password : EMPTY), (int)len, h.salt, (int)h.salt_len,
                          (int)h.iterations, EVP_sha512(), (int)PASSWD_HASH_LEN, out) != 1)
        memset(out, 0, PASSWD_HASH_LEN); // matches no stored hash of a real password
}

int passwd_verify(const passwd_hash &h, const unsigned char *password, size_t len) {
    uint8_t got[PASSWD_HASH_LEN];
    passwd_derive(h, password, len, got);
    const int same = CRYPTO_memcmp(got, h.hash, PASSWD_HASH_LEN) == 0;
    // Wiped through OpenSSL because a plain memset of a buffer about to go out of scope may be
    // optimized away.
    OPENSSL_cleanse(got, sizeof got);
    return same;
}

int passwd_make(const unsigned char *password, size_t len, char *out, size_t cap) {
    passwd_hash h{};
    h.iterations = PASSWD_ITERATIONS;
    h.salt_len = PASSWD_SALT_LEN;
    if (cap < PASSWD_TEXT_CAP || RAND_bytes(h.salt, (int)h.salt_len) != 1) return -1;
    passwd_derive(h, password, len, h.hash);
    // The text takes 7 characters for "$7$101$", 16 for the salt, 1 for '$' and 88 for the hash:
    // 112 plus the NUL, well within PASSWD_TEXT_CAP.
    int n = snprintf(out, cap, "$7$%u$", h.iterations);
    n += (int)base64_encode(h.salt, h.salt_len, out + n, cap - (size_t)n);
    out[n++] = '$';
    base64_encode(h.hash, sizeof h.hash, out + n, cap - (size_t)n);
    return 0;
}

int passwd_file_line(std::string_view line, std::string_view *user, passwd_hash *hash) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    // Leading blanks are skipped only to recognise blank and comment lines; before a user name
    // they stay part of the name.
    size_t lead = 0;
    while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t'))
        lead++;
    if (lead == line.size() || line[lead] == '#') return 0;
    const size_t colon = line.find(':');
    // The first colon ends the name, which must have 1 to 127 bytes. *user is a view into line, so
    // it lasts only as long as the caller's text, and it may already be set when -1 is returned.
    if (colon == std::string_view::npos || colon == 0 || colon >= 128) return -1;
    *user = line.substr(0, colon);
    if (user->find('\0') != std::string_view::npos) return -1;
    return passwd_parse(line.substr(colon + 1), hash) ? 1 : -1;
}
