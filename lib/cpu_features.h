// Run-time choice of the wider vector instruction sets. The default build
// targets every x86-64 processor; the few loops that pay off from AVX2 or
// AVX-512 are compiled for them separately (the TARNEL_AVX2 and
// TARNEL_AVX512 attributes) and chosen here once the processor has said
// what it supports. Every level computes the same results.
#pragma once

enum simd_level { SIMD_NONE = 0, SIMD_AVX2 = 1, SIMD_AVX512 = 2 };

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARNEL_X86_SIMD 1
#define TARNEL_AVX2 __attribute__((target("avx2")))
#define TARNEL_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl")))
#else
#define TARNEL_X86_SIMD 0
#define TARNEL_AVX2
#define TARNEL_AVX512
#endif

// The highest level the loops may use; tests lower it to run the narrower
// paths on a wide processor.
inline simd_level simd_ceiling = SIMD_AVX512;

inline simd_level simd_supported()
{
#if TARNEL_X86_SIMD
    static const simd_level level = __builtin_cpu_supports("avx512f") &&
                                            __builtin_cpu_supports("avx512bw") &&
                                            __builtin_cpu_supports("avx512vl")
                                        ? SIMD_AVX512
                                    : __builtin_cpu_supports("avx2") ? SIMD_AVX2
                                                                     : SIMD_NONE;
    return level;
#else
    return SIMD_NONE;
#endif
}

inline simd_level simd_in_use()
{
    simd_level s = simd_supported();
    return s < simd_ceiling ? s : simd_ceiling;
}

// Keeps a product from being fused with the addition that follows it into
// one multiply-add, which rounds once instead of twice and so changes the
// sums: the compiler may not see through the empty statement.
#if TARNEL_X86_SIMD
#define TARNEL_ROUNDED(v) __asm__("" : "+v"(v))
#else
#define TARNEL_ROUNDED(v) ((void)0)
#endif
