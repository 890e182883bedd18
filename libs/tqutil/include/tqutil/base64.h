// Base64 (RFC 4648, standard alphabet, with padding).
#pragma once

#include <cstdint>

// Bytes needed to encode x input bytes, terminating zero included.
#define TQ_BASE64_SIZE(x) (((x) + 2) / 3 * 4 + 1)
// Upper bound of the bytes decoded from a text of x characters.
#define TQ_BASE64_DECODE_SIZE(x) ((x) * 3LL / 4)

// Encodes in_size bytes into out (out_size bytes, at least TQ_BASE64_SIZE(in_size)).
// Returns out, or null when out is too small.
char *tq_base64_encode(char *out, int out_size, const uint8_t *in, int in_size);
// Decodes the text `in` into out (at most out_size bytes). Padding is optional; decoding
// stops at the first '=' or the end. Returns the number of bytes written, or
// ERRTAG_INVALID_DATA for a character outside the alphabet (or a dangling single
// character), or ERANGE when out_size is too small.
int tq_base64_decode(uint8_t *out, const char *in, int out_size);
