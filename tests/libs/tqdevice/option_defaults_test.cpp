// Every option table of the libraries: each default is a value its own row accepts. A
// default out of range makes every object of the class log an error when it is set up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tqcodec/bsf.h"
#include "tqcodec/tqcodec.h"
#include "tqdevice/tqdevice.h"
#include "tqfilter/tqfilter.h"
#include "tqformat/iamf_group.h"
#include "tqformat/tqformat.h"
#include "tqformat/tqio.h"
#include "tqresample/tqresample.h"
#include "tqscale/tqscale.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/rational.h"
#include "support/log_text.h"

namespace {

std::mutex log_lock;
std::string errors;

void capture_errors(void *, int level, const char *fmt, va_list vl)
{
    if (level > LOG_LEVEL_ERROR)
        return;
    std::lock_guard<std::mutex> g(log_lock);
    append_formatted(errors, fmt, vl);
}

void add_class(std::set<const TQClass *> *classes, const TQClass *c)
{
    if (!c || !classes->insert(c).second)
        return;
    void *iter = nullptr;
    while (const TQClass *child = tq_opt_child_class_iterate(c, &iter))
        add_class(classes, child);
}

// Every class a registered component or a generic context has, with the classes of their
// possible children.
std::set<const TQClass *> all_classes()
{
    tqdevice_register_all();
    std::set<const TQClass *> classes;
    for (const TQClass *c : {tqcodec_get_class(), tqformat_get_class(), tqfilter_get_class(), tq_bsf_get_class(),
                             tqs_get_class(), tqr_get_class(), tq_stream_get_class(),
                             tq_iamf_audio_element_get_class(), tq_iamf_mix_presentation_get_class()})
        add_class(&classes, c);
    void *it = nullptr;
    while (const TQCodec *c = tq_codec_iterate(&it))
        add_class(&classes, c->priv_class);
    it = nullptr;
    while (const TQInputFormat *f = tq_demuxer_iterate(&it))
        add_class(&classes, f->priv_class);
    it = nullptr;
    while (const TQOutputFormat *f = tq_muxer_iterate(&it))
        add_class(&classes, f->priv_class);
    it = nullptr;
    while (const TQFilter *f = tq_filter_iterate(&it))
        add_class(&classes, f->priv_class);
    it = nullptr;
    while (const TQBitStreamFilter *f = tq_bsf_iterate(&it))
        add_class(&classes, f->priv_class);
    for (int output = 0; output < 2; output++) {
        it = nullptr;
        while (const char *name = tqio_enum_protocols(&it, output))
            add_class(&classes, tqio_protocol_get_class(name));
    }
    return classes;
}

bool numeric(int type)
{
    switch (type) {
    case TQ_OPT_TYPE_FLAGS:
    case TQ_OPT_TYPE_INT:
    case TQ_OPT_TYPE_INT64:
    case TQ_OPT_TYPE_UINT:
    case TQ_OPT_TYPE_DOUBLE:
    case TQ_OPT_TYPE_FLOAT:
    case TQ_OPT_TYPE_RATIONAL:
    case TQ_OPT_TYPE_PIXEL_FMT:
    case TQ_OPT_TYPE_SAMPLE_FMT:
    case TQ_OPT_TYPE_DURATION:
    case TQ_OPT_TYPE_BOOL: return true;
    default: return false;
    }
}

bool uses_double(int type)
{
    return type == TQ_OPT_TYPE_DOUBLE || type == TQ_OPT_TYPE_FLOAT || type == TQ_OPT_TYPE_RATIONAL;
}

// What is wrong with the numeric default of row o, or an empty string.
std::string numeric_fault(const TQOption *o)
{
    double v = uses_double(o->type) ? o->default_val.dbl : (double)o->default_val.i64;
    if (std::isnan(v))
        return "NaN";
    if (o->type == TQ_OPT_TYPE_FLAGS)  // a combination of constants, not a point of the range
        return "";
    if (v < o->min || v > o->max)
        return std::to_string(v) + " outside [" + std::to_string(o->min) + ", " + std::to_string(o->max) + "]";
    return "";
}

// Sets the defaults of a zeroed object of class c, as every real object's set-up does, and
// checks the text defaults (rates, sizes) against their rows' ranges. Returns the faults.
std::string stored_faults(const TQClass *c)
{
    int size = 64;
    for (const TQOption *o = c->option; o->name; o++)
        size = std::max(size, o->offset + 64);
    std::vector<uint8_t> storage((size_t)size + 4096);
    void *obj = storage.data();
    *reinterpret_cast<const TQClass **>(obj) = c;
    errors.clear();
    tq_opt_set_defaults(obj);
    std::string faults = errors;
    for (const TQOption *o = c->option; o->name; o++) {
        const uint8_t *field = storage.data() + o->offset;
        if (o->type == TQ_OPT_TYPE_VIDEO_RATE && o->default_val.str) {
            double rate = tq_q2d(*reinterpret_cast<const TQRational *>(field));
            if (!(rate >= o->min && rate <= o->max))
                faults += std::string(o->name) + ": rate " + o->default_val.str + " out of range\n";
        } else if (o->type == TQ_OPT_TYPE_IMAGE_SIZE && o->default_val.str) {
            const int *wh = reinterpret_cast<const int *>(field);
            if (wh[0] < o->min || wh[0] > o->max || wh[1] < o->min || wh[1] > o->max)
                faults += std::string(o->name) + ": size " + o->default_val.str + " out of range\n";
        }
    }
    tq_opt_free(obj);
    return faults;
}

TEST(OptionDefaults, EveryRegisteredClassHasDefaultsItsRowsAccept)
{
    std::set<const TQClass *> classes = all_classes();
    // The walk reaches the generic contexts and the private classes under them.
    ASSERT_GT(classes.size(), 40u);
    tq_log_set_callback(capture_errors);
    for (const TQClass *c : classes) {
        if (!c->option)
            continue;
        for (const TQOption *o = c->option; o->name; o++)
            if (numeric(o->type)) {
                std::string fault = numeric_fault(o);
                EXPECT_TRUE(fault.empty()) << c->class_name << " option '" << o->name << "': " << fault;
            }
        std::string faults = stored_faults(c);
        EXPECT_TRUE(faults.empty()) << c->class_name << ":\n" << faults;
    }
    tq_log_set_callback(tq_log_default_callback);
}

} // namespace
