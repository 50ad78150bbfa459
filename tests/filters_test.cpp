// The recursive filters ("band", "bandpass", "bandreject", "highpass",
// "lowpass", "highp", "lowp", "deemph") and the FIR filters ("filter",
// "earwax"): option forms and refusals through the handler records, block
// boundaries and drains, and numerical checks against numpy and
// scipy.signal (tests/python/filter_checks.py runs the built program).
#include "filter_design.h"
#include "sound.h"
#include "support.h"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// The path is built from __FILE__, so the script is found beside the source the test was compiled
// from. Moving the source tree after the build, or compiling with a relative path and running
// elsewhere, breaks the lookup.
const std::string CHECKS =
    (std::filesystem::path(__FILE__).parent_path() / "python" / "filter_checks.py").string();

// Runs one named check in a child interpreter and hands it the path of the built program as the
// last argument. The caller must look at the status; the script's standard output is data for
// ButterworthDesign and only failure detail for FilterReference.
run_result python_check(const std::string &check)
{
    return run_program({"/usr/bin/python3", CHECKS, check, TARNEL_BINARY});
}

// One-channel signal description; the defaults give signed 16-bit samples, which is also what
// "deemph" demands at 44100 Hz.
signal_info mono(uint32_t rate, int8_t size = SIZE_WORD, int8_t encoding = ENCODING_SIGNED)
{
    return {rate, size, encoding, 1, 0};
}

// Repeatable pseudo-random samples from a linear congruential generator whose unsigned arithmetic
// wraps modulo 2^32. The same seed gives the same samples in every run, so two runs of an effect
// can be compared exactly.
std::vector<int32_t> noise(size_t n, uint32_t seed = 7)
{
    std::vector<int32_t> v(n);
    for (int32_t &s : v) {
        seed = seed * 1103515245u + 12345u;
        // The remainder 0..20000 is shifted to -10000..10000 and scaled to the top 16 bits, which
        // stays well inside int32_t. For seed 7 the first state is 3429651764, its upper half
        // 52332, the remainder 12330, and so the sample is 2330 * 65536. The low 16 bits are
        // always zero, so ">> 16" gets the 16-bit value back without loss.
        s = static_cast<int32_t>((seed >> 16) % 20001) * 65536 - 10000 * 65536;
    }
    return v;
}

// ------------------------------------------------------ numerical checks

class FilterReference : public testing::TestWithParam<const char *>
{
};

// The test parameter is the name of a check in the script. The comparison and its tolerances live
// there, so a failure shows both of the script's output streams.
TEST_P(FilterReference, MatchesNumpyAndScipy)
{
    run_result r = python_check(GetParam());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Each name becomes a test of its own, so one failing check does not hide the others. A name added
// here needs a check of the same name in the script.
INSTANTIATE_TEST_SUITE_P(Filters, FilterReference,
                         testing::Values("iir_noise", "iir_freqz", "deemph_levels",
                                         "square_overshoot", "fir_convolve", "earwax"));

// Compares the design function directly, without running the filter. The script prints one line
// per case: kind, frequency, rate and the five coefficients scipy computed.
TEST(ButterworthDesign, EqualsScipyButter)
{
    run_result r = python_check("butter_coefs");
    // Stops here on failure, because the output of a failed script is not worth parsing.
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string kind;
    double f, rate, b0, b1, b2, a1, a2;
    int cases = 0;
    // Extraction ends at the end of the output but also at the first field that does not parse,
    // without any error of its own. The count after the loop catches a listing cut short that way.
    while (lines >> kind >> f >> rate >> b0 >> b1 >> b2 >> a1 >> a2) {
        // Any kind other than "lowpass" is taken as a high-pass.
        auto k = butterworth(
            kind == "lowpass" ? butterworth_kind::lowpass : butterworth_kind::highpass, f, 0, rate);
        // The two sides name the coefficients the opposite way round: a0..a2 here weigh the inputs
        // and pair with scipy's b0..b2, while b1 and b2 weigh past outputs and pair with its a1
        // and a2.
        const double got[] = {k.a0, k.a1, k.a2, k.b1, k.b2}, want[] = {b0, b1, b2, a1, a2};
        for (int i = 0; i < 5; i++)
            EXPECT_NEAR(got[i], want[i], 1e-12) << kind << " " << f << " Hz, coefficient " << i;
        cases++;
    }
    // Without this count, a script that printed nothing and returned 0 would pass with no
    // coefficient compared.
    EXPECT_EQ(cases, 6);
}

// ------------------------------------------------- options and refusals

struct refusal_case {
    const char *name;
    // May be empty, for the effects that refuse to run without an argument.
    std::vector<std::string> args;
    uint32_t rate;
    // The split follows what is known when: getopts sees only the arguments, while start also
    // knows the sample rate, so limits such as half the rate can only be refused there.
    bool at_start; // refused by start rather than getopts
    // The complete text expected, prefix and trailing newlines included.
    const char *message;
};

// Drives each handler on its own with three samples, and checks which step refuses and in what
// words. A refusal that moves from start to getopts, or back, fails even if its text stays the
// same.
TEST(FilterOptions, Refusals)
{
    const char *lowpass_f = "tarnel: lowpass: illegal frequency\n";
    const char *bandpass_f = "tarnel: bandpass: illegal frequency\n";
    const char *bandpass_w = "tarnel: bandpass: illegal bandwidth\n";
    const char *band_usage = "tarnel: Usage: band [ -n ] center [ width ]\n";
    const char *filter_usage = "tarnel: Usage: filter low-high [ windowlength [ beta ] ]\n";
    // The numeric rows sit close to the limits they test. At 11025 Hz half the rate is 5512.5, so
    // "band" refuses 5513 and "lowpass" refuses 5512.5 itself; LimitsAccepted holds the neighbours
    // that pass. The "nan" and "inf" rows matter because such text converts to a number without a
    // parse error and has to be refused separately.
    const refusal_case cases[] = {
        {"band", {"-n"}, 8000, false, band_usage},
        {"band", {"x"}, 8000, false, band_usage},
        {"band", {"nan"}, 8000, false, band_usage},
        {"band", {"1000", "inf"}, 8000, false, band_usage},
        // a width not above 0 puts the poles on or outside the unit circle
        {"band", {"0"}, 8000, false, band_usage},
        {"band", {"-100"}, 8000, false, band_usage},
        {"band", {"-n", "1000", "0"}, 8000, false, band_usage},
        {"band", {"1000", "-5"}, 8000, false, band_usage},
        {"band", {"22051"}, 44100, true, "tarnel: Band: center must be < minimum data rate/2\n\n"},
        {"band", {"5513"}, 11025, true, "tarnel: Band: center must be < minimum data rate/2\n\n"},
        {"bandpass", {"1000"}, 8000, false, "tarnel: Usage: bandpass FREQUENCY BANDWIDTH\n"},
        {"bandpass", {"1", "2", "3"}, 8000, false, "tarnel: Usage: bandpass FREQUENCY BANDWIDTH\n"},
        {"bandpass", {"x", "100"}, 8000, false, bandpass_f},
        {"bandpass", {"inf", "100"}, 8000, false, bandpass_f},
        {"bandpass", {"1000", "nan"}, 8000, false, bandpass_w},
        {"bandreject", {"1000", "y"}, 8000, false, "tarnel: bandreject: illegal bandwidth\n"},
        {"lowpass", {}, 8000, false, "tarnel: Usage: lowpass FREQUENCY\n"},
        {"highpass", {"1", "2"}, 8000, false, "tarnel: Usage: highpass FREQUENCY\n"},
        {"highpass", {"z"}, 8000, false, "tarnel: highpass: illegal frequency\n"},
        // outside 0 < value < rate / 2 the sections run away
        {"lowpass", {"0"}, 8000, true, lowpass_f},
        {"lowpass", {"-300"}, 8000, true, lowpass_f},
        {"lowpass", {"4000"}, 8000, true, lowpass_f},
        {"lowpass", {"5512.5"}, 11025, true, lowpass_f},
        {"highpass", {"6000"}, 8000, true, "tarnel: highpass: illegal frequency\n"},
        {"bandpass", {"1000", "0"}, 8000, true, bandpass_w},
        {"bandpass", {"1000", "4000"}, 8000, true, bandpass_w},
        {"bandpass", {"4500", "100"}, 8000, true, bandpass_f},
        {"bandreject", {"0", "100"}, 8000, true, "tarnel: bandreject: illegal frequency\n"},
        {"bandreject", {"1000", "-1"}, 8000, true, "tarnel: bandreject: illegal bandwidth\n"},
        {"highp", {}, 8000, false, "tarnel: Usage: highp cutoff\n"},
        {"highp", {"-1"}, 8000, false, "tarnel: Usage: highp cutoff\n"},
        {"lowp", {"nan"}, 8000, false, "tarnel: Usage: lowp cutoff\n"},
        {"lowp", {"-0.5"}, 8000, false, "tarnel: Usage: lowp cutoff\n"},
        {"highp",
         {"4001"},
         8000,
         true,
         "tarnel: Highpass: cutoff must be < sample rate / 2 (Nyquest rate)\n\n"},
        {"lowp",
         {"4000.5"},
         8000,
         true,
         "tarnel: Lowpass: cutoff must be < sample rate / 2 (Nyquest rate)\n\n"},
        {"deemph",
         {"x"},
         44100,
         false,
         "tarnel: Usage: Deemphasis filtering effect takes no options\n"},
        {"earwax",
         {"x"},
         44100,
         false,
         "tarnel: Usage: The earwax filtering effect takes no options\n"},
        {"filter", {}, 8000, false, filter_usage},
        {"filter", {"0-0"}, 8000, false, filter_usage},
        {"filter", {"abc"}, 8000, false, filter_usage},
        {"filter", {"300-3000x"}, 8000, false, filter_usage},
        {"filter", {"300-3000", "x"}, 8000, false, filter_usage},
        {"filter",
         {"300-3000", "3"},
         8000,
         false,
         "tarnel: filter: window length (3) <4 is too short\n"},
        {"filter",
         {"300-3000", "-4294967296"},
         8000,
         false,
         "tarnel: filter: window length (-4294967296) <4 is too short\n"},
        {"filter", {"300-3000", "128", "inf"}, 8000, false, filter_usage},
        {"filter", {"300-3000", "128", "nan"}, 8000, false, filter_usage},
        {"filter", {"300-3000", "128", "700.5"}, 8000, false, filter_usage},
        {"filter", {"300-3000", "128", "b"}, 8000, false, filter_usage},
        {"filter",
         {"3000-300"},
         8000,
         true,
         "tarnel: filter: low(3000),high(300) parameters must satisfy 0 <= low <= high <= 4000\n"},
        // edges are clamped, not wrapped: 4294967396 is not 100
        {"filter",
         {"4294967396-"},
         8000,
         true,
         "tarnel: filter: low(2147483647),high(4000) parameters must satisfy 0 <= low <= high "
         "<= 4000\n"},
        // the window is checked against the longest wing before allocating
        {"filter",
         {"300-3000", "4294967300"},
         8000,
         true,
         "tarnel: filter: Unable to make low filter\n\n"},
        {"filter", {"3000", "20482"}, 8000, true, "tarnel: filter: Unable to make high filter\n\n"},
        {"filter", {"3000", "4"}, 8000, true, "tarnel: filter: Unable to make high filter\n\n"},
    };
    for (const refusal_case &c : cases) {
        effect_run r = run_one_effect(c.name, c.args, {1, 2, 3}, mono(c.rate), mono(c.rate));
        // Some rows have no arguments, so the label must not read args[0] unchecked.
        std::string what = std::string(c.name) + " " + (c.args.empty() ? "" : c.args[0]);
        // A row marked at_start must get through getopts first; otherwise the wrong step refused
        // it.
        EXPECT_EQ(r.getopts_result, c.at_start ? STATUS_SUCCESS : STATUS_EOF) << what;
        // After a refusal by getopts there is no start result worth checking.
        if (c.at_start) {
            EXPECT_EQ(r.start_result, STATUS_EOF) << what;
        }
        // Compared whole, so a second message or a repeated one fails as well.
        EXPECT_EQ(r.messages, c.message) << what;
    }
}

// There is no message field because an accepted case must run silently.
struct accepted_case {
    const char *name;
    std::vector<std::string> args;
    uint32_t rate;
};

// The counterpart of Refusals: arguments on the allowed side of the same limits, run over real
// samples to the end.
TEST(FilterOptions, LimitsAccepted)
{
    // "band", "highp" and "lowp" take exactly half the rate (22050 at 44100, 4000 at 8000),
    // whereas "lowpass" has to stay below it, hence 3999.9. The rows with "ignored" show that
    // "band" and "lowp" let a surplus argument pass, although "bandpass" and "highpass" refuse
    // one.
    const accepted_case cases[] = {
        {"band", {"22050"}, 44100},
        {"band", {"5512"}, 11025},
        {"band", {"-n", "1000"}, 8000},
        {"band", {"1000", "10", "ignored"}, 8000},
        {"highp", {"4000"}, 8000},
        {"lowp", {"4000", "ignored"}, 8000},
        {"highp", {"0"}, 8000},
        {"lowpass", {"3999.9"}, 8000},
        {"bandpass", {"3999", "3999"}, 8000},
        {"filter", {"300-3000", "128", "700"}, 8000},
        {"filter", {"300-3000", "128", "-3"}, 8000}, // Nuttall window
        {"filter", {"2400", "4"}, 8000},             // one tap on each side
        {"filter", {"300-"}, 8000},
        {"filter", {"-3000"}, 8000},
    };
    for (const accepted_case &c : cases) {
        effect_run r = run_one_effect(c.name, c.args, noise(500), mono(c.rate), mono(c.rate));
        // Reading args[0] needs at least one argument in each row, which the table above keeps to.
        std::string what = std::string(c.name) + " " + c.args[0];
        EXPECT_EQ(r.getopts_result, STATUS_SUCCESS) << what << r.messages;
        EXPECT_EQ(r.start_result, STATUS_SUCCESS) << what << r.messages;
        // As many samples come out as went in, also for "filter", whose delayed samples are made
        // up by the drain.
        EXPECT_EQ(r.out.size(), 500u) << what;
        EXPECT_EQ(r.messages, "") << what;
    }
}

// Neither effect has options that could be wrong here; start refuses on the signal description
// alone.
TEST(FilterOptions, DeemphAndEarwaxCheckTheSignal)
{
    // This is a pattern for the text, never given to printf; the part with the conversions is
    // replaced for each case below.
    const char *deemph = "tarnel: The deemphasis effect works only with audio cd like samples.\n"
                         "The input format however has %d Hz sample rate and %d-byte%s signed "
                         "linearly coded samples.\n";
    // Each row differs from signed 16-bit at 44100 Hz in one property: size, rate or encoding. All
    // are mono, which "deemph" accepts, as RecursionCarriesAcrossBlocks shows.
    struct {
        signal_info info;
        std::string message;
    } deemph_cases[] = {
        {mono(44100, SIZE_BYTE), "44100 Hz sample rate and 1-byte signed"},
        {mono(22050), "22050 Hz sample rate and 2-byte signed"},
        {mono(44100, SIZE_WORD, ENCODING_UNSIGNED),
         "44100 Hz sample rate and 2-byte, but not signed"},
    };
    for (const auto &c : deemph_cases) {
        effect_run r = run_one_effect("deemph", {}, {1}, c.info, c.info);
        EXPECT_EQ(r.start_result, STATUS_EOF);
        std::string want = deemph;
        // Swaps the whole stretch from the first "%d Hz" to "signed" for the case's wording, for
        // example "44100 Hz sample rate and 2-byte, but not signed". The length is taken from a
        // copy of that stretch, so a change to the pattern above must be made here too.
        want.replace(want.find("%d Hz"), strlen("%d Hz sample rate and %d-byte%s signed"),
                     c.message);
        EXPECT_EQ(r.messages, want);
    }
    const char *earwax = "tarnel: the earwax effect works only with audio cd (44.1 kHz, "
                         "twos-complement signed linear, stereo) samples.\n\n";
    // One property is wrong in each row: the channel count, the rate, then the encoding.
    const signal_info earwax_cases[] = {mono(44100),
                                        {22050, SIZE_WORD, ENCODING_SIGNED, 2, 0},
                                        {44100, SIZE_WORD, ENCODING_UNSIGNED, 2, 0}};
    for (const signal_info &info : earwax_cases) {
        effect_run r = run_one_effect("earwax", {}, {1, 2}, info, info);
        EXPECT_EQ(r.start_result, STATUS_EOF);
        EXPECT_EQ(r.messages, earwax);
    }
}

// ------------------------------------------------------ blocks and tails

TEST(FirFilter, BlocksAndDrainRoomDoNotChangeTheOutput)
{
    // H = 999 (the wing of 1000 holds 75 whole zero crossings of 300 Hz):
    // the tail is longer than the room of the small blocks, and the drain
    // gives it over several calls.
    std::vector<int32_t> in = noise(5000);
    // The window length is an odd 2001 so that the tail is far longer than two of the block sizes
    // tried below.
    const std::vector<std::string> args = {"300-3000", "2001"};
    effect_run whole = run_one_effect("filter", args, in, mono(8000), mono(8000));
    ASSERT_EQ(whole.out.size(), in.size());
    // The 999 are part of the 5000 samples, since the total equals the input. The tail of
    // "earwax", by contrast, comes on top of it.
    EXPECT_EQ(whole.tail, 999u);
    // With room for 100 samples the tail of 999 takes at least ten drain calls, and with room for
    // 7 at least 143. The drain must therefore remember how far it got.
    for (size_t block : {4096, 100, 7}) {
        effect_run r = run_one_effect("filter", args, in, mono(8000), mono(8000), block);
        EXPECT_EQ(r.out, whole.out) << "block " << block;
        EXPECT_EQ(r.messages, "");
    }
    // fewer inputs than the context of one output
    std::vector<int32_t> few(in.begin(), in.begin() + 300);
    // 300 samples are fewer than the 999 on one side of the filter, so every output sample is
    // computed partly from beyond the ends of the input.
    effect_run r = run_one_effect("filter", args, few, mono(8000), mono(8000), 64);
    EXPECT_EQ(r.out.size(), few.size());
}

// The limit is taken from the sample rate: 0.5% of 44100 is 220.5 Hz. The edge 100 falls below it
// and the filter must equal a plain low-pass at 3000, while 221 is just above and must change the
// result.
TEST(FirFilter, LowEdgeAtOrBelowHalfAPercentIsIgnored)
{
    std::vector<int32_t> in = noise(3000);
    effect_run band = run_one_effect("filter", {"100-3000"}, in, mono(44100), mono(44100));
    effect_run low = run_one_effect("filter", {"3000"}, in, mono(44100), mono(44100));
    EXPECT_EQ(band.out, low.out);
    effect_run used = run_one_effect("filter", {"221-3000"}, in, mono(44100), mono(44100));
    // Without this, a filter that ignored its low edge altogether would also pass.
    EXPECT_NE(used.out, low.out);
}

TEST(FirFilter, IdentityBandPassesSamplesThrough)
{
    std::vector<int32_t> in = noise(3000);
    // The two extreme values would show any scaling, rounding or clipping on the way, which the
    // moderate noise might not.
    in[5] = SAMPLE_MAX;
    in[6] = SAMPLE_MIN;
    // Three spellings of the full band at 8000 Hz: a high edge alone, both edges, and a high edge
    // far too large that is brought down to 4000, as the message shows.
    for (const char *arg : {"4000", "0-4000", "99999999999"}) {
        // no wing is built, so even a window beyond the limit is fine
        effect_run r =
            run_one_effect("filter", {arg, "4294967300"}, in, mono(8000), mono(8000), 100);
        EXPECT_EQ(r.out, in) << arg;
        EXPECT_EQ(r.messages, "tarnel: filter: adjusted freq 0-4000 is identity\n") << arg;
    }
}

TEST(Earwax, TailOf63AfterTheInput)
{
    signal_info cd = {44100, SIZE_WORD, ENCODING_SIGNED, 2, 0};
    std::vector<int32_t> in = noise(2000);
    effect_run whole = run_one_effect("earwax", {}, in, cd, cd);
    EXPECT_EQ(whole.tail, 63u);
    // The tail is 63 single samples, not stereo frames, so the output of 2063 samples does not end
    // on a whole frame.
    ASSERT_EQ(whole.out.size(), in.size() + 63);
    EXPECT_EQ(whole.out.back(), 0);
    // Room for 10 samples is less than the tail, so the drain has to spread it over at least seven
    // calls.
    effect_run small = run_one_effect("earwax", {}, in, cd, cd, 10);
    EXPECT_EQ(small.out, whole.out);
}

// Exact equality shows that leaving the width out and giving 500 lead to the same coefficients,
// not just to similar ones.
TEST(Filters, BandDefaultWidthIsHalfTheCentre)
{
    std::vector<int32_t> in = noise(2000);
    EXPECT_EQ(run_one_effect("band", {"1000"}, in, mono(8000), mono(8000)).out,
              run_one_effect("band", {"1000", "500"}, in, mono(8000), mono(8000)).out);
}

TEST(Filters, BandSoWideThatItsPolesReachZeroPassesTheInput)
{
    // e^(-2 pi width / rate) underflows to 0: the section becomes y = x,
    // the limit of its gain, rather than 0 / 0.
    std::vector<int32_t> in = noise(500);
    // Here the exponent is -2 pi * 1000000 / 8000, about -785. Its exponential is near 1e-341,
    // smaller than the least positive double, so it becomes exactly 0.
    EXPECT_EQ(run_one_effect("band", {"1000", "1e6"}, in, mono(8000), mono(8000)).out, in);
}

// These filters feed past outputs back, so anything forgotten or restarted at a block boundary
// changes the samples after it.
TEST(Filters, RecursionCarriesAcrossBlocks)
{
    std::vector<int32_t> in = noise(3000);
    // Each row is the effect name followed by its arguments, split apart in the loop.
    const std::vector<std::vector<std::string>> effects = {
        {"band", "700"},  {"lowpass", "1000"}, {"bandreject", "1000", "100"},
        {"highp", "100"}, {"lowp", "100"},     {"deemph"}};
    for (const auto &fx : effects) {
        std::vector<std::string> args(fx.begin() + 1, fx.end());
        // "deemph" refuses any other rate than 44100.
        uint32_t rate = fx[0] == "deemph" ? 44100 : 8000;
        effect_run whole = run_one_effect(fx[0], args, in, mono(rate), mono(rate));
        // Blocks of 13 do not divide 3000, so there are 230 full blocks and a last one of 10
        // samples.
        effect_run blocks = run_one_effect(fx[0], args, in, mono(rate), mono(rate), 13);
        EXPECT_EQ(whole.out.size(), in.size()) << fx[0];
        EXPECT_EQ(blocks.out, whole.out) << fx[0];
        // The outputs keep pace with the inputs, so nothing is left for a drain to give.
        EXPECT_EQ(whole.tail, 0u);
    }
    // Silence must stay exact silence: a constant offset or a rounding bias would show up here as
    // nonzero samples.
    effect_run zero =
        run_one_effect("deemph", {}, std::vector<int32_t>(100, 0), mono(44100), mono(44100));
    EXPECT_EQ(zero.out, std::vector<int32_t>(100, 0));
}

// ------------------------------------------------------------ end to end

// Stereo through the program: each channel gets its own instance, and a
// "filter" tail longer than a split channel's room is not cut.
TEST(FiltersEndToEnd, StereoChannelsAreFilteredApart)
{
    temp_dir dir;
    std::vector<int16_t> left(30000), right(30000), both;
    // Different seeds keep the channels unlike each other, so swapped or mixed channels cannot go
    // unnoticed.
    std::vector<int32_t> l = noise(30000, 1), r = noise(30000, 2);
    for (size_t i = 0; i < left.size(); i++) {
        // Left first, then right, so frame i has its left sample at index 2 * i.
        both.push_back(static_cast<int16_t>(l[i] >> 16));
        both.push_back(static_cast<int16_t>(r[i] >> 16));
        left[i] = static_cast<int16_t>(l[i] >> 16);
    }
    write_file(dir.file("st.sw"), pack_le16(both));
    write_file(dir.file("l.sw"), pack_le16(left));
    // The window of 20001 gives the long tail meant above; the other rows cover the recursive
    // filters at the same 44100 Hz, which "deemph" needs.
    const std::vector<std::vector<std::string>> effects = {
        {"filter", "300-3000", "20001"}, {"deemph"}, {"lowpass", "5000"}, {"band", "-n", "800"}};
    for (const auto &fx : effects) {
        // The program wants two inputs, so the same file is named twice, at volume 1 and at volume
        // 0. The second adds only silence and the effect sees the first unchanged. Its name and
        // arguments must follow the output file, where the effect list begins.
        auto run = [&](const char *in, const char *channels, const char *out) {
            std::vector<std::string> args = {
                "-v",     "1",          "-t",     "sw",         "-r", "44100", "-c",
                channels, dir.file(in), "-v",     "0",          "-t", "sw",    "-r",
                "44100",  "-c",         channels, dir.file(in), "-t", "sw",    dir.file(out)};
            args.insert(args.end(), fx.begin(), fx.end());
            return run_tarnel(args);
        };
        run_result st = run("st.sw", "2", "st.out"), mo = run("l.sw", "1", "l.out");
        ASSERT_EQ(st.status, 0) << fx[0] << st.err;
        ASSERT_EQ(mo.status, 0) << fx[0] << mo.err;
        std::vector<int16_t> stereo = unpack_le16(read_file(dir.file("st.out")));
        std::vector<int16_t> alone = unpack_le16(read_file(dir.file("l.out")));
        // The sizes are settled before the loop, which reads stereo[2 * i] without a bounds check.
        ASSERT_EQ(stereo.size(), both.size()) << fx[0];
        ASSERT_EQ(alone.size(), left.size()) << fx[0];
        // Compares the left channel with the mono run. ASSERT ends the test at the first
        // difference instead of reporting up to 30000 of them.
        for (size_t i = 0; i < alone.size(); i++)
            ASSERT_EQ(stereo[2 * i], alone[i]) << fx[0] << " frame " << i;
    }
}

// Refusals end the run with status 2 and no output, whether getopts or
// start refuses.
TEST(FiltersEndToEnd, RefusalsExitWithStatusTwo)
{
    temp_dir dir;
    write_file(dir.file("in.sw"), pack_le16({1, 2, 3, 4}));
    // The first seven rows have a bad argument, found by getopts or, for "lowpass 4000" and the
    // huge window, by start. "deemph" and "earwax" have none and are refused because the input is
    // mono at 8000 Hz.
    const std::vector<std::vector<std::string>> effects = {{"lowpass", "nan"},
                                                           {"lowpass", "4000"},
                                                           {"bandpass", "1000", "inf"},
                                                           {"band", "0"},
                                                           {"highp", "-5"},
                                                           {"filter", "300-3000", "128", "inf"},
                                                           {"filter", "300-3000", "99999999999"},
                                                           {"deemph"},
                                                           {"earwax"}};
    for (const auto &fx : effects) {
        std::vector<std::string> args = {"-v", "1",  "-t",
                                         "sw", "-r", "8000",
                                         "-c", "1",  dir.file("in.sw"),
                                         "-v", "0",  "-t",
                                         "sw", "-r", "8000",
                                         "-c", "1",  dir.file("in.sw"),
                                         "-t", "sw", dir.file("out.sw")};
        args.insert(args.end(), fx.begin(), fx.end());
        run_result r = run_tarnel(args);
        EXPECT_EQ(r.status, 2) << fx[0] << " " << r.err;
        EXPECT_NE(r.err, "") << fx[0];
        // The directory is shared by all rows, so a file left by one refusal would also fail the
        // rows after it.
        EXPECT_FALSE(file_exists(dir.file("out.sw"))) << fx[0];
    }
}

} // namespace
