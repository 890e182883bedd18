// The media libraries behind the option parser: the classes that library options are
// looked up in, and the byte I/O that option files are read with (so "pipe:", "fd:"
// and "-" work as paths, as they do for inputs).
#include "opt_common/opt_common.h"
#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqformat/tqio.h"
#include "tqresample/tqresample.h"
#include "tqscale/tqscale.h"
#include "tqutil/bprint.h"
#include "tqutil/log.h"

static char *read_file_with_tqio(const char *path)
{
    TQIOContext *io = nullptr;
    if (tqio_open(&io, path, TQIO_FLAG_READ) < 0) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Error opening file %s.\n", path);
        return nullptr;
    }
    TQBPrint bp;
    tq_bprint_init(&bp, 0, TQ_BPRINT_SIZE_UNLIMITED);
    int ret = tqio_read_to_bprint(io, &bp, SIZE_MAX);
    tqio_closep(&io);
    char *text = nullptr;
    if (ret < 0) {
        tq_bprint_finalize(&bp, nullptr);
        return nullptr;
    }
    if (tq_bprint_finalize(&bp, &text) < 0)
        return nullptr;
    return text;
}

void use_media_library_layers(void)
{
    set_library_option_class(LIBRARY_LAYER_CODEC, tqcodec_get_class);
    set_library_option_class(LIBRARY_LAYER_FORMAT, tqformat_get_class);
    set_library_option_class(LIBRARY_LAYER_SCALE, tqs_get_class);
    set_library_option_class(LIBRARY_LAYER_RESAMPLE, tqr_get_class);
    set_library_option_class(LIBRARY_LAYER_STREAM, tq_stream_get_class);
    set_option_file_reader(read_file_with_tqio);
}
