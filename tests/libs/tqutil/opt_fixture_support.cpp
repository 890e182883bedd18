/*
 * Defines the fixture the option tests share: the option tables, the two classes that point to
 * them, creation and release of objects, and the log capture. The library reaches a table through
 * the class pointer at the start of an object and finds each field by the offset in its row. The
 * parent class also supplies two hooks, one walking child objects and one walking child classes.
 * Captured log text sits in one buffer for the whole file, filled by a callback that is installed
 * while a LogCapture lives.
 */
#include "opt_fixture.h"

#include <cfloat>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <mutex>

#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// Gives the byte offset of a field, which is how the option code finds the storage for a row.
#define OFF(field) (int)offsetof(TestObject, field)
#define E TQ_OPT_FLAG_ENCODING_PARAM
#define D TQ_OPT_FLAG_DECODING_PARAM
#define V TQ_OPT_FLAG_VIDEO_PARAM
#define A TQ_OPT_FLAG_AUDIO_PARAM

// The default text comes first, then the smallest and largest element count, here 1 to 4. The
// separator 0 stands for the comma, as the default text shows.
const TQOptionArrayDef ints_def = {"1,2,3", 1, 4, 0};
const TQOptionArrayDef layouts_def = {nullptr, 0, 0, '|'};

// After the default come the lower and upper bound, the flags and the unit that ties an option to
// its named constants. In an array row the bounds apply to the elements, so ints takes values from
// 0 to 9. Constants have offset 0 because they own no field. The empty row ends the table and has
// to stay last. Tests depend on the row order, the defaults and the flags.
const TQOption test_object_options[] = {
    {"i", "an int", OFF(i), TQ_OPT_TYPE_INT, {.i64 = 5}, -10, 100, D | V, nullptr},
    {"i64", "an int64 size in bits", OFF(i64), TQ_OPT_TYPE_INT64, {.i64 = 0}, (double)INT64_MIN, (double)INT64_MAX,
     E | TQ_OPT_FLAG_BYTES, nullptr},
    {"u", "an unsigned", OFF(u), TQ_OPT_TYPE_UINT, {.i64 = 7}, 0, (double)UINT_MAX, E | A, nullptr},
    {"d", "a double", OFF(d), TQ_OPT_TYPE_DOUBLE, {.dbl = 0.5}, -DBL_MAX, DBL_MAX, D | A, nullptr},
    {"f", "a float", OFF(f), TQ_OPT_TYPE_FLOAT, {.dbl = 1.25}, -FLT_MAX, FLT_MAX, 0, nullptr},
    {"s", "a string", OFF(s), TQ_OPT_TYPE_STRING, {.str = "hello"}, 0, 0, D, nullptr},
    {"q", "a rational", OFF(q), TQ_OPT_TYPE_RATIONAL, {.dbl = 0.5}, 0, 100, 0, nullptr},
    {"bin", "binary data", OFF(bin), TQ_OPT_TYPE_BINARY, {.str = "0aff"}, 0, 0, 0, nullptr},
    {"dict", "a dictionary", OFF(dict), TQ_OPT_TYPE_DICT, {.str = "a=1:b=2"}, 0, 0, 0, nullptr},
    {"size", "an image size", OFF(size), TQ_OPT_TYPE_IMAGE_SIZE, {.str = "cif"}, 0, 8192, V, nullptr},
    {"pix_fmt", "a pixel format", OFF(pix_fmt), TQ_OPT_TYPE_PIXEL_FMT, {.i64 = TQ_PIX_FMT_YUV420P}, -1, INT_MAX,
     V, nullptr},
    {"sample_fmt", "a sample format", OFF(sample_fmt), TQ_OPT_TYPE_SAMPLE_FMT, {.i64 = TQ_SAMPLE_FMT_S16}, -1,
     INT_MAX, A, nullptr},
    {"rate", "a frame rate", OFF(rate), TQ_OPT_TYPE_VIDEO_RATE, {.str = "25"}, 0, 1000, V, nullptr},
    {"duration", "a duration", OFF(duration), TQ_OPT_TYPE_DURATION, {.i64 = 1500000}, 0, (double)INT64_MAX, 0,
     nullptr},
    {"color", "a colour", OFF(color), TQ_OPT_TYPE_COLOR, {.str = "red"}, 0, 0, V, nullptr},
    {"b", "a boolean", OFF(b), TQ_OPT_TYPE_BOOL, {.i64 = -1}, -1, 1, 0, nullptr},
    {"layout", "a channel layout", OFF(layout), TQ_OPT_TYPE_CHLAYOUT, {.str = "stereo"}, 0, 0, A, nullptr},
    {"flags", "some flags", OFF(flags), TQ_OPT_TYPE_FLAGS, {.i64 = 1}, 0, (double)UINT_MAX, D | V, "flags"},
    {"fast", "go fast", 0, TQ_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, D | V, "flags"},
    {"safe", "be safe", 0, TQ_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, D | V, "flags"},
    {"loud", "be loud", 0, TQ_OPT_TYPE_CONST, {.i64 = 4}, 0, 0, D | V, "flags"},
    {"mode", "an int with names", OFF(mode), TQ_OPT_TYPE_INT, {.i64 = -1}, -1, 2, 0, "mode"},
    {"auto", "pick one", 0, TQ_OPT_TYPE_CONST, {.i64 = -1}, 0, 0, 0, "mode"},
    {"low", "the low one", 0, TQ_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, 0, "mode"},
    {"high", "the high one", 0, TQ_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, 0, "mode"},
    {"ints", "a list of ints", OFF(ints), TQ_OPT_TYPE_INT | TQ_OPT_TYPE_FLAG_ARRAY, {.arr = &ints_def}, 0, 9, 0,
     nullptr},
    {"layouts", "channel layouts", OFF(layouts), TQ_OPT_TYPE_CHLAYOUT | TQ_OPT_TYPE_FLAG_ARRAY,
     {.arr = &layouts_def}, 0, 0, A, nullptr},
    {"exported", "read only", OFF(exported), TQ_OPT_TYPE_STRING, {.str = nullptr}, 0, 0,
     TQ_OPT_FLAG_EXPORT | TQ_OPT_FLAG_READONLY, nullptr},
    {},
};

// "depth" and "i" share one field, so setting depth to 4 makes the child's i read 4 as well. The
// child's i has just the audio flag, which lets a search with the video flag pass it by and reach
// the parent's i.
const TQOption test_child_options[] = {
    {"depth", "child depth", offsetof(TestChild, depth), TQ_OPT_TYPE_INT, {.i64 = 3}, 0, 10, E | V, nullptr},
    {"label", "child label", offsetof(TestChild, label), TQ_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, 0, nullptr},
    // Same name as a parent option: children are searched first.
    {"i", "child int", offsetof(TestChild, depth), TQ_OPT_TYPE_INT, {.i64 = 3}, 0, 10, A, nullptr},
    {},
};

void *test_child_next(void *obj, void *prev)
{
    TestObject *o = (TestObject *)obj;
    // There is at most one child: it is returned for a null prev, and any other prev ends the
    // walk.
    return !prev && o->child ? o->child : nullptr;
}

const TQClass *test_child_class_iterate(void **iter)
{
    // A null iterator means the walk has not begun, so the class is returned once. The non-null
    // mark stored next makes the following call return null.
    const TQClass *c = *iter ? nullptr : &test_child_class;
    *iter = (void *)1;
    return c;
}

// Held while a line is appended and while text() copies the buffer, as log calls may come from
// more than one thread.
std::mutex capture_lock;
std::string captured;

void capture_callback(void *, int, const char *fmt, va_list vl)
{
    // A message longer than 1023 characters is cut, since vsnprintf keeps the last byte for the
    // terminator.
    char line[1024];
    std::vsnprintf(line, sizeof(line), fmt, vl);
    std::lock_guard<std::mutex> g(capture_lock);
    captured += line;
}

} // namespace

const TQClass test_child_class = {"TestChild", nullptr, test_child_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA,
                                  nullptr, nullptr, nullptr};
const TQClass test_object_class = {"TestObject", nullptr, test_object_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA,
                                   nullptr, test_child_next, test_child_class_iterate};

TestObject *test_object_new(bool with_child)
{
    TestObject *obj = (TestObject *)tq_mallocz(sizeof(TestObject));
    // The class has to be set before the defaults, because they are read from its table. The
    // zeroed memory leaves child null when none is asked for.
    obj->cls = &test_object_class;
    tq_opt_set_defaults(obj);
    if (with_child) {
        obj->child = (TestChild *)tq_mallocz(sizeof(TestChild));
        obj->child->cls = &test_child_class;
        // The child gets its defaults in a call of its own, after its own class pointer is set.
        tq_opt_set_defaults(obj->child);
    }
    return obj;
}

void test_object_free(TestObject **obj)
{
    if (!*obj)
        return;
    // The child goes first, since the only pointer to it lies in the parent. For both objects the
    // owned option values are released before the memory that holds their pointers.
    if ((*obj)->child) {
        tq_opt_free((*obj)->child);
        tq_freep(&(*obj)->child);
    }
    tq_opt_free(*obj);
    tq_freep(obj);
}

LogCapture::LogCapture()
{
    // The buffer outlives each capture, so text from an earlier one is dropped here.
    captured.clear();
    tq_log_set_callback(capture_callback);
}

LogCapture::~LogCapture() { tq_log_set_callback(tq_log_default_callback); }

std::string LogCapture::text() const
{
    std::lock_guard<std::mutex> g(capture_lock);
    return captured;
}
