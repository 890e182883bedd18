// CPU flag names, applied through a flags option so that "+name" and "-name" work as
// they do for every other flags value.

#include <climits>
#include <cstddef>

#include "tqutil/cpu.h"
#include "tqutil/error.h"
#include "tqutil/opt.h"
#include "tqutil/parseutils.h"

namespace {

// Parses CPU feature names into a flag mask by handing the text to the option system's flags
// evaluator. The names are constants in a small option table, tied to the "flags" option by the
// shared unit string, and a static class carries that table in place of a real object. The
// caller's mask goes in as the starting value and comes back changed only on success.
#define CPU_CONST(name, value) {name, nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = (value)}, 0, 0, 0, "flags"}

// Each x86 level names the features it builds on, so "sse2" is usable alone.
#define X86_MMX    (TQ_CPU_FLAG_MMX)
// The levels nest, each adding one bit to the one before: X86_SSE holds MMX, MMXEXT and SSE. A
// level inserted midway must also be named by the next one.
#define X86_MMXEXT (X86_MMX | TQ_CPU_FLAG_MMXEXT)
#define X86_SSE    (X86_MMXEXT | TQ_CPU_FLAG_SSE)
#define X86_SSE2   (X86_SSE | TQ_CPU_FLAG_SSE2)
#define X86_SSE3   (X86_SSE2 | TQ_CPU_FLAG_SSE3)
#define X86_SSSE3  (X86_SSE3 | TQ_CPU_FLAG_SSSE3)
#define X86_SSE4   (X86_SSSE3 | TQ_CPU_FLAG_SSE4)
#define X86_SSE42  (X86_SSE4 | TQ_CPU_FLAG_SSE42)
#define X86_AVX    (X86_SSE42 | TQ_CPU_FLAG_AVX)
#define X86_AVX2   (X86_AVX | TQ_CPU_FLAG_AVX2)

// The empty last entry ends the table. Builds for anything but 64-bit ARM get the x86 names.
const TQOption cpuflags_options[] = {
    {"flags", nullptr, 0, TQ_OPT_TYPE_FLAGS, {.i64 = 0}, (double)INT_MIN, (double)INT_MAX, 0, "flags"},
#if defined(__aarch64__) || defined(_M_ARM64)
    CPU_CONST("armv8", TQ_CPU_FLAG_ARMV8),
    CPU_CONST("neon", TQ_CPU_FLAG_NEON),
#else
    CPU_CONST("mmx", X86_MMX),
    CPU_CONST("mmxext", X86_MMXEXT),
    CPU_CONST("sse", X86_SSE),
    CPU_CONST("sse2", X86_SSE2),
    CPU_CONST("sse3", X86_SSE3),
    CPU_CONST("ssse3", X86_SSSE3),
    CPU_CONST("sse4.1", X86_SSE4),
    CPU_CONST("sse4.2", X86_SSE42),
    CPU_CONST("avx", X86_AVX),
    CPU_CONST("avx2", X86_AVX2),
    CPU_CONST("fma3", X86_AVX | TQ_CPU_FLAG_FMA3),
    CPU_CONST("avx512", X86_AVX2 | TQ_CPU_FLAG_FMA3 | TQ_CPU_FLAG_AVX512),
#endif
    {},
};

const TQClass cpuflags_class = {"cpuflags", nullptr, cpuflags_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA,
                                nullptr, nullptr, nullptr};

} // namespace

int tq_parse_cpu_caps(unsigned *flags, const char *s)
{
    if (!flags || !s)
        return TQERROR(EINVAL);
    // A pointer to the class pointer passes for an object, whose first member would be its class.
    const TQClass *fake = &cpuflags_class;
    const TQOption *o = tq_opt_find(&fake, "flags", nullptr, 0, TQ_OPT_SEARCH_FAKE_OBJ);
    int value = (int)*flags;
    int ret = tq_opt_eval_flags(&fake, o, s, &value);
    if (ret < 0)
        return ret;
    *flags = (unsigned)value;
    return 0;
}
