// "vol", "dcshift", "mask" and "copy": their arithmetic, clip and limiter
// counts, warnings and refusals, through their handler records, and one
// end-to-end run through the program.
#include "messages.h"
#include "stream.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{

// start_result has to be read first: when start refuses, run_effect makes none of its flow checks,
// so out then says nothing about the effect's arithmetic.
struct level_run {
    std::vector<audio_sample> out;
    std::string messages; // what start, flow and stop printed
    int start_result;
};

// Serves as the input format of every run here and as the default output format, so rates and
// channels agree unless a test passes its own out_info.
const signal_info MONO_WORDS = {8000, SIZE_WORD, ENCODING_SIGNED, 1, 0};

// Parses, starts, flows the samples in one block and stops the effect.
level_run run_effect(const char *name, std::vector<std::string> args,
                     const std::vector<audio_sample> &in, signal_info out_info = MONO_WORDS)
{
    // The block size equals the input length, so five samples travel in one block of five. The
    // lower bound of 1 keeps an empty input from asking for blocks of size zero.
    effect_run r = run_one_effect(name, std::move(args), in, MONO_WORDS, out_info,
                                  std::max<size_t>(in.size(), 1));
    EXPECT_EQ(r.getopts_result, STATUS_SUCCESS);
    if (r.start_result == STATUS_SUCCESS) {
        // One flow call takes and gives the whole block; there is no tail.
        EXPECT_EQ(r.flow_status, STATUS_SUCCESS);
        // An upper bound rather than an exact count, so an empty input that needs no flow call
        // passes as well.
        EXPECT_LE(r.flow_calls, 1);
        EXPECT_EQ(r.consumed, in.size());
        EXPECT_EQ(r.out.size(), in.size());
        EXPECT_EQ(r.tail, 0u);
    }
    return {r.out, r.messages, r.start_result};
}

// The getopts result and message for arguments that should be refused.
std::string refusal(const char *name, std::vector<std::string> args)
{
    // The first argument is copied before args is moved from on the next line; the failure text
    // would otherwise read a moved-from vector. An empty list gives an empty text.
    std::string shown = args.empty() ? "" : args[0];
    effect_run r = run_one_effect(name, std::move(args), {}, MONO_WORDS, MONO_WORDS);
    EXPECT_EQ(r.getopts_result, STATUS_EOF) << name << " " << shown;
    return r.messages;
}

TEST(LevelVol, GainTypesAndClipping)
{
    struct gain_case {
        std::vector<std::string> args;
        double gain;
    };
    // Decibels convert as 10^(g/20), so -6 gives 0.501187. A power gain takes the square root and
    // keeps the sign: 0.25 gives 0.5 and -4 gives -2. Types match by their first letter in either
    // case, as "D" and "P" show, an unknown type leaves an amplitude, and text after the number is
    // ignored.
    const std::vector<gain_case> cases = {
        {{}, 1.0},
        {{"1"}, 1.0},
        {{"0.25xyz"}, 0.25},
        {{"-6", "dB"}, 0.501187},
        {{"6", "D"}, 1.995262},
        {{"0.25", "power"}, 0.5},
        {{"-4", "P"}, -2.0},
        {{"0.5", "amplitude"}, 0.5},
        {{"0.5", "xyz"}, 0.5},
        {{"-1"}, -1.0},
    };
    // The largest magnitude times the largest gain, 987654321 * 2 = 1975308642, stays below 2^31.
    // No case clips, which is why the messages must be empty.
    const std::vector<audio_sample> in = {0, 1000000, -1000000, 123456789, -987654321};
    for (const gain_case &c : cases) {
        level_run r = run_effect("vol", c.args, in);
        // The relative part of the tolerance covers the six decimals to which the expected gains
        // are written; the added 1 covers rounding to a whole sample.
        for (size_t i = 0; i < in.size(); i++)
            EXPECT_NEAR(r.out[i], in[i] * c.gain, std::abs(in[i]) * 1e-6 + 1)
                << (c.args.empty() ? "none" : c.args[0]);
        EXPECT_EQ(r.messages, "");
    }
    // Four samples end at a limit but only two are counted. 2 * 1073741824 is exactly 2^31 and is
    // not counted on either side, while 2 * 1500000000 = 3000000000 lies beyond it.
    level_run r = run_effect("vol", {"2"}, {1073741824, 1500000000, -1073741824, -1500000000, 3});
    EXPECT_EQ(r.out,
              (std::vector<audio_sample>{SAMPLE_MAX, SAMPLE_MAX, SAMPLE_MIN, SAMPLE_MIN, 6}));
    EXPECT_EQ(r.messages, "tarnel: VOL clipped 2 values, amplitude gain=2.000000 too high...\n");
}

TEST(LevelVol, PeakLimiter)
{
    // Gain 2, limiter gain 0.5: threshold 2^31 * 0.5 / 1.5.
    const double threshold = 2147483648.0 * 0.5 / 1.5;
    // The threshold is about 715827882.67, so the first two inputs lie 1000 below and 1000 above
    // it. Both formulas give about 1431655765 at the threshold itself, so the curve has no jump
    // there.
    const std::vector<audio_sample> in = {static_cast<audio_sample>(threshold) - 1000,
                                          static_cast<audio_sample>(threshold) + 1000, SAMPLE_MAX,
                                          SAMPLE_MIN, 100};
    level_run r = run_effect("vol", {"2", "amplitude", "0.5"}, in);
    const double M = 2147483648.0;
    EXPECT_NEAR(r.out[0], 2.0 * in[0], 1);
    // Above the threshold the distance to full scale is scaled by the limiter gain: for 715828882
    // it is 1431654766, half of that is 715827383, and the result is 1431656265.
    EXPECT_NEAR(r.out[1], M - (M - in[1]) * 0.5, 1);
    EXPECT_EQ(r.out[2], SAMPLE_MAX);
    EXPECT_EQ(r.out[3], SAMPLE_MIN);
    EXPECT_EQ(r.out[4], 200);
    // The second, third and fourth inputs lie beyond the threshold in magnitude: 3 of 5 samples,
    // or 60 percent.
    EXPECT_EQ(r.messages, "tarnel: VOL limited 3 values (60 percent).\n");
}

TEST(LevelVol, RefusedArguments)
{
    // 1e39 and 1000 dB, a factor of 10^50, are finite as doubles but exceed the float range of
    // about 3.4e38. The limiter gain has to lie strictly between 0 and 1, so both ends are
    // refused.
    const std::vector<std::vector<std::string>> cases = {
        {"loud"},
        {"nan"},
        {"inf"},
        {"1e39"},
        {"1000", "dB"},
        {"0.5", "amplitude", "0.05"}, // the limiter needs a gain of at least 1
        {"2", "amplitude", "1.0"},
        {"2", "amplitude", "0"},
        {"2", "amplitude", "nan"},
        {"2", "amplitude", "x"},
    };
    // rfind with position 0 can match only at the start, so this tests the prefix of the message
    // and leaves the text after it open.
    for (const auto &args : cases)
        EXPECT_EQ(refusal("vol", args).rfind("tarnel: Usage: vol gain [ type [ limitergain ] ]", 0),
                  0u)
            << args[0];
}

TEST(LevelDcshift, ShiftClipAndLimiter)
{
    // A shift of 0.5 adds 2^30. The second input, 1073741823, then lands on 2147483647 without
    // clipping, and the most negative sample rises to -2^30.
    level_run up = run_effect("dcshift", {"0.5"}, {0, 1073741823, 1073741824, -2147483647 - 1});
    EXPECT_EQ(up.out, (std::vector<audio_sample>{1073741824, SAMPLE_MAX, SAMPLE_MAX, -1073741824}));
    // 1073741824 + 2^30 is exactly 2^31: the largest sample, not counted.
    EXPECT_EQ(up.messages, "");
    level_run high = run_effect("dcshift", {"0.5"}, {1500000000, 5});
    EXPECT_EQ(high.out, (std::vector<audio_sample>{SAMPLE_MAX, 1073741829}));
    EXPECT_EQ(high.messages, "tarnel: DCSHIFT clipped 1 values, dcshift=0.500000 too high...\n");
    // -1500000000 - 1073741824 = -2573741824 falls below the range. The closing words of the
    // message change from "too high" to "too low" with the negative shift.
    level_run low = run_effect("dcshift", {"-0.5"}, {-1500000000, 5});
    EXPECT_EQ(low.out, (std::vector<audio_sample>{SAMPLE_MIN, -1073741819}));
    EXPECT_EQ(low.messages, "tarnel: DCSHIFT clipped 1 values, dcshift=-0.500000 too low...\n");

    // With the limiter, samples beyond the threshold stay near it.
    level_run limited = run_effect("dcshift", {"0.5", "0.05"}, {2000000000, 100});
    // The cast to float matters. The product is about 1181116005.85, but floats of this size are
    // 128 apart, so the threshold becomes 1181116032, and the tolerance of 2 below would not cover
    // the difference.
    const float threshold = static_cast<float>((1 - (0.5 - 0.05)) * 2147483647.0);
    EXPECT_NEAR(limited.out[0], threshold, 2);
    // 100 lies under the threshold and only gets the plain shift, 100 + 1073741824. One sample of
    // two was limited, hence 50 percent.
    EXPECT_EQ(limited.out[1], 1073741924);
    EXPECT_EQ(limited.messages, "tarnel: DCSHIFT limited 1 values (50 percent).\n");

    for (const auto &args : std::vector<std::vector<std::string>>{{}, {"x"}, {"nan"}, {"0.1", "y"}})
        EXPECT_EQ(refusal("dcshift", args).rfind("tarnel: Usage: dcshift shift [ limitergain ]", 0),
                  0u);
}

TEST(LevelEffects, RatesMustAgreeChannelsOnlyWarn)
{
    for (const char *name : {"vol", "dcshift"}) {
        std::string upper = name[0] == 'v' ? "VOL" : "DCSHIFT";
        // Only the output rate differs. The refusal comes from start, so run_effect makes no flow
        // checks and the sample 1 is never compared.
        level_run rate = run_effect(name, {"1"}, {1}, {16000, SIZE_WORD, ENCODING_SIGNED, 1, 0});
        EXPECT_EQ(rate.start_result, STATUS_EOF);
        EXPECT_EQ(rate.messages, "tarnel: " + upper +
                                     " cannot handle different rates (in=8000, out=16000) use "
                                     "resample or rate\n");
        // A channel mismatch lets the run go on, so flow is checked too. An argument of "0"
        // silences with vol and shifts nothing with dcshift, so neither can clip the sample.
        level_run channels = run_effect(name, {"0"}, {1}, {8000, SIZE_WORD, ENCODING_SIGNED, 2, 0});
        EXPECT_EQ(channels.start_result, STATUS_SUCCESS);
        EXPECT_EQ(channels.messages.rfind("tarnel: " + upper +
                                              " cannot handle different channels (in=1, out=2) "
                                              "use avg or pan\n",
                                          0),
                  0u);
    }
}

TEST(LevelMask, NoiseFollowsTheOutputWordSize)
{
    std::vector<audio_sample> in(20000);
    // The ramp runs from -1000000000 to 999900000. Even the strongest noise below, about 12
    // million, cannot push it to a limit, so the differences measure the noise alone.
    for (size_t i = 0; i < in.size(); i++)
        in[i] = static_cast<audio_sample>(i * 100000) - 1000000000;
    in[0] = SAMPLE_MAX;
    in[1] = SAMPLE_MIN;
    struct noise_case {
        int8_t size, encoding;
        double peak; // 1.44 * 32767 * step, plus the truncation
    };
    // The noise grows with the step of the output format: 1 for words, 16 for u-law, 256 for
    // bytes, giving peaks of about 47184, 754952 and 12079227. A peak of 0 stands for outputs that
    // must equal the input exactly.
    const std::vector<noise_case> cases = {
        {SIZE_WORD, ENCODING_SIGNED, 47185},
        {SIZE_BYTE, ENCODING_UNSIGNED, 1.44 * 32767 * 256 + 1},
        {SIZE_BYTE, ENCODING_ULAW, 1.44 * 32767 * 16 + 1},
        {SIZE_DWORD, ENCODING_SIGNED, 0},
        {SIZE_DWORD, ENCODING_FLOAT, 0},
    };
    for (const noise_case &c : cases) {
        level_run r = run_effect("mask", {}, in, {8000, c.size, c.encoding, 1, 0});
        double largest = 0;
        size_t changed = 0;
        // The two full-scale samples at the front are left out, since saturation shortens their
        // difference; they are checked by sign at the end of the loop.
        for (size_t i = 2; i < in.size(); i++) {
            double d = std::abs(static_cast<double>(r.out[i]) - in[i]);
            largest = std::max(largest, d);
            // Counting changed samples gives the test a lower bound too: an effect that added no
            // noise would pass the peak limit but fail this count.
            changed += d != 0;
        }
        EXPECT_LE(largest, c.peak);
        if (c.peak == 0)
            EXPECT_EQ(r.out, in);
        else
            EXPECT_GT(changed, in.size() / 2);
        // Near full scale the noise saturates instead of wrapping.
        EXPECT_GT(r.out[0], 0);
        EXPECT_LT(r.out[1], 0);
    }
    EXPECT_EQ(refusal("mask", {"1"}), "tarnel: Usage: Mask effect takes no options\n");
}

TEST(LevelCopy, PassesSamplesUnchanged)
{
    std::vector<audio_sample> in = {SAMPLE_MIN, -1, 0, 1, SAMPLE_MAX};
    EXPECT_EQ(run_effect("copy", {}, in).out, in);
    EXPECT_EQ(refusal("copy", {"x"}), "tarnel: Usage: Copy effect takes no options\n");
}

TEST(LevelEffects, EndToEndThroughTheChain)
{
    temp_dir dir;
    std::vector<int16_t> a = {1000, -2000, 30000, -30000, 7};
    write_file(dir.file("a"), pack_le16(a));
    // The second input is two zeros. Mixed with the first it changes nothing, and the output keeps
    // the five samples of the longer input.
    write_file(dir.file("b"), pack_le16({0, 0}));
    run_result r =
        run_tarnel({"-v", "1", "-t", "sw", dir.file("a"), "-v", "1", "-t", "sw", dir.file("b"),
                    "-t", "sw", dir.file("out"), "vol", "2", "copy", "dcshift", "0.25"});
    ASSERT_EQ(r.status, 0);
    // A shift of 0.25 is 8192 in 16-bit units. 30000 doubles to 60000, clips in vol and clips
    // again in dcshift; -30000 clips in vol only and ends at -32768 + 8192 = -24576. Hence two
    // clips, then one.
    EXPECT_EQ(unpack_le16(read_file(dir.file("out"))),
              (std::vector<int16_t>{2000 + 8192, -4000 + 8192, 32767, -32768 + 8192, 14 + 8192}));
    EXPECT_EQ(r.err, "tarnel: VOL clipped 2 values, amplitude gain=2.000000 too high...\n"
                     "tarnel: DCSHIFT clipped 1 values, dcshift=0.250000 too high...\n");
}

} // namespace
