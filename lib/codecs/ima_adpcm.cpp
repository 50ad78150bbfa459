#include "ima_adpcm.h"

#include "blocks.h"

#include "../cpu_features.h"
#include "../messages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#if TARNEL_X86_SIMD
#include <immintrin.h>
#endif

const int16_t ima_step_table[IMA_STEP_COUNT] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

uint8_t ima_state_table[IMA_STEP_COUNT][8];

namespace
{

constexpr int MAX_INDEX = IMA_STEP_COUNT - 1;

// The step table in 32-bit words for the gathers of the AVX2 trials, and
// in 16-bit words, padded to three registers of 32, for the permutes of the
// AVX-512 trials.
alignas(32) int32_t step_table32[IMA_STEP_COUNT];
alignas(64) int16_t step_table16[96];

inline int16_t load16(const uint8_t *p)
{
    return static_cast<int16_t>(p[0] | (p[1] << 8));
}

// The sums and steps below are written as masks and selections rather than
// branches: they follow the signal, so branches would be mispredicted
// often, on the coder's dependency chain.

// The difference a code adds to (bit 3 clear) or takes from the predictor.
inline int32_t code_difference(int32_t step, int code)
{
    return (step >> 3) + (step & -((code >> 2) & 1)) + ((step >> 1) & -((code >> 1) & 1)) +
           ((step >> 2) & -(code & 1));
}

// The predictor stays in 16 bits, so clamping both ways is the same as
// clamping in the direction it moved.
inline int32_t apply_code(int32_t predictor, int32_t step, int code)
{
    int32_t diff = code_difference(step, code);
    predictor += (code & 8) ? -diff : diff;
    return predictor < -32768 ? -32768 : predictor > 32767 ? 32767 : predictor;
}

// (4 |d|) / step, at most 7: three compare-and-subtract steps of a binary
// division, shorter than a division on the coder's dependency chain. A
// quotient of 8 or more leaves every step taken, which is the cap of 7.
inline int32_t code_magnitude(int32_t d, int32_t step)
{
    int32_t a = 4 * (d < 0 ? -d : d);
    const int32_t s4 = 4 * step, s2 = 2 * step;
    const int32_t bit4 = a >= s4;
    a -= s4 & -bit4;
    const int32_t bit2 = a >= s2;
    a -= s2 & -bit2;
    return 4 * bit4 | 2 * bit2 | (a >= step);
}

// Byte of the code area holding code j of channel ch: eight codes per
// group of four bytes, the groups of the channels in turn.
inline size_t code_byte(int channels, int ch, uint32_t j)
{
    return 4 * static_cast<size_t>(channels) * (j >> 3) + 4 * static_cast<size_t>(ch) +
           ((j & 7) >> 1);
}

void decode_channel(int channels, int ch, const uint8_t *block, int16_t *out, uint32_t frames)
{
    const uint8_t *header = block + 4 * ch;
    int32_t predictor = load16(header);
    int index = header[2];
    if (index > MAX_INDEX) {
        warn("IMA_ADPCM block ch%d initial-state (%d) out of range\n", ch, index);
        fflush(stderr);
        index = 0;
    }
    const size_t stride = static_cast<size_t>(channels);
    out[ch] = static_cast<int16_t>(predictor);
    const uint8_t *codes = block + 4 * channels;
    for (uint32_t j = 0; j + 1 < frames; j++) {
        uint8_t byte = codes[code_byte(channels, ch, j)];
        int code = (j & 1) ? byte >> 4 : byte & 0x0F;
        int32_t step = ima_step_table[index];
        index = ima_state_table[index][code & 7];
        predictor = apply_code(predictor, step, code);
        out[(j + 1) * stride + static_cast<size_t>(ch)] = static_cast<int16_t>(predictor);
    }
}

// One coding pass of a channel from a starting step index. Store writes
// the header and the codes; otherwise the squared error is summed, and the
// pass stops early once the sum reaches `limit`. Returns the index after
// the last code.
template <bool Store>
int code_channel(int channels, int ch, const int16_t *in, uint32_t frames, int index,
                 uint8_t *block, int64_t *squared_error, int64_t limit = INT64_MAX)
{
    const size_t stride = static_cast<size_t>(channels);
    int32_t predictor = in[ch];
    if constexpr (Store) {
        uint8_t *header = block + 4 * ch;
        header[0] = static_cast<uint8_t>(predictor & 0xFF);
        header[1] = static_cast<uint8_t>((predictor >> 8) & 0xFF);
        header[2] = static_cast<uint8_t>(index);
        header[3] = 0;
    }
    uint8_t *codes = block + 4 * channels;
    int64_t error = 0;
    for (uint32_t j = 0; j + 1 < frames; j++) {
        int32_t x = in[(j + 1) * stride + static_cast<size_t>(ch)];
        int32_t d = x - predictor;
        int32_t step = ima_step_table[index];
        int32_t magnitude = code_magnitude(d, step);
        index = ima_state_table[index][magnitude];
        int code = magnitude | (d < 0 ? 8 : 0);
        predictor = apply_code(predictor, step, code);
        if constexpr (Store) {
            uint8_t &byte = codes[code_byte(channels, ch, j)];
            if (j & 1)
                byte = static_cast<uint8_t>(byte | (code << 4));
            else
                byte = static_cast<uint8_t>(code);
        } else {
            int64_t e = x - predictor;
            error += e * e;
            if (error >= limit)
                break;
        }
    }
    if (squared_error)
        *squared_error = error;
    return index;
}

// Root of the mean squared error of coding the block from `index`,
// truncated. A trial that cannot come out below `beat` stops early and
// reports `beat`: the sum only grows, and a root of at least beat truncates
// to at least beat, so the search makes the same choices either way.
int32_t trial_error(int channels, int ch, const int16_t *in, uint32_t frames, int index,
                    int32_t beat = INT32_MAX)
{
    int64_t limit = beat == INT32_MAX ? INT64_MAX : int64_t{beat} * beat * frames;
    int64_t sum;
    code_channel<false>(channels, ch, in, frames, index, nullptr, &sum, limit);
    if (sum >= limit)
        return beat;
    return static_cast<int32_t>(std::sqrt(static_cast<double>(sum) / frames));
}

struct window {
    int low, high;
};

window window_around(int index, int radius)
{
    int low = index - radius, high = index + radius;
    return {low < 0 ? 0 : low, high > MAX_INDEX ? MAX_INDEX : high};
}

// Probes outward from the previous index, one step down and one step up
// in turn; each improvement re-centres the window on the new best index.
// error_of(index, beat) is a trial's error, or any value of at least beat
// when the trial cannot come out below it.
template <class ErrorOf> int search_window(int start, int radius, ErrorOf error_of)
{
    int best = start;
    int32_t best_error = error_of(start, INT32_MAX);
    window w = window_around(start, radius);
    int lower = start, upper = start;
    auto probe = [&](int index) {
        int32_t error = error_of(index, best_error);
        if (error < best_error) {
            best = index;
            best_error = error;
            w = window_around(index, radius);
        }
    };
    while (lower > w.low || upper < w.high) {
        if (lower > w.low)
            probe(--lower);
        if (upper < w.high)
            probe(++upper);
    }
    return best;
}

int search_index(int channels, int ch, const int16_t *in, uint32_t frames, int start, int radius)
{
    return search_window(start, radius, [&](int index, int32_t beat) {
        return trial_error(channels, ch, in, frames, index, beat);
    });
}

#if TARNEL_X86_SIMD
// ------------------------------------------------- trials in vector lanes

// A trial depends only on its starting index, so many of them can run side
// by side, each lane doing the scalar coder's arithmetic. The search then
// replays its probes on the errors found (replay_search). The
// predictor is clamped both ways, which is the same as clamping only in
// the direction it moved, since it always lies in 16 bits.

// AVX2: eight lanes of 32 bits per group, up to four groups interleaved so
// that the latency of one group's gather and compare chain hides behind
// the others.
constexpr int LANES = 8;
constexpr int MAX_GROUPS = 4;
constexpr int MAX_BATCH = LANES * MAX_GROUPS;

// Sums of squared errors of coding x[0 .. frames) from each of the 8 G
// starting indexes. The squares are below 2^32 (|x - predictor| < 2^16)
// and are summed in 64-bit lanes.
template <int G>
TARNEL_AVX2 void avx2_trials(const int16_t *x, uint32_t frames, const int32_t *indexes,
                             int64_t *sums)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i max_index = _mm256_set1_epi32(MAX_INDEX);
    const __m256i low = _mm256_set1_epi32(-32768), high = _mm256_set1_epi32(32767);
    const __m256i two = _mm256_set1_epi32(2), four = _mm256_set1_epi32(4);
    const __m256i minus_one = _mm256_set1_epi32(-1);
    __m256i index[G], predictor[G], sum_a[G], sum_b[G];
    for (int g = 0; g < G; g++) {
        index[g] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(indexes + LANES * g));
        predictor[g] = _mm256_set1_epi32(x[0]);
        sum_a[g] = sum_b[g] = zero;
    }
    for (uint32_t j = 1; j < frames; j++) {
        const __m256i xv = _mm256_set1_epi32(x[j]);
        for (int g = 0; g < G; g++) {
            __m256i step = _mm256_i32gather_epi32(step_table32, index[g], 4);
            __m256i d = _mm256_sub_epi32(xv, predictor[g]);
            // The magnitude's three compare-and-subtract steps; a "below"
            // mask marks a bit of the magnitude that stays clear.
            __m256i a = _mm256_slli_epi32(_mm256_abs_epi32(d), 2);
            __m256i s4 = _mm256_slli_epi32(step, 2), s2 = _mm256_slli_epi32(step, 1);
            __m256i below4 = _mm256_cmpgt_epi32(s4, a);
            a = _mm256_sub_epi32(a, _mm256_andnot_si256(below4, s4));
            __m256i below2 = _mm256_cmpgt_epi32(s2, a);
            a = _mm256_sub_epi32(a, _mm256_andnot_si256(below2, s2));
            __m256i below1 = _mm256_cmpgt_epi32(step, a);
            __m256i diff = _mm256_srai_epi32(step, 3);
            diff = _mm256_add_epi32(diff, _mm256_andnot_si256(below4, step));
            diff = _mm256_add_epi32(diff, _mm256_andnot_si256(below2, _mm256_srai_epi32(step, 1)));
            diff = _mm256_add_epi32(diff, _mm256_andnot_si256(below1, _mm256_srai_epi32(step, 2)));
            __m256i negative = _mm256_cmpgt_epi32(zero, d);
            diff = _mm256_sub_epi32(_mm256_xor_si256(diff, negative), negative);
            predictor[g] =
                _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(predictor[g], diff), low), high);
            // Magnitudes below 4 step the index down by one; 4 + m' steps
            // it up by 2 + 2 m'.
            __m256i up = _mm256_add_epi32(_mm256_add_epi32(two, _mm256_andnot_si256(below2, four)),
                                          _mm256_andnot_si256(below1, two));
            __m256i move = _mm256_blendv_epi8(up, minus_one, below4);
            index[g] = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(index[g], move), zero),
                                        max_index);
            __m256i e = _mm256_sub_epi32(xv, predictor[g]);
            __m256i e2 = _mm256_mullo_epi32(e, e);
            sum_a[g] = _mm256_add_epi64(sum_a[g], _mm256_unpacklo_epi32(e2, zero));
            sum_b[g] = _mm256_add_epi64(sum_b[g], _mm256_unpackhi_epi32(e2, zero));
        }
    }
    // The unpacks pair lanes 0, 1, 4, 5 and lanes 2, 3, 6, 7.
    for (int g = 0; g < G; g++) {
        alignas(32) int64_t a[4], b[4];
        _mm256_store_si256(reinterpret_cast<__m256i *>(a), sum_a[g]);
        _mm256_store_si256(reinterpret_cast<__m256i *>(b), sum_b[g]);
        int64_t *s = sums + LANES * g;
        s[0] = a[0], s[1] = a[1], s[4] = a[2], s[5] = a[3];
        s[2] = b[0], s[3] = b[1], s[6] = b[2], s[7] = b[3];
    }
}

void run_avx2_trials(const int16_t *x, uint32_t frames, const int32_t *indexes, int groups,
                     int64_t *sums)
{
    switch (groups) {
    case 1:
        return avx2_trials<1>(x, frames, indexes, sums);
    case 2:
        return avx2_trials<2>(x, frames, indexes, sums);
    case 3:
        return avx2_trials<3>(x, frames, indexes, sums);
    default:
        return avx2_trials<4>(x, frames, indexes, sums);
    }
}

// AVX-512: 32 trials in the 16-bit lanes of each register, the step table
// looked up by two permutes instead of a gather. Predictor and input are
// kept offset by 32768, so that they are unsigned and the predictor's
// clamps are the saturation of unsigned adds. The magnitude is found on
// r = |d| in 16 bits: (4 r) / step, capped at 7, equals the bits found by
// comparing r with step, then 2 r' with step, then 2 r'' with step, with
// r' capped at step (beyond it every later bit is set anyway). Every lane's
// codes are kept, so that the chosen trial needs no coding pass of its own.
constexpr int WIDE_REGISTER = 32;
constexpr int WIDE_LANES = 2 * WIDE_REGISTER; // the first batch of a search

struct wide_batch {
    alignas(64) int16_t start[WIDE_LANES];
    alignas(64) int16_t end[WIDE_LANES]; // index after the last code
    int lanes;
    int64_t sums[WIDE_LANES];
    std::unique_ptr<uint8_t[]> codes; // frame by frame, one byte per lane
};

struct wide_constants {
    __m512i steps_low, steps_mid, steps_high;
    __m512i zero, one, two, four, eight, minus_one, max_index, last_low, one32;
};

// One register of 32 trials through one sample x (offset by 32768). The
// sums of squares are kept in 32 bits with the carries counted apart.
TARNEL_AVX512 inline __attribute__((always_inline)) void
wide_step(const wide_constants &c, __m512i xv, __m512i &index, __m512i &predictor, __m512i &low0,
          __m512i &low1, __m512i &high0, __m512i &high1, uint8_t *codes)
{
    __m512i step = _mm512_permutex2var_epi16(c.steps_low, index, c.steps_mid);
    step = _mm512_mask_permutexvar_epi16(step, _mm512_cmpgt_epi16_mask(index, c.last_low), index,
                                         c.steps_high);
    __mmask32 negative = _mm512_cmplt_epu16_mask(xv, predictor);
    __m512i r = _mm512_sub_epi16(_mm512_max_epu16(xv, predictor), _mm512_min_epu16(xv, predictor));
    __mmask32 bit4 = _mm512_cmpge_epu16_mask(r, step);
    r = _mm512_min_epu16(_mm512_mask_sub_epi16(r, bit4, r, step), step);
    r = _mm512_slli_epi16(r, 1);
    __mmask32 bit2 = _mm512_cmpge_epu16_mask(r, step);
    r = _mm512_mask_sub_epi16(r, bit2, r, step);
    __mmask32 bit1 = _mm512_cmpge_epu16_mask(_mm512_slli_epi16(r, 1), step);
    __m512i diff = _mm512_srli_epi16(step, 3);
    diff = _mm512_mask_add_epi16(diff, bit4, diff, step);
    diff = _mm512_mask_add_epi16(diff, bit2, diff, _mm512_srli_epi16(step, 1));
    diff = _mm512_mask_add_epi16(diff, bit1, diff, _mm512_srli_epi16(step, 2));
    predictor =
        _mm512_mask_subs_epu16(_mm512_adds_epu16(predictor, diff), negative, predictor, diff);
    __m512i move = _mm512_mask_blend_epi16(bit4, c.minus_one, c.two);
    move = _mm512_mask_add_epi16(move, bit4 & bit2, move, c.four);
    move = _mm512_mask_add_epi16(move, bit4 & bit1, move, c.two);
    index = _mm512_min_epi16(_mm512_max_epi16(_mm512_add_epi16(index, move), c.zero), c.max_index);
    __m512i code = _mm512_maskz_mov_epi16(bit4, c.four);
    code = _mm512_mask_add_epi16(code, bit2, code, c.two);
    code = _mm512_mask_add_epi16(code, bit1, code, c.one);
    code = _mm512_mask_add_epi16(code, negative, code, c.eight);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(codes),
                        _mm512_maskz_cvtepi16_epi8(~__mmask32{0}, code));
    __m512i e = _mm512_sub_epi16(_mm512_max_epu16(xv, predictor), _mm512_min_epu16(xv, predictor));
    __m512i e0 =
        _mm512_maskz_cvtepu16_epi32(~__mmask16{0}, _mm512_maskz_extracti64x4_epi64(0xFF, e, 0));
    __m512i e1 =
        _mm512_maskz_cvtepu16_epi32(~__mmask16{0}, _mm512_maskz_extracti64x4_epi64(0xFF, e, 1));
    __m512i square0 = _mm512_mullo_epi32(e0, e0), square1 = _mm512_mullo_epi32(e1, e1);
    low0 = _mm512_add_epi32(low0, square0);
    low1 = _mm512_add_epi32(low1, square1);
    high0 = _mm512_mask_add_epi32(high0, _mm512_cmplt_epu32_mask(low0, square0), high0, c.one32);
    high1 = _mm512_mask_add_epi32(high1, _mm512_cmplt_epu32_mask(low1, square1), high1, c.one32);
}

// Stores one register's final indexes and its lanes' sums.
TARNEL_AVX512 void wide_finish(wide_batch &b, int first, __m512i index, __m512i low0, __m512i low1,
                               __m512i high0, __m512i high1)
{
    _mm512_store_si512(b.end + first, index);
    alignas(64) uint32_t low[32], high[32];
    _mm512_store_si512(low, low0);
    _mm512_store_si512(low + 16, low1);
    _mm512_store_si512(high, high0);
    _mm512_store_si512(high + 16, high1);
    for (int k = 0; k < WIDE_REGISTER; k++)
        b.sums[first + k] = static_cast<int64_t>((uint64_t{high[k]} << 32) | low[k]);
}

TARNEL_AVX512 inline wide_constants make_wide_constants()
{
    wide_constants c;
    c.steps_low = _mm512_load_si512(step_table16);
    c.steps_mid = _mm512_load_si512(step_table16 + WIDE_REGISTER);
    c.steps_high = _mm512_load_si512(step_table16 + 2 * WIDE_REGISTER);
    c.zero = _mm512_setzero_si512();
    c.one = _mm512_set1_epi16(1);
    c.two = _mm512_set1_epi16(2);
    c.four = _mm512_set1_epi16(4);
    c.eight = _mm512_set1_epi16(8);
    c.minus_one = _mm512_set1_epi16(-1);
    c.max_index = _mm512_set1_epi16(MAX_INDEX);
    c.last_low = _mm512_set1_epi16(63);
    c.one32 = _mm512_set1_epi32(1);
    return c;
}

// The registers of the trials from one batch's starting indexes.
struct wide_registers {
    __m512i index, predictor, low0, low1, high0, high1;
};

TARNEL_AVX512 inline wide_registers start_register(const wide_constants &c, const int16_t *x,
                                                   const wide_batch &b, int first)
{
    return {_mm512_load_si512(b.start + first),
            _mm512_set1_epi16(static_cast<int16_t>(x[0] ^ 0x8000)),
            c.zero,
            c.zero,
            c.zero,
            c.zero};
}

TARNEL_AVX512 inline __attribute__((always_inline)) void
step_register(const wide_constants &c, __m512i xv, wide_registers &r, uint8_t *codes)
{
    wide_step(c, xv, r.index, r.predictor, r.low0, r.low1, r.high0, r.high1, codes);
}

TARNEL_AVX512 inline void finish_register(wide_batch &b, int first, const wide_registers &r)
{
    wide_finish(b, first, r.index, r.low0, r.low1, r.high0, r.high1);
}

// G (1 or 2) registers of trials side by side, so that the latency of one
// register's permute and compare chain hides behind the other's.
template <int G> TARNEL_AVX512 void avx512_trials(const int16_t *x, uint32_t frames, wide_batch &b)
{
    const wide_constants c = make_wide_constants();
    wide_registers r0 = start_register(c, x, b, 0);
    wide_registers r1 = start_register(c, x, b, G == 2 ? WIDE_REGISTER : 0);
    b.lanes = WIDE_REGISTER * G;
    b.codes =
        std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(frames) * WIDE_REGISTER * G);
    uint8_t *codes = b.codes.get();
    for (uint32_t j = 1; j < frames; j++, codes += WIDE_REGISTER * G) {
        const __m512i xv = _mm512_set1_epi16(static_cast<int16_t>(x[j] ^ 0x8000));
        step_register(c, xv, r0, codes);
        if constexpr (G == 2)
            step_register(c, xv, r1, codes + WIDE_REGISTER);
    }
    finish_register(b, 0, r0);
    if constexpr (G == 2)
        finish_register(b, WIDE_REGISTER, r1);
}

// The first batches (two registers each) of two channels side by side:
// the chains of four registers hide each other's latency.
TARNEL_AVX512 void avx512_trials_pair(const int16_t *x0, const int16_t *x1, uint32_t frames,
                                      wide_batch &b0, wide_batch &b1)
{
    const wide_constants c = make_wide_constants();
    wide_registers r0 = start_register(c, x0, b0, 0);
    wide_registers r1 = start_register(c, x1, b1, 0);
    for (wide_batch *b : {&b0, &b1}) {
        b->lanes = WIDE_REGISTER;
        b->codes =
            std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(frames) * WIDE_REGISTER);
    }
    uint8_t *codes0 = b0.codes.get(), *codes1 = b1.codes.get();
    for (uint32_t j = 1; j < frames; j++, codes0 += WIDE_REGISTER, codes1 += WIDE_REGISTER) {
        step_register(c, _mm512_set1_epi16(static_cast<int16_t>(x0[j] ^ 0x8000)), r0, codes0);
        step_register(c, _mm512_set1_epi16(static_cast<int16_t>(x1[j] ^ 0x8000)), r1, codes1);
    }
    finish_register(b0, 0, r0);
    finish_register(b1, 0, r1);
}

// Trials from every starting index, in three registers side by side (the
// last lanes repeat the last index); the codes are not kept.
TARNEL_AVX512 void avx512_all_trials(const int16_t *x, uint32_t frames, int64_t *sums,
                                     uint8_t *ends)
{
    const wide_constants c = make_wide_constants();
    wide_batch b;
    wide_registers r[3];
    for (int g = 0; g < 3; g++) {
        for (int k = 0; k < WIDE_REGISTER; k++)
            b.start[k] = static_cast<int16_t>(std::min(g * WIDE_REGISTER + k, MAX_INDEX));
        r[g] = start_register(c, x, b, 0);
    }
    alignas(32) uint8_t scratch[3][WIDE_REGISTER];
    for (uint32_t j = 1; j < frames; j++) {
        const __m512i xv = _mm512_set1_epi16(static_cast<int16_t>(x[j] ^ 0x8000));
        step_register(c, xv, r[0], scratch[0]);
        step_register(c, xv, r[1], scratch[1]);
        step_register(c, xv, r[2], scratch[2]);
    }
    for (int g = 0; g < 3; g++) {
        finish_register(b, 0, r[g]);
        for (int k = 0; k < WIDE_REGISTER && g * WIDE_REGISTER + k <= MAX_INDEX; k++) {
            sums[g * WIDE_REGISTER + k] = b.sums[k];
            ends[g * WIDE_REGISTER + k] = static_cast<uint8_t>(b.end[k]);
        }
    }
}

int32_t root_mean(int64_t sum, uint32_t frames)
{
    return static_cast<int32_t>(std::sqrt(static_cast<double>(sum) / frames));
}

// Trial errors by starting index, worked out a batch at a time as the
// search asks for them.
class trial_errors
{
  public:
    trial_errors(const int16_t *x, uint32_t frames, int radius, bool wide)
        : x_(x), frames_(frames), radius_(radius), wide_(wide)
    {
    }

    int32_t at(int index)
    {
        if (!known_[index])
            fill_around(index);
        return error_[index];
    }

    // AVX-512: the first batch of a search from start, for the caller to
    // run (beside another channel's) and to hand back to accept().
    int plan_first(int start, wide_batch &b) const
    {
        int32_t indexes[WIDE_REGISTER];
        int n = plan(start, WIDE_REGISTER, indexes);
        for (int k = 0; k < WIDE_REGISTER; k++)
            b.start[k] = static_cast<int16_t>(indexes[k]);
        return n;
    }

    // Takes the errors of the first n lanes of a batch that has run.
    void accept(wide_batch &&b, int n)
    {
        batches_.push_back(std::move(b));
        const wide_batch &kept = batches_.back();
        int32_t indexes[WIDE_LANES];
        for (int k = 0; k < n; k++)
            indexes[k] = kept.start[k];
        record(indexes, n, kept.sums);
    }

    // AVX-512 only: the batch and lane that coded from index.
    const wide_batch &batch_of(int index, int *lane) const
    {
        *lane = lane_[index];
        return batches_[static_cast<size_t>(batch_[index])];
    }

  private:
    // The unknown indexes nearest to centre, those of its window first;
    // spare lanes take the next nearest, which a moving window may need
    // next, or repeat the last. Returns how many are distinct.
    int plan(int centre, int lanes, int32_t *indexes) const
    {
        int n = 0;
        for (int dist = 0; dist <= MAX_INDEX && n < lanes; dist++) {
            for (int i : {centre - dist, centre + dist}) {
                if (i >= 0 && i <= MAX_INDEX && !known_[i] && n < lanes &&
                    (n == 0 || indexes[n - 1] != i))
                    indexes[n++] = i;
            }
        }
        for (int k = n; k < lanes; k++)
            indexes[k] = indexes[n - 1];
        return n;
    }

    void record(const int32_t *indexes, int n, const int64_t *sums)
    {
        for (int k = 0; k < n; k++) {
            error_[indexes[k]] = root_mean(sums[k], frames_);
            known_[indexes[k]] = true;
            batch_[indexes[k]] = static_cast<int16_t>(batches_.size() - 1);
            lane_[indexes[k]] = static_cast<int8_t>(k);
        }
    }

    void fill_around(int centre)
    {
        if (wide_) {
            // A search's first batch covers its window and well beyond;
            // later ones fill the few gaps a walking window leaves.
            wide_batch b;
            int lanes = batches_.empty() ? WIDE_LANES : WIDE_REGISTER;
            int32_t indexes[WIDE_LANES];
            int n = plan(centre, lanes, indexes);
            for (int k = 0; k < lanes; k++)
                b.start[k] = static_cast<int16_t>(indexes[k]);
            if (lanes == WIDE_LANES)
                avx512_trials<2>(x_, frames_, b);
            else
                avx512_trials<1>(x_, frames_, b);
            accept(std::move(b), n);
            return;
        }
        window w = window_around(centre, radius_);
        int wanted = 0;
        for (int i = w.low; i <= w.high; i++)
            wanted += !known_[i];
        int groups = (wanted + LANES - 1) / LANES;
        groups = groups < 1 ? 1 : groups > MAX_GROUPS ? MAX_GROUPS : groups;
        int32_t indexes[MAX_BATCH];
        int n = plan(centre, LANES * groups, indexes);
        int64_t sums[MAX_BATCH];
        run_avx2_trials(x_, frames_, indexes, groups, sums);
        record(indexes, n, sums);
    }

    const int16_t *x_;
    uint32_t frames_;
    int radius_;
    bool wide_;
    int32_t error_[IMA_STEP_COUNT] = {};
    bool known_[IMA_STEP_COUNT] = {};
    int16_t batch_[IMA_STEP_COUNT] = {};
    int8_t lane_[IMA_STEP_COUNT] = {};
    std::vector<wide_batch> batches_;
};

// Writes the header and codes of channel ch from one lane of a batch, as
// code_channel<true> would, and returns the index after the last code.
int store_lane(int channels, int ch, const int16_t *x, uint32_t frames, int index,
               const wide_batch &b, int lane, uint8_t *block)
{
    uint8_t *header = block + 4 * ch;
    header[0] = static_cast<uint8_t>(x[0] & 0xFF);
    header[1] = static_cast<uint8_t>((x[0] >> 8) & 0xFF);
    header[2] = static_cast<uint8_t>(index);
    header[3] = 0;
    // Eight codes to a group of four bytes, low nibble first; the groups
    // of the channels in turn.
    uint8_t *group = block + 4 * channels + 4 * ch;
    const size_t stride = static_cast<size_t>(b.lanes);
    const uint8_t *code = b.codes.get() + lane;
    for (uint32_t j = 0; j + 1 < frames; j += 2, code += 2 * stride) {
        uint8_t high = j + 2 < frames ? code[stride] : 0;
        group[(j & 7) >> 1] = static_cast<uint8_t>(code[0] | (high << 4));
        if ((j & 7) == 6)
            group += 4 * static_cast<size_t>(channels);
    }
    return b.end[lane];
}

// ima_adpcm_encode_lanes with AVX-512: the trials' arithmetic with a sample
// of its own in each lane, the lanes' samples laid out frame by frame.
TARNEL_AVX512 void avx512_code_lanes(int channels, uint32_t frames, const ima_lane *lanes,
                                     int count)
{
    const wide_constants c = make_wide_constants();
    const auto stride = static_cast<size_t>(channels);
    auto x = std::make_unique_for_overwrite<int16_t[]>(static_cast<size_t>(frames) * WIDE_REGISTER);
    wide_batch b;
    for (int k = 0; k < WIDE_REGISTER; k++) {
        const ima_lane &l = lanes[k < count ? k : 0];
        const int16_t *in = l.in + l.ch;
        for (uint32_t j = 0; j < frames; j++)
            x[static_cast<size_t>(j) * WIDE_REGISTER + static_cast<size_t>(k)] =
                static_cast<int16_t>(in[j * stride] ^ 0x8000);
        b.start[k] = static_cast<int16_t>(l.index);
    }
    wide_registers r = {
        _mm512_load_si512(b.start), _mm512_loadu_si512(x.get()), c.zero, c.zero, c.zero, c.zero};
    b.lanes = WIDE_REGISTER;
    b.codes =
        std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(frames) * WIDE_REGISTER);
    uint8_t *codes = b.codes.get();
    for (uint32_t j = 1; j < frames; j++, codes += WIDE_REGISTER)
        step_register(c, _mm512_loadu_si512(x.get() + static_cast<size_t>(j) * WIDE_REGISTER), r,
                      codes);
    finish_register(b, 0, r);
    for (int k = 0; k < count; k++) {
        const ima_lane &l = lanes[k];
        store_lane(channels, l.ch, l.in + l.ch, frames, l.index, b, k, l.block);
    }
}

std::vector<int16_t> channel_samples(int channels, int ch, const int16_t *in, uint32_t frames)
{
    std::vector<int16_t> x(frames);
    for (uint32_t j = 0; j < frames; j++)
        x[j] = in[static_cast<size_t>(j) * static_cast<size_t>(channels) + static_cast<size_t>(ch)];
    return x;
}

// The search of search_index on errors worked out in vector lanes: the
// same probes and the same decisions, so the same index. Full errors make
// the same choices as the early-stopped ones (see trial_error).
int replay_search(trial_errors &errors, int start, int radius)
{
    return search_window(start, radius, [&](int index, int32_t) { return errors.at(index); });
}

// Searches channel ch on vector trials and codes it from the index found;
// returns the index after the last code.
int encode_channel_vector(int channels, int ch, const int16_t *in, uint32_t frames, int start,
                          int radius, bool wide, uint8_t *block)
{
    std::vector<int16_t> x = channel_samples(channels, ch, in, frames);
    trial_errors errors(x.data(), frames, radius, wide);
    int best = replay_search(errors, start, radius);
    if (!wide)
        return code_channel<true>(channels, ch, in, frames, best, block, nullptr);
    int lane;
    const wide_batch &b = errors.batch_of(best, &lane);
    return store_lane(channels, ch, x.data(), frames, best, b, lane, block);
}

// The same for channels ch and ch + 1 with AVX-512, their first batches
// run side by side; step_indexes[ch] and [ch + 1] go from start to end.
void encode_pair_vector(int channels, int ch, const int16_t *in, uint32_t frames,
                        int32_t *step_indexes, int radius, uint8_t *block)
{
    std::vector<int16_t> x[2] = {channel_samples(channels, ch, in, frames),
                                 channel_samples(channels, ch + 1, in, frames)};
    trial_errors errors[2] = {trial_errors(x[0].data(), frames, radius, true),
                              trial_errors(x[1].data(), frames, radius, true)};
    wide_batch first[2];
    int n[2];
    for (int c = 0; c < 2; c++)
        n[c] = errors[c].plan_first(step_indexes[ch + c], first[c]);
    avx512_trials_pair(x[0].data(), x[1].data(), frames, first[0], first[1]);
    for (int c = 0; c < 2; c++) {
        errors[c].accept(std::move(first[c]), n[c]);
        int best = replay_search(errors[c], step_indexes[ch + c], radius);
        int lane;
        const wide_batch &b = errors[c].batch_of(best, &lane);
        step_indexes[ch + c] =
            store_lane(channels, ch + c, x[c].data(), frames, best, b, lane, block);
    }
}
#endif

// Searches for the best starting index of channel ch and codes it; returns
// the index after the last code.
int encode_channel(int channels, int ch, const int16_t *in, uint32_t frames, int start, int radius,
                   uint8_t *block)
{
    if (radius <= 0)
        return code_channel<true>(channels, ch, in, frames, start, block, nullptr);
#if TARNEL_X86_SIMD
    simd_level level = simd_in_use();
    if (level != SIMD_NONE)
        return encode_channel_vector(channels, ch, in, frames, start, radius, level == SIMD_AVX512,
                                     block);
#endif
    int index = search_index(channels, ch, in, frames, start, radius);
    return code_channel<true>(channels, ch, in, frames, index, block, nullptr);
}

} // namespace

void ima_adpcm_init_state_table()
{
    for (int i = 0; i < IMA_STEP_COUNT; i++) {
        step_table32[i] = ima_step_table[i];
        step_table16[i] = ima_step_table[i];
    }
    for (int i = 0; i < IMA_STEP_COUNT; i++)
        for (int m = 0; m < 8; m++) {
            int next = m < 4 ? i - 1 : i + 2 * (m - 3);
            ima_state_table[i][m] = static_cast<uint8_t>(next < 0           ? 0
                                                         : next > MAX_INDEX ? MAX_INDEX
                                                                            : next);
        }
}

void ima_adpcm_block_decode(int channels, const uint8_t *block, int16_t *out,
                            uint32_t samples_per_channel)
{
    if (samples_per_channel == 0)
        return;
    for (int ch = 0; ch < channels; ch++)
        decode_channel(channels, ch, block, out, samples_per_channel);
}

void ima_adpcm_block_encode(int channels, const int16_t *in, uint32_t samples_per_channel,
                            int32_t *step_indexes, uint8_t *block, int radius)
{
    ima_adpcm_encode_channels(channels, 0, channels, in, samples_per_channel, step_indexes, block,
                              radius);
}

void ima_adpcm_encode_channels(int channels, int first, int count, const int16_t *in,
                               uint32_t samples_per_channel, int32_t *step_indexes, uint8_t *block,
                               int radius)
{
    if (samples_per_channel == 0)
        return;
    const int end = first + count;
    for (int ch = first; ch < end; ch++) {
        int index = step_indexes[ch];
        step_indexes[ch] = index < 0 ? 0 : index > MAX_INDEX ? MAX_INDEX : index;
    }
    int ch = first;
#if TARNEL_X86_SIMD
    if (radius > 0 && simd_in_use() == SIMD_AVX512)
        for (; ch + 1 < end; ch += 2)
            encode_pair_vector(channels, ch, in, samples_per_channel, step_indexes, radius, block);
#endif
    for (; ch < end; ch++)
        step_indexes[ch] =
            encode_channel(channels, ch, in, samples_per_channel, step_indexes[ch], radius, block);
}

bool ima_adpcm_trials_ahead_pay()
{
#if TARNEL_X86_SIMD
    return simd_in_use() == SIMD_AVX512;
#else
    return false;
#endif
}

void ima_adpcm_channel_trials(int channels, int ch, const int16_t *in, uint32_t samples_per_channel,
                              ima_trials *trials)
{
    if (samples_per_channel == 0) {
        for (int i = 0; i < IMA_STEP_COUNT; i++) {
            trials->errors[i] = 0;
            trials->ends[i] = static_cast<uint8_t>(i);
        }
        return;
    }
#if TARNEL_X86_SIMD
    if (simd_in_use() == SIMD_AVX512) {
        std::vector<int16_t> x = channel_samples(channels, ch, in, samples_per_channel);
        int64_t sums[IMA_STEP_COUNT];
        avx512_all_trials(x.data(), samples_per_channel, sums, trials->ends);
        for (int i = 0; i < IMA_STEP_COUNT; i++)
            trials->errors[i] = root_mean(sums[i], samples_per_channel);
        return;
    }
#endif
    // Slow, but the same: the vector levels below have no wide kernel.
    for (int i = 0; i < IMA_STEP_COUNT; i++) {
        int64_t sum;
        trials->ends[i] = static_cast<uint8_t>(
            code_channel<false>(channels, ch, in, samples_per_channel, i, nullptr, &sum));
        trials->errors[i] =
            static_cast<int32_t>(std::sqrt(static_cast<double>(sum) / samples_per_channel));
    }
}

int ima_adpcm_choose_index(const ima_trials &trials, int32_t start, int radius)
{
    const int from = start < 0 ? 0 : start > MAX_INDEX ? MAX_INDEX : start;
    if (radius <= 0)
        return from;
    return search_window(from, radius, [&](int index, int32_t) { return trials.errors[index]; });
}

void ima_adpcm_encode_lanes(int channels, uint32_t samples_per_channel, const ima_lane *lanes,
                            int count)
{
    if (samples_per_channel == 0 || count <= 0)
        return;
#if TARNEL_X86_SIMD
    if (simd_in_use() == SIMD_AVX512)
        return avx512_code_lanes(channels, samples_per_channel, lanes,
                                 count < IMA_CODING_LANES ? count : IMA_CODING_LANES);
#endif
    for (int k = 0; k < count; k++)
        code_channel<true>(channels, lanes[k].ch, lanes[k].in, samples_per_channel, lanes[k].index,
                           lanes[k].block, nullptr);
}

uint32_t ima_adpcm_samples_in(uint32_t data_length, uint32_t channels, uint32_t block_size,
                              uint32_t samples_per_block)
{
    if (channels == 0)
        return 0;
    // A partial block: the channel headers give one frame, each further
    // group of 4 bytes per channel eight more.
    const uint64_t group = 4 * static_cast<uint64_t>(channels);
    return frames_in_blocks(data_length, block_size, samples_per_block,
                            [group](uint64_t rest) -> uint64_t {
                                return rest >= group ? 8 * ((rest - group) / group) + 1 : 0;
                            });
}

uint32_t ima_adpcm_bytes_per_block(uint32_t channels, uint32_t samples_per_block)
{
    uint64_t bytes = 4 * static_cast<uint64_t>(channels) * ((samples_per_block + 14ull) / 8);
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}
