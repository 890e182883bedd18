// Per-stream statistics files: the -stats_enc_pre, -stats_enc_post and -stats_mux_pre
// writers with their user formats, and the fixed-format -vstats line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct OutputStream;
struct StatsFile;
struct TQFrame;
struct TQPacket;

// Directive numbers of a format component; 0 is literal text.
enum StatsDirective {
    STATS_LITERAL = 0,
    STATS_FIDX = 1,
    STATS_SIDX,
    STATS_N,
    STATS_NI,
    STATS_TB,
    STATS_TBI,
    STATS_PTS,
    STATS_T,
    STATS_PTSI,
    STATS_TI,
    STATS_DTS,
    STATS_DT,
    STATS_SN,
    STATS_SAMP,
    STATS_SIZE,
    STATS_BR,
    STATS_ABR,
    STATS_KEY,
};

struct StatsComponent {
    int kind;    // StatsDirective
    char *text;  // owned; literal components only
    size_t len;
};

// One writer of one stream. Writers of the same path share one StatsFile and its lock,
// so their lines never interleave.
struct StatsFormat {
    StatsComponent *components;  // owned
    int nb_components;
    StatsFile *file;             // borrowed from the process-wide list; null: not in use
};

#define STATS_DEFAULT_FORMAT "{fidx} {sidx} {n} {t}"

// Parses format (frames: 1 for a pre-encoding writer, 0 for packet writers) into sf and
// binds it to the statistics file of path, opening the file on its first use. 0, EINVAL,
// ENOMEM or the open error.
int stats_format_parse(const OutputStream *ost, StatsFormat *sf, int frames, const char *path,
                       const char *format);
// Writes one whole line for frame or pkt (exactly one is given); n is the number of items
// of this kind before this one. Counters of the encoder come from ost. 0 or an error.
int stats_line_write(const OutputStream *ost, StatsFormat *sf, const TQFrame *frame, const TQPacket *pkt,
                     uint64_t n);
// Frees the components; the shared file stays open until stats_files_close.
void stats_format_uninit(StatsFormat *sf);
// stats_files_close (korvex.h) closes every statistics file at the end of the program.

// ---- -vstats ----
struct VstatsValues {
    int version;               // -vstats_version
    int file_index, stream_index;
    int64_t frame_number;      // packets encoded before this one
    int quality;               // -1 when the packet carries no quality statistics
    int psnr_flag;             // the encoder computes PSNR
    int nb_error;              // error sums present
    uint64_t error0;           // first error sum
    int width, height;
    int size;                  // packet size
    int64_t bytes_before;      // bytes encoded before this packet
    double dts_seconds;        // decoding timestamp × packet time base
    double codec_tb_seconds;   // the encoder's time base in seconds
    char pict_type;            // picture type letter ('?' when absent)
};
// Formats one vstats line (with its line end) into buf; the length written.
int vstats_format_line(char *buf, size_t size, const VstatsValues *v);
// Opens path into vstats_file (korvex.h; main closes it) on first use, mode "w", and
// writes the line whole; several encoder threads may call it. 0, or the negated errno of
// a failed open (after perror("fopen")).
int vstats_write_line(const char *path, const VstatsValues *v);
