// Opens the Theora libraries once per process and keeps them open: the wrappers hold their
// entry points for as long as any codec context may run.
#include "theora_lib.h"

#include <cstddef>

#include "tqutil/dynlib.h"
#include "tqutil/error.h"
#include "tqutil/log.h"

namespace {

#define THEORA_SYMBOL(f) {"th_" #f, offsetof(TheoraLib, f)}
const TQDynSymbol decoder_symbols[] = {
    THEORA_SYMBOL(info_init),       THEORA_SYMBOL(info_clear),       THEORA_SYMBOL(comment_init),
    THEORA_SYMBOL(comment_add_tag), THEORA_SYMBOL(comment_clear),    THEORA_SYMBOL(packet_iskeyframe),
    THEORA_SYMBOL(decode_headerin), THEORA_SYMBOL(decode_alloc),     THEORA_SYMBOL(setup_free),
    THEORA_SYMBOL(decode_packetin), THEORA_SYMBOL(decode_ycbcr_out), THEORA_SYMBOL(decode_free),
};
const TQDynSymbol encoder_symbols[] = {
    THEORA_SYMBOL(encode_alloc),    THEORA_SYMBOL(encode_ctl),       THEORA_SYMBOL(encode_flushheader),
    THEORA_SYMBOL(encode_ycbcr_in), THEORA_SYMBOL(encode_packetout), THEORA_SYMBOL(encode_free),
};
#undef THEORA_SYMBOL

struct TheoraLoad {
    int ret;
    char why[512];
    TheoraLib lib;
};

int open_and_resolve(const char *base, int flags, const TQDynSymbol *symbols, size_t nb_symbols, TheoraLoad *load)
{
    char file[64];
    int ret = tq_dynlib_file_name(file, sizeof(file), base, 1);
    if (ret < 0)
        return ret;
    TQDynLib *dl = nullptr;
    ret = tq_dynlib_open(&dl, file, flags, load->why, sizeof(load->why));
    if (ret < 0)
        return ret;
    ret = tq_dynlib_resolve(dl, symbols, nb_symbols, &load->lib, load->why, sizeof(load->why));
    if (ret < 0)
        tq_dynlib_close(&dl);
    return ret;
}

TheoraLoad load_decoder()
{
    TheoraLoad load{};
    // Global: the encoding library calls the shared header functions of this one without
    // naming it among its needs, and binds them as it loads.
    load.ret = open_and_resolve("theoradec", TQ_DYNLIB_GLOBAL, decoder_symbols, TQ_ARRAY_ELEMS(decoder_symbols),
                                &load);
    return load;
}

const TheoraLoad &decoder_load()
{
    static const TheoraLoad load = load_decoder();  // initialised once, the first caller's thread
    return load;
}

TheoraLoad load_encoder()
{
    TheoraLoad load = decoder_load();
    if (load.ret >= 0)
        load.ret = open_and_resolve("theoraenc", 0, encoder_symbols, TQ_ARRAY_ELEMS(encoder_symbols), &load);
    return load;
}

const TheoraLoad &encoder_load()
{
    static const TheoraLoad load = load_encoder();
    return load;
}

int hand_out(const TheoraLoad &load, void *log_ctx, const TheoraLib **lib)
{
    if (load.ret < 0) {
        tq_log(log_ctx, LOG_LEVEL_ERROR, "Cannot load the Theora library: %s\n", load.why);
        *lib = nullptr;
        return load.ret;
    }
    *lib = &load.lib;
    return 0;
}

} // namespace

int theora_lib_decoder(void *log_ctx, const TheoraLib **lib)
{
    return hand_out(decoder_load(), log_ctx, lib);
}

int theora_lib_encoder(void *log_ctx, const TheoraLib **lib)
{
    return hand_out(encoder_load(), log_ctx, lib);
}
