// Binary-safe text fields in JSON (text_fields.cpp): a byte string that may
// be invalid UTF-8 is written as a plain member when it is valid text, else
// as a "_b64" member holding its Base64; the readers take either form.
// Used by the state files, the daily log and the administrative reports.
#pragma once

#include <yyjson.h>

#include <cstddef>

// Appends name (plain) or name_b64 (Base64) to obj. False when the member
// could not be added (no document, obj not an object, no memory).
bool fs_add_text(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *name,
                 const unsigned char *bytes, size_t len);
// Reads a text field in either form. *to_free receives a heap buffer (the
// result itself) when the bytes were decoded; *len is untouched on failure.
const unsigned char *fs_get_text(yyjson_val *obj, const char *name, unsigned char **to_free,
                                 size_t *len);
// Same for a parsed JSON string value; null unless v is a string. An escaped
// NUL in the string is an invalid character.
unsigned char *fs_b64_decode_val(yyjson_val *v, size_t *len);
