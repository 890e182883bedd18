/*
 * Converts bytes to padded Base64 text and back. Both directions share one alphabet: the encoder
 * indexes it directly, the decoder goes through a reverse table built from it at compile time. The
 * encoder checks the output size once up front, the decoder before each byte it stores.
 */
#include "tqutil/base64.h"

#include <climits>

#include "tqutil/common.h"
#include "tqutil/error.h"

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable {
    int8_t v[256];
    constexpr DecodeTable() : v()
    {
        // Characters outside the alphabet, white space included, stay at -1 and make the decoder
        // fail.
        for (int i = 0; i < 256; i++)
            v[i] = -1;
        for (int i = 0; i < 64; i++)
            v[(unsigned char)alphabet[i]] = (int8_t)i;
    }
};

constexpr DecodeTable decode_table;

} // namespace

char *tq_base64_encode(char *out, int out_size, const uint8_t *in, int in_size)
{
    if (!out || in_size < 0 || (in_size && !in) || in_size >= INT_MAX / 4 || out_size < TQ_BASE64_SIZE(in_size))
        return nullptr;
    char *dst = out;
    int i = 0;
    for (; i + 2 < in_size; i += 3) {
        uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
        *dst++ = alphabet[v >> 18];
        *dst++ = alphabet[(v >> 12) & 63];
        *dst++ = alphabet[(v >> 6) & 63];
        *dst++ = alphabet[v & 63];
    }
    // One or two bytes remain: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    if (i < in_size) {
        uint32_t v = (uint32_t)in[i] << 16 | (i + 1 < in_size ? (uint32_t)in[i + 1] << 8 : 0);
        *dst++ = alphabet[v >> 18];
        *dst++ = alphabet[(v >> 12) & 63];
        *dst++ = i + 1 < in_size ? alphabet[(v >> 6) & 63] : '=';
        *dst++ = '=';
    }
    *dst = 0;
    return out;
}

int tq_base64_decode(uint8_t *out, const char *in, int out_size)
{
    if (!in || out_size < 0 || (out_size && !out))
        return TQERROR(EINVAL);
    int written = 0;
    uint32_t acc = 0;
    int bits = 0;
    int chars = 0;
    // Stops at the first '=' and reads nothing after it, so missing padding is accepted too.
    for (const char *p = in; *p && *p != '='; p++) {
        int v = decode_table.v[(unsigned char)*p];
        if (v < 0)
            return ERRTAG_INVALID_DATA;
        acc = (acc << 6 | (uint32_t)v) & 0xffffff;
        bits += 6;
        chars++;
        // "TQ" gives 19 and 16, so acc is 0x4D0 with 12 bits; shifting out the 4 spare bits leaves
        // 0x4D, "M".
        if (bits >= 8) {
            bits -= 8;
            if (written >= out_size)
                return TQERROR(ERANGE);
            out[written++] = (uint8_t)(acc >> bits);
        }
    }
    // A single character left over cannot carry a byte: the text was cut.
    if (chars % 4 == 1)
        return ERRTAG_INVALID_DATA;
    return written;
}
