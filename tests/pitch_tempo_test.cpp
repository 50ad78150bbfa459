// "pitch", "speed" and "stretch": "speed" and "stretch" against float32
// models written from their descriptions (tests/models/pitch_tempo_model.py),
// "pitch" by what its windows must keep (the identity, a tone's new peak,
// the length), the clip counts and every refusal.
#include "messages.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

// At 8000 Hz a 20 ms window is 160 samples and half of it 80; the window sizes and several input
// lengths in the tests below rest on these numbers.
const signal_info MONO_8K = {8000, SIZE_DWORD, ENCODING_SIGNED, 1, 0};
const signal_info MONO_44K = {44100, SIZE_DWORD, ENCODING_SIGNED, 1, 0};

// Deterministic noise of the given amplitude.
std::vector<int32_t> noise(size_t n, int32_t amplitude, uint32_t seed = 12345)
{
    std::vector<int32_t> v(n);
    for (int32_t &x : v) {
        // Unsigned arithmetic wraps by definition, so a given seed yields the same sequence on
        // every run and a repeated call rebuilds the same input.
        seed = seed * 1664525u + 1013904223u;
        // The sum is done in 64 bits because 2 * amplitude + 1 does not fit an int32_t for the
        // amplitude 2000000000 used below, and because the subtraction must be able to go below
        // zero.
        x = static_cast<int32_t>(static_cast<int64_t>(seed >> 8) % (2 * int64_t{amplitude} + 1) -
                                 amplitude);
    }
    return v;
}

// 16-bit values in the 32-bit scale.
std::vector<int32_t> noise16(size_t n)
{
    // The remainder by 65535 lies in 0..65534, so the values run from -32767 to 32767. Multiplied
    // by 65536 the largest is 2147418112, which still fits an int32_t, and the low 16 bits are all
    // zero.
    std::vector<int32_t> v = noise(n, 32767);
    for (int32_t &x : v)
        x *= 65536;
    return v;
}

// A sine starting at phase 0, cut toward zero to whole values. The amplitude must stay below 2^31,
// since converting a double outside the int32_t range is undefined.
std::vector<int32_t> tone(size_t n, double freq, double rate, double amplitude)
{
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] =
            static_cast<int32_t>(amplitude * sin(2 * M_PI * freq * static_cast<double>(i) / rate));
    return v;
}

// Gives the samples to the Python model as little-endian 32-bit values and unpacks its answer the
// same way. What the model prints as messages is handed back when the caller asks for it; the
// stretch test reads the window sizes from there.
std::vector<int32_t> modelled(const std::vector<std::string> &args, const std::vector<int32_t> &in,
                              std::string *messages = nullptr)
{
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(TARNEL_SOURCE_DIR) +
                                                             "/tests/models/pitch_tempo_model.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    run_result r = run_program(argv, pack_le32(in));
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one. After a failed model run the caller still compares against whatever came
    // out.
    EXPECT_EQ(r.status, 0) << r.err;
    if (messages)
        *messages = r.err;
    return unpack_le32(r.out);
}

// The frequency of the strongest DFT bin between lo and hi Hz.
double peak_frequency(const std::vector<int32_t> &x, double rate, double lo, double hi)
{
    // A plain DFT, costing one pass over all samples per bin, so the range from lo to hi should be
    // kept narrow. The answer is a multiple of rate / n: 44100 / 16384 is about 2.69 Hz. An empty
    // x would divide by zero, so callers check the length first.
    const double n = static_cast<double>(x.size());
    // Starting below zero lets the first bin win even on silence; after that a bin must be
    // strictly stronger, so the lowest of equal bins is kept.
    double best = 0, best_power = -1;
    // Both ends are cut down to whole bins: 500 to 3000 Hz over 16384 samples at 44100 Hz gives
    // bins 185 to 1114.
    for (auto k = static_cast<long>(lo * n / rate); k <= static_cast<long>(hi * n / rate); k++) {
        double re = 0, im = 0, w = 2 * M_PI * static_cast<double>(k) / n;
        for (size_t i = 0; i < x.size(); i++) {
            re += x[i] * cos(w * static_cast<double>(i));
            im -= x[i] * sin(w * static_cast<double>(i));
        }
        if (re * re + im * im > best_power) {
            best_power = re * re + im * im;
            best = static_cast<double>(k) * rate / n;
        }
    }
    return best;
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The usage texts are searched for in what the effects print, so they must match it character for
// character, line breaks and spacing included.
const char PITCH_USAGE[] =
    "Usage: pitch shift width interpole fade\n"
    "       (in cents, in ms, cub/lin, cos/ham/lin/trap)       (defaults: 0 20 c c)";
const char SPEED_USAGE[] = "Usage: speed [-c] factor (default 1.0, <1 slows, -c: factor in cent)";
// Ends without a newline: the stretch refusals append "\n\t" and the particular error, so usage
// and reason must be printed together in that order.
const char STRETCH_USAGE[] = "Usage: stretch factor [window fade shift fading]\n"
                             "       (expansion, frame in ms, lin/..., unit<1.0, unit<0.5)\n"
                             "       (defaults: 1.0 20 lin ...)";

// An argument refusal, at getopts or at start, and the text it prints
// after the given prefix.
struct refusal {
    std::vector<std::string> args;
    // False when the arguments are refused as they are read, true when they can be read but start
    // refuses them, for example because a width in ms is too few samples at the given rate.
    bool at_start;
    const char *message;
};

// Runs the effect with each set of arguments on 100 samples of valid input, so that the arguments
// are the cause of the refusal. A refused effect must also give no output.
void expect_refusals(const char *effect, const std::vector<refusal> &cases,
                     const std::string &prefix)
{
    for (const refusal &c : cases) {
        effect_run r = run_one_effect(effect, c.args, noise16(100), MONO_8K, MONO_8K);
        // Looks at the result of the one stage that should refuse; the other stage's result is not
        // compared.
        EXPECT_EQ(c.at_start ? r.start_result : r.getopts_result, STATUS_EOF) << c.message;
        EXPECT_TRUE(has(r.messages, prefix + c.message)) << r.messages;
        EXPECT_TRUE(r.out.empty());
    }
}

// ------------------------------------------------------------------ pitch

TEST(Pitch, UnshiftedWithLinearFadeAndInterpolationKeeps16BitInput)
{
    // The two fades of every position sum to 1 and linear interpolation is
    // exact at whole positions, so each value comes back after rounding.
    std::vector<int32_t> in = noise16(9000);
    // 9000 inputs take more than one block at either size, so the output must not depend on where
    // the blocks are cut.
    for (size_t block : {8192u, 7u}) {
        effect_run r =
            run_one_effect("pitch", {"0", "20", "lin", "lin"}, in, MONO_44K, MONO_44K, block);
        EXPECT_EQ(r.out, in) << block;
    }
    temp_dir dir;
    std::string bytes;
    // The division is exact because noise16 values are multiples of 65536, so these bytes hold the
    // same samples as the run above.
    for (int32_t x : in)
        bytes += pack_le16({static_cast<int16_t>(x / 65536)});
    write_file(dir.file("in.sw"), bytes);
    // The same file goes in twice with the second weighted 0, so the mix equals the first input
    // alone. At 8000 Hz the window is 160 samples, against 882 at 44100 Hz above, and "l" stands
    // for "lin".
    run_result p = run_tarnel({"-v",    "1",  "-t",
                               "sw",    "-r", "8000",
                               "-c",    "1",  dir.file("in.sw"),
                               "-v",    "0",  "-t",
                               "sw",    "-r", "8000",
                               "-c",    "1",  dir.file("in.sw"),
                               "-t",    "sw", dir.file("out.sw"),
                               "pitch", "0",  "20",
                               "l",     "l"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(read_file(dir.file("out.sw")), bytes);
}

TEST(Pitch, SevenHundredCentsMovesAToneByAFifth)
{
    const size_t n = 16384;
    effect_run r = run_one_effect("pitch", {"700"}, tone(n, 1000, 44100, 1e9), MONO_44K, MONO_44K);
    ASSERT_EQ(r.out.size(), n);
    // 2^(700/1200) is about 1.4983, so the peak should move from 1000 to about 1498.3 Hz. The
    // tolerance is one bin, about 2.69 Hz, and the search range also covers 1000 Hz, so a tone
    // left unshifted would be found there and fail.
    double expected = 1000 * pow(2.0, 700.0 / 1200);
    EXPECT_NEAR(peak_frequency(r.out, 44100, 500, 3000), expected, 44100.0 / n);
}

TEST(Pitch, OutputIsAsLongAsTheInputForEveryShift)
{
    // Large shifts have more input in hand at the end than one window
    // holds: the drain pads further windows until every input is answered.
    for (const char *shift : {"-1200", "-300", "0", "700", "1200", "2400"})
        for (size_t n : {0u, 1u, 79u, 5000u})
            for (size_t block : {8192u, 13u}) {
                // With a 160-sample window, 0, 1 and 79 inputs end before half a window has come
                // in, while 5000 span many. In blocks of 13 the 5000 end with a part block of 8.
                effect_run r = run_one_effect("pitch", {shift, "20", "l", "h"}, noise16(n), MONO_8K,
                                              MONO_8K, block);
                EXPECT_EQ(r.out.size(), n) << shift << " " << n << " " << block;
            }
    // Full names, abbreviations and capitals must all be accepted; a refused name would show up as
    // a wrong output length, with the messages printed beside it.
    for (const char *interpolation : {"cubic", "Lin"})
        for (const char *fade : {"cos", "Ham", "lin", "Trap"}) {
            effect_run r = run_one_effect("pitch", {"-200", "10", interpolation, fade, "0.1"},
                                          noise16(3000), MONO_8K, MONO_8K);
            EXPECT_EQ(r.out.size(), 3000u) << interpolation << " " << fade << r.messages;
        }
}

TEST(Pitch, RefusesWhatItCannotWindow)
{
    // Words, non-finite numbers and a fade ratio of 0.6 are refused as they are read; widths and
    // shifts that are plain numbers wait for start. 100000 cents is 2^83.3, still a finite factor,
    // so it gets past the usage check and fails at the allocation.
    const std::vector<refusal> cases = {
        {{"0", "20", "c", "c", "0.6"}, false, PITCH_USAGE},
        {{"0", "20", "x"}, false, PITCH_USAGE},
        {{"0", "20", "c", "x"}, false, PITCH_USAGE},
        {{"nan"}, false, PITCH_USAGE},
        {{"0", "inf"}, false, PITCH_USAGE},
        {{"zero"}, false, PITCH_USAGE},
        // Half a 0.4 ms window at 8000 Hz is one sample: no fade.
        {{"0", "0.4"}, true, PITCH_USAGE},
        {{"0", "-20"}, true, PITCH_USAGE},
        {{"1e7"}, true, PITCH_USAGE}, // 2^8333 is no factor
        {{"100000"}, true, "malloc failed in kx_pitch_start"},
        {{"0", "1e300"}, true, "malloc failed in kx_pitch_start"},
    };
    expect_refusals("pitch", cases, "");
    // The default arguments are valid and there is no input, so the differing rates are what start
    // refuses.
    effect_run rates = run_one_effect("pitch", {}, {}, MONO_8K, MONO_44K);
    EXPECT_EQ(rates.start_result, STATUS_EOF);
    EXPECT_TRUE(has(rates.messages, "PITCH cannot handle different rates (in=8000, out=44100) use "
                                    "resample or rate"));
}

TEST(PitchTempo, ClippedValuesBecomeTheLimitsAndAreCounted)
{
    // Cosine fades sum to up to 1.41; a stretch laying every input down
    // twice doubles it; the cubic overshoots the edge of a plateau.
    struct clip_case {
        const char *effect;
        std::vector<std::string> args;
        std::vector<int32_t> in;
        // Just the beginning of the warning; the number of clipped values is not compared.
        const char *warning;
    };
    // Ten zeros, twenty values at the maximum, ten zeros: both edges have enough neighbours for
    // the interpolation to overshoot.
    std::vector<int32_t> plateau(40, 0);
    for (int i = 10; i < 30; i++)
        plateau[i] = SAMPLE_MAX;
    const clip_case cases[] = {
        {"pitch", {}, std::vector<int32_t>(4000, SAMPLE_MAX), "PITCH clipped "},
        {"stretch",
         {"1", "20", "lin", "0.5", "0"},
         std::vector<int32_t>(4000, SAMPLE_MIN),
         "STRETCH clipped "},
        {"speed", {"0.5"}, plateau, "SPEED: "},
    };
    // A global that outlives this test, so it is set back to 0 after the loop. The loop uses
    // EXPECT rather than ASSERT, which would return early and leave it raised for later tests.
    verbose = 1;
    for (const clip_case &c : cases) {
        effect_run r = run_one_effect(c.effect, c.args, c.in, MONO_8K, MONO_8K);
        // The middle input tells which limit to look for: index 20 of the plateau lies inside its
        // high part (10 to 29), and the other inputs are constant.
        int32_t limit = c.in[c.in.size() / 2] > 0 ? SAMPLE_MAX : SAMPLE_MIN;
        EXPECT_NE(std::find(r.out.begin(), r.out.end(), limit), r.out.end()) << c.effect;
        EXPECT_TRUE(has(r.messages, c.warning)) << r.messages;
    }
    verbose = 0;
}

// ------------------------------------------------------------------ speed

TEST(Speed, MatchesTheFloat32Model)
{
    std::vector<int32_t> in = noise(3001, 2000000000);
    // The effect gets args and the model gets factor. They differ for "-c 1200", where 1200 cents
    // is 2^(1200/1200), a factor of 2.
    struct speed_case {
        std::vector<std::string> args;
        const char *factor;
    };
    const speed_case cases[] = {{{"2"}, "2"},     {{"0.5"}, "0.5"},      {{"1.5"}, "1.5"},
                                {{"3.7"}, "3.7"}, {{"-c", "1200"}, "2"}, {{"0.3"}, "0.3"}};
    for (const speed_case &c : cases) {
        std::vector<int32_t> expected = modelled({"speed", c.factor}, in);
        for (size_t block : {8192u, 5u}) {
            effect_run r = run_one_effect("speed", c.args, in, MONO_8K, MONO_8K, block);
            // Compared for equality, not within a tolerance, so a change to the order or precision
            // of the effect's float arithmetic can fail here.
            EXPECT_EQ(r.out, expected) << c.factor << " " << block;
        }
    }
}

TEST(Speed, ShortInputsEndAsTheModelEnds)
{
    // The group in hand is closed once at the end (none when it is empty),
    // then two zeros go through.
    for (const char *factor : {"2", "3", "0.5"})
        for (size_t n : {0u, 1u, 2u, 4u, 7u}) {
            std::vector<int32_t> in = noise(n, 1000000000, static_cast<uint32_t>(n));
            // Blocks of 1 pass each input in a call of its own, so whatever joins neighbouring
            // samples has to be kept between calls.
            effect_run r = run_one_effect("speed", {factor}, in, MONO_8K, MONO_8K, 1);
            EXPECT_EQ(r.out, modelled({"speed", factor}, in)) << factor << " " << n;
        }
}

TEST(Speed, RefusesFactorsOutOfRangeWithTheDiagnosticLine)
{
    struct diagnosed {
        std::vector<std::string> args;
        const char *line;
    };
    // The speed is printed with six decimals, so 1e-7 shows as 0.000000. 30000 cents is 2^25 =
    // 33554432, and -30000 cents is 2^-25, which shows as zero too. Text that is no usable number
    // leaves the 1.000000 in the line but is still refused.
    const diagnosed cases[] = {
        {{"0"}, "n = 1 cent = 0 speed = 0.000000\n"},
        {{"-1"}, "n = 1 cent = 0 speed = -1.000000\n"},
        {{"fast"}, "n = 1 cent = 0 speed = 1.000000\n"},
        {{"nan"}, "n = 1 cent = 0 speed = 1.000000\n"},
        {{"1e-7"}, "n = 1 cent = 0 speed = 0.000000\n"},
        {{"2e6"}, "n = 1 cent = 0 speed = 2000000.000000\n"},
        {{"-c", "30000"}, "n = 1 cent = 1 speed = 33554432.000000\n"},
        {{"-c", "-30000"}, "n = 1 cent = 1 speed = 0.000000\n"},
    };
    temp_dir dir;
    // 200 bytes are 100 valid 16-bit samples, so the input gives no reason of its own to fail.
    write_file(dir.file("in.sw"), std::string(200, '\1'));
    for (const diagnosed &c : cases) {
        // The effect's name stands last so that the case's arguments can be appended straight
        // after it.
        std::vector<std::string> args = {"-t",
                                         "sw",
                                         "-r",
                                         "8000",
                                         "-c",
                                         "1",
                                         dir.file("in.sw"),
                                         "-t",
                                         "sw",
                                         "-r",
                                         "8000",
                                         "-c",
                                         "1",
                                         dir.file("in.sw"),
                                         "-t",
                                         "sw",
                                         dir.file("out.sw"),
                                         "speed"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = run_tarnel(args);
        EXPECT_EQ(r.status, 2) << c.args.back();
        // The diagnostic line must be all of standard output; the usage is looked for in the error
        // output instead.
        EXPECT_EQ(r.out, c.line);
        EXPECT_TRUE(has(r.err, SPEED_USAGE)) << r.err;
    }
}

// ---------------------------------------------------------------- stretch

TEST(Stretch, OneIsTheIdentity)
{
    // out_buf is float: the 16-bit values in the 32-bit scale are exact
    // there. 1680 inputs end exactly as a window fills (80 + 10 x 160 at
    // 8000 Hz): its shift is still in hand when the drain begins.
    for (size_t n : {5000u, 1680u}) {
        std::vector<int32_t> in = noise16(n);
        // The 1680 inputs arrive in one call, in 240 full blocks of 7, or as exactly one full
        // block; the 5000 leave a part block at the end in all three sizes.
        for (size_t block : {8192u, 7u, 1680u})
            EXPECT_EQ(run_one_effect("stretch", {"1"}, in, MONO_8K, MONO_8K, block).out, in)
                << n << " " << block;
    }
}

TEST(Stretch, MatchesTheFloat32ModelAndItsSizes)
{
    std::vector<int32_t> in = noise(4000, 1000000000);
    // The model takes the factor, shift ratio and fading ratio but no window length or fade name,
    // so 20 and "lin" appear in args alone.
    struct stretch_case {
        std::vector<std::string> args;
        std::vector<std::string> model;
    };
    const stretch_case cases[] = {
        {{"2"}, {"2"}},
        {{"0.5"}, {"0.5"}},
        {{"0.7"}, {"0.7"}},
        // Shifts shorter than the half window the output starts at: whole
        // shifts pass before the first output.
        {{"0.3"}, {"0.3"}},
        {{"0.1"}, {"0.1"}},
        {{"0.45", "20", "lin", "0.5"}, {"0.45", "0.5"}},
        {{"2", "20", "lin", "0.5", "0.3"}, {"2", "0.5", "0.3"}},
    };
    for (const stretch_case &c : cases) {
        std::vector<std::string> margs = {"stretch", "8000"};
        margs.insert(margs.end(), c.model.begin(), c.model.end());
        std::string sizes;
        std::vector<int32_t> expected = modelled(margs, in, &sizes);
        // The sizes are checked for the defaults at factor 2: 20 ms is 160 samples, 0.8 of it is
        // 128, and half of that is 64. The fade would be 32, but a ratio just under 0.2 is cut
        // down to 31.
        if (c.args.size() == 1 && c.args[0] == "2") {
            // 160-sample windows laid down 128 apart, taken 64 apart, and
            // 1 - 0.8 in single precision is just under 0.2 of a window.
            EXPECT_EQ(sizes, "160 128 64 31\n");
            // Doubling 4000 inputs should give about 8000 outputs; the end may differ by up to one
            // window.
            EXPECT_NEAR(static_cast<double>(expected.size()), 2.0 * in.size(), 160);
        }
        for (size_t block : {8192u, 3u}) {
            effect_run r = run_one_effect("stretch", c.args, in, MONO_8K, MONO_8K, block);
            EXPECT_EQ(r.out, expected) << c.args[0] << " " << block;
        }
    }
}

TEST(Stretch, RefusesWhatItCannotRead)
{
    // A window of 0.1 ms is 0.8 of a sample at 8000 Hz, less than one whole sample. Such cases are
    // valid numbers when read, so start is where they are refused.
    const std::vector<refusal> cases = {
        {{"x"}, false, "error while parsing factor"},
        {{"inf"}, false, "error while parsing factor"},
        {{"2", "nan"}, false, "error while parsing window size"},
        {{"2", "20", "cos"}, false, "error while parsing fade type"},
        {{"2", "20", "lin", "x"}, false, "error while parsing shift ratio"},
        {{"2", "20", "lin", "0"}, false, "error with shift ratio value"},
        {{"2", "20", "lin", "1.5"}, false, "error with shift ratio value"},
        {{"2", "20", "lin", "0.5", "x"}, false, "error while parsing fading ratio"},
        {{"2", "20", "lin", "0.5", "0.6"}, false, "error with fading ratio value"},
        // Windows or shifts the machine could not move with.
        {{"2", "0.1"}, true, "error with window size value"},
        {{"2", "-20"}, true, "error with window size value"},
        {{"2", "1e30"}, true, "error with window size value"},
        {{"1e-9"}, true, "error with factor value"},
        {{"1e9"}, true, "error with factor value"},
        {{"-1"}, true, "error with factor value"},
    };
    // The prefix makes the check cover the usage and the specific error as one piece of text.
    expect_refusals("stretch", cases, std::string(STRETCH_USAGE) + "\n\t");
}

} // namespace
