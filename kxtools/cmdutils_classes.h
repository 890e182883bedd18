// The library classes the option framework searches by default, one getter per layer.
// A library that does not offer its generic class yet answers null here; wiring it is
// one line. Internal to the framework (programs and tests use set_library_option_class).
#pragma once

#include "cmdutils.h"

constexpr LibraryClassGetter default_codec_class_getter() { return nullptr; }
constexpr LibraryClassGetter default_format_class_getter() { return nullptr; }
constexpr LibraryClassGetter default_scale_class_getter() { return nullptr; }
constexpr LibraryClassGetter default_resample_class_getter() { return nullptr; }
constexpr LibraryClassGetter default_stream_class_getter() { return nullptr; }
