// The Theora libraries' entry points, taken when the first Theora decoder or encoder opens.
// Debian's decoding library needs a 2-D graphics library, and with it a dozen font and X
// libraries, that no other job of the tools uses; linked into the programs, every run paid
// for loading them.
#pragma once

#include <theora/theoradec.h>
#include <theora/theoraenc.h>

// One pointer per function the wrappers call; each is named after its function without
// the "th_" prefix.
struct TheoraLib {
    // libtheoradec: the shared header records, and decoding
    decltype(&th_info_init) info_init;
    decltype(&th_info_clear) info_clear;
    decltype(&th_comment_init) comment_init;
    decltype(&th_comment_add_tag) comment_add_tag;
    decltype(&th_comment_clear) comment_clear;
    decltype(&th_packet_iskeyframe) packet_iskeyframe;
    decltype(&th_decode_headerin) decode_headerin;
    decltype(&th_decode_alloc) decode_alloc;
    decltype(&th_setup_free) setup_free;
    decltype(&th_decode_packetin) decode_packetin;
    decltype(&th_decode_ycbcr_out) decode_ycbcr_out;
    decltype(&th_decode_free) decode_free;
    // libtheoraenc
    decltype(&th_encode_alloc) encode_alloc;
    decltype(&th_encode_ctl) encode_ctl;
    decltype(&th_encode_flushheader) encode_flushheader;
    decltype(&th_encode_ycbcr_in) encode_ycbcr_in;
    decltype(&th_encode_packetout) encode_packetout;
    decltype(&th_encode_free) encode_free;
};

// The decoding library's entry points (the encoding ones stay null). The library is opened
// on the first call, by whichever thread comes first; later calls give the same answer.
// Returns 0 with *lib set (valid for the life of the process), or logs the reason to
// log_ctx and returns a negative error.
int theora_lib_decoder(void *log_ctx, const TheoraLib **lib);

// Every entry point, decoding and encoding; as theora_lib_decoder otherwise.
int theora_lib_encoder(void *log_ctx, const TheoraLib **lib);
