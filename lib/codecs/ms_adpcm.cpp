#include "ms_adpcm.h"

#include "blocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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
    return static_cast<int32_t>(std::sqrt(static_cast<double>(sum) / frames));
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
    if (samples_per_channel == 0)
        return;
    for (int ch = 0; ch < channels; ch++)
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
