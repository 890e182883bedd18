// Encoder preset files (-pre), the "encoder" tag of encoded streams and quantiser matrices.
#include "korvex/korvex_mux_enc.h"

#include "cmdutils/cmdutils_os.h"
#include "korvex/korvex_mux.h"
#include "korvex/korvex_os.h"
#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqformat/tqio.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

// Where installed presets live; a build may point it elsewhere.
#ifndef KORVEX_DATADIR
#define KORVEX_DATADIR "/usr/local/share/korvex"
#endif

namespace {

// Finds and reads encoder preset files, and provides two separate helpers for the encoder tag and
// quantiser matrices. preset_file_open walks a fixed list of directories and leaves a reader open
// for preset_file_read, which takes it line by line through read_line and stores the key=value
// pairs in a dictionary. The tag and matrix helpers share no state with this path.
int try_open(char *buf, size_t size, TQIOContext **out, const char *dir, const char *sub, const char *codec,
             const char *name)
{
    if (codec)
        snprintf(buf, size, "%s%s/%s-%s.tqpreset", dir, sub, codec, name);
    else
        snprintf(buf, size, "%s%s/%s.tqpreset", dir, sub, name);
    return tqio_open2(out, buf, TQIO_FLAG_READ, &korvex_interrupt_cb, nullptr);
}

// One line of a preset: the bytes up to '\n' or a zero byte. *line is null at the end.
int read_line(TQIOContext *io, char **line)
{
    *line = nullptr;
    if (tqio_feof(io))
        return 0;
    char *buf = nullptr;
    size_t len = 0, cap = 0;
    for (;;) {
        int c = tqio_r8(io);
        if (!c || c == '\n')
            break;
        // The buffer grows while one byte is still free, so the terminator fits: with cap at 64,
        // the 64th character (len 63) first doubles it to 128.
        if (len + 1 >= cap) {
            cap = cap ? cap * 2 : 64;
            if (tq_realloc_array(&buf, cap, 1) < 0) {
                tq_free(buf);
                return TQERROR(ENOMEM);
            }
        }
        buf[len++] = (char)c;
    }
    // A final zero byte read at the end of the file is not a line.
    if (!len && tqio_feof(io)) {
        tq_free(buf);
        return 0;
    }
    // A blank line never allocated buf. It must still come back as an empty string, because
    // preset_file_read takes null for the end of the file.
    if (!buf && !(buf = (char *)tq_mallocz(1)))
        return TQERROR(ENOMEM);
    buf[len] = 0;
    *line = buf;
    return 0;
}

}  // namespace

int preset_file_open(const char *name, const char *codec, TQIOContext **out)
{
    char *datadir = utf8_getenv_copy("TQCONV_DATADIR");
    char *home = utf8_getenv_copy("HOME");
    struct Candidate {
        const char *dir, *sub;
        bool with_codec;
    };
    const Candidate with_codec[] = {
        {datadir, "", true}, {datadir, "", false}, {home, "/.tqconv", true},
        {home, "/.tqconv", false}, {KORVEX_DATADIR, "", true}, {KORVEX_DATADIR, "", false},
    };
    const Candidate without_codec[] = {
        {datadir, "", false}, {home, "/.tqconv", false}, {KORVEX_DATADIR, "", false},
    };
    const Candidate *list = codec ? with_codec : without_codec;
    size_t n = codec ? std::size(with_codec) : std::size(without_codec);
    char path[1000];
    int ret = TQERROR(ENOENT);
    // The first file that opens wins. For name fast and codec abc with TQCONV_DATADIR unset, the
    // order is $HOME/.tqconv/abc-fast.tqpreset, $HOME/.tqconv/fast.tqpreset, then the same two
    // names under KORVEX_DATADIR.
    for (size_t i = 0; i < n; i++) {
        if (!list[i].dir)
            continue;
        ret = try_open(path, sizeof(path), out, list[i].dir, list[i].sub, list[i].with_codec ? codec : nullptr, name);
        if (ret >= 0)
            break;
    }
    // The candidates point into these copies, so they are freed only after the loop.
    tq_free(datadir);
    tq_free(home);
    return ret;
}

int preset_file_read(void *logctx, TQIOContext *io, TQDictionary **dict)
{
    for (;;) {
        char *line = nullptr;
        int ret = read_line(io, &line);
        if (ret < 0)
            return ret;
        if (!line)
            return 0;
        if (!*line || *line == '#') {
            tq_free(line);
            continue;
        }
        // The first '=' splits the line, so x=a=b gives key x and value a=b.
        char *eq = strchr(line, '=');
        if (!eq) {
            tq_log(logctx, LOG_LEVEL_FATAL, "Invalid line found in the preset file.\n");
            tq_free(line);
            return TQERROR(EINVAL);
        }
        *eq = 0;
        // Besides keys set by the caller, the first of two equal keys in the file also wins over
        // the later one.
        ret = tq_dict_set(dict, line, eq + 1, TQ_DICT_DONT_OVERWRITE);
        tq_free(line);
        if (ret < 0)
            return ret;
    }
}

int set_encoder_tag(OutputStream *ost, const char *encoder_name)
{
    const bool bitexact = ost->bitexact || (ost->file && ost->file->bitexact);
    const char *prefix = bitexact ? "Ltqc " : TQCODEC_IDENT " ";
    size_t size = strlen(prefix) + strlen(encoder_name) + 1;
    char *text = (char *)tq_malloc(size);
    if (!text)
        return TQERROR(ENOMEM);
    snprintf(text, size, "%s%s", prefix, encoder_name);
    // The dictionary takes over text, so it is not freed here.
    return tq_dict_set(&ost->st->metadata, "encoder", text, TQ_DICT_DONT_STRDUP_VAL | TQ_DICT_DONT_OVERWRITE);
}

int matrix_parse(void *logctx, uint16_t *table, const char *text)
{
    const char *p = text;
    for (int i = 0; i < 64; i++) {
        if (i) {
            // p still stands on the previous number, so the search finds the comma after it. With
            // 1,2,3 the fourth pass finds none and reports coeff 2, the last one read.
            p = strchr(p, ',');
            if (!p) {
                tq_log(logctx, LOG_LEVEL_FATAL, "Syntax error in matrix \"%s\" at coeff %d\n", text, i - 1);
                return TQERROR(EINVAL);
            }
            p++;
        }
        table[i] = (uint16_t)atoi(p);
    }
    return 0;
}
