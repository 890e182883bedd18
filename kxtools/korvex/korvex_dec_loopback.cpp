// Loopback decoders: a "-dec" group decodes what an output stream's encoder produced, so
// that a filter graph can take it in again. The codec opens on the first packet, which
// carries the encoder's parameters.
#include <cstdio>
#include <cstdlib>

#include "korvex/korvex_dec.h"

#include "korvex/korvex.h"
#include "korvex/korvex_enc.h"
#include "korvex/korvex_files.h"
#include "korvex/korvex_mux.h"

#include "tqcodec/tqcodec.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"

namespace {

int append_standalone(Decoder *d)
{
    const int ret =
        tq_realloc_array(&standalone_decoders, (size_t)nb_standalone_decoders + 1, sizeof(*standalone_decoders));
    if (ret < 0)
        return ret;
    standalone_decoders[nb_standalone_decoders++] = d;
    return 0;
}

// "file:stream" (any one separator character); integers in C notation.
int find_encoded_stream(Decoder *d, const char *arg, OutputStream **post)
{
    char *p = nullptr;
    const long file_idx = strtol(arg, &p, 0);
    if (file_idx < 0 || file_idx >= nb_output_files) {
        tq_log(d, LOG_LEVEL_ERROR, "Invalid output file index '%ld' in %s\n", file_idx, arg);
        return TQERROR(EINVAL);
    }
    OutputFile *of = output_files[file_idx];
    // Without a separator there is no stream index, and nothing past the end to skip.
    if (*p)
        p++;
    const long stream_idx = *p ? strtol(p, &p, 0) : -1;
    if (stream_idx < 0 || stream_idx >= of->nb_streams) {
        tq_log(d, LOG_LEVEL_ERROR, "Invalid output stream index '%ld' in %s\n", stream_idx, arg);
        return TQERROR(EINVAL);
    }
    OutputStream *ost = of->streams[stream_idx];
    if (!ost->enc) {
        tq_log(d, LOG_LEVEL_ERROR, "Output stream %s has no encoder\n", ost->log_name);
        return TQERROR(EINVAL);
    }
    *post = ost;
    return 0;
}

// The group's last -c/-codec value, whatever stream it was given for.
const char *group_codec_name(const FileOptions *o)
{
    return o->codec.nb_opt ? o->codec.opt[o->codec.nb_opt - 1].u.str : nullptr;
}

}  // namespace

int loopback_decoder_create(const TQDictionary *codec_opts, const char *codec_name, const char *arg, Scheduler *sch)
{
    Decoder *d = nullptr;
    int ret = decoder_alloc(&d, sch, 0);
    if (ret < 0)
        return ret;
    d->index = nb_standalone_decoders;
    if ((ret = append_standalone(d)) < 0) {
        decoder_free(&d);
        return ret;
    }
    // From here on the list owns the decoder, also when the rest fails.
    snprintf(d->log_name, sizeof(d->log_name), "dec%d", d->index);

    OutputStream *ost = nullptr;
    if ((ret = find_encoded_stream(d, arg, &ost)) < 0)
        return ret;
    d->type = ost->type;
    const unsigned enc_idx = encoder_enable_loopback(ost->enc);
    if ((ret = scheduler_connect(sch, SCH_ENC(enc_idx), SCH_DEC_IN(d->sch_idx))) < 0)
        return ret;

    if ((ret = tq_dict_copy(&d->standalone_opts, codec_opts, 0)) < 0)
        return ret;
    decoder_warn_view_ids(d, d->standalone_opts);
    if (codec_name) {
        d->standalone_codec = tqcodec_find_decoder_by_name(codec_name);
        if (!d->standalone_codec) {
            tq_log(d, LOG_LEVEL_ERROR, "No such decoder: %s\n", codec_name);
            return ERRTAG_DECODER_NOT_FOUND;
        }
    }
    return 0;
}

int dec_create(const FileOptions *o, const char *arg, Scheduler *sch)
{
    return loopback_decoder_create(o->group ? o->group->codec_opts : nullptr, group_codec_name(o), arg, sch);
}
