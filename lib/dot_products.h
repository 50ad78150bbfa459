// Dot products of the filters of "resample" (double) and "polyphase"
// (float). Each product keeps one partial sum per lane of a 32-byte
// register (four doubles or eight floats), adds its last taps to the first
// partial sum, and then sums the partial sums in a fixed tree: the upper
// half onto the lower, then neighbours. The vector forms compute many
// products of one filter at once, each with exactly that arithmetic, so
// that every processor gives the same bytes.
#pragma once

#include "cpu_features.h"

#include <cstdint>

#if TARNEL_X86_SIMD
#include <immintrin.h>
#endif

template <class T> constexpr int DOT_LANES = 32 / static_cast<int>(sizeof(T));

// The partial sums of one product, summed as described above.
template <class T> T sum_partial_sums(const T *s)
{
    if constexpr (DOT_LANES<T> == 4)
        return (s[0] + s[2]) + (s[1] + s[3]);
    else
        return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}

// The plain form; the partial sums let the compiler keep the products in
// vector lanes.
template <class T> T dot(const T *a, const T *b, int64_t n)
{
    constexpr int W = DOT_LANES<T>;
    T s[W] = {};
    int64_t i = 0;
    for (; i + W <= n; i += W)
        for (int k = 0; k < W; k++)
            s[k] += a[i + k] * b[i + k];
    for (; i < n; i++)
        s[0] += a[i] * b[i];
    return sum_partial_sums(s);
}

#if TARNEL_X86_SIMD
// Products side by side: DOTS in AVX2 registers, 2 DOTS with AVX-512 (two
// products to a register, the lanes of one beside those of the next).
constexpr int DOTS = 8;
// The loops over the products are unrolled early (#pragma GCC unroll), so
// that the compiler then keeps each product's sums in a register; left to
// its later unrolling, it kept them in an array on the stack and stored
// every sum at every step, which cost a quarter of the time.

// The AVX2 and AVX-512 operations by element type.
template <class T> struct dot_ops;

template <> struct dot_ops<double> {
    using reg = __m256d;
    using wide = __m512d;
    static constexpr __mmask16 FIRST_LANES = 0x11;
    TARNEL_AVX2 static reg load(const double *p) { return _mm256_loadu_pd(p); }
    TARNEL_AVX2 static reg zero() { return _mm256_setzero_pd(); }
    TARNEL_AVX2 static reg mul(reg a, reg b) { return _mm256_mul_pd(a, b); }
    TARNEL_AVX2 static reg add(reg a, reg b) { return _mm256_add_pd(a, b); }
    TARNEL_AVX2 static void store(double *p, reg a) { _mm256_storeu_pd(p, a); }
    TARNEL_AVX512 static wide wide_zero() { return _mm512_setzero_pd(); }
    TARNEL_AVX512 static wide halves(const double *low, const double *high)
    {
        return _mm512_maskz_insertf64x4(0xFF, _mm512_castpd256_pd512(_mm256_loadu_pd(low)),
                                        _mm256_loadu_pd(high), 1);
    }
    // The same when high - low is at most 4: one masked load and a permute.
    TARNEL_AVX512 static wide near_halves(const double *low, __m512i order, __mmask8 used)
    {
        return _mm512_maskz_permutexvar_pd(0xFF, order, _mm512_maskz_loadu_pd(used, low));
    }
    TARNEL_AVX512 static __m512i near_order(int64_t spacing)
    {
        return _mm512_setr_epi64(0, 1, 2, 3, spacing, spacing + 1, spacing + 2, spacing + 3);
    }
    TARNEL_AVX512 static wide both_halves(const double *p)
    {
        return _mm512_maskz_broadcast_f64x4(0xFF, _mm256_loadu_pd(p));
    }
    TARNEL_AVX512 static wide firsts(const double *low, const double *high)
    {
        wide v = _mm512_maskz_broadcastsd_pd(0x01, _mm_load_sd(low));
        return _mm512_mask_broadcastsd_pd(v, 0x10, _mm_load_sd(high));
    }
    TARNEL_AVX512 static wide splat(double v) { return _mm512_set1_pd(v); }
    TARNEL_AVX512 static wide mul(wide a, wide b) { return _mm512_mul_pd(a, b); }
    TARNEL_AVX512 static wide mul_firsts(wide a, wide b)
    {
        return _mm512_maskz_mul_pd(FIRST_LANES, a, b);
    }
    TARNEL_AVX512 static wide add(wide a, wide b) { return _mm512_add_pd(a, b); }
    // Lane 0 of each half becomes the sum of its partial sums.
    TARNEL_AVX512 static wide sum_halves(wide s)
    {
        wide v = _mm512_add_pd(s, _mm512_maskz_shuffle_f64x2(0xFF, s, s, 0xB1));
        return _mm512_add_pd(v, _mm512_maskz_permute_pd(0xFF, v, 0x55));
    }
    TARNEL_AVX512 static void store(double *p, wide a) { _mm512_storeu_pd(p, a); }
};

template <> struct dot_ops<float> {
    using reg = __m256;
    using wide = __m512;
    static constexpr __mmask16 FIRST_LANES = 0x0101;
    TARNEL_AVX2 static reg load(const float *p) { return _mm256_loadu_ps(p); }
    TARNEL_AVX2 static reg zero() { return _mm256_setzero_ps(); }
    TARNEL_AVX2 static reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
    TARNEL_AVX2 static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
    TARNEL_AVX2 static void store(float *p, reg a) { _mm256_storeu_ps(p, a); }
    TARNEL_AVX512 static wide wide_zero() { return _mm512_setzero_ps(); }
    TARNEL_AVX512 static wide halves(const float *low, const float *high)
    {
        return _mm512_castpd_ps(_mm512_maskz_insertf64x4(
            0xFF, _mm512_castpd256_pd512(_mm256_castps_pd(_mm256_loadu_ps(low))),
            _mm256_castps_pd(_mm256_loadu_ps(high)), 1));
    }
    // The same when high - low is at most 8: one masked load and a permute.
    TARNEL_AVX512 static wide near_halves(const float *low, __m512i order, __mmask16 used)
    {
        return _mm512_maskz_permutexvar_ps(0xFFFF, order, _mm512_maskz_loadu_ps(used, low));
    }
    TARNEL_AVX512 static __m512i near_order(int64_t spacing)
    {
        auto d = static_cast<int>(spacing);
        return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, d, d + 1, d + 2, d + 3, d + 4, d + 5,
                                 d + 6, d + 7);
    }
    TARNEL_AVX512 static wide both_halves(const float *p)
    {
        return _mm512_castpd_ps(
            _mm512_maskz_broadcast_f64x4(0xFF, _mm256_castps_pd(_mm256_loadu_ps(p))));
    }
    TARNEL_AVX512 static wide firsts(const float *low, const float *high)
    {
        wide v = _mm512_maskz_broadcastss_ps(0x0001, _mm_load_ss(low));
        return _mm512_mask_broadcastss_ps(v, 0x0100, _mm_load_ss(high));
    }
    TARNEL_AVX512 static wide splat(float v) { return _mm512_set1_ps(v); }
    TARNEL_AVX512 static wide mul(wide a, wide b) { return _mm512_mul_ps(a, b); }
    TARNEL_AVX512 static wide mul_firsts(wide a, wide b)
    {
        return _mm512_maskz_mul_ps(FIRST_LANES, a, b);
    }
    TARNEL_AVX512 static wide add(wide a, wide b) { return _mm512_add_ps(a, b); }
    TARNEL_AVX512 static wide sum_halves(wide s)
    {
        wide v = _mm512_add_ps(s, _mm512_maskz_shuffle_f32x4(0xFFFF, s, s, 0xB1));
        v = _mm512_add_ps(v, _mm512_maskz_permute_ps(0xFFFF, v, 0xB1));
        return _mm512_add_ps(v, _mm512_maskz_permute_ps(0xFFFF, v, 0x4E));
    }
    TARNEL_AVX512 static void store(float *p, wide a) { _mm512_storeu_ps(p, a); }
};

// DOTS products of one filter with windows `spacing` apart. The
// additions of one product do not wait for each other, and each load of
// the filter serves them all. No fused multiply-add: the products are
// rounded before they are added (TARNEL_ROUNDED).
template <class T>
TARNEL_AVX2 void dots_avx2(const T *filter, const T *x, int64_t spacing, int64_t n, T *out)
{
    using ops = dot_ops<T>;
    constexpr int W = DOT_LANES<T>;
    typename ops::reg s[DOTS];
#pragma GCC unroll 16
    for (int r = 0; r < DOTS; r++)
        s[r] = ops::zero();
    int64_t i = 0;
    for (; i + W <= n; i += W) {
        typename ops::reg f = ops::load(filter + i);
#pragma GCC unroll 16
        for (int r = 0; r < DOTS; r++) {
            typename ops::reg product = ops::mul(f, ops::load(x + r * spacing + i));
            TARNEL_ROUNDED(product);
            s[r] = ops::add(s[r], product);
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < DOTS; r++) {
        T p[W];
        ops::store(p, s[r]);
        for (int64_t k = i; k < n; k++)
            p[0] += filter[k] * x[r * spacing + k];
        out[r] = sum_partial_sums(p);
    }
}

// The same for 2 P products (P at most DOTS) with AVX-512. The last taps go to the first
// lane of each product in turn (the other lanes gain a zero, which changes
// no sum); the sums of the partial sums are the same tree in any order of
// the two terms of each addition.
template <class T, int P = DOTS>
TARNEL_AVX512 void dots_avx512(const T *filter, const T *x, int64_t spacing, int64_t n, T *out)
{
    using ops = dot_ops<T>;
    constexpr int W = DOT_LANES<T>;
    typename ops::wide s[P];
    const T *w[P];
#pragma GCC unroll 16
    for (int r = 0; r < P; r++) {
        s[r] = ops::wide_zero();
        w[r] = x + 2 * r * spacing;
    }
    int64_t i = 0;
    if (spacing <= W) {
        // Both windows of a register in one load of the lanes they use.
        const __m512i order = ops::near_order(spacing);
        const auto used = static_cast<decltype(ops::FIRST_LANES)>((1u << (spacing + W)) - 1);
        for (; i + W <= n; i += W) {
            typename ops::wide f = ops::both_halves(filter + i);
#pragma GCC unroll 16
            for (int r = 0; r < P; r++) {
                typename ops::wide product = ops::mul(f, ops::near_halves(w[r] + i, order, used));
                TARNEL_ROUNDED(product);
                s[r] = ops::add(s[r], product);
            }
        }
    }
    for (; i + W <= n; i += W) {
        typename ops::wide f = ops::both_halves(filter + i);
#pragma GCC unroll 16
        for (int r = 0; r < P; r++) {
            typename ops::wide product = ops::mul(f, ops::halves(w[r] + i, w[r] + spacing + i));
            TARNEL_ROUNDED(product);
            s[r] = ops::add(s[r], product);
        }
    }
    for (; i < n; i++) {
        typename ops::wide f = ops::splat(filter[i]);
#pragma GCC unroll 16
        for (int r = 0; r < P; r++) {
            typename ops::wide product =
                ops::mul_firsts(f, ops::firsts(w[r] + i, w[r] + spacing + i));
            TARNEL_ROUNDED(product);
            s[r] = ops::add(s[r], product);
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < P; r++) {
        T lanes[2 * W];
        ops::store(lanes, ops::sum_halves(s[r]));
        out[2 * r] = lanes[0];
        out[2 * r + 1] = lanes[W];
    }
}
#endif

// count products of one filter of n taps with windows `spacing` apart,
// each times gain, into out[0], out[stride], ...: as many as fit side by
// side in the widest registers the processor has, the rest one by one.
template <class T>
void filter_products(const T *filter, const T *x, int64_t spacing, int64_t n, int64_t count, T gain,
                     T *out, int64_t stride)
{
    int64_t done = 0;
#if TARNEL_X86_SIMD
    simd_level level = simd_in_use();
    auto run = [&](int64_t group, auto dots) {
        for (; done + group <= count; done += group, x += group * spacing) {
            T y[2 * DOTS];
            dots(filter, x, spacing, n, y);
            for (int r = 0; r < group; r++)
                out[(done + r) * stride] = gain * y[r];
        }
    };
    if (level >= SIMD_AVX512) {
        run(2 * DOTS, dots_avx512<T, DOTS>);
        run(DOTS, dots_avx512<T, DOTS / 2>);
        run(2, dots_avx512<T, 1>);
    }
    if (level >= SIMD_AVX2)
        run(DOTS, dots_avx2<T>);
#endif
    for (; done < count; done++, x += spacing)
        out[done * stride] = gain * dot(filter, x, n);
}
