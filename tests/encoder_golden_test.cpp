// The ADPCM encoders and the "resample" and "polyphase" converters must
// write exactly the bytes they wrote before their inner loops were made
// faster. Each case codes or converts a signal and compares a 64-bit FNV-1a
// hash of the output with the hash recorded from the plain scalar code.
// A mismatch prints the new hash; only a deliberate change of the output
// may update the table. Every vector instruction set the processor has is
// run in turn, down to the plain scalar code.
#include "codecs/ima_adpcm.h"
#include "codecs/ms_adpcm.h"
#include "cpu_features.h"
#include "job_thread.h"
#include "sound.h"
#include "stream.h"
#include "wav_support.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// The hash so far goes in as h and comes back, so chained calls over pieces give the same value as
// one call over the joined bytes. With bytes 0 the loop does not run and h is returned untouched,
// which is why a null pointer is allowed then.
uint64_t fnv1a(const void *data, size_t bytes, uint64_t h = 0xcbf29ce484222325ull)
{
    // Bytes are read as unsigned; a signed char would be sign-extended before the XOR and would
    // change the upper bits of the hash.
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < bytes; i++)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// The values index signal_names, so both lists must keep the same order.
enum signal_kind { NOISE, SQUARE, SILENCE, SWEEP };
const char *const signal_names[] = {"noise", "square", "silence", "sweep"};

// One value in -1 .. 1 of frame i of channel c; channels differ so that a
// mix-up between them shows.
double signal_value(signal_kind kind, size_t i, int c, uint32_t &seed)
{
    switch (kind) {
    case NOISE:
        // The generator wraps modulo 2^32 and steps once per call through the caller's seed. The
        // noise therefore depends on the order of the calls, and the other kinds leave the seed
        // alone.
        seed = seed * 1664525u + 1013904223u;
        // Read as signed, the 32 bits cover -2^31 to 2^31 - 1, so the result reaches -1 exactly
        // but stays just below 1.
        return static_cast<int32_t>(seed) / 2147483648.0;
    // The half period and the offset both grow with the channel. Channel 0 flips every 37 frames.
    // Channel 1 flips every 40 and starts 7 frames in, so its first run of -1 covers only frames 0
    // to 32.
    case SQUARE:
        return ((i + 7 * static_cast<size_t>(c)) / (37 + 3 * static_cast<size_t>(c))) % 2 ? 1.0
                                                                                          : -1.0;
    case SILENCE:
        return 0;
    case SWEEP: {
        // 20 Hz to about 20 kHz at 44.1 kHz over 8000 frames.
        double t = static_cast<double>(i) / 44100.0;
        // The frequency is the derivative of the phase, 20 + 110000 t Hz, which is about 19975 Hz
        // at frame 8000. Longer signals pass 22050 Hz near frame 8832 and fold back from there.
        // The channel number is added as a phase in radians.
        return 0.9 * std::sin(2 * M_PI * (20 * t + 55000 * t * t) + c);
    }
    }
    // Reached only with a value outside the enumeration, since each case above returns.
    return 0;
}

// Interleaved samples, frame by frame. The seed is fixed, so equal arguments give equal signals.
// Noise is drawn in channel order within each frame, so swapping the two loops would change the
// noise of multichannel signals and with it their hashes.
std::vector<int16_t> signal16(signal_kind kind, size_t frames, int channels)
{
    std::vector<int16_t> v(frames * static_cast<size_t>(channels));
    uint32_t seed = 12345;
    for (size_t i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++) {
            // Full scale is not symmetric: -1.0 becomes -32768, which fits, but 1.0 becomes 32768
            // and is cut to 32767 below. Other values are truncated toward zero by the cast.
            double x = signal_value(kind, i, c, seed) * 32768.0;
            v[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                static_cast<int16_t>(x > 32767 ? 32767 : x);
        }
    return v;
}

// The mono input of the converters, at full 32-bit scale and with a seed of its own.
std::vector<audio_sample> signal32(signal_kind kind, size_t frames)
{
    std::vector<audio_sample> v(frames);
    uint32_t seed = 777;
    for (size_t i = 0; i < frames; i++) {
        // 1.0 would become 2147483648, one more than a 32-bit integer holds, and converting that
        // would be undefined, so it is limited first. A double holds both limits exactly.
        double x = signal_value(kind, i, 0, seed) * 2147483648.0;
        v[i] = static_cast<audio_sample>(x > 2147483647.0 ? 2147483647.0 : x);
    }
    return v;
}

// ------------------------------------------------------------ encoders

enum codec { IMA, MS };

// One row of the encoder table. The same hash must come out of each vector level and each way of
// splitting the work, so a row has only one.
struct encoder_case {
    codec kind;
    signal_kind signal;
    int channels;
    // Counted per channel, so a block codes samples_per_block * channels input values.
    uint32_t samples_per_block;
    // Covers the bytes of the coded blocks in order and then the coder state left after the last
    // one.
    uint64_t hash;
};

// The size of a whole block with all its channels, in bytes. The buffers below are allocated from
// it.
uint32_t block_bytes(codec kind, int channels, uint32_t spb)
{
    return kind == IMA ? ima_adpcm_bytes_per_block(channels, spb)
                       : ms_adpcm_bytes_per_block(channels, spb);
}

// Codes one block of interleaved frames. state has one entry per channel, which the coder reads
// and updates, so blocks must be coded in order with the same array. The 9 given to IMA also
// appears in encode_channels and encode_hash; the three must agree for their bytes to be
// comparable.
void encode_block(codec kind, int channels, const int16_t *frames, uint32_t spb, int32_t *state,
                  uint8_t *block, uint32_t block_size)
{
    if (kind == IMA)
        ima_adpcm_block_encode(channels, frames, spb, state, block, 9);
    else
        ms_adpcm_block_encode(channels, frames, spb, state, block, block_size);
}

// Channels first .. first + count - 1 of a block, as the writer's workers
// code them: into a zeroed block of their own.
void encode_channels(codec kind, int channels, int first, int count, const int16_t *frames,
                     uint32_t spb, int32_t *state, uint8_t *block, uint32_t block_size)
{
    // The caller reuses one buffer for each run of channels and ORs it into the block, so bits
    // left by the run before would end up in the result.
    memset(block, 0, block_size);
    if (kind == IMA)
        ima_adpcm_encode_channels(channels, first, count, frames, spb, state, block, 9);
    else
        ms_adpcm_encode_channels(channels, first, count, frames, spb, state, block);
}

// Codes whole blocks one after another, as the WAV writer does, so that
// the step index or delta carried between blocks is covered too. With run
// 0 the whole-block coder codes them; with run -1 (IMA) the search split
// into the trials from every index, the choice and the coding; otherwise the
// channels are coded apart in runs of `run` and their blocks ORed together.
uint64_t encode_hash(const encoder_case &c, int run = 0)
{
    // Split so that about 6000 frames are coded: 505 samples per block give 11 blocks, 9 give 666
    // and 2 give 3000. From 3000 up the count is held at 2, because at least one state has to be
    // carried from block to block.
    const uint32_t spb = c.samples_per_block;
    const size_t blocks = spb >= 3000 ? 2 : 6000 / spb;
    std::vector<int16_t> in = signal16(c.signal, blocks * spb, c.channels);
    const uint32_t block_size = block_bytes(c.kind, c.channels, spb);
    // part receives a single run of channels and is used only when run is above 0; block collects
    // the whole result.
    std::vector<uint8_t> block(block_size), part(block_size);
    // The coder starts from zero for each channel, as in blocks_one_by_one. The vector lives
    // outside the block loop, which is what carries the state forward.
    std::vector<int32_t> state(static_cast<size_t>(c.channels), 0);
    // Called before the first block is coded. It runs again for each case and each level, so it
    // has to allow repeated calls.
    ima_adpcm_init_state_table();
    // Hashing no bytes just yields the start value, to which the blocks are then added one by one.
    uint64_t h = fnv1a(nullptr, 0);
    for (size_t b = 0; b < blocks; b++) {
        const int16_t *frames = in.data() + b * spb * static_cast<size_t>(c.channels);
        // The whole-block coder gets the buffer with the previous block still in it, so a byte it
        // failed to write would show in the hash. The other two ways need a cleared block: the
        // runs are ORed into it.
        if (run == 0)
            encode_block(c.kind, c.channels, frames, spb, state.data(), block.data(), block_size);
        else
            std::fill(block.begin(), block.end(), 0);
        // One lane per channel, so a case may not have more channels than IMA_CODING_LANES.
        ima_lane lanes[IMA_CODING_LANES];
        // The test of run in the loop condition skips this step unless run is -1. All channels
        // pick their index here before any of them is coded.
        for (int ch = 0; run < 0 && ch < c.channels; ch++) {
            ima_trials trials;
            // Tries the channel from every start index and keeps the results in trials, from which
            // the choice is made without coding again.
            ima_adpcm_channel_trials(c.channels, ch, frames, spb, &trials);
            // The choice takes the index carried from the previous block, so it has to come before
            // state[ch] is overwritten on the next line.
            int index = ima_adpcm_choose_index(trials, state[ch], 9);
            // ends[index] is where coding from the chosen index finishes. It is known before the
            // block is coded and becomes the state for the next block.
            state[ch] = trials.ends[index];
            // The lanes share one block; each lane names its channel, which tells the coder where
            // its codes belong.
            lanes[ch] = {frames, ch, index, block.data()};
        }
        if (run < 0)
            ima_adpcm_encode_lanes(c.channels, spb, lanes, c.channels);
        // The last run may be short: 5 channels in runs of 2 are coded as 0-1, 2-3 and 4 alone.
        // With one channel, runs of 1 and of 2 come to the same thing.
        for (int first = 0; run > 0 && first < c.channels; first += run) {
            encode_channels(c.kind, c.channels, first, std::min(run, c.channels - first), frames,
                            spb, state.data(), part.data(), block_size);
            // ORing works only if each run leaves the bits of other channels at zero. Overlapping
            // bits would alter the block and so the hash.
            for (uint32_t i = 0; i < block_size; i++)
                block[i] |= part[i];
        }
        h = fnv1a(block.data(), block.size(), h);
    }
    // The final state is hashed as well. A wrong value carried out of the last block would
    // otherwise go unseen, as no later block depends on it.
    return fnv1a(state.data(), state.size() * sizeof(int32_t), h);
}

// Needs no setup; it only carries the table row to the tests.
class EncoderGolden : public testing::TestWithParam<encoder_case>
{
};

// Runs check at every vector level the processor offers, widest last.
template <class Check> void at_every_simd_level(Check check)
{
    // The levels are in rising order, so the first one the processor lacks ends the loop.
    for (simd_level level : {SIMD_NONE, SIMD_AVX2, SIMD_AVX512}) {
        if (level > simd_supported())
            break;
        // A global limit, so it must be set before check runs the code under test.
        simd_ceiling = level;
        check(level);
    }
    // The highest level, which means no limit, so tests that run afterwards use whatever the
    // processor supports.
    simd_ceiling = SIMD_AVX512;
}

TEST_P(EncoderGolden, SameBytesAsBefore)
{
    const encoder_case &c = GetParam();
    at_every_simd_level([&](simd_level level) {
        // The hash is printed last because std::hex stays in force on the stream; the counts
        // before it must still come out in decimal. The text has the form of a table entry.
        uint64_t h = encode_hash(c);
        EXPECT_EQ(h, c.hash) << (c.kind == IMA ? "IMA " : "MS ") << signal_names[c.signal] << ' '
                             << c.channels << " channels, " << c.samples_per_block
                             << " samples per block, vector level " << level << ": hash 0x"
                             << std::hex << h << "ull";
    });
}

// The channels coded apart, one at a time and in pairs (the pair kernels),
// and IMA's search split in two give the same bytes.
TEST_P(EncoderGolden, SameBytesWithChannelsCodedApart)
{
    const encoder_case &c = GetParam();
    at_every_simd_level([&](simd_level level) {
        // -1 is the split IMA search, which the MS coder has no counterpart for. 1 and 2 are the
        // numbers of channels coded at a time.
        for (int run : {-1, 1, 2}) {
            if (run < 0 && c.kind != IMA)
                continue;
            // Compared with the same hash as the whole-block coder, so a failure here while
            // SameBytesAsBefore passes points at the split paths.
            EXPECT_EQ(encode_hash(c, run), c.hash)
                << (c.kind == IMA ? "IMA " : "MS ") << signal_names[c.signal] << ' ' << c.channels
                << " channels, " << c.samples_per_block << " samples per block, runs of " << run
                << ", vector level " << level;
        }
    });
}

// An IMA block stores its first sample in the header and the rest in groups of 8 codes, so 9, 505
// and 2041 fill their groups: 505 is 1 + 63 * 8. 100 leaves 99 codes, twelve groups and 3 over. An
// MS block of 2 samples is a header without codes. The row number is part of the test name, so a
// row inserted in the middle renames those after it.
const encoder_case encoder_cases[] = {
    // clang-format off
    {IMA, NOISE, 1, 9, 0x1e74c5eb6c882d15ull},
    {IMA, NOISE, 1, 505, 0xc22608a0f5b1ca35ull},
    {IMA, NOISE, 1, 2041, 0x6b3b3aad46def771ull},
    {IMA, NOISE, 2, 9, 0xafddd1ae7ccc5fa2ull},
    {IMA, NOISE, 2, 505, 0x6b7283cf8e3c25a8ull},
    {IMA, NOISE, 2, 2041, 0x7300c43678d57d84ull},
    {IMA, NOISE, 5, 9, 0x22874f724a3eef12ull},
    {IMA, NOISE, 5, 505, 0x2bd3f17a07558844ull},
    {IMA, NOISE, 5, 2041, 0xe79f43bf5319feb9ull},
    {IMA, SQUARE, 1, 9, 0x26d19ead56ed19c0ull},
    {IMA, SQUARE, 1, 505, 0x724704546cbd79e5ull},
    {IMA, SQUARE, 1, 2041, 0xf21a445430f5ae67ull},
    {IMA, SQUARE, 2, 9, 0xd6b33f6253e5e135ull},
    {IMA, SQUARE, 2, 505, 0xa0f1f57b9749b1d8ull},
    {IMA, SQUARE, 2, 2041, 0x69d943e000583853ull},
    {IMA, SQUARE, 5, 9, 0x66a8f641fc1fb1a1ull},
    {IMA, SQUARE, 5, 505, 0x6969c59830ebe32eull},
    {IMA, SQUARE, 5, 2041, 0x505342930a94a4c3ull},
    {IMA, SILENCE, 1, 9, 0x95ed472355857835ull},
    {IMA, SILENCE, 1, 505, 0xd2c78fba1afb2ff5ull},
    {IMA, SILENCE, 1, 2041, 0xebff0c419574b3f5ull},
    {IMA, SILENCE, 2, 9, 0x554c2ab2cbc9a45ull},
    {IMA, SILENCE, 2, 505, 0x10ce8d35d823f1c5ull},
    {IMA, SILENCE, 2, 2041, 0xf7fd138c1db79c5ull},
    {IMA, SILENCE, 5, 9, 0xc0e5c1766fc96e75ull},
    {IMA, SILENCE, 5, 505, 0x384736b418cf9535ull},
    {IMA, SILENCE, 5, 2041, 0x9d3b03de9ed42935ull},
    {IMA, SWEEP, 1, 9, 0xf79952ddca6f31cfull},
    {IMA, SWEEP, 1, 505, 0x415492d48372d288ull},
    {IMA, SWEEP, 1, 2041, 0x4057db93c0a0ae2eull},
    {IMA, SWEEP, 2, 9, 0x51ec1d744acd2257ull},
    {IMA, SWEEP, 2, 505, 0xd0783a78103946bdull},
    {IMA, SWEEP, 2, 2041, 0x1a53fc15a593ec73ull},
    {IMA, SWEEP, 5, 9, 0x6a2c81c7243550dull},
    {IMA, SWEEP, 5, 505, 0x6a80bc4cf439efc9ull},
    {IMA, SWEEP, 5, 2041, 0xcece0701902895b7ull},
    // Sizes the WAV writer never asks for: a last group of codes left part full.
    {IMA, NOISE, 5, 100, 0x1b4b425ac3f46eaull},
    {IMA, SWEEP, 2, 100, 0xb097b24763fe95d5ull},
    {IMA, SQUARE, 1, 12, 0x6179437bcd5342c2ull},
    {MS, NOISE, 1, 2, 0xf72c364fe5df5949ull},
    {MS, NOISE, 1, 33, 0x72d94e7031c64193ull},
    {MS, NOISE, 1, 244, 0x7121b59ce1fac287ull},
    {MS, NOISE, 1, 1012, 0xe9a154325f1a5421ull},
    {MS, NOISE, 2, 2, 0xc8941f07dc6c982dull},
    {MS, NOISE, 2, 33, 0x19df8211ca07fa1ull},
    {MS, NOISE, 2, 244, 0x9671099a5ffd9c27ull},
    {MS, NOISE, 2, 1012, 0x482791458ff8cc03ull},
    {MS, NOISE, 5, 2, 0x626a7bcbe7688b92ull},
    {MS, NOISE, 5, 33, 0xae04fb423ea87e9aull},
    {MS, NOISE, 5, 244, 0xaa94a614c73913ull},
    {MS, NOISE, 5, 1012, 0xe5ae69c5fee02cc6ull},
    {MS, SQUARE, 1, 2, 0x3bf6023926c3f477ull},
    {MS, SQUARE, 1, 33, 0x1e69b744bb78f533ull},
    {MS, SQUARE, 1, 244, 0x4473108a51d8f609ull},
    {MS, SQUARE, 1, 1012, 0x927debc3fb3af655ull},
    {MS, SQUARE, 2, 2, 0xbde7ffc7cb2a85c3ull},
    {MS, SQUARE, 2, 33, 0xa4e069a9d6e2708ull},
    {MS, SQUARE, 2, 244, 0x75e3d2521605b97cull},
    {MS, SQUARE, 2, 1012, 0x7a33155a71b3a29ull},
    {MS, SQUARE, 5, 2, 0x815487cf0490debbull},
    {MS, SQUARE, 5, 33, 0x4f9a75f0ab15e92cull},
    {MS, SQUARE, 5, 244, 0x4b16ed1be2c79477ull},
    {MS, SQUARE, 5, 1012, 0x6097e251a77a1091ull},
    {MS, SILENCE, 1, 2, 0xcb47ff84c7f975a5ull},
    {MS, SILENCE, 1, 33, 0x172044552b2f9547ull},
    {MS, SILENCE, 1, 244, 0x60b68298a3834d05ull},
    {MS, SILENCE, 1, 1012, 0x4628a353ac822835ull},
    {MS, SILENCE, 2, 2, 0xe19f4df32a372225ull},
    {MS, SILENCE, 2, 33, 0x8ad524a8c9eee1ffull},
    {MS, SILENCE, 2, 244, 0xd311000032feb3e5ull},
    {MS, SILENCE, 2, 1012, 0xad9517390acb1405ull},
    {MS, SILENCE, 5, 2, 0x86bbd83e52c5eba5ull},
    {MS, SILENCE, 5, 33, 0x634521e3cd4d4fbfull},
    {MS, SILENCE, 5, 244, 0xc08c12d53fe04085ull},
    {MS, SILENCE, 5, 1012, 0xe9099a0c88aecf95ull},
    {MS, SWEEP, 1, 2, 0x2966716ac943626aull},
    {MS, SWEEP, 1, 33, 0xfcf98863fcf241ebull},
    {MS, SWEEP, 1, 244, 0xb9368f7b396c4b0full},
    {MS, SWEEP, 1, 1012, 0x3e33944324cbba8bull},
    {MS, SWEEP, 2, 2, 0xa41ab69c522bb91dull},
    {MS, SWEEP, 2, 33, 0x6a2fd577385f189full},
    {MS, SWEEP, 2, 244, 0x893bde2f98b7ec3full},
    {MS, SWEEP, 2, 1012, 0x8eddc752f7d6d722ull},
    {MS, SWEEP, 5, 2, 0xec912074daa7e005ull},
    {MS, SWEEP, 5, 33, 0x70ae128057b72437ull},
    {MS, SWEEP, 5, 244, 0x9e2cd4006cb12224ull},
    {MS, SWEEP, 5, 1012, 0x6d5952b2e7d5961eull},
    // clang-format on
};

// Test names from the case's fields: gtest's default names print the bytes
// of the record, pointers included, which change from run to run.
INSTANTIATE_TEST_SUITE_P(Table, EncoderGolden, testing::ValuesIn(encoder_cases),
                         [](const testing::TestParamInfo<encoder_case> &info) {
                             const encoder_case &c = info.param;
                             // Names may hold only letters, digits and underscores and must be
                             // unique. The signal is left out, so the index tells rows apart: the
                             // noise and square rows for mono IMA at 9 samples become ima_1ch_9_0
                             // and ima_1ch_9_9.
                             return std::string(c.kind == IMA ? "ima" : "ms") + "_" +
                                    std::to_string(c.channels) + "ch_" +
                                    std::to_string(c.samples_per_block) + "_" +
                                    std::to_string(info.index);
                         });

// ------------------------------------------------- the WAV writer's batches

// What the writer must write: whole blocks coded one after another on one
// thread, the last one zero-padded.
std::string blocks_one_by_one(codec kind, int channels, std::vector<int16_t> in, uint32_t spb)
{
    // Samples of all channels in one block, the step by which the input is walked.
    const size_t block_samples = spb * static_cast<size_t>(channels);
    // Rounds up to whole blocks, and resize fills the new samples with zeros. 100 stereo frames at
    // 505 per block are 200 samples and grow to 1010. Empty input stays empty and gives no blocks.
    // The vector is taken by value so that the caller's copy keeps its length.
    in.resize((in.size() + block_samples - 1) / block_samples * block_samples);
    const uint32_t block_size = block_bytes(kind, channels, spb);
    std::vector<uint8_t> block(block_size);
    // Carried over the whole input without a reset. The writer must hand the state on across its
    // batches in the same way to match.
    std::vector<int32_t> state(static_cast<size_t>(channels), 0);
    ima_adpcm_init_state_table();
    std::string out;
    for (size_t at = 0; at < in.size(); at += block_samples) {
        encode_block(kind, channels, in.data() + at, spb, state.data(), block.data(), block_size);
        out.append(reinterpret_cast<const char *>(block.data()), block_size);
    }
    return out;
}

// Writes 16-bit samples through the WAV writer, 1000 at a time, flushing
// before the close as the front end does, or not; the data chunk.
std::string written_data(codec kind, int channels, const std::vector<int16_t> &in, bool flush)
{
    temp_dir dir;
    const std::string path = dir.file("out.wav");
    signal_info info = wav_test::signal(
        44100, SIZE_WORD, kind == IMA ? ENCODING_IMA_ADPCM : ENCODING_ADPCM, channels);
    sound_stream *s = open_write(path.c_str(), &info, "wav", nullptr, nullptr, nullptr);
    EXPECT_NE(s, nullptr);
    // The function returns a value, so the ASSERT macros, which return nothing, cannot be used.
    // The empty string then also fails the caller's comparison.
    if (!s)
        return "";
    std::vector<audio_sample> v(in.size());
    // Places the 16 bits in the upper half of the sample. The shift is done unsigned because
    // shifting a negative number left was undefined before C++20; -1 becomes 0xFFFF0000, which is
    // -65536.
    for (size_t i = 0; i < in.size(); i++)
        v[i] = static_cast<audio_sample>(static_cast<uint32_t>(in[i]) << 16);
    // 1000 is a multiple of 1, 2 and 5, so each call passes whole frames, yet it does not match
    // the block sizes: a stereo IMA block is 1010 samples. Blocks are therefore put together from
    // several calls. The last call may be shorter.
    for (size_t at = 0; at < v.size(); at += 1000)
        EXPECT_GT(stream_write(s, v.data() + at,
                               static_cast<long>(std::min<size_t>(1000, v.size() - at))),
                  0);
    // Both ways must give the same file: flushing early may not pad or split a block that is not
    // yet full, nor lose one that is.
    if (flush) {
        EXPECT_EQ(stream_flush(s), 0);
    }
    // The file is read only after the close, which has to finish the last block if there was no
    // flush.
    EXPECT_EQ(stream_close(s), 0);
    stream_free(s);
    std::string file = read_file(path);
    // The search starts behind the 12 bytes of RIFF, size and WAVE. The 8 bytes skipped next are
    // the chunk's name and its 32-bit size. Everything up to the end of the file is returned, so
    // anything written after the samples would fail the comparison.
    size_t at = file.find("data", 12);
    return at == std::string::npos ? "" : file.substr(at + 8);
}

// Through the writer's batches, on worker threads and inline, at the
// vector levels with and without IMA's trials ahead: lengths of
// less than a block, of whole blocks inside one batch, of several batches
// ending inside a block, and of exactly two batches of stereo IMA and MS.
TEST(EncoderBatches, WriterGivesTheBytesOfBlocksCodedOneByOne)
{
    // Whole blocks plus single frames, so that one list serves both codecs although their block
    // sizes differ. 277 and 123 come to 277 * 505 + 123 = 140008 frames for IMA.
    struct length {
        size_t blocks, frames;
    };
    // The switch is global, so its value is kept and put back at the end for the tests that
    // follow.
    const bool threads_before = job_threads_enabled;
    for (codec kind : {IMA, MS})
        for (int channels : {1, 2, 5})
            for (length l :
                 {length{0, 100}, length{3, 0}, length{277, 123}, length{258, 0}, length{536, 0}}) {
                // 258 blocks are two batches of 129 for stereo IMA, and 536 are two of 268 for
                // stereo MS. These lengths and block sizes follow the writer's own, so a change of
                // its batches calls for new lengths here to keep hitting the exact boundary.
                const uint32_t spb = kind == IMA ? 505 : 244; // the writer's block sizes
                const size_t frames = l.blocks * spb + l.frames;
                std::vector<int16_t> in = signal16(SWEEP, frames, channels);
                // Computed once per length and compared with each combination below, since neither
                // the level nor the threads may affect the bytes.
                std::string expected = blocks_one_by_one(kind, channels, in, spb);
                at_every_simd_level([&](simd_level level) {
                    // Leaves only the lambda; the loop in at_every_simd_level goes on with the
                    // next level.
                    if (level == SIMD_NONE)
                        return; // codes as the AVX2 level does, only slower
                    for (bool threads : {true, false})
                        for (bool flush : {true, false}) {
                            // Set before written_data opens its stream, so that the writer sees it
                            // from the start.
                            job_threads_enabled = threads;
                            // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print
                            // both strings, which are long binary data.
                            EXPECT_TRUE(written_data(kind, channels, in, flush) == expected)
                                << (kind == IMA ? "IMA " : "MS ") << channels << " channels, "
                                << frames << " frames, threads " << threads << ", flush " << flush
                                << ", vector level " << level;
                        }
                });
            }
    job_threads_enabled = threads_before;
}

// With few processors the writer codes runs of channels on fewer workers,
// and IMA searches instead of running its trials ahead: the same bytes.
TEST(EncoderBatches, FewProcessorsGiveTheSameBytes)
{
    // The processors this thread may use now, kept so that the full set can be put back after each
    // round.
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    for (int processors : {2, 3}) {
        // A machine with fewer processors than the round needs skips it.
        if (CPU_COUNT(&all) < processors)
            continue;
        cpu_set_t few;
        CPU_ZERO(&few);
        // Takes the first processors from the allowed set rather than numbers 0, 1 and 2, which
        // may be barred to this process, as in a container.
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < processors; cpu++)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &few);
                taken++;
            }
        // The mask applies to the calling thread and is inherited by threads it starts later, so
        // it has to be in place before the writer is opened.
        ASSERT_EQ(sched_setaffinity(0, sizeof few, &few), 0);
        for (codec kind : {IMA, MS})
            for (int channels : {2, 5}) {
                const uint32_t spb = kind == IMA ? 505 : 244;
                // 277 whole blocks and a part of one, the length that spans several batches and
                // ends inside a block in the test above.
                std::vector<int16_t> in = signal16(NOISE, 277 * spb + 123, channels);
                // An EXPECT, not an ASSERT: a failure must not return from the test before the
                // processor mask is restored.
                EXPECT_TRUE(written_data(kind, channels, in, true) ==
                            blocks_one_by_one(kind, channels, in, spb))
                    << (kind == IMA ? "IMA " : "MS ") << channels << " channels, " << processors
                    << " processors";
            }
        // Gives back the full set before the next round and before other tests run.
        sched_setaffinity(0, sizeof all, &all);
    }
}

// ---------------------------------------------------------- converters

struct converter_case {
    // The name by which find_effect looks up the converter.
    const char *effect;
    const char *option; // one argument, or null
    uint32_t in_rate, out_rate;
    signal_kind signal;
    // Counted in samples, which equal frames as the converters run in mono. Rows that differ only
    // in these sizes carry the same hash: how the stream is cut up may not alter the output.
    size_t in_block, out_room; // offered per flow call
    uint64_t hash;
};

// Drives one instance as the engine does: blocks of input against limited
// output room, then the drain until it ends.
uint64_t convert_hash(const converter_case &c, size_t frames)
{
    // buf holds the output of a single call and is as large as the room offered, so the handler is
    // never told of more space than there is.
    std::vector<audio_sample> in = signal32(c.signal, frames), out, buf(c.out_room);
    effect_instance e{};
    EXPECT_EQ(find_effect(&e, c.effect), 0);
    // getopts takes writable char pointers, so the literal is copied into a string that lives to
    // the end of the function. Without an option argv[0] points to an empty string, but the count
    // of 0 says there are no arguments.
    std::string option = c.option ? c.option : "";
    char *argv[] = {option.data()};
    EXPECT_EQ(e.handler->getopts(&e, c.option ? 1 : 0, argv), 0);
    // The formats are filled in after the options are parsed and before start, which needs both
    // rates to set up the conversion.
    e.ininfo = {c.in_rate, SIZE_WORD, ENCODING_SIGNED, 1, 0};
    e.outinfo = {c.out_rate, SIZE_WORD, ENCODING_SIGNED, 1, 0};
    EXPECT_EQ(e.handler->start(&e), 0);
    for (size_t pos = 0; pos < in.size();) {
        // Both counts go in as what is offered and come back as what was used and produced. The
        // input offer shrinks at the end, so the handler is never pointed past the signal.
        size_t isamp = std::min(c.in_block, in.size() - pos), osamp = c.out_room;
        EXPECT_EQ(e.handler->flow(&e, in.data() + pos, buf.data(), &isamp, &osamp), 0);
        // A call that neither takes nor gives would be repeated forever with the same arguments,
        // so it is reported as a failure and the loop ends. Taking no input while giving output is
        // fine and happens when the output room is small.
        if (isamp == 0 && osamp == 0) {
            ADD_FAILURE() << "stalled at input " << pos;
            break;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(osamp));
        // Only what was consumed is skipped; the rest is offered again in the next call.
        pos += isamp;
    }
    // The limit stops a drain that never ends. It leaves enough calls for the row with room for
    // one sample, whose whole output is only about 20000 * 48000 / 44100 = 21769 samples.
    for (int calls = 0; calls < 100000; calls++) {
        size_t osamp = c.out_room;
        int r = e.handler->drain(&e, buf.data(), &osamp);
        // Appended before the test for the end, since the call that returns STATUS_EOF may still
        // deliver samples.
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(osamp));
        if (osamp == 0 || r == STATUS_EOF)
            break;
    }
    e.handler->stop(&e);
    // The length counts too, as more or fewer samples change the hash even if they are zeros.
    return fnv1a(out.data(), out.size() * sizeof(audio_sample));
}

// Like EncoderGolden, it only hands the row to the test.
class ConverterGolden : public testing::TestWithParam<converter_case>
{
};

// The converters run their filters on a worker thread, or inline when
// they have none: both give the same bytes.
TEST_P(ConverterGolden, SameBytesAsBefore)
{
    const converter_case &c = GetParam();
    for (bool threads : {true, false}) {
        // Set before convert_hash starts the effect, as the choice between worker and inline has
        // to be in place by then.
        job_threads_enabled = threads;
        at_every_simd_level([&](simd_level level) {
            // 20000 frames at once exceed the largest blocks of 8192, so even those rows take
            // several flow calls.
            uint64_t h = convert_hash(c, 20000);
            EXPECT_EQ(h, c.hash) << c.effect << ' ' << (c.option ? c.option : "") << ' '
                                 << c.in_rate << " -> " << c.out_rate << ' '
                                 << signal_names[c.signal] << ", blocks " << c.in_block << '/'
                                 << c.out_room << ", vector level " << level << ", threads "
                                 << threads << ": hash 0x" << std::hex << h << "ull";
        });
    }
    // Threads on is the state left for later tests, whatever it was before.
    job_threads_enabled = true;
}

// Silence rows with the same pair of rates carry the same hash for both effects and for -q: the
// outputs are identical there, so these rows mainly guard the number of samples. The sweep rows
// with small blocks repeat the hash of the 8192 row above them on purpose, and a changed output
// must update them together.
const converter_case converter_cases[] = {
    // clang-format off
    {"resample", nullptr, 44100, 48000, NOISE, 8192, 8192, 0xb481d8239af56663ull},
    {"resample", nullptr, 44100, 48000, SQUARE, 8192, 8192, 0x656d755bc3fe005dull},
    {"resample", nullptr, 44100, 48000, SILENCE, 8192, 8192, 0xdcea924524b4de75ull},
    {"resample", nullptr, 44100, 48000, SWEEP, 8192, 8192, 0xbe893e139d0ce7edull},
    {"resample", nullptr, 44100, 48000, SWEEP, 1000, 333, 0xbe893e139d0ce7edull},
    {"resample", nullptr, 44100, 48000, SWEEP, 1, 7, 0xbe893e139d0ce7edull},
    {"resample", nullptr, 48000, 8000, NOISE, 8192, 8192, 0xf00f34e5bfc4f0c4ull},
    {"resample", nullptr, 48000, 8000, SQUARE, 8192, 8192, 0xf263a39ce8976569ull},
    {"resample", nullptr, 48000, 8000, SILENCE, 8192, 8192, 0x8b47965676f43305ull},
    {"resample", nullptr, 48000, 8000, SWEEP, 8192, 8192, 0x1912ed01c2e20dffull},
    {"resample", nullptr, 48000, 8000, SWEEP, 1000, 333, 0x1912ed01c2e20dffull},
    {"resample", nullptr, 8000, 44100, NOISE, 8192, 8192, 0x5a894075a69040a8ull},
    {"resample", nullptr, 8000, 44100, SQUARE, 8192, 8192, 0x632e267741f46167ull},
    {"resample", nullptr, 8000, 44100, SILENCE, 8192, 8192, 0xb8650aed8665ee45ull},
    {"resample", nullptr, 8000, 44100, SWEEP, 8192, 8192, 0x6e96e40e975c6f08ull},
    {"resample", nullptr, 8000, 44100, SWEEP, 1000, 333, 0x6e96e40e975c6f08ull},
    {"resample", nullptr, 48000, 44100, NOISE, 8192, 8192, 0x456fcc3d945f65d7ull},
    {"resample", nullptr, 48000, 44100, SQUARE, 8192, 8192, 0x4eeb1c988da01d84ull},
    {"resample", nullptr, 48000, 44100, SILENCE, 8192, 8192, 0x5f7d6a65d50aadd5ull},
    {"resample", nullptr, 48000, 44100, SWEEP, 8192, 8192, 0xd4b458dbf7932132ull},
    {"resample", nullptr, 48000, 44100, SWEEP, 1000, 333, 0xd4b458dbf7932132ull},
    {"resample", "-q", 44100, 48000, NOISE, 8192, 8192, 0x801b05fc45b62ac1ull},
    {"resample", "-q", 44100, 48000, SQUARE, 8192, 8192, 0x1bdd8201101788b9ull},
    {"resample", "-q", 44100, 48000, SILENCE, 8192, 8192, 0xdcea924524b4de75ull},
    {"resample", "-q", 44100, 48000, SWEEP, 8192, 8192, 0xce7318624f3ce7e4ull},
    {"resample", "-q", 44100, 48000, SWEEP, 1000, 333, 0xce7318624f3ce7e4ull},
    {"resample", nullptr, 44100, 48001, NOISE, 8192, 8192, 0x1457eef4c5abd953ull},
    {"resample", nullptr, 44100, 48001, SQUARE, 8192, 8192, 0x871a4ebfe18a107bull},
    {"resample", nullptr, 44100, 48001, SILENCE, 8192, 8192, 0x7b4c8bf3fa08ec45ull},
    {"resample", nullptr, 44100, 48001, SWEEP, 8192, 8192, 0x329dbd8e2832203eull},
    {"resample", nullptr, 44100, 48001, SWEEP, 1000, 333, 0x329dbd8e2832203eull},
    // Few input samples between outputs of one phase: the windows of two
    // products are loaded at once.
    {"resample", nullptr, 32000, 48000, SWEEP, 8192, 8192, 0xceaecb13dfce0742ull},
    {"resample", nullptr, 8000, 16000, NOISE, 8192, 8192, 0x4280244b7796f9b7ull},
    {"resample", nullptr, 16000, 8000, SWEEP, 1000, 333, 0xf507b96bb3941069ull},
    {"polyphase", nullptr, 44100, 48000, NOISE, 8192, 8192, 0x50a8391daf93d003ull},
    {"polyphase", nullptr, 44100, 48000, SQUARE, 8192, 8192, 0x39e6e8b89a087440ull},
    {"polyphase", nullptr, 44100, 48000, SILENCE, 8192, 8192, 0xdcea924524b4de75ull},
    {"polyphase", nullptr, 44100, 48000, SWEEP, 8192, 8192, 0x135b1966fdceb686ull},
    {"polyphase", nullptr, 44100, 48000, SWEEP, 1000, 333, 0x135b1966fdceb686ull},
    {"polyphase", nullptr, 44100, 48000, SWEEP, 1, 7, 0x135b1966fdceb686ull},
    {"polyphase", nullptr, 44100, 48000, SWEEP, 20000, 1, 0x135b1966fdceb686ull},
    {"polyphase", nullptr, 48000, 44100, NOISE, 8192, 8192, 0xc45dcd63eda759bfull},
    {"polyphase", nullptr, 48000, 44100, SQUARE, 8192, 8192, 0x24e93b95d2f97d5cull},
    {"polyphase", nullptr, 48000, 44100, SILENCE, 8192, 8192, 0x5f7d6a65d50aadd5ull},
    {"polyphase", nullptr, 48000, 44100, SWEEP, 8192, 8192, 0x85a397f407a685b9ull},
    {"polyphase", nullptr, 48000, 44100, SWEEP, 1000, 333, 0x85a397f407a685b9ull},
    {"polyphase", nullptr, 48000, 8000, NOISE, 8192, 8192, 0x8a1a328a590dbc1ull},
    {"polyphase", nullptr, 48000, 8000, SQUARE, 8192, 8192, 0xbacbfc53a97f3378ull},
    {"polyphase", nullptr, 48000, 8000, SILENCE, 8192, 8192, 0x8b47965676f43305ull},
    {"polyphase", nullptr, 48000, 8000, SWEEP, 8192, 8192, 0x351c713007ad5912ull},
    {"polyphase", nullptr, 48000, 8000, SWEEP, 1000, 333, 0x351c713007ad5912ull},
    {"polyphase", nullptr, 8000, 22050, NOISE, 8192, 8192, 0x3daaf9ebdb8c2fe4ull},
    {"polyphase", nullptr, 8000, 22050, SQUARE, 8192, 8192, 0xda2355ec0f3d6714ull},
    {"polyphase", nullptr, 8000, 22050, SILENCE, 8192, 8192, 0x37440f6677120235ull},
    {"polyphase", nullptr, 8000, 22050, SWEEP, 8192, 8192, 0xda1e7360fe9c1ed9ull},
    {"polyphase", nullptr, 8000, 22050, SWEEP, 1000, 333, 0xda1e7360fe9c1ed9ull},
    // clang-format on
};

INSTANTIATE_TEST_SUITE_P(Table, ConverterGolden, testing::ValuesIn(converter_cases),
                         [](const testing::TestParamInfo<converter_case> &info) {
                             const converter_case &c = info.param;
                             // Several rows share effect and rates, so the index is needed to keep
                             // the names unique.
                             return std::string(c.effect) + "_" + std::to_string(c.in_rate) + "_" +
                                    std::to_string(c.out_rate) + "_" + std::to_string(info.index);
                         });

// "polyphase" between the common rates: the stage plans and filters of
// every pair, shown by a short sweep through them.
struct plan_case {
    // Only the rates vary; signal, length and block sizes are set in the test.
    uint32_t in_rate, out_rate;
    uint64_t hash;
};

// Carries one pair of rates to the test.
class PolyphasePlanGolden : public testing::TestWithParam<plan_case>
{
};

TEST_P(PolyphasePlanGolden, SameBytesAsBefore)
{
    const plan_case &p = GetParam();
    // Both sizes are 8192 and the input is 4096 frames, so the first flow call is offered the
    // whole signal. Cutting the stream into small blocks is left to ConverterGolden.
    converter_case c{"polyphase", nullptr, p.in_rate, p.out_rate, SWEEP, 8192, 8192, p.hash};
    // Runs once per pair, at the vector level and thread setting in force, since the levels are
    // compared in ConverterGolden. 4096 frames bring the sweep to about 10 kHz on its 44.1 kHz
    // scale.
    uint64_t h = convert_hash(c, 4096);
    EXPECT_EQ(h, p.hash) << p.in_rate << " -> " << p.out_rate << ": hash 0x" << std::hex << h
                         << "ull";
}

// Each ordered pair of eight different rates. The sweep is made without regard to in_rate, so
// pairs get identical input samples, and pairs of equal ratio show equal hashes: 8000 to 16000 and
// 11025 to 22050, for instance. If only one row of such a group changes, the plan has come to
// depend on the rates themselves and not on their ratio.
const plan_case plan_cases[] = {
    // clang-format off
    {8000, 11025, 0xa01ad9a88780892eull},
    {8000, 16000, 0xd7bf4aa0f5c1c599ull},
    {8000, 22050, 0x6de4ead4ac02bfa5ull},
    {8000, 32000, 0xb4ab55e362118025ull},
    {8000, 44100, 0x274fe4d561738990ull},
    {8000, 48000, 0x65268801d50791e3ull},
    {8000, 96000, 0xafaf50adbbd0a4b6ull},
    {11025, 8000, 0xadb5fafc32b16a76ull},
    {11025, 16000, 0x2b202c35ec9c83f7ull},
    {11025, 22050, 0xd7bf4aa0f5c1c599ull},
    {11025, 32000, 0x6cd75e9f4c7d84baull},
    {11025, 44100, 0xb4ab55e362118025ull},
    {11025, 48000, 0x3e06ba0ea4623a70ull},
    {11025, 96000, 0x82bb013077a0893eull},
    {16000, 8000, 0x55e28c0f6ecdb6fcull},
    {16000, 11025, 0xdc8b6a66329f45c9ull},
    {16000, 22050, 0xa01ad9a88780892eull},
    {16000, 32000, 0xd7bf4aa0f5c1c599ull},
    {16000, 44100, 0x6de4ead4ac02bfa5ull},
    {16000, 48000, 0x394ab098005d93e0ull},
    {16000, 96000, 0x65268801d50791e3ull},
    {22050, 8000, 0xe08b0a66b872d906ull},
    {22050, 11025, 0x55e28c0f6ecdb6fcull},
    {22050, 16000, 0xadb5fafc32b16a76ull},
    {22050, 32000, 0x2b202c35ec9c83f7ull},
    {22050, 44100, 0xd7bf4aa0f5c1c599ull},
    {22050, 48000, 0x5303c8fea501b70full},
    {22050, 96000, 0x3e06ba0ea4623a70ull},
    {32000, 8000, 0xa2f737fbf53a99b2ull},
    {32000, 11025, 0xddeee385c1793684ull},
    {32000, 16000, 0x55e28c0f6ecdb6fcull},
    {32000, 22050, 0xdc8b6a66329f45c9ull},
    {32000, 44100, 0xa01ad9a88780892eull},
    {32000, 48000, 0xce45c71116574d31ull},
    {32000, 96000, 0x394ab098005d93e0ull},
    {44100, 8000, 0x514e761fc7db541bull},
    {44100, 11025, 0xa2f737fbf53a99b2ull},
    {44100, 16000, 0xe08b0a66b872d906ull},
    {44100, 22050, 0x55e28c0f6ecdb6fcull},
    {44100, 32000, 0xadb5fafc32b16a76ull},
    {44100, 48000, 0x3c2ed42e844418d9ull},
    {44100, 96000, 0x5303c8fea501b70full},
    {48000, 8000, 0xf7a1790cfb4f0f8dull},
    {48000, 11025, 0x5056d3089673c3ffull},
    {48000, 16000, 0x8ca22f5f4f174f05ull},
    {48000, 22050, 0xc332a23ea8432099ull},
    {48000, 32000, 0xd5cd4d12a3d5bc91ull},
    {48000, 44100, 0xc18f7745416e617full},
    {48000, 96000, 0xd7bf4aa0f5c1c599ull},
    {96000, 8000, 0xc96a4600696a2dbaull},
    {96000, 11025, 0xa3ed6bf5ba6fb810ull},
    {96000, 16000, 0xf7a1790cfb4f0f8dull},
    {96000, 22050, 0x5056d3089673c3ffull},
    {96000, 32000, 0x8ca22f5f4f174f05ull},
    {96000, 44100, 0xc332a23ea8432099ull},
    {96000, 48000, 0x55e28c0f6ecdb6fcull},
    // clang-format on
};

INSTANTIATE_TEST_SUITE_P(CommonRates, PolyphasePlanGolden, testing::ValuesIn(plan_cases),
                         [](const testing::TestParamInfo<plan_case> &info) {
                             // A pair of rates occurs only once in the table, so the name needs no
                             // index and stays the same when rows are added.
                             return std::to_string(info.param.in_rate) + "_to_" +
                                    std::to_string(info.param.out_rate);
                         });

} // namespace
