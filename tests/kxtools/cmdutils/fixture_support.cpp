/*
 * Replaces the libraries' option classes with small fixed tables and gives tests a log buffer and
 * a temporary directory. Tables built with row() are wrapped in classes, and getters hand those
 * classes to the framework. A FixtureClasses object swaps the getters in, one per layer, and puts
 * the previous ones back when destroyed. Captured log text and the saved level live in file-level
 * variables shared by all LogCapture objects, so keep one capture alive at a time: constructing
 * another empties the buffer and overwrites the saved level.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "cmdutils_fixture.h"
#include "tqutil/media_names.h"

// The hooks every binary linking the framework defines.
const char *tool_program_name = "cmdutils_test";
// A namespace-scope const has internal linkage in C++, so without extern the framework could not
// link against this definition.
extern const int tool_first_year = 2000;
void tool_print_help(const char *, const char *) {}

namespace {

std::string captured;
int saved_level = LOG_LEVEL_INFO;

// Ignores the level argument, so whatever the library passes here is kept. A message longer than
// 4095 characters is cut, because vsnprintf reserves the last byte of the buffer for the
// terminator.
void capture_callback(void *, int, const char *fmt, va_list vl)
{
    char line[4096];
    vsnprintf(line, sizeof(line), fmt, vl);
    captured += line;
}

constexpr int ENC = TQ_OPT_FLAG_ENCODING_PARAM, DEC = TQ_OPT_FLAG_DECODING_PARAM;
constexpr int VID = TQ_OPT_FLAG_VIDEO_PARAM, AUD = TQ_OPT_FLAG_AUDIO_PARAM;

// Constants get the range 0 to 0, other rows a range wide enough not to reject test values. The
// unit string ties constants to their flags option: "x", "y" and "z" share the unit "flags" with
// the row of that name.
TQOption row(const char *name, int type, int flags, const char *unit = nullptr, int64_t value = 0)
{
    TQOption o = {};
    o.name = name;
    o.help = name;
    o.type = type;
    o.default_val.i64 = value;
    o.min = type == TQ_OPT_TYPE_CONST ? 0 : -1e18;
    o.max = type == TQ_OPT_TYPE_CONST ? 0 : 1e18;
    o.flags = flags;
    o.unit = unit;
    return o;
}

const TQOption private_options[] = {row("crf", TQ_OPT_TYPE_DOUBLE, ENC | VID), {}};
const TQClass private_class = {"fixture private", nullptr, private_options, 0, 0, 0, TQ_CLASS_CATEGORY_ENCODER,
                               nullptr, nullptr, nullptr};

const TQClass *codec_children(void **iter)
{
    // The iterator starts out null. The first call stores a non-null marker and returns the child;
    // the second sees the marker and returns null, which ends the walk after one child.
    if (*iter)
        return nullptr;
    *iter = (void *)&private_class;
    return &private_class;
}

// "internal" has no flags at all, and "both" appears again in format_options, so one name is known
// to two layers. The constants 1, 2 and 4 are separate bits that can be combined.
const TQOption codec_options[] = {
    row("b", TQ_OPT_TYPE_INT64, ENC | DEC | VID | AUD),
    row("flags", TQ_OPT_TYPE_FLAGS, ENC | DEC | VID | AUD, "flags"),
    row("x", TQ_OPT_TYPE_CONST, ENC | DEC | VID | AUD, "flags", 1),
    row("y", TQ_OPT_TYPE_CONST, ENC | DEC | VID | AUD, "flags", 2),
    row("z", TQ_OPT_TYPE_CONST, ENC | DEC | VID | AUD, "flags", 4),
    row("g", TQ_OPT_TYPE_INT, ENC | VID),
    row("ar", TQ_OPT_TYPE_INT, ENC | DEC | AUD),
    row("internal", TQ_OPT_TYPE_INT, 0),
    row("both", TQ_OPT_TYPE_INT, ENC | DEC),
    {},
};
const TQClass codec_class = {"fixture codec", nullptr, codec_options, 0, 0, 0, TQ_CLASS_CATEGORY_ENCODER,
                             nullptr, nullptr, codec_children};

const TQOption protocol_options[] = {row("timeout", TQ_OPT_TYPE_INT64, DEC), {}};
const TQClass protocol_class = {"fixture protocol", nullptr, protocol_options, 0, 0, 0, TQ_CLASS_CATEGORY_INPUT,
                                nullptr, nullptr, nullptr};
const TQClass *format_children(void **iter)
{
    if (*iter)
        return nullptr;
    *iter = (void *)&protocol_class;
    return &protocol_class;
}
const TQOption format_options[] = {
    row("probesize", TQ_OPT_TYPE_INT64, DEC),
    row("fflags", TQ_OPT_TYPE_FLAGS, ENC | DEC, "fflags"),
    row("genpts", TQ_OPT_TYPE_CONST, ENC | DEC, "fflags", 1),
    row("both", TQ_OPT_TYPE_INT, ENC | DEC),
    {},
};
const TQClass format_class = {"fixture format", nullptr, format_options, 0, 0, 0, TQ_CLASS_CATEGORY_MUXER,
                              nullptr, nullptr, format_children};

const TQOption scale_options[] = {
    row("srcw", TQ_OPT_TYPE_INT, VID), row("dstw", TQ_OPT_TYPE_INT, VID), row("src_format", TQ_OPT_TYPE_INT, VID),
    row("tqs_flags", TQ_OPT_TYPE_FLAGS, VID, "tqs_flags"), {},
};
const TQClass scale_class = {"fixture scaler", nullptr, scale_options, 0, 0, 0, TQ_CLASS_CATEGORY_SCALER,
                             nullptr, nullptr, nullptr};

const TQOption resample_options[] = {row("dither_method", TQ_OPT_TYPE_INT, AUD), {}};
const TQClass resample_class = {"fixture resampler", nullptr, resample_options, 0, 0, 0,
                                TQ_CLASS_CATEGORY_RESAMPLER, nullptr, nullptr, nullptr};

// The stream class's "disposition" option with one constant per disposition name.
std::vector<TQOption> make_stream_options()
{
    std::vector<TQOption> v;
    v.push_back(row("disposition", TQ_OPT_TYPE_FLAGS, ENC | DEC, "disposition"));
    // Narrows the wide range from row() to what a non-negative 32-bit mask can hold.
    v.back().min = 0;
    v.back().max = INT32_MAX;
    // Stops at bit 30 so that 1 << bit stays a positive int, matching the INT32_MAX limit above.
    // Bits without a name add no constant.
    for (int bit = 0; bit < 31; bit++)
        if (const char *name = tq_disposition_to_string(1 << bit))
            v.push_back(row(name, TQ_OPT_TYPE_CONST, ENC | DEC, "disposition", 1 << bit));
    v.push_back(TQOption{});
    return v;
}
// Must stay above stream_class, which stores data() from this vector: objects in one file are
// initialized in order of definition. Being const, the vector cannot reallocate and leave that
// pointer dangling.
const std::vector<TQOption> stream_options = make_stream_options();
const TQClass stream_class = {"fixture stream", nullptr, stream_options.data(), 0, 0, 0, TQ_CLASS_CATEGORY_NA,
                              nullptr, nullptr, nullptr};

const TQClass *get_codec() { return &codec_class; }
const TQClass *get_format() { return &format_class; }
const TQClass *get_scale() { return &scale_class; }
const TQClass *get_resample() { return &resample_class; }
const TQClass *get_stream() { return &stream_class; }

} // namespace

LogCapture::LogCapture()
{
    captured.clear();
    saved_level = tq_log_get_level();
    tq_log_set_callback(capture_callback);
}

LogCapture::~LogCapture()
{
    // Installs the library's default callback, not whichever one was active before. The level is
    // put back too, so a test may change it freely while capturing.
    tq_log_set_callback(tq_log_default_callback);
    tq_log_set_level(saved_level);
}

const std::string &LogCapture::text() const { return captured; }
void LogCapture::clear() { captured.clear(); }

FixtureClasses::FixtureClasses()
{
    // The array index is the layer's enum value, so the getters must follow the order of
    // LibraryOptionLayer.
    const LibraryClassGetter getters[LIBRARY_LAYER_NB] = {get_codec, get_format, get_scale, get_resample, get_stream};
    for (int i = 0; i < LIBRARY_LAYER_NB; i++)
        saved_[i] = set_library_option_class((LibraryOptionLayer)i, getters[i]);
}

FixtureClasses::~FixtureClasses()
{
    for (int i = 0; i < LIBRARY_LAYER_NB; i++)
        set_library_option_class((LibraryOptionLayer)i, saved_[i]);
}

const TQClass *fixture_private_class() { return &private_class; }

TempDir::TempDir()
{
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/kxcmdutils-XXXXXX";
    const char *p = mkdtemp(tmpl);
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir()
{
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &name, const std::string &content) const
{
    std::string full = path_ + "/" + name;
    // Lets a name contain directories: "a/b.txt" first creates "a" under the temporary directory.
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    // Binary mode keeps newlines byte for byte. The unnamed stream is destroyed at the end of this
    // statement, so the content is flushed and the file closed before the path is returned.
    std::ofstream(full, std::ios::binary) << content;
    return full;
}
