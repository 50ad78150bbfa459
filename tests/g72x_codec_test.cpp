// The G.721 / G.723 decoders on their own: reset state, code masking, the
// recommendation's arithmetic on a few steps worked out by hand, and
// bit-exactness with spandsp's G.726 coder on loud and random signals.
#include "codecs/g72x.h"

#include <gtest/gtest.h>
#include <spandsp.h>

#include <vector>

namespace
{

using decoder = int16_t (*)(int, g72x_state *);

struct codec {
    const char *name;
    decoder decode;
    int bits;
};

const codec codecs[] = {
    {"g721", g721_decode, 4},
    {"g723_24", g723_24_decode, 3},
    {"g723_40", g723_40_decode, 5},
};

} // namespace

TEST(G72xDecode, ZeroCodesFromResetDecodeToSilence)
{
    for (const codec &c : codecs) {
        g72x_state state;
        g72x_state_init(&state);
        for (int i = 0; i < 1000; i++)
            ASSERT_EQ(c.decode(0, &state), 0) << c.name << " " << i;
    }
}

TEST(G72xDecode, OnlyTheLowBitsOfACodeCount)
{
    for (const codec &c : codecs) {
        g72x_state plain, noisy;
        g72x_state_init(&plain);
        g72x_state_init(&noisy);
        uint32_t lcg = 7;
        for (int i = 0; i < 2000; i++) {
            lcg = lcg * 1664525u + 1013904223u;
            int code = static_cast<int>(lcg >> 27) & ((1 << c.bits) - 1);
            int high = static_cast<int>(lcg & 0x7FFF) << c.bits;
            ASSERT_EQ(c.decode(code, &plain), c.decode(code | high, &noisy)) << c.name << " " << i;
        }
    }
}

TEST(G72xDecode, FirstStepsFollowTheRecommendation)
{
    // From reset the step size is 544 (y >> 2 = 136): G.721 code 7 (log
    // magnitude 425) gives dql = 561, a difference of (128 + 49) << 7 >> 10
    // = 22; nothing is predicted yet, so the sample is 22 << 2. Code 8 is
    // the same step negative, and its multiplier (70.13) lifts yu to 1649.
    // Code 15 (log magnitude -inf) gives no difference at all.
    g72x_state state;
    g72x_state_init(&state);
    EXPECT_EQ(g721_decode(7, &state), 88);
    g72x_state_init(&state);
    EXPECT_EQ(g721_decode(8, &state), -88);
    EXPECT_EQ(state.yu, 1649);
    g72x_state_init(&state);
    EXPECT_EQ(g721_decode(15, &state), 0);
    EXPECT_EQ(state.yu, 544); // the multiplier -0.75 stays at the floor
    // 40 kbit/s code 15 (566): dql = 702, (128 + 62) << 7 >> 9 = 47.
    g72x_state_init(&state);
    EXPECT_EQ(g723_40_decode(15, &state), 47 * 4);
    // 24 kbit/s code 3 (373): dql = 509, (128 + 125) << 7 >> 11 = 15.
    g72x_state_init(&state);
    EXPECT_EQ(g723_24_decode(3, &state), 15 * 4);
}

TEST(G72xDecode, MantissaProductRoundsAsTheRecommendationSays)
{
    // Six G.721 codes 7 in a row. At the sixth, the zero predictor's b are
    // 637 (159 after the shift by 2) against the differences 60, 45, 32, 26
    // and 22: with the rounding term 48 of the 6-bit mantissa product the
    // products are 4, 3, 2, 2, 1 (without it the fourth would be 1), the
    // pole part is 3 + 7, so the estimate is (12 + 10) >> 1 = 11 and the
    // sample (11 + 93) << 2 = 416.
    g72x_state state;
    g72x_state_init(&state);
    const int16_t expected[6] = {88, 104, 128, 192, 260, 416};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(g721_decode(7, &state), expected[i]) << i;
}

// spandsp's G.726 coder follows the recommendations' fixed-point reference
// bit for bit, so it is the oracle for signals loud enough to reach the
// 16-bit wrap-around of the reference's adders.
namespace
{

struct spandsp_coder {
    g726_state_t *state;
    spandsp_coder(int bit_rate, int packing)
        : state(g726_init(nullptr, bit_rate, G726_ENCODING_LINEAR, packing))
    {
    }
    ~spandsp_coder() { g726_free(state); }
    spandsp_coder(const spandsp_coder &) = delete;
    spandsp_coder &operator=(const spandsp_coder &) = delete;
};

int bit_rate_of(const codec &c)
{
    return c.bits * 8000;
}

// One code per byte, from spandsp's encoder.
std::vector<uint8_t> encode_with_spandsp(const codec &c, const std::vector<int16_t> &signal)
{
    spandsp_coder coder(bit_rate_of(c), G726_PACKING_NONE);
    std::vector<uint8_t> codes(signal.size());
    int n = g726_encode(coder.state, codes.data(), signal.data(), static_cast<int>(signal.size()));
    codes.resize(static_cast<size_t>(n));
    return codes;
}

// Codes packed least significant bit first (the AU order), decoded by
// spandsp. The count of codes is a multiple of 8, so the bits fill bytes.
std::vector<int16_t> decode_with_spandsp(const codec &c, const std::vector<uint8_t> &codes)
{
    std::vector<uint8_t> packed;
    uint32_t accumulator = 0;
    int held = 0;
    for (uint8_t code : codes) {
        accumulator |= static_cast<uint32_t>(code) << held;
        held += c.bits;
        for (; held >= 8; held -= 8, accumulator >>= 8)
            packed.push_back(static_cast<uint8_t>(accumulator));
    }
    spandsp_coder coder(bit_rate_of(c), G726_PACKING_RIGHT);
    std::vector<int16_t> samples(codes.size() + 8);
    int n =
        g726_decode(coder.state, samples.data(), packed.data(), static_cast<int>(packed.size()));
    samples.resize(static_cast<size_t>(n));
    return samples;
}

std::vector<int16_t> decode_with_tarnel(const codec &c, const std::vector<uint8_t> &codes)
{
    g72x_state state;
    g72x_state_init(&state);
    std::vector<int16_t> samples;
    for (uint8_t code : codes)
        samples.push_back(c.decode(code, &state));
    return samples;
}

void expect_same_as_spandsp(const codec &c, const std::vector<uint8_t> &codes, const char *what)
{
    std::vector<int16_t> expected = decode_with_spandsp(c, codes);
    std::vector<int16_t> got = decode_with_tarnel(c, codes);
    ASSERT_EQ(expected.size(), codes.size()) << c.name << " " << what;
    size_t first_difference = 0;
    while (first_difference < got.size() && got[first_difference] == expected[first_difference])
        first_difference++;
    EXPECT_EQ(first_difference, got.size())
        << c.name << " " << what << ": differs from sample " << first_difference;
}

} // namespace

TEST(G72xDecode, FullScaleSquareDecodesAsTheReference)
{
    // A full-scale square of 200 Hz drives the predictors to where the
    // estimate and the reconstructed signal leave 16 bits (within a few
    // hundred samples at every rate).
    std::vector<int16_t> square(8000);
    for (size_t i = 0; i < square.size(); i++)
        square[i] = (i / 20) % 2 ? -32768 : 32767;
    for (const codec &c : codecs)
        expect_same_as_spandsp(c, encode_with_spandsp(c, square), "square");
}

TEST(G72xDecode, RandomCodeStreamsDecodeAsTheReference)
{
    for (const codec &c : codecs) {
        uint32_t lcg = 12345;
        std::vector<uint8_t> codes(16000);
        for (uint8_t &code : codes) {
            lcg = lcg * 1664525u + 1013904223u;
            code = static_cast<uint8_t>((lcg >> 24) & ((1u << c.bits) - 1));
        }
        expect_same_as_spandsp(c, codes, "random codes");
    }
}
