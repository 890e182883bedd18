/*
 * Turns error numbers into text. tq_strerror tries the table of library codes, then the system's
 * strerror_r for small negative numbers, and finally writes a generic message with the number. A
 * buffer of nonzero size therefore gets text even when the result is an error, which only says
 * that the number is unknown; tq_err2str relies on this.
 */
#include "tqutil/error.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

struct ErrorEntry {
    int code;
    const char *text;
};

constexpr ErrorEntry error_entries[] = {
    {ERRTAG_EOF, "End of file"},
    {ERRTAG_EXIT, "Immediate exit requested"},
    {ERRTAG_OPTION_NOT_FOUND, "Option not found"},
    {ERRTAG_INVALID_DATA, "Invalid data found when processing input"},
    {ERRTAG_BUG, "Internal bug, should not have happened"},
    {ERRTAG_DECODER_NOT_FOUND, "Decoder not found"},
    {ERRTAG_ENCODER_NOT_FOUND, "Encoder not found"},
    {ERRTAG_FILTER_NOT_FOUND, "Filter not found"},
    {ERRTAG_PROTOCOL_NOT_FOUND, "Protocol not found"},
    {ERRTAG_DEMUXER_NOT_FOUND, "Demuxer not found"},
    {ERRTAG_MUXER_NOT_FOUND, "Muxer not found"},
    {ERRTAG_BSF_NOT_FOUND, "Bitstream filter not found"},
    {ERRTAG_STREAM_NOT_FOUND, "Stream not found"},
    {ERRTAG_EXTERNAL, "Generic error in an external library"},
    {ERRTAG_UNKNOWN, "Unknown error occurred"},
    {ERRTAG_PATCHWELCOME, "Not yet implemented"},
    {ERRTAG_EXPERIMENTAL, "Experimental feature"},
    {ERRTAG_INPUT_CHANGED, "Input changed"},
    {ERRTAG_OUTPUT_CHANGED, "Output changed"},
    {ERRTAG_BUFFERS, "Buffer exhausted"},
    {ERRTAG_ERROR_RATE, "Error rate exceeded"},
};

void copy_text(char *buf, size_t size, const char *text)
{
    // With no room there is nothing to write, not even a terminator. Longer texts are cut to fit
    // and stay terminated.
    if (size == 0)
        return;
    std::snprintf(buf, size, "%s", text);
}

} // namespace

int tq_strerror(int errnum, char *buf, size_t size)
{
    if (!buf)
        return TQERROR(EINVAL);
    for (const ErrorEntry &e : error_entries) {
        if (e.code == errnum) {
            copy_text(buf, size, e.text);
            return 0;
        }
    }
    // Only -1 to -4095 is taken as a negated system error. Zero, positive and larger negative
    // numbers go to the generic message.
    if (errnum < 0 && errnum > -4096) {
        char tmp[256];
        // The GNU and the POSIX strerror_r differ in their return type; handle both.
        auto res = strerror_r(TQUNERROR(errnum), tmp, sizeof(tmp));
        const char *text = nullptr;
        if constexpr (std::is_same_v<decltype(res), char *>)
            text = res;
        else
            text = res == 0 ? tmp : nullptr;
        // The system library may answer an unknown number with "Unknown error N" instead of
        // failing. That counts as not found, so the caller gets the error return.
        if (text && std::strncmp(text, "Unknown error", 13) != 0) {
            copy_text(buf, size, text);
            return 0;
        }
    }
    if (size)
        std::snprintf(buf, size, "Error number %d occurred", errnum);
    return TQERROR(EINVAL);
}

// Taking the array by reference fixes its size at compile time. Returning it lets the call stand
// directly among the arguments of a print call.
const char *tq_err2str(int errnum, char (&buf)[TQ_ERROR_MAX_STRING_SIZE])
{
    tq_strerror(errnum, buf, sizeof(buf));
    return buf;
}
