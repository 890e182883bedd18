// CPU features and the number of CPUs used for threading.
#pragma once

// Feature bits of this machine's instruction set (x86 and ARM share the word).
#define TQ_CPU_FLAG_FORCE    0x80000000 // set when the flags were forced
#define TQ_CPU_FLAG_MMX      0x0001
#define TQ_CPU_FLAG_MMXEXT   0x0002
#define TQ_CPU_FLAG_SSE      0x0008
#define TQ_CPU_FLAG_SSE2     0x0010
#define TQ_CPU_FLAG_SSE3     0x0040
#define TQ_CPU_FLAG_SSSE3    0x0080
#define TQ_CPU_FLAG_SSE4     0x0100
#define TQ_CPU_FLAG_SSE42    0x0200
#define TQ_CPU_FLAG_AVX      0x4000
#define TQ_CPU_FLAG_AVX2     0x8000
#define TQ_CPU_FLAG_FMA3     0x10000
#define TQ_CPU_FLAG_AVX512   0x100000
#define TQ_CPU_FLAG_ARMV8    (1 << 6)
#define TQ_CPU_FLAG_NEON     (1 << 5)

// The detected flags, or the forced ones after tq_force_cpu_flags.
int tq_get_cpu_flags(void);
// Forces the flags that tq_get_cpu_flags reports; -1 returns to detection.
void tq_force_cpu_flags(int flags);
// The number of CPUs available to this process, or the forced count.
int tq_cpu_count(void);
// Forces tq_cpu_count; 0 or less returns to detection.
void tq_cpu_force_count(int count);
