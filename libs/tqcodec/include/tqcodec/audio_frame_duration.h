// How many samples one compressed audio packet decodes to, read from the packet's own
// header, for demuxers that must time frames the container does not time one by one
// (several frames laced into one block, a page of packets). Every function looks only at
// the bytes it is given and never reads past `size`.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Opus ----

// The samples at 48 kHz of one Opus packet: its frame count (from the table-of-contents
// byte, or the count byte of a code-3 packet) times the frame length of its configuration.
// Returns the count (120 to 5760), or ERRTAG_INVALID_DATA for an empty or cut packet or one
// longer than the 120 ms an Opus packet may hold.
int tqcodec_opus_packet_samples(const uint8_t *data, size_t size);

// ---- Xiph header triples ----

// The three codec headers (identification, comment, setup) of a Vorbis or Theora stream as
// stored in codec extradata. Two layouts are read: Xiph lacing (a count byte of 2, two
// lace sizes as runs of 255, then the headers), as Matroska stores them, and three
// big-endian 16-bit sizes each before its header. Returns 0 with the pointers into data,
// or ERRTAG_INVALID_DATA.
int tqcodec_split_xiph_headers(const uint8_t *data, size_t size, const uint8_t *headers[3], size_t sizes[3]);

// ---- Vorbis ----

// What a Vorbis packet's duration depends on: the two block sizes, which block size each
// mode uses, and the block size of the packet before.
struct TQVorbisParser {
    int blocksize[2];            // short and long block, in samples
    int mode_count;              // 1..64
    uint8_t mode_blockflag[64];  // 1: the mode uses the long block
    int previous_blocksize;      // 0 before the first audio packet
};

// Sets p up from the identification and setup headers (extradata in one of the layouts of
// tqcodec_split_xiph_headers). 0 or ERRTAG_INVALID_DATA.
int tqcodec_vorbis_parser_init(TQVorbisParser *p, const uint8_t *extradata, size_t size);
// Forgets the packet before (after a seek: the next packet starts a new overlap).
void tqcodec_vorbis_parser_reset(TQVorbisParser *p);
// The samples one packet completes: a quarter of the block before plus a quarter of its
// own block, so 0 for the first audio packet after init or reset, which only primes the
// overlap. Header packets (odd first byte) give 0 and leave the state alone. Returns the
// count, or ERRTAG_INVALID_DATA for an empty packet or a mode the setup header lacks.
int tqcodec_vorbis_packet_samples(TQVorbisParser *p, const uint8_t *data, size_t size);
