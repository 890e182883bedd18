// "split" and "asplit": every frame goes to each output.
#include <cerrno>
#include <climits>
#include <string>

#include "internal.h"

// Gives every output that is still open its own clone of each input frame. The outputs are not in
// the filter's static description: split_init appends as many pads as the option asks for, and
// each of them pulls through split_request_frame. Frames then arrive in split_filter_frame, which
// does the sharing out.
struct SplitContext {
    const TQClass *cls;
    int nb_outputs;
};

#define OFFSET(x) offsetof(SplitContext, x)
static const TQOption split_options[] = {
    {"outputs", "set number of outputs", OFFSET(nb_outputs), TQ_OPT_TYPE_INT, {.i64 = 2}, 1, INT_MAX, FLAGS_V,
     nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
static const TQOption asplit_options[] = {
    {"outputs", "set number of outputs", OFFSET(nb_outputs), TQ_OPT_TYPE_INT, {.i64 = 2}, 1, INT_MAX, FLAGS_A,
     nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(split);
TQFILTER_DEFINE_CLASS(asplit);

// Asked by one output: ask the input (the frame then reaches every output).
static int split_request_frame(TQFilterLink *outlink)
{
    TQFilterContext *ctx = outlink->src;
    int ret = tqfi_request_frame(ctx->inputs[0]);
    // Marks just the output that asked; another output gets its end when it makes its own request.
    if (ret == ERRTAG_EOF)
        tqfi_link_set_eof(outlink, ctx->inputs[0]->eof_pts);
    return ret;
}

static int split_init(TQFilterContext *ctx)
{
    auto *s = static_cast<SplitContext *>(ctx->priv);
    // The type comes from the filter's own input pad, so one init serves video and audio. With the
    // default of 2 the pads are named output0 and output1.
    TQFilterPad pad{nullptr, ctx->filter->inputs[0].type, nullptr, split_request_frame, nullptr};
    for (int i = 0; i < s->nb_outputs; i++) {
        std::string name = "output" + std::to_string(i);
        int ret = tqfi_append_outpad(ctx, &pad, name.c_str());
        if (ret < 0)
            return ret;
    }
    return 0;
}

static int split_filter_frame(TQFilterLink *inlink, TQFrame *frame)
{
    TQFilterContext *ctx = inlink->dst;
    int ret = 0;
    // The first error ends the loop, so outputs after the failing one do not get this frame.
    for (unsigned i = 0; i < ctx->nb_outputs && ret >= 0; i++) {
        // A finished output is skipped without holding up the others. If all have finished, the
        // frame is just freed and 0 returned.
        if (ctx->outputs[i]->eof)
            continue;
        TQFrame *copy = tq_frame_clone(frame);
        if (!copy) {
            ret = TQERROR(ENOMEM);
            break;
        }
        ret = tqfi_filter_frame(ctx->outputs[i], copy);
    }
    // Reached on the error paths too. The outputs were given clones, so the original is still
    // owned here.
    tq_frame_free(&frame);
    return ret;
}

static const TQFilterPad split_inputs[] = {{"default", TQMEDIA_TYPE_VIDEO, split_filter_frame, nullptr, nullptr}};
static const TQFilterPad asplit_inputs[] = {{"default", TQMEDIA_TYPE_AUDIO, split_filter_frame, nullptr, nullptr}};


const TQFilter tq_vf_split = {
    "split", "Pass on the input to N video outputs.", split_inputs, nullptr, 1, 0, &split_class,
    TQFILTER_FLAG_DYNAMIC_OUTPUTS | TQFILTER_FLAG_METADATA_ONLY, sizeof(SplitContext), split_init, nullptr, nullptr,
    nullptr, nullptr,
};
const TQFilter tq_af_asplit = {
    "asplit", "Pass on the audio input to N audio outputs.", asplit_inputs, nullptr, 1, 0, &asplit_class,
    TQFILTER_FLAG_DYNAMIC_OUTPUTS | TQFILTER_FLAG_METADATA_ONLY, sizeof(SplitContext), split_init, nullptr, nullptr,
    nullptr, nullptr,
};
