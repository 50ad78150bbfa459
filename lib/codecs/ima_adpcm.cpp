#include "ima_adpcm.h"

#include "blocks.h"

#include "../messages.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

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

inline int16_t load16(const uint8_t *p)
{
    return static_cast<int16_t>(p[0] | (p[1] << 8));
}

// The difference a code adds to (bit 3 clear) or takes from the predictor.
inline int32_t code_difference(int32_t step, int code)
{
    int32_t diff = step >> 3;
    if (code & 4)
        diff += step;
    if (code & 2)
        diff += step >> 1;
    if (code & 1)
        diff += step >> 2;
    return diff;
}

inline int32_t apply_code(int32_t predictor, int32_t step, int code)
{
    int32_t diff = code_difference(step, code);
    if (code & 8) {
        predictor -= diff;
        return predictor < -32768 ? -32768 : predictor;
    }
    predictor += diff;
    return predictor > 32767 ? 32767 : predictor;
}

// (4 |d|) / step, at most 7: three compare-and-subtract steps of a binary
// division, shorter than a division on the coder's dependency chain. A
// quotient of 8 or more leaves every step taken, which is the cap of 7.
inline int32_t code_magnitude(int32_t d, int32_t step)
{
    int32_t a = 4 * (d < 0 ? -d : d);
    int32_t m = 0;
    int32_t s4 = 4 * step, s2 = 2 * step;
    if (a >= s4) {
        m = 4;
        a -= s4;
    }
    if (a >= s2) {
        m |= 2;
        a -= s2;
    }
    return m | (a >= step);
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
int search_index(int channels, int ch, const int16_t *in, uint32_t frames, int start, int radius)
{
    int best = start;
    int32_t best_error = trial_error(channels, ch, in, frames, start);
    window w = window_around(start, radius);
    int lower = start, upper = start;
    auto probe = [&](int index) {
        int32_t error = trial_error(channels, ch, in, frames, index, best_error);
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

} // namespace

void ima_adpcm_init_state_table()
{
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
    if (samples_per_channel == 0)
        return;
    for (int ch = 0; ch < channels; ch++) {
        int index = step_indexes[ch];
        index = index < 0 ? 0 : index > MAX_INDEX ? MAX_INDEX : index;
        if (radius > 0)
            index = search_index(channels, ch, in, samples_per_channel, index, radius);
        step_indexes[ch] =
            code_channel<true>(channels, ch, in, samples_per_channel, index, block, nullptr);
    }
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
