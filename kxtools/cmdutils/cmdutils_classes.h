// The library classes the option framework searches by default, one getter per layer
// (a layer whose library has no class would answer null). Internal to the framework;
// programs and tests use set_library_option_class.
#pragma once

#include "cmdutils/cmdutils.h"
#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqresample/tqresample.h"
#include "tqscale/tqscale.h"

constexpr LibraryClassGetter default_codec_class_getter() { return tqcodec_get_class; }
constexpr LibraryClassGetter default_format_class_getter() { return tqformat_get_class; }
constexpr LibraryClassGetter default_scale_class_getter() { return tqs_get_class; }
constexpr LibraryClassGetter default_resample_class_getter() { return tqr_get_class; }
constexpr LibraryClassGetter default_stream_class_getter() { return tq_stream_get_class; }
