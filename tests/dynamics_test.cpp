// "compand" and "mcompand": the output against a scalar model of the
// equations (tests/models/compand_model.py), the static curve, the delay
// line and its drain, the crossovers against scipy, and the refusals.
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{

const signal_info STEREO_8K = {8000, SIZE_WORD, ENCODING_SIGNED, 2, 0};

// Tones whose level steps every quarter second, on every channel with its
// own frequency and level pattern.
std::vector<int32_t> stepped_tones(int channels, size_t frames, int rate = 8000)
{
    const double levels[] = {0.9, 0.05, 0.4, 0.002, 0.7, 0.2};
    std::vector<int32_t> v;
    for (size_t f = 0; f < frames; f++)
        for (int c = 0; c < channels; c++) {
            size_t step = (f / static_cast<size_t>(rate / 4) + static_cast<size_t>(c)) % 6;
            double hz = 220.0 * (c + 1);
            v.push_back(static_cast<int32_t>(levels[step] * 2147483647.0 *
                                             sin(2 * M_PI * hz * static_cast<double>(f) / rate)));
        }
    return v;
}

TEST(Compand, MatchesTheModelExactly)
{
    temp_dir dir;
    std::vector<int32_t> in = stepped_tones(2, 12000);
    struct model_case {
        std::vector<std::string> args;
    };
    const model_case cases[] = {
        {{"0.3,1", "-60,-60,-30,-15,0,0"}},
        {{"0.01,0.2,0.05,0.5", "-70,-80,-40,-20,-10,-8", "3", "-20"}},
        {{"0.3,1", "-60,-60,-30,-15,0,0", "0", "0", "0.1"}},
        {{"0,0.1,0.02,0.3", "-50,-inf,-20,-30", "-2", "-6", "0.013"}},
        // One point at 0 dB replacing the closing point (4 points in use).
        {{"0.001,0.005", "-60,-60,-30,-15,0,-3", "6"}},
    };
    for (const model_case &c : cases) {
        std::vector<std::string> effect = {"compand"};
        effect.insert(effect.end(), c.args.begin(), c.args.end());
        effect_program_run p = run_effect_program(dir, in, 2, effect);
        ASSERT_EQ(p.r.status, 0) << p.r.err;
        std::vector<std::string> margs = {"8000", "2"};
        margs.insert(margs.end(), c.args.begin(), c.args.end());
        std::vector<int32_t> want = run_model("compand_model.py", margs, pack_le32(in));
        EXPECT_EQ(p.out, want) << c.args[0] << " " << c.args[1];
    }
}

TEST(Compand, SettledLevelFollowsTheTransferFunction)
{
    // A steady level settles the volume on itself: the output level is
    // then the transfer function's, interpolated linearly in amplitude
    // between its dB points.
    temp_dir dir;
    const double points_in[] = {0, pow(10, -3.0), pow(10, -1.5), 1};
    const double points_out[] = {0, pow(10, -3.0), pow(10, -0.75), 1};
    for (double in_db : {-50.0, -30.0, -20.0, -6.0}) {
        double v = pow(10, in_db / 20);
        int k = 1;
        while (!(v < points_in[k]))
            k++;
        double want = points_out[k - 1] + (points_out[k] - points_out[k - 1]) *
                                              (v - points_in[k - 1]) /
                                              (points_in[k] - points_in[k - 1]);
        int32_t level = static_cast<int32_t>(2147483647.0 * v);
        effect_program_run p = run_effect_program(dir, std::vector<int32_t>(8000, level), 1,
                                                  {"compand", "0.01,0.01", "-60,-60,-30,-15,0,0"});
        ASSERT_EQ(p.out.size(), 8000u);
        EXPECT_NEAR(20 * log10(p.out.back() / 2147483647.0), 20 * log10(want), 0.05) << in_db;
    }
}

TEST(Compand, DelayHoldsBackAndTheDrainGivesTheTailUnchanged)
{
    temp_dir dir;
    std::vector<int32_t> in = stepped_tones(2, 44100, 44100);
    effect_program_run p = run_effect_program(
        dir, in, 2, {"compand", "0.3,1", "-60,-60,-30,-15,0,0", "0", "0", "0.1"}, true, "44100");
    ASSERT_EQ(p.r.status, 0) << p.r.err;
    ASSERT_EQ(p.out.size(), in.size());
    // The last 8820 samples are the input's last 8820, without gain.
    EXPECT_TRUE(std::equal(in.end() - 8820, in.end(), p.out.end() - 8820));
    // In-process: nothing comes out of the first 8820 samples.
    effect_run first =
        run_one_effect("compand", {"0.3,1", "-60,-60,0,0", "0", "0", "0.1"},
                       std::vector<int32_t>(8820, 5), {44100, 2, 2, 2, 0}, {44100, 2, 2, 2, 0});
    EXPECT_EQ(first.out.size(), 8820u);
    EXPECT_EQ(first.tail, 8820u);
    // An input shorter than the delay comes back whole, also when the drain
    // takes several calls.
    std::vector<int32_t> ramp;
    for (int i = 1; i <= 50; i++)
        ramp.push_back(i * 1000);
    const signal_info mono = {8000, SIZE_DWORD, ENCODING_SIGNED, 1, 0};
    for (size_t block : {4096, 16})
        EXPECT_EQ(run_one_effect("compand", {"0.01,0.1", "-90,-90,0,0", "0", "0", "0.01"}, ramp,
                                 mono, mono, block)
                      .out,
                  ramp)
            << block;
}

TEST(Compand, FullScaleAndZeroVolumeGiveFiniteGains)
{
    // |-2^31| is above the last transfer point: the last segment goes on.
    std::vector<int32_t> loud(400, SAMPLE_MIN);
    effect_run r =
        run_one_effect("compand", {"0,0", "-20,-10"}, loud, {8000, 4, 2, 1, 0}, {8000, 4, 2, 1, 0});
    ASSERT_EQ(r.out.size(), 400u);
    EXPECT_LE(std::llabs(static_cast<int64_t>(r.out.back()) - SAMPLE_MIN), 1);
    // An instant tracker falls to exactly 0 on silence; the delayed sample
    // before it then takes the gain of the first segment (+10 dB).
    effect_run z = run_one_effect("compand", {"0,0", "-20,-10", "0", "0", "0.000125"}, {1000, 0, 0},
                                  {8000, 4, 2, 1, 0}, {8000, 4, 2, 1, 0});
    ASSERT_EQ(z.out.size(), 3u);
    EXPECT_EQ(z.out[0], static_cast<int32_t>(1000 * pow(10, 0.5)));
}

TEST(Compand, RefusesBadArguments)
{
    struct refusal_case {
        std::vector<std::string> args;
        const char *message; // "usage" for the usage text
    };
    const refusal_case cases[] = {
        {{"0.3"}, "usage"},
        {{"0.3,1", "-60,-60", "0", "0", "0", "9"}, "usage"},
        {{"0.3,1,2", "-60,-60"}, "compander: Odd number of attack & decay rate parameters"},
        {{"0.3,1", "-60,-60,-30"}, "compander: Odd number of transfer function parameters"},
        {{"0.3,1", "-inf,-60"}, "Input signals of zero level must always generate zero output"},
        {{"0.3,1", "1,1"}, "cannot exceed 0"},
        {{"0.3,1", "-30,-20,-30,-10"}, "strictly ascending input amplitude"},
        {{"0.3,1", "nan,-20"}, "usage"},
        {{"0.3,,1", "-60,-60"}, "usage"},
        {{",0.3,1", "-60,-60"}, "usage"},
        {{"0.3,1", "-60,-60,"}, "usage"},
        {{"inf,1", "-60,-60"}, "usage"},
        {{"0.3,1", "-60,-60", "inf"}, "usage"},
        {{"0.3,1", "-60,-60", "0", "nan"}, "usage"},
        {{"0.3,1", "-60,-60", "0", "0", "-0.1"}, "usage"},
        {{"0.3,1", "-60,-60", "0", "0", "inf"}, "usage"},
    };
    for (const refusal_case &c : cases) {
        effect_run r = run_one_effect("compand", c.args, {}, STEREO_8K, STEREO_8K);
        EXPECT_EQ(r.getopts_result, STATUS_EOF) << c.args[0];
        std::string want = std::string(c.message) == "usage" ? "Usage: {<attack_time>" : c.message;
        EXPECT_NE(r.messages.find(want), std::string::npos) << c.args[0] << ": " << r.messages;
    }
    // "-inf" keeps its meanings: an output of -inf is 0, a post gain of -inf silences.
    EXPECT_EQ(run_one_effect("compand", {"0.3,1", "-60,-inf", "-inf"}, {}, STEREO_8K, STEREO_8K)
                  .getopts_result,
              STATUS_SUCCESS);
    // Two pairs for three channels would read past the pairs.
    effect_run few = run_one_effect("compand", {"0.3,1,0.3,1", "-60,-60"}, {}, {8000, 2, 2, 3, 0},
                                    {8000, 2, 2, 3, 0});
    EXPECT_EQ(few.start_result, STATUS_EOF);
    EXPECT_NE(few.messages.find("compander: Fewer attack & decay rate pairs (2) than channels (3)"),
              std::string::npos);
    temp_dir dir;
    EXPECT_EQ(run_effect_program(dir, {1, 2}, 1, {"compand", "0.3"}).r.status, 2);
}

// ---- mcompand

std::vector<int32_t> noise(size_t n, double level, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<double> d(0, level * 2147483647.0);
    std::vector<int32_t> v(n);
    for (int32_t &x : v)
        x = static_cast<int32_t>(std::max(-2e9, std::min(2e9, d(gen))));
    return v;
}

// Runs a numpy/scipy check of the program's output against its input:
// body sees x (input) and got (output) as float arrays and exits non-zero
// with a message on a mismatch.
void check_with_scipy(const temp_dir &dir, const std::vector<int32_t> &out, const std::string &body)
{
    write_file(dir.file("got.sl"), pack_le32(out));
    run_result check = run_program({"/usr/bin/python3", "-c",
                                    "import sys, numpy as np\n"
                                    "from scipy.signal import butter, lfilter\n"
                                    "x = np.fromfile(sys.argv[1], '<i4').astype(float)\n"
                                    "got = np.fromfile(sys.argv[2], '<i4').astype(float)\n" +
                                        body,
                                    dir.file("in.sl"), dir.file("got.sl")});
    EXPECT_EQ(check.status, 0) << check.err;
}

TEST(Mcompand, IdentityBandsGiveTheCrossoverLowMinusHigh)
{
    // With transfer functions that pass levels unchanged, two bands sum to
    // lowpass(x) - highpass(x) of the second-order Butterworth sections at
    // f / 1.3 and 1.3 f, which scipy designs independently.
    temp_dir dir;
    std::vector<int32_t> in = noise(6000, 0.1, 11);
    effect_program_run p = run_effect_program(
        dir, in, 1, {"mcompand", "0.01,0.1 -90,-90,0,0", "1000", "0.01,0.1 -90,-90,0,0"});
    ASSERT_EQ(p.r.status, 0) << p.r.err;
    check_with_scipy(dir, p.out,
                     "bl, al = butter(2, 1000 / 1.3 / 4000)\n"
                     "bh, ah = butter(2, 1000 * 1.3 / 4000, 'high')\n"
                     "want = np.trunc(lfilter(bl, al, x)) + np.trunc(-lfilter(bh, ah, x))\n"
                     "err = np.max(np.abs(got - want))\n"
                     "sys.exit(0 if len(got) == len(x) and err <= 2 else 'error %g' % err)\n");
}

TEST(Mcompand, AnUndelayedBandScalesTheSampleItsGainCameFrom)
{
    // Band 1 has no delay of its own but the run's delay is 40 frames:
    // its gain must still reach the sample that set it. With an instant
    // tracker and a curve that lowers loud samples, the output is the low
    // band compressed sample by sample (the upper band is silenced; its
    // last 40 samples come from the drain without gain).
    temp_dir dir;
    std::vector<int32_t> in;
    for (int i = 0; i < 4000; i++)
        in.push_back(static_cast<int32_t>((i / 100 % 2 ? 0.8 : 0.05) * 2147483647.0 *
                                          sin(2 * M_PI * 100.0 * i / 8000)));
    effect_program_run p = run_effect_program(
        dir, in, 1,
        {"mcompand", "0,0 -90,-90,-20,-20,0,-10", "2000", "0,0 -90,-90,0,0 -inf 0 0.005"});
    ASSERT_EQ(p.r.status, 0) << p.r.err;
    check_with_scipy(dir, p.out,
                     "b, a = butter(2, 2000 / 1.3 / 4000)\n"
                     "low = np.trunc(lfilter(b, a, x))\n"
                     "v = np.abs(low) / 2147483647.0\n"
                     "pin = [0, 10**-4.5, 0.1, 1]; pout = [0, 10**-4.5, 0.1, 10**-0.5]\n"
                     "o = np.interp(v, pin, pout)\n"
                     "g = np.where(v > 0, o / np.where(v > 0, v, 1), 1)\n"
                     "want = np.trunc(low * g)\n"
                     "n = len(x)\n"
                     "err = np.max(np.abs(got[:n - 40] - want[:n - 40])) / 2147483647.0\n"
                     "sys.exit(0 if err < 1e-6 else 'error %g' % err)\n");
}

TEST(Mcompand, ADrainOverSeveralCallsGivesTheTailInOrder)
{
    // A delay of 0.01 s at 8000 Hz leaves 80 samples, drained here 16 at a
    // time: the one band is not split, so they are the input's last 80.
    std::vector<int32_t> in = noise(1000, 0.1, 5);
    const signal_info mono = {8000, SIZE_DWORD, ENCODING_SIGNED, 1, 0};
    for (size_t block : {4096, 16}) {
        effect_run r =
            run_one_effect("mcompand", {"0.01,0.1 -90,-90,0,0 0 0 0.01"}, in, mono, mono, block);
        ASSERT_EQ(r.out.size(), in.size()) << block;
        EXPECT_EQ(r.tail, 80u);
        EXPECT_TRUE(std::equal(in.end() - 80, in.end(), r.out.end() - 80)) << block;
    }
}

TEST(Mcompand, RefusesBadArguments)
{
    struct refusal_case {
        std::vector<std::string> args;
        const char *message;
    };
    const refusal_case cases[] = {
        {{"0.3,1 -60,-60", "1000"}, "mcompand accepts only an odd number of arguments"},
        {{"0.3,1"}, "Wrong number of arguments for the compander effect within mcompand"},
        {{"0.3,1 -60,-60 0 0 0 1"}, "Wrong number of arguments for the compander effect"},
        {{"0.3,1 -60,-60", "1000", "0.3,1 -60,-60", "500", "0.3,1 -60,-60"},
         "mcompand crossover frequencies must be in ascending order."},
        {{"0.3,1 -60,-60", "1000Hz", "0.3,1 -60,-60"}, "bad frequency in args to mcompand"},
        {{"0.3,1,2 -60,-60"}, "compander: Odd number of attack & decay rate parameters"},
    };
    for (const refusal_case &c : cases) {
        effect_run r = run_one_effect("mcompand", c.args, {}, STEREO_8K, STEREO_8K);
        EXPECT_EQ(r.getopts_result, STATUS_EOF) << c.message;
        EXPECT_NE(r.messages.find(c.message), std::string::npos) << r.messages;
    }
    // Crossovers whose sections would be unstable are refused at start.
    for (const char *hz : {"0", "3077", "5000"}) {
        effect_run r = run_one_effect("mcompand", {"0.3,1 -60,-60", hz, "0.3,1 -60,-60"}, {},
                                      STEREO_8K, STEREO_8K);
        EXPECT_EQ(r.start_result, STATUS_EOF) << hz;
        EXPECT_NE(r.messages.find("bad frequency in args to mcompand"), std::string::npos) << hz;
    }
}

} // namespace
