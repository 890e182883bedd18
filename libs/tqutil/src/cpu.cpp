/*
 * Reports the usable CPU features and processor count, each with an override. A getter first loads
 * its atomic override and returns it if one is set; otherwise it returns a value detected once, at
 * the first call that needs it. Setting an override does not touch the detected value, so clearing
 * it brings detection back.
 */
#include "tqutil/cpu.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>

namespace {

// Here -1 means no override, which leaves 0 free to force "no features at all".
std::atomic<int> forced_flags{-1};
std::atomic<int> forced_count{0};

int detect_cpu_flags()
{
    int flags = 0;
#if defined(__x86_64__) || defined(__i386__)
    struct FeatureBit {
        bool present;
        int flag;
    };
    // Needed before __builtin_cpu_supports in case this is reached from a static constructor.
    __builtin_cpu_init();
    const FeatureBit bits[] = {
        {(bool)__builtin_cpu_supports("mmx"), TQ_CPU_FLAG_MMX},
        {(bool)__builtin_cpu_supports("sse"), TQ_CPU_FLAG_SSE | TQ_CPU_FLAG_MMXEXT},
        {(bool)__builtin_cpu_supports("sse2"), TQ_CPU_FLAG_SSE2},
        {(bool)__builtin_cpu_supports("sse3"), TQ_CPU_FLAG_SSE3},
        {(bool)__builtin_cpu_supports("ssse3"), TQ_CPU_FLAG_SSSE3},
        {(bool)__builtin_cpu_supports("sse4.1"), TQ_CPU_FLAG_SSE4},
        {(bool)__builtin_cpu_supports("sse4.2"), TQ_CPU_FLAG_SSE42},
        {(bool)__builtin_cpu_supports("avx"), TQ_CPU_FLAG_AVX},
        {(bool)__builtin_cpu_supports("avx2"), TQ_CPU_FLAG_AVX2},
        {(bool)__builtin_cpu_supports("fma"), TQ_CPU_FLAG_FMA3},
        {(bool)__builtin_cpu_supports("avx512f"), TQ_CPU_FLAG_AVX512},
    };
    for (const FeatureBit &b : bits)
        if (b.present)
            flags |= b.flag;
#elif defined(__aarch64__)
    // Every 64-bit ARM processor has the v8 instruction set and Advanced SIMD.
    flags = TQ_CPU_FLAG_ARMV8 | TQ_CPU_FLAG_NEON;
#endif
    return flags;
}

int detect_cpu_count()
{
    cpu_set_t set;
    // The affinity mask comes first because it counts only CPUs this thread may run on: pinned to
    // 2 of 16, it gives 2. The call fails if the kernel's mask is larger than cpu_set_t, and then
    // sysconf answers.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

} // namespace

int tq_get_cpu_flags(void)
{
    int forced = forced_flags.load();
    if (forced != -1)
        return forced;
    static const int detected = detect_cpu_flags();
    return detected;
}

void tq_force_cpu_flags(int flags) { forced_flags.store(flags); }

int tq_cpu_count(void)
{
    int forced = forced_count.load();
    if (forced > 0)
        return forced;
    static const int detected = detect_cpu_count();
    return detected;
}

// Zero and negative counts both clear the override.
void tq_cpu_force_count(int count) { forced_count.store(count > 0 ? count : 0); }
