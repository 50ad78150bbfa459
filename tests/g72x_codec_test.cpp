// The G.721 / G.723 decoders on their own: reset state, code masking and
// the recommendation's arithmetic on a few steps worked out by hand.
#include "codecs/g72x.h"

#include <gtest/gtest.h>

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
