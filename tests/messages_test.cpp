/*
 * Checks the small helpers that turn text and numbers into bounded values: durations into sample
 * counts, wide numbers into samples, and error text into a fixed buffer. The tests call the
 * helpers directly and share no state, so their order does not matter. Most cases sit right at a
 * limit.
 */
#include "messages.h"

#include <gtest/gtest.h>

// unit applies when the text carries no "s" or "t" of its own. count is compared only when result
// is 0.
struct samples_case {
    uint32_t rate;
    const char *text;
    char unit;
    int result;
    uint32_t count;
};

TEST(ParseSamples, TimesAndCounts)
{
    // "1:30" is 90 seconds, so 90 * 8000 = 720000. 25 hours at 48000 is 4320000000, past the
    // 32-bit maximum and refused, while 4294967295 still fits.
    const samples_case cases[] = {
        {8000, "1.5", 't', 0, 12000},    {8000, "1:30", 't', 0, 720000},
        {8000, "100", 's', 0, 100},      {8000, "100", 't', 0, 800000},
        {8000, "100s", 't', 0, 100},     {8000, "2t", 's', 0, 16000},
        {8000, "0.5", 't', 0, 4000},     {8000, "1:00:00", 't', 0, 28800000},
        {0, "1:30", 't', 0, 0},          {0, "100s", 't', 0, 100},
        {8000, "100", 'x', -1, 0},       {8000, ".5", 't', -1, 0},
        {8000, "1:", 't', -1, 0},        {8000, "x", 's', -1, 0},
        {8000, "-5s", 't', -1, 0},       {8000, "4294967296s", 't', -1, 0},
        {48000, "25:00:00", 't', -1, 0}, {8000, "4294967295s", 't', 0, 4294967295u},
    };
    for (const samples_case &c : cases) {
        uint32_t count = 0;
        int result = parse_samples(c.rate, c.text, &count, c.unit);
        EXPECT_EQ(result, c.result) << c.text;
        if (result == 0) {
            EXPECT_EQ(count, c.count) << c.text;
        }
    }
}

TEST(Helpers, Clip24GcdLcmCompare)
{
    // The range is symmetric, so -8388608 is raised by one.
    EXPECT_EQ(clip24(-8388608), -8388607);
    EXPECT_EQ(clip24(8388608), 8388607);
    EXPECT_EQ(clip24(-8388607), -8388607);
    EXPECT_EQ(gcd(0, 0), 0);
    EXPECT_EQ(gcd(44100, 48000), 300);
    EXPECT_EQ(lcm(44100, 48000), 7056000);
    // Neighbouring integers share no factor, so the result is the full product, which needs 64
    // bits.
    EXPECT_EQ(lcm(2147483647, 2147483646), 2147483647LL * 2147483646LL);
    EXPECT_EQ(strcmp_nocase("WaV", "wav"), 0);
    EXPECT_EQ(strcmp_nocase("a", "b"), -1);
    EXPECT_EQ(strcmp_nocase("b", "a"), 1);
}

TEST(Helpers, ToSampleClampsAndTruncates)
{
    EXPECT_EQ(to_sample(1e300), SAMPLE_MAX);
    EXPECT_EQ(to_sample(-1e300), SAMPLE_MIN);
    EXPECT_EQ(to_sample(std::nan("")), 0);
    EXPECT_EQ(to_sample(-1.9), -1);
    EXPECT_EQ(to_sample(2147483647.5), SAMPLE_MAX);
}

TEST(Messages, ErrorTextIsCut)
{
    sound_stream s{};
    std::string long_text(1000, 'x');
    fail_errno(&s, ERR_INVAL, "%s", long_text.c_str());
    EXPECT_EQ(s.error_number, ERR_INVAL);
    // 255 characters remain, with the terminating zero after them.
    EXPECT_EQ(strlen(s.error_text), 255u);
}
