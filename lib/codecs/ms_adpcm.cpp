#include "ms_adpcm.h"

#include "blocks.h"

#include "../cpu_features.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if TARNEL_X86_SIMD
#include <immintrin.h>
#endif

const int32_t ms_adpcm_adapt[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                                    768, 614, 512, 409, 307, 230, 230, 230};

const int16_t ms_adpcm_coef[MS_ADPCM_STANDARD_COEFS][2] = {
    {256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}};

namespace
{

constexpr int32_t DELTA_MIN = 16;
// A block header stores the delta as a signed 16-bit word.
constexpr int32_t HEADER_DELTA_MAX = 32767;
// Hostile codes can make the decoder's delta grow without end; from far
// below this bound on, every non-zero code clips anyway.
constexpr int64_t DECODE_DELTA_MAX = 0x7FFFFFFF / 768;

const char *const BAD_PREDICTOR_TEXT = "MSADPCM bpred >= nCoef, arbitrarily using 0\n";

inline int16_t load16(const uint8_t *p)
{
    return static_cast<int16_t>(p[0] | (p[1] << 8));
}

inline void store16(uint8_t *p, int32_t v)
{
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

template <class T> inline T clip16(T v)
{
    return v > 32767 ? 32767 : v < -32768 ? -32768 : v;
}

// The k-th code of a channel sits at nibble ch + channels * k of the code
// area, the high nibble of a byte first.
inline int code_at(const uint8_t *codes, size_t nibble)
{
    return (codes[nibble >> 1] >> ((nibble & 1) ? 0 : 4)) & 0x0F;
}

void decode_channel(int channels, int ch, int64_t c1, int64_t c2, const uint8_t *block,
                    int16_t *out, uint32_t frames)
{
    int64_t delta = load16(block + channels + 2 * ch);
    int64_t s1 = load16(block + 3 * channels + 2 * ch);
    int64_t s2 = load16(block + 5 * channels + 2 * ch);
    if (frames > 0)
        out[ch] = static_cast<int16_t>(s2);
    if (frames > 1)
        out[channels + ch] = static_cast<int16_t>(s1);
    const uint8_t *codes = block + 7 * channels;
    size_t nibble = static_cast<size_t>(ch);
    for (uint32_t i = 2; i < frames; i++, nibble += static_cast<size_t>(channels)) {
        int code = code_at(codes, nibble);
        int64_t prediction = (c1 * s1 + c2 * s2) >> 8;
        int64_t sample = clip16(prediction + delta * ((code ^ 8) - 8));
        delta = (delta * ms_adpcm_adapt[code]) >> 8;
        if (delta < DELTA_MIN)
            delta = DELTA_MIN;
        else if (delta > DECODE_DELTA_MAX)
            delta = DECODE_DELTA_MAX;
        s2 = s1;
        s1 = sample;
        out[static_cast<size_t>(i) * static_cast<size_t>(channels) + static_cast<size_t>(ch)] =
            static_cast<int16_t>(sample);
    }
}

// One coding pass over the first `frames` samples of a channel with the
// pair (c1, c2), from the starting delta. Store writes the header and the
// codes; otherwise the squared error is summed, and the pass stops early
// once the sum reaches `limit`. Returns the delta after the last code.
template <bool Store>
int32_t code_channel(int channels, int ch, const int16_t *in, uint32_t frames, int32_t c1,
                     int32_t c2, int32_t delta, uint8_t *block, int64_t *squared_error,
                     int64_t limit = INT64_MAX)
{
    const size_t stride = static_cast<size_t>(channels);
    int32_t s2 = in[ch];
    int32_t s1 = frames > 1 ? in[stride + static_cast<size_t>(ch)] : 0;
    if constexpr (Store) {
        store16(block + channels + 2 * ch, delta);
        store16(block + 3 * channels + 2 * ch, s1);
        store16(block + 5 * channels + 2 * ch, s2);
    }
    uint8_t *codes = block + 7 * channels;
    size_t nibble = static_cast<size_t>(ch);
    int64_t error = 0;
    for (uint32_t i = 2; i < frames; i++, nibble += stride) {
        int32_t x = in[static_cast<size_t>(i) * stride + static_cast<size_t>(ch)];
        int32_t prediction = (c1 * s1 + c2 * s2) >> 8;
        int32_t e = (x - prediction) + 8 * delta + (delta >> 1);
        int32_t code = e <= 0 ? 0 : e / delta;
        if (code > 15)
            code = 15;
        int stored = (code - 8) & 0x0F;
        int32_t sample = clip16(prediction + (code - 8) * delta);
        if constexpr (Store) {
            codes[nibble >> 1] |= static_cast<uint8_t>((nibble & 1) ? stored : stored << 4);
        } else {
            int64_t d = x - sample;
            error += d * d;
            if (error >= limit)
                break;
        }
        delta = (delta * ms_adpcm_adapt[stored]) >> 8;
        if (delta < DELTA_MIN)
            delta = DELTA_MIN;
        s2 = s1;
        s1 = sample;
    }
    if (squared_error)
        *squared_error = error;
    return delta;
}

int32_t header_delta(int32_t delta)
{
    return delta < DELTA_MIN ? DELTA_MIN : delta > HEADER_DELTA_MAX ? HEADER_DELTA_MAX : delta;
}

int32_t root_mean(int64_t sum, uint32_t frames)
{
    return static_cast<int32_t>(std::sqrt(static_cast<double>(sum) / frames));
}

// Root of the mean squared error of coding all frames, truncated. A trial
// that cannot come out below `beat` stops early and reports `beat`: the sum
// only grows, and a root of at least beat truncates to at least beat, so
// the selection below makes the same choices either way.
int32_t trial_error(int channels, int ch, const int16_t *in, uint32_t frames, int k, int32_t delta,
                    int32_t beat = INT32_MAX)
{
    int64_t limit = beat == INT32_MAX ? INT64_MAX : int64_t{beat} * beat * frames;
    int64_t sum;
    code_channel<false>(channels, ch, in, frames, ms_adpcm_coef[k][0], ms_adpcm_coef[k][1], delta,
                        nullptr, &sum, limit);
    if (sum >= limit)
        return beat;
    return root_mean(sum, frames);
}

// Chooses the pair and starting delta for one channel, then codes it. Pair
// k replaces the best when either of its trials is lower; then the lower of
// its two trials decides the delta. So t1 only matters below the best
// error, and t2 only below the lower of the two.
void encode_channel(int channels, int ch, const int16_t *in, uint32_t frames, int32_t *delta,
                    uint8_t *block)
{
    const int32_t d0 = header_delta(*delta);
    uint32_t trial_frames = frames / 2 > 32 ? 32 : frames / 2;
    int best_k = 0;
    int32_t best_error = INT32_MAX, best_delta = d0;
    for (int k = 0; k < MS_ADPCM_STANDARD_COEFS; k++) {
        int32_t t1 = trial_error(channels, ch, in, frames, k, d0, best_error);
        int32_t d = code_channel<false>(channels, ch, in, trial_frames, ms_adpcm_coef[k][0],
                                        ms_adpcm_coef[k][1], d0, nullptr, nullptr);
        int32_t d1 = header_delta((3 * d0 + d) / 4);
        int32_t t2 = trial_error(channels, ch, in, frames, k, d1, std::min(t1, best_error));
        if (k == 0 || t1 < best_error || t2 < best_error) {
            best_k = k;
            best_error = t1;
            best_delta = d0;
            if (t2 < t1) {
                best_error = t2;
                best_delta = d1;
            }
        }
    }
    *delta = code_channel<true>(channels, ch, in, frames, ms_adpcm_coef[best_k][0],
                                ms_adpcm_coef[best_k][1], best_delta, block, nullptr);
    block[ch] = static_cast<uint8_t>(best_k);
}

#if TARNEL_X86_SIMD
// ------------------------------------------------- trials in vector lanes

// The trials of the seven pairs are independent, so they run side by side
// in eight 32-bit lanes (the last lane repeats pair 0): one register for
// the trials from the block's delta (t1) and one for those from the
// blended delta (t2). The t2 trials start once the t1 trials have coded
// the short trial's samples, which settle their deltas. Each lane does the
// scalar coder's arithmetic; the codes of every lane are kept, so that the
// chosen trial needs no coding pass of its own.
constexpr int LANES = 8;
// The loops over the channels below are unrolled early (#pragma GCC
// unroll) so that the compiler keeps the lanes in registers; otherwise it
// kept them on the stack, and every step of the chain waited on a store
// and a load.

struct ms_lanes {
    __m256i state; // per lane: previous sample in the low half, the one before in the high
    __m256i coefs; // per lane: coefficient 1 in the low half, coefficient 2 in the high
    __m256i delta;
    __m256i sum_a, sum_b; // squared errors, in 64-bit lanes (see below)
};

struct ms_constants {
    __m256i adapt_low, adapt_high; // adaptation by code 0 to 7 and 8 to 15
    __m256i seven, eight, four, two, one, low, high, delta_min, zero;
};

// One sample x through the lanes; returns their codes as stored (the code
// minus 8 in four bits). The code, (x - prediction + 8.5 delta) / delta
// capped at 15, comes from four compare-and-subtract steps, which leave
// code * delta as what they took away.
TARNEL_AVX2 inline __attribute__((always_inline)) __m256i ms_step(const ms_constants &c,
                                                                  ms_lanes &v, __m256i xv)
{
    __m256i prediction = _mm256_srai_epi32(_mm256_madd_epi16(v.state, v.coefs), 8);
    __m256i d8 = _mm256_slli_epi32(v.delta, 3), d4 = _mm256_slli_epi32(v.delta, 2);
    __m256i d2 = _mm256_slli_epi32(v.delta, 1);
    __m256i e = _mm256_sub_epi32(
        _mm256_add_epi32(xv, _mm256_add_epi32(d8, _mm256_srai_epi32(v.delta, 1))), prediction);
    // A negative e codes 0, as a zero one does; then a step is not taken
    // exactly when its difference is negative, which its sign shows and an
    // unsigned minimum of the two sides undoes.
    e = _mm256_max_epi32(e, c.zero);
    __m256i t8 = _mm256_sub_epi32(e, d8);
    __m256i rest = _mm256_min_epu32(t8, e);
    __m256i t4 = _mm256_sub_epi32(rest, d4);
    rest = _mm256_min_epu32(t4, rest);
    __m256i t2 = _mm256_sub_epi32(rest, d2);
    rest = _mm256_min_epu32(t2, rest);
    __m256i t1 = _mm256_sub_epi32(rest, v.delta);
    rest = _mm256_min_epu32(t1, rest);
    __m256i below8 = _mm256_srai_epi32(t8, 31), below4 = _mm256_srai_epi32(t4, 31);
    __m256i below2 = _mm256_srai_epi32(t2, 31), below1 = _mm256_srai_epi32(t1, 31);
    __m256i code = _mm256_or_si256(
        _mm256_or_si256(_mm256_andnot_si256(below8, c.eight), _mm256_andnot_si256(below4, c.four)),
        _mm256_or_si256(_mm256_andnot_si256(below2, c.two), _mm256_andnot_si256(below1, c.one)));
    // prediction + (code - 8) delta, clipped to 16 bits.
    __m256i sample = _mm256_add_epi32(_mm256_sub_epi32(prediction, d8), _mm256_sub_epi32(e, rest));
    sample = _mm256_min_epi32(_mm256_max_epi32(sample, c.low), c.high);
    // |x - sample| < 2^16, so its square fits 32 unsigned bits.
    __m256i error = _mm256_sub_epi32(xv, sample);
    __m256i square = _mm256_mullo_epi32(error, error);
    v.sum_a = _mm256_add_epi64(v.sum_a, _mm256_unpacklo_epi32(square, c.zero));
    v.sum_b = _mm256_add_epi64(v.sum_b, _mm256_unpackhi_epi32(square, c.zero));
    __m256i adapt = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(c.adapt_low, code),
                                       _mm256_permutevar8x32_epi32(c.adapt_high, code),
                                       _mm256_cmpgt_epi32(code, c.seven));
    v.delta =
        _mm256_max_epi32(_mm256_srai_epi32(_mm256_mullo_epi32(v.delta, adapt), 8), c.delta_min);
    v.state = _mm256_blend_epi16(_mm256_slli_epi32(v.state, 16), sample, 0x55);
    return _mm256_xor_si256(code, c.eight);
}

// The unpacks of ms_step pair lanes 0, 1, 4, 5 and lanes 2, 3, 6, 7.
TARNEL_AVX2 void lane_sums(const ms_lanes &v, int64_t *sums)
{
    alignas(32) int64_t a[4], b[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(a), v.sum_a);
    _mm256_store_si256(reinterpret_cast<__m256i *>(b), v.sum_b);
    sums[0] = a[0], sums[1] = a[1], sums[4] = a[2], sums[5] = a[3];
    sums[2] = b[0], sums[3] = b[1], sums[6] = b[2], sums[7] = b[3];
}

// Both sets of trials of one channel: x holds its frames (at least 3),
// d0 the block's delta and short_len the short trial's length. Fills the
// lanes' error sums, their starting deltas for t2, their deltas after the
// last code and their stored codes (frame by frame, LANES per frame, from
// frame 2 on).
struct ms_trials {
    int64_t sums[2][LANES];
    alignas(32) int32_t start[2][LANES]; // set 1 only: set 0 starts from d0
    alignas(32) int32_t end[2][LANES];
    std::vector<int32_t> codes[2]; // frame by frame from frame 2, LANES per frame
};

// The lanes' constants and starting state, in the layout of ms_lanes.
int32_t packed_pair(int lane)
{
    const int16_t *pair = ms_adpcm_coef[lane % LANES < MS_ADPCM_STANDARD_COEFS ? lane % LANES : 0];
    return static_cast<int32_t>(static_cast<uint16_t>(pair[0]) |
                                (static_cast<uint32_t>(static_cast<uint16_t>(pair[1])) << 16));
}

int32_t packed_start(const int16_t *x, size_t stride)
{
    return static_cast<int32_t>(static_cast<uint16_t>(x[stride]) |
                                (static_cast<uint32_t>(static_cast<uint16_t>(x[0])) << 16));
}

// The adaptation factor by code (not by stored nibble).
void adapt_by_code(int32_t *adapt)
{
    for (int code = 0; code < 16; code++)
        adapt[code] = ms_adpcm_adapt[code ^ 8];
}

// Room for both sets' codes (kept from block to block); returns where
// each set's go.
template <class Reg> void allocate_codes(ms_trials &t, uint32_t frames, Reg **out0, Reg **out1)
{
    for (auto &set : t.codes)
        set.resize((frames - 2) * size_t{LANES});
    *out0 = reinterpret_cast<Reg *>(t.codes[0].data());
    *out1 = reinterpret_cast<Reg *>(t.codes[1].data());
}

// The trials of one channel with AVX2: x points to its frames.
TARNEL_AVX2 void avx2_trials(const int16_t *const *x, size_t stride, uint32_t frames,
                             const int32_t *d0, uint32_t short_len, ms_trials *t)
{
    constexpr int C = 1;
    ms_constants c;
    alignas(32) int32_t adapt[16];
    adapt_by_code(adapt);
    c.adapt_low = _mm256_load_si256(reinterpret_cast<const __m256i *>(adapt));
    c.adapt_high = _mm256_load_si256(reinterpret_cast<const __m256i *>(adapt + 8));
    c.seven = _mm256_set1_epi32(7);
    c.eight = _mm256_set1_epi32(8);
    c.four = _mm256_set1_epi32(4);
    c.two = _mm256_set1_epi32(2);
    c.one = _mm256_set1_epi32(1);
    c.low = _mm256_set1_epi32(-32768);
    c.high = _mm256_set1_epi32(32767);
    c.delta_min = _mm256_set1_epi32(DELTA_MIN);
    c.zero = _mm256_setzero_si256();
    alignas(32) int32_t coefs[LANES];
    for (int k = 0; k < LANES; k++)
        coefs[k] = packed_pair(k);
    const __m256i pairs = _mm256_load_si256(reinterpret_cast<const __m256i *>(coefs));
    ms_lanes first[C], second[C];
    __m256i *out0[C], *out1[C];
#pragma GCC unroll 2
    for (int ch = 0; ch < C; ch++) {
        const __m256i state = _mm256_set1_epi32(packed_start(x[ch], stride));
        first[ch] = {state, pairs, _mm256_set1_epi32(d0[ch]), c.zero, c.zero};
        second[ch] = {state, pairs, c.zero, c.zero, c.zero};
        allocate_codes(t[ch], frames, &out0[ch], &out1[ch]);
    }
    // The short trial codes frames 2 .. short_len - 1.
    const uint32_t lag = short_len > 2 ? short_len - 2 : 0;
    for (uint32_t j = 2; j < 2 + lag; j++)
#pragma GCC unroll 2
        for (int ch = 0; ch < C; ch++)
            _mm256_storeu_si256(out0[ch]++,
                                ms_step(c, first[ch], _mm256_set1_epi32(x[ch][j * stride])));
#pragma GCC unroll 2
    // t2 from (3 d0 + d) / 4, d the delta the short trial ends with.
    for (int ch = 0; ch < C; ch++) {
        __m256i blended =
            _mm256_srai_epi32(_mm256_add_epi32(_mm256_set1_epi32(3 * d0[ch]), first[ch].delta), 2);
        second[ch].delta = _mm256_min_epi32(_mm256_max_epi32(blended, c.delta_min),
                                            _mm256_set1_epi32(HEADER_DELTA_MAX));
        _mm256_store_si256(reinterpret_cast<__m256i *>(t[ch].start[1]), second[ch].delta);
    }
    for (uint32_t j = 2 + lag; j < frames; j++)
#pragma GCC unroll 2
        for (int ch = 0; ch < C; ch++) {
            _mm256_storeu_si256(out0[ch]++,
                                ms_step(c, first[ch], _mm256_set1_epi32(x[ch][j * stride])));
            _mm256_storeu_si256(
                out1[ch]++, ms_step(c, second[ch], _mm256_set1_epi32(x[ch][(j - lag) * stride])));
        }
    for (uint32_t j = frames - lag; j < frames; j++)
#pragma GCC unroll 2
        for (int ch = 0; ch < C; ch++)
            _mm256_storeu_si256(out1[ch]++,
                                ms_step(c, second[ch], _mm256_set1_epi32(x[ch][j * stride])));
#pragma GCC unroll 2
    for (int ch = 0; ch < C; ch++) {
        lane_sums(first[ch], t[ch].sums[0]);
        lane_sums(second[ch], t[ch].sums[1]);
        _mm256_store_si256(reinterpret_cast<__m256i *>(t[ch].end[0]), first[ch].delta);
        _mm256_store_si256(reinterpret_cast<__m256i *>(t[ch].end[1]), second[ch].delta);
    }
}

// AVX-512: both sets of a channel in one register, t1 in lanes 0 to 7 and
// t2 in lanes 8 to 15, t2 running short_len - 2 frames (the lag) behind, so
// that one chain of steps serves both; two channels go side by side. The
// code's steps are a subtraction and an unsigned minimum each (a compare
// into a mask register and a masked subtraction took about twice as long
// in the chain), the adaptation is one permute, and the squared errors are
// summed in 32 bits with their carries counted apart.
struct ms_wide_lanes {
    __m512i state, delta, sum_low, sum_carries;
};

struct ms_wide_constants {
    __m512i adapt, coefs, seven, eight, four, two, one, zero, low, high, delta_min;
};

constexpr __mmask16 T1_LANES = 0x00FF, T2_LANES = 0xFF00, ALL_LANES = 0xFFFF;

TARNEL_AVX512 inline __attribute__((always_inline)) __m512i
ms_wide_step(const ms_wide_constants &c, ms_wide_lanes &v, __m512i xv)
{
    __m512i prediction = _mm512_maskz_srai_epi32(ALL_LANES, _mm512_madd_epi16(v.state, c.coefs), 8);
    __m512i d8 = _mm512_maskz_slli_epi32(ALL_LANES, v.delta, 3);
    __m512i d4 = _mm512_maskz_slli_epi32(ALL_LANES, v.delta, 2);
    __m512i d2 = _mm512_maskz_slli_epi32(ALL_LANES, v.delta, 1);
    // The terms known before the prediction are summed first, so that the
    // sample's chain waits for one operation after it, not two.
    __m512i e = _mm512_sub_epi32(
        _mm512_add_epi32(xv, _mm512_add_epi32(d8, _mm512_maskz_srai_epi32(ALL_LANES, v.delta, 1))),
        prediction);
    // A negative e codes 0, as a zero one does. Then each step's
    // difference is negative, and so above the rest as an unsigned number,
    // exactly when the step is not taken: an unsigned minimum keeps the
    // right one in one operation, without a compare in the chain.
    e = _mm512_maskz_max_epi32(ALL_LANES, e, c.zero);
    __m512i t8 = _mm512_sub_epi32(e, d8);
    __m512i rest = _mm512_maskz_min_epu32(ALL_LANES, t8, e);
    __m512i t4 = _mm512_sub_epi32(rest, d4);
    rest = _mm512_maskz_min_epu32(ALL_LANES, t4, rest);
    __m512i t2 = _mm512_sub_epi32(rest, d2);
    rest = _mm512_maskz_min_epu32(ALL_LANES, t2, rest);
    __m512i t1 = _mm512_sub_epi32(rest, v.delta);
    rest = _mm512_maskz_min_epu32(ALL_LANES, t1, rest);
    // The signs of the steps not taken are the bits of 15 - code.
    __m512i missed = _mm512_or_si512(
        _mm512_or_si512(_mm512_and_si512(_mm512_maskz_srai_epi32(ALL_LANES, t8, 31), c.eight),
                        _mm512_and_si512(_mm512_maskz_srai_epi32(ALL_LANES, t4, 31), c.four)),
        _mm512_or_si512(_mm512_and_si512(_mm512_maskz_srai_epi32(ALL_LANES, t2, 31), c.two),
                        _mm512_maskz_srli_epi32(ALL_LANES, t1, 31)));
    __m512i sample = _mm512_add_epi32(_mm512_sub_epi32(prediction, d8), _mm512_sub_epi32(e, rest));
    sample =
        _mm512_maskz_min_epi32(ALL_LANES, _mm512_maskz_max_epi32(ALL_LANES, sample, c.low), c.high);
    __m512i error = _mm512_sub_epi32(xv, sample);
    __m512i square = _mm512_mullo_epi32(error, error);
    v.sum_low = _mm512_add_epi32(v.sum_low, square);
    v.sum_carries = _mm512_mask_add_epi32(v.sum_carries, _mm512_cmplt_epu32_mask(v.sum_low, square),
                                          v.sum_carries, c.one);
    __m512i adapt = _mm512_maskz_permutexvar_epi32(ALL_LANES, missed, c.adapt);
    v.delta = _mm512_maskz_max_epi32(
        ALL_LANES, _mm512_maskz_srai_epi32(ALL_LANES, _mm512_mullo_epi32(v.delta, adapt), 8),
        c.delta_min);
    v.state = _mm512_mask_blend_epi16(0x55555555, _mm512_maskz_slli_epi32(ALL_LANES, v.state, 16),
                                      sample);
    return _mm512_xor_si512(missed, c.seven); // the code minus 8, in four bits
}

// The half of a register holding t1 (0) or t2 (1).
TARNEL_AVX512 inline __m256i half(__m512i v, int set)
{
    return set ? _mm512_maskz_extracti64x4_epi64(0xFF, v, 1)
               : _mm512_maskz_extracti64x4_epi64(0xFF, v, 0);
}

// Stores one set's deltas and error sums once its last frame is coded.
TARNEL_AVX512 void finish_set(const ms_wide_lanes &v, int set, ms_trials &t)
{
    _mm256_store_si256(reinterpret_cast<__m256i *>(t.end[set]), half(v.delta, set));
    alignas(32) uint32_t low[LANES], carries[LANES];
    _mm256_store_si256(reinterpret_cast<__m256i *>(low), half(v.sum_low, set));
    _mm256_store_si256(reinterpret_cast<__m256i *>(carries), half(v.sum_carries, set));
    for (int k = 0; k < LANES; k++)
        t.sums[set][k] = static_cast<int64_t>((uint64_t{carries[k]} << 32) | low[k]);
}

template <int C>
TARNEL_AVX512 void avx512_trials(const int16_t *const *x, size_t stride, uint32_t frames,
                                 const int32_t *d0, uint32_t short_len, ms_trials *t)
{
    ms_wide_constants c;
    alignas(64) int32_t adapt[16], coefs[16];
    // By 15 - code: stored nibble (code - 8) & 15 is (15 - code) ^ 7.
    for (int missed = 0; missed < 16; missed++)
        adapt[missed] = ms_adpcm_adapt[missed ^ 7];
    for (int k = 0; k < 16; k++)
        coefs[k] = packed_pair(k);
    c.adapt = _mm512_load_si512(adapt);
    c.seven = _mm512_set1_epi32(7);
    c.zero = _mm512_setzero_si512();
    c.coefs = _mm512_load_si512(coefs);
    c.eight = _mm512_set1_epi32(8);
    c.four = _mm512_set1_epi32(4);
    c.two = _mm512_set1_epi32(2);
    c.one = _mm512_set1_epi32(1);
    c.low = _mm512_set1_epi32(-32768);
    c.high = _mm512_set1_epi32(32767);
    c.delta_min = _mm512_set1_epi32(DELTA_MIN);
    const __m512i zero = _mm512_setzero_si512();
    ms_wide_lanes v[C];
    __m512i start[C];
    __m256i *out0[C], *out1[C];
#pragma GCC unroll 2
    for (int ch = 0; ch < C; ch++) {
        start[ch] = _mm512_set1_epi32(packed_start(x[ch], stride));
        v[ch] = {start[ch], _mm512_set1_epi32(d0[ch]), zero, zero};
        allocate_codes(t[ch], frames, &out0[ch], &out1[ch]);
    }
    // The short trial codes frames 2 .. short_len - 1, t1 alone.
    const uint32_t lag = short_len > 2 ? short_len - 2 : 0;
    for (uint32_t j = 2; j < 2 + lag; j++)
#pragma GCC unroll 2
        for (int ch = 0; ch < C; ch++)
            _mm256_storeu_si256(
                out0[ch]++, half(ms_wide_step(c, v[ch], _mm512_set1_epi32(x[ch][j * stride])), 0));
#pragma GCC unroll 2
    // t2 starts from (3 d0 + d) / 4, d the delta the short trial ends with.
    for (int ch = 0; ch < C; ch++) {
        __m512i d = _mm512_maskz_shuffle_i64x2(0xFF, v[ch].delta, v[ch].delta, 0x44);
        __m512i blended = _mm512_maskz_srai_epi32(
            ALL_LANES, _mm512_add_epi32(_mm512_set1_epi32(3 * d0[ch]), d), 2);
        blended = _mm512_maskz_min_epi32(ALL_LANES,
                                         _mm512_maskz_max_epi32(ALL_LANES, blended, c.delta_min),
                                         _mm512_set1_epi32(HEADER_DELTA_MAX));
        _mm256_store_si256(reinterpret_cast<__m256i *>(t[ch].start[1]), half(blended, 0));
        v[ch].delta = _mm512_mask_mov_epi32(v[ch].delta, T2_LANES, blended);
        v[ch].state = _mm512_mask_mov_epi32(v[ch].state, T2_LANES, start[ch]);
        v[ch].sum_low = _mm512_maskz_mov_epi32(T1_LANES, v[ch].sum_low);
        v[ch].sum_carries = _mm512_maskz_mov_epi32(T1_LANES, v[ch].sum_carries);
    }
    for (uint32_t j = 2 + lag; j < frames; j++)
#pragma GCC unroll 2
        for (int ch = 0; ch < C; ch++) {
            __m512i xv = _mm512_mask_mov_epi32(_mm512_set1_epi32(x[ch][j * stride]), T2_LANES,
                                               _mm512_set1_epi32(x[ch][(j - lag) * stride]));
            __m512i code = ms_wide_step(c, v[ch], xv);
            _mm256_storeu_si256(out0[ch]++, half(code, 0));
            _mm256_storeu_si256(out1[ch]++, half(code, 1));
        }
#pragma GCC unroll 2
    for (int ch = 0; ch < C; ch++)
        finish_set(v[ch], 0, t[ch]);
    // t2's last frames; what t1's lanes do meanwhile is not kept.
    for (uint32_t j = frames - lag; j < frames; j++)
#pragma GCC unroll 2
        for (int ch = 0; ch < C; ch++)
            _mm256_storeu_si256(
                out1[ch]++, half(ms_wide_step(c, v[ch], _mm512_set1_epi32(x[ch][j * stride])), 1));
#pragma GCC unroll 2
    for (int ch = 0; ch < C; ch++)
        finish_set(v[ch], 1, t[ch]);
}

// Chooses a channel's pair and starting delta from its trials with the
// selection of encode_channel (full errors make the same choices as the
// early-stopped ones, see trial_error) and writes the channel's header;
// returns the chosen lane's codes, LANES apart.
const int32_t *choose_trial(int channels, int ch, const int16_t *x, uint32_t frames, int32_t d0,
                            const ms_trials &t, int32_t *delta, uint8_t *block)
{
    int best_k = 0, best_set = 0;
    int32_t best_error = INT32_MAX;
    for (int k = 0; k < MS_ADPCM_STANDARD_COEFS; k++) {
        int32_t t1 = root_mean(t.sums[0][k], frames), t2 = root_mean(t.sums[1][k], frames);
        if (k == 0 || t1 < best_error || t2 < best_error) {
            best_k = k;
            best_error = t1;
            best_set = 0;
            if (t2 < t1) {
                best_error = t2;
                best_set = 1;
            }
        }
    }
    store16(block + channels + 2 * ch, best_set ? t.start[1][best_k] : d0);
    store16(block + 3 * channels + 2 * ch, x[channels]);
    store16(block + 5 * channels + 2 * ch, x[0]);
    *delta = t.end[best_set][best_k];
    block[ch] = static_cast<uint8_t>(best_k);
    return t.codes[best_set].data() + best_k;
}

// Stores channel ch's codes from frame 2 on, taken LANES apart.
void store_codes(int channels, int ch, const int32_t *lane, uint32_t frames, uint8_t *block)
{
    uint8_t *codes = block + 7 * channels;
    size_t nibble = static_cast<size_t>(ch);
    for (uint32_t i = 2; i < frames; i++, nibble += static_cast<size_t>(channels), lane += LANES)
        codes[nibble >> 1] |= static_cast<uint8_t>((nibble & 1) ? *lane : *lane << 4);
}

// encode_channel for `count` (1 or 2) channels from ch on, their trials
// run in vector lanes, reading the samples where they lie in the block.
void encode_channels_vector(int channels, int ch, int count, const int16_t *in, uint32_t frames,
                            int32_t *deltas, uint8_t *block, simd_level level)
{
    static thread_local ms_trials t[2]; // kept, so that a block allocates nothing
    const auto stride = static_cast<size_t>(channels);
    const int16_t *x[2];
    int32_t d0[2];
    for (int c = 0; c < count; c++) {
        x[c] = in + ch + c;
        d0[c] = header_delta(deltas[ch + c]);
    }
    uint32_t short_len = frames / 2 > 32 ? 32 : frames / 2;
    if (level >= SIMD_AVX512 && count == 2)
        avx512_trials<2>(x, stride, frames, d0, short_len, t);
    else if (level >= SIMD_AVX512)
        avx512_trials<1>(x, stride, frames, d0, short_len, t);
    else
        for (int c = 0; c < count; c++)
            avx2_trials(x + c, stride, frames, d0 + c, short_len, t + c);
    const int32_t *lanes[2];
    for (int c = 0; c < count; c++)
        lanes[c] =
            choose_trial(channels, ch + c, x[c], frames, d0[c], t[c], &deltas[ch + c], block);
    if (channels == 2 && count == 2) {
        // A stereo block's bytes each hold one code of both channels.
        uint8_t *codes = block + 14;
        for (uint32_t i = 2; i < frames; i++, lanes[0] += LANES, lanes[1] += LANES)
            *codes++ = static_cast<uint8_t>(*lanes[0] << 4 | *lanes[1]);
        return;
    }
    for (int c = 0; c < count; c++)
        store_codes(channels, ch + c, lanes[c], frames, block);
}
#endif

} // namespace

const char *ms_adpcm_block_decode(int channels, int coef_count, const int16_t (*coefs)[2],
                                  const uint8_t *block, int16_t *out, uint32_t samples_per_channel)
{
    const char *warning = nullptr;
    for (int ch = 0; ch < channels; ch++) {
        int index = block[ch];
        if (index >= coef_count) {
            index = 0;
            warning = BAD_PREDICTOR_TEXT;
        }
        decode_channel(channels, ch, coefs[index][0], coefs[index][1], block, out,
                       samples_per_channel);
    }
    return warning;
}

void ms_adpcm_block_encode(int channels, const int16_t *in, uint32_t samples_per_channel,
                           int32_t *deltas, uint8_t *block, uint32_t block_size)
{
    uint32_t header = 7 * static_cast<uint32_t>(channels);
    if (block_size > header)
        memset(block + header, 0, block_size - header);
    ms_adpcm_encode_channels(channels, 0, channels, in, samples_per_channel, deltas, block);
}

void ms_adpcm_encode_channels(int channels, int first, int count, const int16_t *in,
                              uint32_t samples_per_channel, int32_t *deltas, uint8_t *block)
{
    if (samples_per_channel == 0)
        return;
    const int end = first + count;
#if TARNEL_X86_SIMD
    simd_level level = simd_in_use();
    if (samples_per_channel >= 3 && level >= SIMD_AVX2) {
        for (int ch = first; ch < end; ch += 2)
            encode_channels_vector(channels, ch, end - ch >= 2 ? 2 : 1, in, samples_per_channel,
                                   deltas, block, level);
        return;
    }
#endif
    for (int ch = first; ch < end; ch++)
        encode_channel(channels, ch, in, samples_per_channel, &deltas[ch], block);
}

uint32_t ms_adpcm_samples_in(uint32_t data_length, uint32_t channels, uint32_t block_size,
                             uint32_t samples_per_block)
{
    if (channels == 0)
        return 0;
    // A partial block: the channel headers give two frames, each further
    // byte two codes.
    const uint64_t header = 7 * static_cast<uint64_t>(channels);
    return frames_in_blocks(data_length, block_size, samples_per_block,
                            [header, channels](uint64_t rest) -> uint64_t {
                                return rest >= header ? 2 * (rest - header) / channels + 2 : 0;
                            });
}

uint32_t ms_adpcm_bytes_per_block(uint32_t channels, uint32_t samples_per_block)
{
    uint64_t bytes = 7 * static_cast<uint64_t>(channels);
    if (samples_per_block > 2)
        bytes += ((samples_per_block - 2) * static_cast<uint64_t>(channels) + 1) / 2;
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}
