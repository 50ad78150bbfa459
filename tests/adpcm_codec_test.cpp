// The MS ADPCM and IMA ADPCM block codecs on their own: block sizes and
// sample counts, the decoders on hand-made and hostile blocks, and the
// encoders' choices on silence and on loud signals.
#include "codecs/ima_adpcm.h"
#include "codecs/ms_adpcm.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace
{

std::vector<int16_t> sine(size_t frames, int channels, double amplitude, double step)
{
    std::vector<int16_t> v(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++)
            v[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                static_cast<int16_t>(amplitude * std::sin(step * static_cast<double>(i) + c));
    return v;
}

} // namespace

TEST(AdpcmMs, BlockSizesAndCounts)
{
    EXPECT_EQ(ms_adpcm_bytes_per_block(1, 244), 128u);
    EXPECT_EQ(ms_adpcm_bytes_per_block(2, 244), 256u);
    EXPECT_EQ(ms_adpcm_bytes_per_block(3, 2), 21u);
    EXPECT_EQ(ms_adpcm_bytes_per_block(1, 1), 7u);
    EXPECT_EQ(ms_adpcm_bytes_per_block(16, 65535), 7u * 16 + (65533u * 16 + 1) / 2);
    for (uint32_t c = 1; c <= 16; c++)
        EXPECT_EQ(ms_adpcm_samples_in(0, c, 128 * c, 0), 244u) << c;
    // Two whole blocks, then a partial one of exactly the header, one byte
    // short of it, and one with codes.
    EXPECT_EQ(ms_adpcm_samples_in(2 * 256 + 14, 2, 256, 244), 2u * 244 + 2);
    EXPECT_EQ(ms_adpcm_samples_in(2 * 256 + 13, 2, 256, 244), 2u * 244);
    EXPECT_EQ(ms_adpcm_samples_in(256 + 24, 2, 256, 244), 244u + 2 + 10);
    EXPECT_EQ(ms_adpcm_samples_in(100, 2, 0, 244), 0u);
    // Counts that exceed 32 bits saturate instead of wrapping.
    EXPECT_EQ(ms_adpcm_samples_in(0xFFFFFFFF, 1, 7, 65535), UINT32_MAX);
}

TEST(AdpcmMs, DecodesHeaderSamplesAndFallsBackOnBadPredictor)
{
    // Mono block, predictor 7 (one past the standard pairs), delta 16,
    // newer sample 100, older sample 50, then codes 0x1F.
    std::vector<uint8_t> block = {7, 16, 0, 100, 0, 50, 0, 0x1F, 0x00};
    int16_t out[4];
    const char *warning =
        ms_adpcm_block_decode(1, MS_ADPCM_STANDARD_COEFS, ms_adpcm_coef, block.data(), out, 4);
    ASSERT_NE(warning, nullptr);
    EXPECT_STREQ(warning, "MSADPCM bpred >= nCoef, arbitrarily using 0\n");
    EXPECT_EQ(out[0], 50);
    EXPECT_EQ(out[1], 100);
    // Pair 0 is (256, 0): prediction = previous sample; code 1 adds delta 16.
    EXPECT_EQ(out[2], 116);
    // Delta after code 1: 16 * 230 >> 8 = 14, raised to 16; code 0xF is -1.
    EXPECT_EQ(out[3], 100);
    block[0] = 6;
    EXPECT_EQ(ms_adpcm_block_decode(1, 7, ms_adpcm_coef, block.data(), out, 4), nullptr);
}

TEST(AdpcmMs, HostileCodesClipWithoutOverflow)
{
    // Extreme header values and the codes that grow the delta fastest: the
    // arithmetic must stay defined (UBSan) and every sample in range.
    const int frames = 2000;
    std::vector<uint8_t> block(ms_adpcm_bytes_per_block(2, frames), 0x77);
    block[0] = 5;
    block[1] = 6;
    for (int i = 2; i < 14; i += 2) {
        block[i] = 0xFF;
        block[i + 1] = 0x7F;
    }
    std::vector<int16_t> out(2 * frames);
    int16_t hostile[2][2] = {{-32768, -32768}, {32767, 32767}};
    ms_adpcm_block_decode(2, 2, hostile, block.data(), out.data(), frames);
    ms_adpcm_block_decode(2, 7, ms_adpcm_coef, block.data(), out.data(), frames);
    // A negative header delta decodes too; the delta is floored at 16.
    block[2] = 0x00;
    block[3] = 0x80;
    ms_adpcm_block_decode(2, 7, ms_adpcm_coef, block.data(), out.data(), frames);
    SUCCEED();
}

TEST(AdpcmMs, SilenceKeepsPairZeroAndMinimumDelta)
{
    std::vector<int16_t> in(2 * 244, 0);
    std::vector<uint8_t> block(256, 0xAA);
    int32_t deltas[2] = {0, 5};
    ms_adpcm_block_encode(2, in.data(), 244, deltas, block.data(), 256);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], 0);
    EXPECT_EQ(deltas[0], 16);
    EXPECT_EQ(deltas[1], 16);
    EXPECT_EQ(block[2] | block[3] << 8, 16);
    // Code 8 (stored nibble 0) everywhere.
    for (size_t i = 14; i < block.size(); i++)
        ASSERT_EQ(block[i], 0) << i;
}

TEST(AdpcmMs, EncodeDecodeRoundTripAndDeltaBounds)
{
    for (int channels : {1, 2, 5}) {
        const uint32_t spb = 244;
        const uint32_t size = ms_adpcm_bytes_per_block(channels, spb);
        std::vector<int16_t> in = sine(spb * 8, channels, 12000, 0.05);
        std::vector<int16_t> got(in.size());
        std::vector<int32_t> deltas(channels, 0);
        std::vector<uint8_t> block(size);
        for (int b = 0; b < 8; b++) {
            size_t at = static_cast<size_t>(b) * spb * channels;
            ms_adpcm_block_encode(channels, in.data() + at, spb, deltas.data(), block.data(), size);
            for (int c = 0; c < channels; c++) {
                int16_t stored = static_cast<int16_t>(block[channels + 2 * c] |
                                                      block[channels + 2 * c + 1] << 8);
                EXPECT_GE(stored, 16);
                EXPECT_LT(block[c], 7);
            }
            EXPECT_EQ(ms_adpcm_block_decode(channels, 7, ms_adpcm_coef, block.data(),
                                            got.data() + at, spb),
                      nullptr);
        }
        EXPECT_GT(snr_db(in, got), 25.0) << channels;
    }
}

TEST(AdpcmMs, LargeDeltaIsClampedToItsHeaderWord)
{
    // A loud block can leave a channel's delta above 32767; the next block
    // starts from 32767, which its signed 16-bit header word holds, and
    // decodes to what the encoder meant rather than to a wrapped delta.
    const uint32_t spb = 244;
    std::vector<int16_t> in = sine(spb, 1, 20000, 0.05);
    std::vector<uint8_t> block(128);
    std::vector<int16_t> got(spb);
    int32_t delta = 40000;
    ms_adpcm_block_encode(1, in.data(), spb, &delta, block.data(), 128);
    int16_t stored = static_cast<int16_t>(block[1] | block[2] << 8);
    EXPECT_LE(stored, 32767);
    EXPECT_GE(stored, 16);
    ms_adpcm_block_decode(1, 7, ms_adpcm_coef, block.data(), got.data(), spb);
    EXPECT_GT(snr_db(in, got), 20.0);
}

TEST(AdpcmIma, TablesBlockSizesAndCounts)
{
    ima_adpcm_init_state_table();
    EXPECT_EQ(ima_step_table[0], 7);
    EXPECT_EQ(ima_step_table[88], 32767);
    const int index_change[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
    for (int i = 0; i < IMA_STEP_COUNT; i++)
        for (int m = 0; m < 8; m++)
            ASSERT_EQ(ima_state_table[i][m], std::clamp(i + index_change[m], 0, 88));
    EXPECT_EQ(ima_adpcm_bytes_per_block(1, 505), 256u);
    EXPECT_EQ(ima_adpcm_bytes_per_block(2, 505), 512u);
    // 65529 samples per block: 32-bit arithmetic, not a 16-bit wrap to 0.
    EXPECT_EQ(ima_adpcm_bytes_per_block(16, 65529), 4u * 16 * 8192);
    for (uint32_t c = 1; c <= 16; c++)
        EXPECT_EQ(ima_adpcm_samples_in(0, c, 256 * c, 0), 505u) << c;
    EXPECT_EQ(ima_adpcm_samples_in(512 + 8, 2, 512, 505), 505u + 1);
    EXPECT_EQ(ima_adpcm_samples_in(512 + 16, 2, 512, 505), 505u + 9);
    EXPECT_EQ(ima_adpcm_samples_in(512 + 7, 2, 512, 505), 505u);
    EXPECT_EQ(ima_adpcm_samples_in(100, 0, 512, 505), 0u);
}

TEST(AdpcmIma, DecodesCodesLowNibbleFirstAndRepairsBadIndex)
{
    ima_adpcm_init_state_table();
    // Mono, first sample 1000, index 89 (out of range: decoded from 0).
    std::vector<uint8_t> block = {0xE8, 0x03, 89, 0, 0x87, 0x00, 0x00, 0x00};
    int16_t out[9];
    testing::internal::CaptureStderr();
    ima_adpcm_block_decode(1, block.data(), out, 9);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("IMA_ADPCM block ch0 initial-state (89) out of range\n"), std::string::npos);
    EXPECT_EQ(out[0], 1000);
    // Code 7 at step 7: diff = 0 + 7 + 3 + 1 = 11, index 0 -> 8.
    EXPECT_EQ(out[1], 1011);
    // Code 8 at step 16 (index 8): diff = 2, downwards.
    EXPECT_EQ(out[2], 1009);
}

TEST(AdpcmIma, SilenceStaysAtIndexZero)
{
    ima_adpcm_init_state_table();
    std::vector<int16_t> in(2 * 505, 0);
    std::vector<uint8_t> block(512, 0xFF);
    int32_t indexes[2] = {0, 0};
    ima_adpcm_block_encode(2, in.data(), 505, indexes, block.data(), 9);
    EXPECT_EQ(indexes[0], 0);
    EXPECT_EQ(indexes[1], 0);
    for (uint8_t b : block)
        ASSERT_EQ(b, 0);
}

TEST(AdpcmIma, SearchStaysInRangeAndRoundTrips)
{
    ima_adpcm_init_state_table();
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-32768, 32767);
    for (int channels : {1, 2, 3}) {
        const uint32_t spb = 505;
        const uint32_t size = ima_adpcm_bytes_per_block(channels, spb);
        std::vector<int16_t> in = sine(spb * 6, channels, 20000, 0.03);
        // Blocks of full-scale noise and of near silence push the search
        // to both ends of the step table.
        for (size_t i = spb * channels; i < 2 * spb * channels; i++)
            in[i] = static_cast<int16_t>(noise(rng));
        for (size_t i = 2 * spb * channels; i < 3 * spb * channels; i++)
            in[i] = static_cast<int16_t>(i % 3);
        std::vector<int16_t> got(in.size());
        std::vector<int32_t> indexes(channels, 0);
        std::vector<uint8_t> block(size);
        for (int b = 0; b < 6; b++) {
            size_t at = static_cast<size_t>(b) * spb * channels;
            ima_adpcm_block_encode(channels, in.data() + at, spb, indexes.data(), block.data(), 9);
            for (int c = 0; c < channels; c++) {
                ASSERT_LE(block[4 * c + 2], 88);
                ASSERT_GE(indexes[c], 0);
                ASSERT_LE(indexes[c], 88);
            }
            ima_adpcm_block_decode(channels, block.data(), got.data() + at, spb);
        }
        std::vector<int16_t> ref_sine(in.begin() + 3 * spb * channels, in.end());
        std::vector<int16_t> got_sine(got.begin() + 3 * spb * channels, got.end());
        EXPECT_GT(snr_db(ref_sine, got_sine), 20.0) << channels;
    }
}

TEST(AdpcmMs, EncoderPicksTheBestPairEarliestOnTies)
{
    // A straight line is predicted exactly by 2 s1 - s2, pair 1 only; a
    // constant is predicted exactly by pairs 0 and 1 alike, and the earlier
    // pair wins the tie.
    std::vector<int16_t> line(244), level(244, 1000);
    for (size_t i = 0; i < line.size(); i++)
        line[i] = static_cast<int16_t>(-12000 + 100 * static_cast<int>(i));
    std::vector<uint8_t> block(128);
    int32_t delta = 0;
    ms_adpcm_block_encode(1, line.data(), 244, &delta, block.data(), 128);
    EXPECT_EQ(block[0], 1);
    delta = 0;
    ms_adpcm_block_encode(1, level.data(), 244, &delta, block.data(), 128);
    EXPECT_EQ(block[0], 0);
}

TEST(AdpcmIma, SearchFollowsImprovementsBeyondTheFirstWindow)
{
    // From index 0 (after silence), a loud block needs a step index far
    // above the first window of 0 to 9: each improvement re-centres the
    // window, so the search walks on up to it.
    ima_adpcm_init_state_table();
    std::vector<int16_t> in = sine(505, 1, 30000, 0.9);
    std::vector<uint8_t> block(256);
    int32_t index = 0;
    ima_adpcm_block_encode(1, in.data(), 505, &index, block.data(), 9);
    EXPECT_GT(block[2], 20);
    // Without a search the block starts from the index it is given.
    index = 0;
    ima_adpcm_block_encode(1, in.data(), 505, &index, block.data(), 0);
    EXPECT_EQ(block[2], 0);
}
