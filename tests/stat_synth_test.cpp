// "stat" and "synth": reports and spectra against independent models of
// their equations (tests/models/*.py), the report texts byte for byte, and
// the synthesizer's waves, sweeps, lengths and channel copying.
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

namespace
{

// 32-bit signed samples at 8000 Hz, so one second is 8000 frames. The signed encoding also matters
// to "stat", whose closing advice depends on the input's encoding.
const signal_info MONO_8K = {8000, SIZE_DWORD, ENCODING_SIGNED, 1, 0};

// Random 16-bit values in the upper half of each sample, with the lower 16 bits zero. The seed
// makes a run repeatable, but the distribution may differ between standard libraries. The tests
// therefore compare against a model fed with the same data, not against fixed numbers.
std::vector<int32_t> noise16(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> d(-32768, 32767);
    std::vector<int32_t> v(n);
    // The shift is done on the unsigned value, so negative numbers keep their bit pattern without
    // shifting a signed negative.
    for (int32_t &x : v)
        x = static_cast<int32_t>(static_cast<uint32_t>(d(gen)) << 16);
    return v;
}

// ---- stat

TEST(Stat, ReportOfThreeSamplesAndVolumeOnly)
{
    // In units of full scale these are 0, 0.5 and -0.5. The squares sum to 0.5, so the RMS is
    // sqrt(0.5 / 3) = 0.408248. The two differences are 0.5 and 1, which gives a mean of 0.75 and
    // an RMS of sqrt(1.25 / 2) = 0.790569.
    std::vector<int32_t> in = {0, 1073741824, -1073741824};
    effect_run r = run_one_effect("stat", {}, in, MONO_8K, MONO_8K);
    // The effect only listens: the samples must come out unchanged.
    EXPECT_EQ(r.out, in);
    // The frequency is sqrt(1.25 / 0.5) * 8000 / (2 pi) = 2013, from the ratio of the two sums of
    // squares. Dividing the printed RMS values would give 2466 instead, as they average over 2 and
    // 3 items. The volume adjustment is 1 / 0.5, the factor that brings the peak to full scale.
    EXPECT_EQ(r.messages, "Samples read:                 3\n"
                          "Length (seconds):      0.000375\n"
                          "Scaled by:         2147483647.0\n"
                          "Maximum amplitude:     0.500000\n"
                          "Minimum amplitude:    -0.500000\n"
                          "Midline amplitude:     0.000000\n"
                          "Mean    norm:          0.333333\n"
                          "Mean    amplitude:     0.000000\n"
                          "RMS     amplitude:     0.408248\n"
                          "Maximum delta:         1.000000\n"
                          "Minimum delta:         0.000000\n"
                          "Mean    delta:         0.750000\n"
                          "RMS     delta:         0.790569\n"
                          "Rough   frequency:         2013\n"
                          "Volume adjustment:        2.000\n"
                          "\nTry: -t raw -b -U \n");
    // With -v the adjustment is printed alone, without its label or the rest of the report.
    EXPECT_EQ(run_one_effect("stat", {"-v"}, in, MONO_8K, MONO_8K).messages, "2.000\n");
}

TEST(Stat, ReportMatchesModelOnNoiseThroughTheProgram)
{
    temp_dir dir;
    std::vector<int32_t> in = noise16(20000, 7);
    // The empty string stands for a run without -s. It must not reach the program or the model as
    // an argument.
    for (const char *scale : {"", "32768"}) {
        std::vector<std::string> effect = {"stat"};
        if (*scale)
            effect.insert(effect.end(), {"-s", scale});
        effect_program_run p = run_effect_program(dir, in, 2, effect, false);
        ASSERT_EQ(p.r.status, 0) << p.r.err;
        // The model reads in.sl, which the program run above left in the directory, so that run
        // has to come first.
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         model_script("stat_model.py"),
                                         "report",
                                         dir.file("in.sl"),
                                         "8000",
                                         "2",
                                         "signed"};
        if (*scale)
            argv.push_back(scale);
        run_result expected = run_program(argv);
        ASSERT_EQ(expected.status, 0) << expected.err;
        // The program reports on its error output and the model on its standard output. The two
        // texts must be identical, blanks included.
        EXPECT_EQ(p.r.err, expected.out) << scale;
    }
}

TEST(Stat, RoughFrequencyOfALongSine)
{
    // For a sine of f Hz the RMS of the differences over the RMS is
    // 2 sin(pi f / rate), which the estimate turns into a frequency.
    for (double f : {100.0, 440.0, 1500.0}) {
        std::vector<int32_t> in(40000);
        for (size_t i = 0; i < in.size(); i++)
            in[i] = static_cast<int32_t>(1e9 * sin(2 * M_PI * f * static_cast<double>(i) / 8000));
        std::string m = run_one_effect("stat", {}, in, MONO_8K, MONO_8K).messages;
        size_t at = m.find("Rough   frequency: ");
        // Without this check a missing line would make at + 19 wrap around and parse some other
        // part of the report.
        ASSERT_NE(at, std::string::npos);
        // The label with one blank is 19 characters long, and the number fills the 12 columns
        // after it. stod skips the leading blanks.
        double got = std::stod(m.substr(at + 19, 12));
        // The estimate falls below the true frequency as f rises: about 438 for 440 Hz, but about
        // 1415 for 1500 Hz. The expected value is therefore the formula's result and not f. The
        // tolerance of 1 covers the printed whole number.
        EXPECT_NEAR(got, 8000 * 2 * sin(M_PI * f / 8000) / (2 * M_PI), 1) << f;
    }
}

TEST(Stat, DegenerateInputsPrintNumbersNotNan)
{
    // Digital silence: no frequency, no volume adjustment, the RMS scaling
    // skipped; a single sample has no differences to average.
    effect_run silence =
        run_one_effect("stat", {"-rms"}, std::vector<int32_t>(100, 0), MONO_8K, MONO_8K);
    // With an RMS of 0 both the frequency and the -rms scale would divide by zero, and a "nan" in
    // the text would give that away.
    EXPECT_EQ(silence.messages.find("nan"), std::string::npos) << silence.messages;
    EXPECT_NE(silence.messages.find("Rough   frequency:            0\n"), std::string::npos);
    EXPECT_EQ(silence.messages.find("Volume adjustment"), std::string::npos);
    // One sample gives an RMS but no difference, so the mean delta has a count of 0 to divide by
    // and must print 0.
    effect_run one = run_one_effect("stat", {}, {1 << 20}, MONO_8K, MONO_8K);
    EXPECT_EQ(one.messages.find("nan"), std::string::npos) << one.messages;
    EXPECT_NE(one.messages.find("Mean    delta:         0.000000\n"), std::string::npos);
    // With no samples even the averages over the input have nothing to divide by.
    effect_run none = run_one_effect("stat", {}, {}, MONO_8K, MONO_8K);
    EXPECT_EQ(none.messages.find("nan"), std::string::npos) << none.messages;
    // A scale so small that the squares overflow leaves no ratio to take
    // the frequency from (inf / inf), which is no integer either.
    effect_run overflowed =
        run_one_effect("stat", {"-s", "1e-300"}, std::vector<int32_t>{1 << 20, -(1 << 20), 1 << 20},
                       MONO_8K, MONO_8K);
    // 2^20 / 1e-300 is about 1e306 and still finite, but its square is beyond the range of a
    // double.
    EXPECT_NE(overflowed.messages.find("Rough   frequency:            0\n"), std::string::npos)
        << overflowed.messages;
}

TEST(Stat, EncodingGuesses)
{
    // An input, the encoding it is said to have, and the text the report must end with.
    struct guess_case {
        const char *name;
        std::vector<int32_t> in;
        int8_t encoding;
        const char *tail; // the report's last line, or "" for none
    };
    // Unsigned bytes read as signed sit in the outer quarters; samples only
    // in the inner quarters give a ratio of 0, and no line.
    std::vector<int32_t> outer, inner_outer_even;
    // "outer" alternates between the top and the bottom quarter of the range. "inner_outer_even"
    // steps through outer, inner, inner and outer values, so each quarter gets 100 of the 400
    // samples.
    for (int i = 0; i < 400; i++) {
        outer.push_back(i % 2 ? 0x7F000000 : -0x7F000000);
        inner_outer_even.push_back(i % 4 == 0   ? 0x7F000000
                                   : i % 4 == 1 ? 0x10000000
                                   : i % 4 == 2 ? -0x10000000
                                                : -0x7F000000);
    }
    // The same samples lead to different advice depending on the encoding they were read with.
    // "outer" suggests -u when read as signed but -s when read as unsigned, and the even spread
    // suggests -U for signed input but -u when it was already u-law.
    const guess_case cases[] = {
        {"negative only", std::vector<int32_t>(50, -5), ENCODING_SIGNED,
         "\nProbably text, not sound\n"},
        {"outer, signed", outer, ENCODING_SIGNED, "\nTry: -t raw -b -u \n"},
        {"outer, unsigned", outer, ENCODING_UNSIGNED, "\nTry: -t raw -b -s \n"},
        {"even, signed", inner_outer_even, ENCODING_SIGNED, "\nTry: -t raw -b -U \n"},
        {"even, u-law", inner_outer_even, ENCODING_ULAW, "\nTry: -t raw -b -u \n"},
        {"all zero", std::vector<int32_t>(50, 0), ENCODING_SIGNED,
         "Rough   frequency:            0\n"},
    };
    for (const guess_case &c : cases) {
        signal_info info = MONO_8K;
        info.encoding = c.encoding;
        std::string m = run_one_effect("stat", {}, c.in, info, info).messages;
        std::string tail = c.tail;
        // This guards the subtraction below, which would wrap if the report were shorter than the
        // expected ending.
        ASSERT_GE(m.size(), tail.size()) << c.name;
        // Comparing the very end also proves that nothing follows. For "all zero" the frequency
        // line must be the last, with no volume adjustment and no advice after it.
        EXPECT_EQ(m.substr(m.size() - tail.size()), tail) << c.name << "\n" << m;
    }
}

TEST(Stat, HexadecimalDumpSixToALine)
{
    std::vector<int32_t> in = {-1, 0, 1, 0x7FFFFFFF, SAMPLE_MIN, 16, 255};
    // Each sample takes 8 digits and a blank. Six of them and a line feed are 55 characters, and
    // the seventh with two line feeds adds 11, which makes the 66 compared below. Negative samples
    // appear as their 32-bit patterns, so -1 is ffffffff.
    std::string m = run_one_effect("stat", {"-d"}, in, MONO_8K, MONO_8K).messages;
    EXPECT_EQ(m.substr(0, 66), "ffffffff 00000000 00000001 7fffffff 80000000 00000010 \n"
                               "000000ff \n\n");
}

TEST(Stat, RefusesBadOptions)
{
    struct refusal_case {
        std::vector<std::string> args;
        const char *message;
    };
    // The value after -s must be present, numeric, finite and not zero. "nan" and "inf" parse as
    // numbers, so they need a check of their own.
    const refusal_case cases[] = {
        {{"-s"}, "-s option: invalid argument"},
        {{"-s", "x"}, "-s option: invalid argument"},
        {{"-s", "0"}, "-s option: invalid argument"},
        {{"-s", "nan"}, "-s option: invalid argument"},
        {{"-s", "inf"}, "-s option: invalid argument"},
        {{"-x"}, "Summary effect: unknown option"},
    };
    for (const refusal_case &c : cases) {
        effect_run r = run_one_effect("stat", c.args, {}, MONO_8K, MONO_8K);
        // The refusal must come while the options are parsed, before any sample is processed.
        EXPECT_EQ(r.getopts_result, STATUS_EOF) << c.message;
        EXPECT_NE(r.messages.find(c.message), std::string::npos) << r.messages;
    }
    temp_dir dir;
    // The same mistake made through the whole program has to end it with status 2.
    EXPECT_EQ(run_effect_program(dir, {1, 2}, 1, {"stat", "-x"}).r.status, 2);
}

TEST(Stat, SpectraMatchNumpyWithPaddedLastListing)
{
    temp_dir dir;
    std::vector<int32_t> in(10000);
    // The two amplitudes add up to at most 1.3e9, which stays below the 32-bit limit of about
    // 2.147e9, so no sample overflows.
    for (size_t i = 0; i < in.size(); i++)
        in[i] = static_cast<int32_t>(1e9 * sin(2 * M_PI * 1000.0 * i / 8000) +
                                     3e8 * sin(2 * M_PI * 2500.0 * i / 8000));
    effect_program_run p = run_effect_program(dir, in, 1, {"stat", "-freq"}, false);
    ASSERT_EQ(p.r.status, 0);
    // The listing goes to the model as a file, together with the input that the program run left
    // in in.sl.
    write_file(dir.file("listing.txt"), p.r.err);
    // 1.953125 Hz is 8000 / 4096, the spacing of a 4096-point spectrum. 10000 samples hold two
    // full blocks of 4096 and a rest of 1808, and that rest is what the padded last listing
    // covers.
    EXPECT_NE(p.r.err.find("1.953125  "), std::string::npos);
    run_result check = run_program({"/usr/bin/python3", model_script("stat_model.py"), "spectra",
                                    dir.file("in.sl"), "8000", dir.file("listing.txt")});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// ---- synth

std::vector<int32_t> modelled(int frames, int length,
                              const std::vector<std::string> &channels_given,
                              const std::string &input = "")
{
    // The model takes the rate, the number of frames, the synth length in frames and one
    // description per channel. The length is 0 where the effect is given none. The input holds the
    // raw samples for the mix modes that need them, and may stay empty for "create".
    std::vector<std::string> args = {"8000", std::to_string(frames), std::to_string(length)};
    args.insert(args.end(), channels_given.begin(), channels_given.end());
    return run_model("synth_model.py", args, input);
}

TEST(Synth, PeriodicWavesMatchTheModel)
{
    temp_dir dir;
    // The arguments as the effect gets them, the same wave spelled out for the model, and the
    // largest difference allowed per sample.
    struct wave_case {
        std::vector<std::string> args;
        // Fields joined by colons: type, mix, start and end frequency, two values that are 0 when
        // not given, and three that are -1 when not given. So "triangle create 250 10 30 20"
        // becomes 250:250:10:30:20:-1:-1, and noise without a frequency carries 440.
        std::string channel;
        int tolerance;
    };
    // Only the sine gets a tolerance, of one unit in the 32-bit sample. The other waves must match
    // bit for bit, pink noise included, so its random sequence has to be the one the model
    // produces.
    const wave_case cases[] = {
        {{"square", "create", "100", "0", "0", "25"}, "square:create:100:100:0:0:25:-1:-1", 0},
        {{"sawtooth", "create", "330"}, "sawtooth:create:330:330:0:0:-1:-1:-1", 0},
        {{"triangle", "create", "250", "10", "30", "20"},
         "triangle:create:250:250:10:30:20:-1:-1",
         0},
        {{"trapetz", "create", "150"}, "trapetz:create:150:150:0:0:-1:-1:-1", 0},
        {{"trapetz", "create", "150", "0", "0", "30", "40", "80"},
         "trapetz:create:150:150:0:0:30:40:80",
         0},
        {{"exp", "create", "90"}, "exp:create:90:90:0:0:-1:-1:-1", 0},
        {{"exp", "create", "90", "0", "0", "30", "60"}, "exp:create:90:90:0:0:30:60:-1", 0},
        {{"sine", "create", "440", "20", "25"}, "sine:create:440:440:20:25:-1:-1:-1", 1},
        {{"pinknoise", "create"}, "pinknoise:create:440:440:0:0:-1:-1:-1", 0},
    };
    for (const wave_case &c : cases) {
        std::vector<std::string> effect = {"synth"};
        effect.insert(effect.end(), c.args.begin(), c.args.end());
        effect_program_run p = run_effect_program(dir, std::vector<int32_t>(3000, 0), 1, effect);
        ASSERT_EQ(p.r.status, 0) << p.r.err;
        std::vector<int32_t> want = modelled(3000, 0, {c.channel});
        ASSERT_EQ(p.out.size(), want.size()) << c.channel;
        int64_t worst = 0;
        // The difference is taken in 64 bits, because two samples of opposite sign can lie further
        // apart than 32 bits can hold.
        for (size_t i = 0; i < want.size(); i++)
            worst = std::max<int64_t>(worst, std::llabs(static_cast<int64_t>(p.out[i]) - want[i]));
        EXPECT_LE(worst, c.tolerance) << c.channel;
    }
}

TEST(Synth, MixModesUseTheInput)
{
    temp_dir dir;
    // The input must not be silent here: with zeros, a mode that ignored its input could not be
    // told from one that used it.
    std::vector<int32_t> in = noise16(4000, 3);
    for (const char *mix : {"mix", "amod", "fmod"}) {
        effect_program_run p = run_effect_program(dir, in, 1, {"synth", "sine", mix, "300"});
        ASSERT_EQ(p.r.status, 0) << p.r.err;
        // The model gets the same noise as little-endian 32-bit samples.
        std::vector<int32_t> want = modelled(
            4000, 0, {std::string("sine:") + mix + ":300:300:0:0:-1:-1:-1"}, pack_le32(in));
        ASSERT_EQ(p.out.size(), want.size());
        int64_t worst = 0;
        for (size_t i = 0; i < want.size(); i++)
            worst = std::max<int64_t>(worst, std::llabs(static_cast<int64_t>(p.out[i]) - want[i]));
        EXPECT_LE(worst, 1) << mix;
    }
}

// Zero crossings from below, per second of signal.
double rising_crossings(const std::vector<int32_t> &v, size_t from, size_t to, size_t step = 1)
{
    // A step from below zero to zero or above counts once, so a wave that touches exactly 0 is not
    // counted twice. The step selects one channel of interleaved data. The result is a plain
    // count, which equals Hz only when the range covers one second, and the caller must keep "to"
    // within the vector.
    int n = 0;
    for (size_t i = from + step; i < to; i += step)
        n += v[i - step] < 0 && v[i] >= 0;
    return n;
}

TEST(Synth, LengthsSweepsAndChannelCopies)
{
    temp_dir dir;
    // "3 sine create 440" at 8000 Hz: exactly 24000 frames from a longer input.
    effect_program_run timed = run_effect_program(dir, std::vector<int32_t>(30000, 0), 1,
                                                  {"synth", "3", "sine", "create", "440"});
    ASSERT_EQ(timed.r.status, 0) << timed.r.err;
    // 3 s * 8000 = 24000. The effect has to end the output itself, as 6000 input frames are still
    // left.
    EXPECT_EQ(timed.out.size(), 24000u);
    // The first 8000 frames are one second, so the count reads as Hz. The tolerance of 1 allows
    // for a crossing at either edge.
    EXPECT_NEAR(rising_crossings(timed.out, 0, 8000), 440, 1);

    // %12 is 880 Hz; a sweep from 220 to 440 Hz over the length matches the model.
    effect_program_run octave =
        run_effect_program(dir, std::vector<int32_t>(8000, 0), 1, {"synth", "sine", "%12"});
    // %12 means 12 semitones above 440 Hz, one octave up. This run also leaves out the mix word.
    EXPECT_NEAR(rising_crossings(octave.out, 0, 8000), 880, 1);
    effect_program_run sweep = run_effect_program(dir, std::vector<int32_t>(16000, 0), 1,
                                                  {"synth", "2", "sine", "create", "220-%0"});
    ASSERT_EQ(sweep.out.size(), 16000u);
    // The model needs the sweep's length of 2 s * 8000 = 16000 frames, because the frequency at
    // each frame depends on it. %0 is zero semitones from 440 Hz, hence the end value 440.
    std::vector<int32_t> want = modelled(16000, 16000, {"sine:create:220:440:0:0:-1:-1:-1"});
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_LE(std::llabs(static_cast<int64_t>(sweep.out[i]) - want[i]), 1) << i;
    // Each window is a tenth of a second. Near the start the pitch is about 225 Hz and gives some
    // 22 crossings; near the end it is about 430 Hz and gives 43. This checks the direction of the
    // sweep without the model.
    EXPECT_NEAR(rising_crossings(sweep.out, 0, 800), 22.5, 2);
    EXPECT_NEAR(rising_crossings(sweep.out, 15200, 16000), 43, 2);

    // Stereo 300/400; on 4 channels, channels 2 and 3 repeat 0 and 1; a
    // description that ends after its type copies channel 0 everywhere.
    struct copy_case {
        // The number of channels, the arguments and the frequency expected on each channel, so hz
        // needs one entry per channel.
        int channels;
        std::vector<std::string> args;
        std::vector<double> hz;
    };
    // The last row leaves out the mix word for its second and third waves, and the frequency may
    // then follow the type directly.
    const copy_case cases[] = {
        {2, {"synth", "sine", "create", "300", "sine", "create", "400"}, {300, 400}},
        {4, {"synth", "sine", "create", "300", "sine", "create", "400"}, {300, 400, 300, 400}},
        {2, {"synth", "sine", "create", "300", "sine"}, {300, 300}},
        {3, {"synth", "sine", "create", "300", "sine", "200", "square", "500"}, {300, 200, 500}},
    };
    for (const copy_case &c : cases) {
        effect_program_run p =
            run_effect_program(dir, std::vector<int32_t>(8000 * c.channels, 0), c.channels, c.args);
        ASSERT_EQ(p.r.status, 0) << p.r.err;
        for (int ch = 0; ch < c.channels; ch++) {
            std::vector<int32_t> one;
            // Picks one channel out of the interleaved output. It holds 8000 frames, one second,
            // so its crossings can be compared with Hz.
            for (size_t i = static_cast<size_t>(ch); i < p.out.size();
                 i += static_cast<size_t>(c.channels))
                one.push_back(p.out[i]);
            EXPECT_NEAR(rising_crossings(one, 0, one.size()), c.hz[static_cast<size_t>(ch)], 1)
                << c.channels << " channels, channel " << ch;
        }
    }
}

TEST(Synth, NoiseStaysInRangeAndBrownNoiseWalksInSmallSteps)
{
    temp_dir dir;
    effect_program_run white =
        run_effect_program(dir, std::vector<int32_t>(40000, 0), 1, {"synth", "whitenoise"});
    double mean = 0;
    for (int32_t x : white.out)
        mean += x / 2147483648.0;
    mean /= static_cast<double>(white.out.size());
    // The mean of 40000 evenly spread values strays from 0 by only about 0.003, so a limit of 0.02
    // catches an offset without failing by chance.
    EXPECT_LT(std::fabs(mean), 0.02);
    int32_t lo = *std::min_element(white.out.begin(), white.out.end());
    int32_t hi = *std::max_element(white.out.begin(), white.out.end());
    // The noise must reach beyond 93 % of full scale on both sides, which would catch one that is
    // too quiet or one-sided.
    EXPECT_LT(lo, -2000000000);
    EXPECT_GT(hi, 2000000000);

    // 200000 samples give the random walk plenty of time to reach the edge of the range, where it
    // has to stay inside.
    effect_program_run brown = run_effect_program(dir, std::vector<int32_t>(200000, 0), 1,
                                                  {"synth", "brownnoise", "create", "1000"});
    ASSERT_EQ(brown.out.size(), 200000u);
    double widest = 0, biggest_step = 0;
    for (size_t i = 1; i < brown.out.size(); i++) {
        double level = brown.out[i] / 2147483647.0, before = brown.out[i - 1] / 2147483647.0;
        // The division is by the largest positive sample, so the most negative 32-bit value would
        // come out just above 1 and fail the check below.
        widest = std::max(widest, std::fabs(level));
        biggest_step = std::max(biggest_step, std::fabs(level - before));
    }
    EXPECT_LE(widest, 1.0);
    // Neighbouring samples may differ by about 1.5 % of full scale at most. A wrap from one end of
    // the range to the other would be a step near 2.
    EXPECT_LE(biggest_step, 0.0153);
}

TEST(Synth, RefusalsAndTheChannelLimit)
{
    struct refusal_case {
        std::vector<std::string> args;
        const char *warning;
    };
    // "sin" is not a known type, so the parser finds none at all. A zero, negative or non-numeric
    // frequency is refused, and the second value of a range is reported separately as freq2.
    const refusal_case cases[] = {
        {{"sin"}, "synth: no type given"},
        {{"sine", "create", "x"}, "synth: illegal freq"},
        {{"sine", "create", "-5"}, "synth: illegal freq"},
        {{"sine", "create", "0-440"}, "synth: illegal freq"},
        {{"sine", "create", "440-0"}, "synth: illegal freq2"},
        {{"sine", "create", "440-x"}, "synth: illegal freq2"},
        {{"square", "create", "440", "1", "2", "3", "4", "5", "6"}, "synth: too many parameters"},
    };
    for (const refusal_case &c : cases) {
        effect_run r = run_one_effect("synth", c.args, {}, MONO_8K, MONO_8K);
        EXPECT_EQ(r.getopts_result, STATUS_EOF) << c.warning;
        // The added line feed keeps "illegal freq" from matching a message that says "illegal
        // freq2".
        EXPECT_NE(r.messages.find(std::string(c.warning) + "\n"), std::string::npos) << r.messages;
        EXPECT_NE(r.messages.find("Usage: synth [length] type mix"), std::string::npos);
    }
    temp_dir dir;
    // The options are valid here. 50 samples on 5 channels are 10 frames, and the channel count
    // alone must end the program with status 2.
    effect_program_run five = run_effect_program(dir, std::vector<int32_t>(50, 0), 5, {"synth"});
    EXPECT_EQ(five.r.status, 2);
    EXPECT_NE(five.r.err.find("synth: can not operate with more than 4 channels"),
              std::string::npos);
}

TEST(Synth, VoiceNoiseIsSilenceWarnedOnce)
{
    effect_run r =
        run_one_effect("synth", {"voicenoise"}, std::vector<int32_t>(1000, 5), MONO_8K, MONO_8K);
    // The input is 5 throughout, so the zeros show that the effect wrote silence and did not pass
    // the input on.
    EXPECT_EQ(r.out, std::vector<int32_t>(1000, 0));
    // The whole message text is compared, so a warning repeated for each of the 1000 samples would
    // fail.
    EXPECT_EQ(r.messages, "tarnel: synth: internal error 1\n");
}

} // namespace
