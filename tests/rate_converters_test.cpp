// The three rate converters "rate", "resample" and "polyphase" through
// their handler records, driven the way the mixing engine drives them:
// blocks of input against limited output room, stereo as two split
// instances copied after getopts, then the drain until it ends.
#include "sound.h"
#include "stream.h"
#include "support.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

struct conversion {
    int status = 0; // -1 when getopts or start refused
    std::vector<audio_sample> out;
    std::string err;
};

signal_info mono_at(uint32_t rate)
{
    return {rate, SIZE_WORD, ENCODING_SIGNED, 1, 0};
}

// Offers the input in blocks of in_block against out_room of output room
// per call, then drains. A call that moves nothing is a stall.
conversion convert(const char *name, std::vector<std::string> args, uint32_t in_rate,
                   uint32_t out_rate, const std::vector<audio_sample> &in, size_t in_block = 8192,
                   size_t out_room = 8192)
{
    effect_run r = run_one_effect(name, std::move(args), in, mono_at(in_rate), mono_at(out_rate),
                                  in_block, out_room);
    if (r.status() == 0) {
        EXPECT_EQ(r.flow_status, 0) << name;
        EXPECT_EQ(r.consumed, in.size()) << name << ": stalled";
    }
    return {r.status(), r.out, r.messages};
}

std::vector<audio_sample> sine(double freq, double rate, double amplitude, size_t n)
{
    std::vector<audio_sample> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<audio_sample>(amplitude * std::sin(2 * M_PI * freq * i / rate));
    return v;
}

std::vector<audio_sample> noise(size_t n, unsigned seed)
{
    std::vector<audio_sample> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1664525u + 1013904223u;
        v[i] = static_cast<audio_sample>(seed) / 4;
    }
    return v;
}

// Amplitude of the component at freq, by projection over [from, to).
double amplitude_at(const std::vector<audio_sample> &y, double freq, double rate, size_t from,
                    size_t to)
{
    double c = 0, s = 0;
    for (size_t i = from; i < to; i++) {
        double w = 2 * M_PI * freq * i / rate;
        c += y[i] * std::cos(w);
        s += y[i] * std::sin(w);
    }
    double n = static_cast<double>(to - from);
    return 2 * std::sqrt(c * c + s * s) / n;
}

double rms(const std::vector<audio_sample> &y, size_t from, size_t to)
{
    double sum = 0;
    for (size_t i = from; i < to; i++)
        sum += static_cast<double>(y[i]) * y[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

// ---------------------------------------------------------------- "rate"

TEST(RateLinear, InterpolatesBetweenNeighbours)
{
    conversion up = convert("rate", {}, 8000, 16000, {0, 100, 200});
    EXPECT_EQ(up.out, (std::vector<audio_sample>{0, 50, 100, 150}));
    // Down by 3/2 (step 1.5): positions 0, 1.5, 3, 4.5 of 0, 30, 60, ...
    conversion down = convert("rate", {}, 12000, 8000, {0, 30, 60, 90, 120, 150, -150});
    EXPECT_EQ(down.out, (std::vector<audio_sample>{0, 45, 90, 135}));
    // Truncation toward zero of the interpolated value.
    conversion neg = convert("rate", {}, 8000, 16000, {-1, -2});
    EXPECT_EQ(neg.out, (std::vector<audio_sample>{-1, -1}));
}

TEST(RateLinear, RatesAndOptions)
{
    struct rate_case {
        uint32_t in, out;
        std::vector<std::string> args;
        const char *err; // nullptr: accepted
    };
    const rate_case cases[] = {
        {8000, 65535, {}, nullptr},
        {8000, 65536, {}, "rate effect can only handle rates <= 65535"},
        {65536, 8000, {}, "rate effect can only handle rates <= 65535"},
        {8000, 8000, {}, "Input and Output rates must be different to use rate effect"},
        {0, 8000, {}, "Input and Output rates must not be 0 to use rate effect"},
        {8000, 16000, {"2"}, "Rate effect takes no options."},
    };
    for (const rate_case &c : cases) {
        conversion r = convert("rate", c.args, c.in, c.out, {1, 2, 3});
        if (!c.err) {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, STATUS_EOF);
            EXPECT_EQ(r.err, std::string("tarnel: ") + c.err + "\n");
        }
    }
}

// ------------------------------------------------------ lengths, blocks

struct ratio {
    uint32_t in, out;
};
const ratio common_ratios[] = {{8000, 44100},  {44100, 8000},  {44100, 48000},
                               {48000, 44100}, {11025, 22050}, {7919, 8000}};

// Output length of "rate": one output per position k s / 65536 that has an
// input sample after it.
size_t rate_length(size_t n, uint32_t in, uint32_t out)
{
    auto step = static_cast<uint64_t>(static_cast<double>(in) / out * 65536.0);
    return static_cast<size_t>(((n - 1) * uint64_t{65536} + step - 1) / step);
}

size_t ceil_ratio(size_t n, uint32_t in, uint32_t out)
{
    return static_cast<size_t>((uint64_t{n} * out + in - 1) / in);
}

TEST(RateConverters, OutputLengths)
{
    const size_t n = 20000;
    std::vector<audio_sample> in = noise(n, 7);
    for (const ratio &r : common_ratios) {
        std::string label = std::to_string(r.in) + "->" + std::to_string(r.out);
        conversion lin = convert("rate", {}, r.in, r.out, in);
        EXPECT_EQ(lin.out.size(), rate_length(n, r.in, r.out)) << label;
        conversion poly = convert("polyphase", {}, r.in, r.out, in);
        EXPECT_EQ(poly.out.size(), ceil_ratio(n, r.in, r.out)) << label << poly.err;
        conversion band = convert("resample", {}, r.in, r.out, in);
        // One output per output-rate period from the first input sample to
        // the last, and at most one more.
        size_t expected = ceil_ratio(n, r.in, r.out);
        EXPECT_GE(band.out.size(), expected) << label;
        EXPECT_LE(band.out.size(), expected + 1) << label;
    }
}

// Block boundaries and output room do not change the output.
TEST(RateConverters, BlockSizesDoNotMatter)
{
    std::vector<audio_sample> in = noise(30000, 3);
    struct blocks {
        size_t in, room;
    };
    const blocks sizes[] = {{8192, 8192}, {4096, 4096}, {1000, 333}, {17, 4096}, {8192, 150}};
    for (const char *name : {"rate", "resample", "polyphase"}) {
        for (const ratio &r : {ratio{44100, 48000}, ratio{48000, 44100}, ratio{8000, 44100}}) {
            conversion whole = convert(name, {}, r.in, r.out, in);
            ASSERT_EQ(whole.status, 0) << whole.err;
            for (const blocks &b : sizes) {
                conversion part = convert(name, {}, r.in, r.out, in, b.in, b.room);
                EXPECT_EQ(part.out, whole.out)
                    << name << " " << r.in << "->" << r.out << " blocks " << b.in << "/" << b.room;
            }
        }
    }
}

// A stereo stream runs through two instances, the second a byte copy of
// the first made after getopts, each fed one channel with half the room.
TEST(RateConverters, StereoTwinsAgree)
{
    std::vector<audio_sample> left = noise(20000, 11), right = noise(20000, 12);
    for (const char *name : {"rate", "resample", "polyphase"}) {
        testing::internal::CaptureStderr();
        effect_driver l, r;
        l.getopts(name, {});
        r.getopts("rate", {});
        r.e = l.e; // the engine's copy
        ASSERT_EQ(l.start(mono_at(44100), mono_at(48000)), 0);
        ASSERT_EQ(r.start(mono_at(44100), mono_at(48000)), 0);
        for (effect_driver *d : {&l, &r}) {
            const std::vector<audio_sample> &in = d == &l ? left : right;
            d->flow(in, 4096, 4096);
            EXPECT_EQ(d->run.flow_status, 0) << name;
            EXPECT_EQ(d->run.consumed, in.size()) << name << ": stalled";
            d->drain(4096);
            d->stop();
        }
        const std::vector<audio_sample> &lo = l.run.out, &ro = r.run.out;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(lo, convert(name, {}, 44100, 48000, left).out) << name;
        EXPECT_EQ(ro, convert(name, {}, 44100, 48000, right).out) << name;
    }
}

// Large factors through split channels (4096 samples of room) and long
// drains: nothing stalls and the tail is complete.
TEST(RateConverters, ExtremeFactorsFlowThroughHalfBlocks)
{
    std::vector<audio_sample> in = noise(3000, 5);
    for (const ratio &r :
         {ratio{1000, 62000}, ratio{1000, 100000}, ratio{100000, 1000}, ratio{8000, 48000 * 9}}) {
        conversion c = convert("resample", {}, r.in, r.out, in, 4096, 4096);
        ASSERT_EQ(c.status, 0) << c.err;
        size_t expected = ceil_ratio(in.size(), r.in, r.out);
        EXPECT_GE(c.out.size(), expected) << r.in << "->" << r.out;
        EXPECT_LE(c.out.size(), expected + 1) << r.in << "->" << r.out;
    }
    // A tail longer than the room is handed out over several drains.
    conversion tail = convert("resample", {}, 1000, 100000, in, 4096, 1000);
    EXPECT_EQ(tail.out, convert("resample", {}, 1000, 100000, in, 4096, 4096).out);
    conversion p = convert("polyphase", {}, 8000, 96000, in, 4096, 4096);
    EXPECT_EQ(p.out.size(), ceil_ratio(in.size(), 8000, 96000));
    // A few hundred samples: the filters' delay is longer than the input.
    for (size_t n : {1u, 5u, 300u}) {
        conversion s = convert("polyphase", {}, 44100, 48000, noise(n, 9));
        EXPECT_EQ(s.out.size(), ceil_ratio(n, 44100, 48000)) << n;
    }
    EXPECT_TRUE(convert("polyphase", {}, 44100, 48000, {}).out.empty());
    // A prime factor beyond the table is reported and becomes a stage.
    conversion prime = convert("polyphase", {}, 1009, 1000, in);
    ASSERT_EQ(prime.status, 0) << prime.err;
    EXPECT_EQ(prime.out.size(), ceil_ratio(in.size(), 1009, 1000));
    EXPECT_NE(prime.err.find("tarnel: Number 1009 too large of a prime.\n"), std::string::npos)
        << prime.err;
}

// ------------------------------------------------------------- refusals

TEST(RateConverters, Refusals)
{
    struct refusal {
        const char *name;
        std::vector<std::string> args;
        uint32_t in, out;
        const char *message;
    };
    const std::string usage = "Usage: resample [ rolloff [ beta ] ]";
    const char *polyphase_usage = find_effect_by_name("polyphase")->usage;
    const refusal cases[] = {
        {"resample",
         {},
         8000,
         8000,
         "Input and Output rates must be different to use resample effect"},
        {"resample", {}, 0, 8000, "Input and Output rates must not be 0 to use resample effect"},
        {"resample",
         {"1.0"},
         8000,
         16000,
         "resample: rolloff factor (1.000000) no good, should be 0.01<x<1.0"},
        {"resample",
         {"0.01"},
         8000,
         16000,
         "resample: rolloff factor (0.010000) no good, should be 0.01<x<1.0"},
        {"resample", {"x"}, 8000, 16000, usage.c_str()},
        {"resample", {"nan"}, 8000, 16000, usage.c_str()},
        {"resample", {"0.8", "inf"}, 8000, 16000, usage.c_str()},
        {"resample", {"0.8", "701"}, 8000, 16000, usage.c_str()},
        {"resample", {"0.8", "beta"}, 8000, 16000, usage.c_str()},
        {"resample", {"-q"}, 8000, 44100, "resample: Unable to make filter\n"},
        {"resample", {}, 1, 4000000000u, "Factor is too small or large for BUFFSIZE"},
        {"resample", {}, 4000000000u, 1, "Factor is too small or large for BUFFSIZE"},
        {"resample", {}, 1000, 1, "Factor is too small or large for BUFFSIZE"},
        {"polyphase",
         {},
         8000,
         8000,
         "Input and Output rate must not be the same to use polyphase effect"},
        {"polyphase", {}, 8000, 0, "Input and Output rates must not be 0 to use polyphase effect"},
        {"polyphase", {"-x", "1"}, 8000, 16000, "Polyphase: unknown argument (-x 1)!"},
        {"polyphase", {"-cutoff", "nan"}, 8000, 16000, polyphase_usage},
        // Finite as a double, infinite as the float the cutoff is kept in.
        {"polyphase", {"-cutoff", "1e308"}, 8000, 16000, polyphase_usage},
        {"polyphase",
         {},
         1,
         4000000000u,
         "Polyphase: can not convert 1 to 4000000000: the filters would be too large"},
        {"polyphase",
         {"-width", "100000000"},
         8000,
         16000,
         "Polyphase: can not convert 8000 to 16000: the filters would be too large"},
    };
    for (const refusal &c : cases) {
        conversion r = convert(c.name, c.args, c.in, c.out, {1, 2, 3});
        EXPECT_EQ(r.status, STATUS_EOF) << c.message;
        EXPECT_EQ(r.err, std::string("tarnel: ") + c.message + "\n") << c.name;
    }
    // 44100 -> 44101 (L 44101, M 44100) is refused at start, quickly.
    conversion odd = convert("polyphase", {}, 44100, 44101, {1, 2, 3});
    EXPECT_EQ(odd.status, STATUS_EOF);
    EXPECT_NE(odd.err.find("Polyphase: "), std::string::npos) << odd.err;
}

TEST(RateConverters, AcceptedOptions)
{
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"0.99"}, {"-qs"}, {"-q"}, {"-q", "0.9"}, {"0.8", "2"}, {"0.8", "700"}}) {
        conversion r = convert("resample", args, 44100, 48000, noise(1000, 1));
        EXPECT_EQ(r.status, 0) << args[0] << r.err;
    }
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"-w", "ham"},
             {"-w", "other"},
             {"-width", "short"},
             {"-width", "300"},
             {"-cutoff", "0.9"},
             {"-w", "nut", "-width", "long", "-cutoff", "0.8", "left"}}) {
        conversion r = convert("polyphase", args, 44100, 48000, noise(1000, 1));
        EXPECT_EQ(r.status, 0) << args[0] << r.err;
        EXPECT_EQ(r.out.size(), ceil_ratio(1000, 44100, 48000));
    }
}

// --------------------------------------------------------------- quality

// A passband tone keeps its frequency and level; a tone above the new
// Nyquist frequency is removed by as much as each filter design promises.
TEST(RateConverters, PassbandAndStopband)
{
    struct quality_case {
        const char *name;
        std::vector<std::string> args;
        uint32_t in, out;
        double pass_hz, stop_hz;
        double max_ripple_db, min_rejection_db;
    };
    // "resample": Kaiser window, beta 16, rolloff 0.8: flat to well below
    // 0.6 of the lower Nyquist frequency, stopband from about 1.02 of it
    // (transition of the 46-crossing Kaiser filter), rejection limited by
    // the linearly interpolated 128-per-crossing table to about 100 dB.
    // "polyphase": Nuttall window of at least 1024 taps, cutoff 0.95:
    // side lobes below -93 dB.
    const quality_case cases[] = {
        {"resample", {}, 44100, 8000, 1000, 6000, 0.01, 95},
        {"resample", {}, 48000, 44100, 5000, 23500, 0.01, 95},
        {"resample", {}, 8000, 44100, 1000, 0, 0.01, 0},
        {"resample", {}, 44100, 48000, 5000, 0, 0.01, 0},
        // 44101 phases: coefficients interpolated output by output
        {"resample", {}, 48000, 44101, 5000, 23500, 0.01, 95},
        {"polyphase", {}, 44100, 8000, 1000, 5000, 0.01, 90},
        {"polyphase", {}, 48000, 44100, 5000, 23500, 0.01, 90},
        {"polyphase", {}, 44100, 48000, 5000, 0, 0.01, 0},
    };
    const double amplitude = 1 << 30;
    for (const quality_case &c : cases) {
        std::string label =
            std::string(c.name) + " " + std::to_string(c.in) + "->" + std::to_string(c.out);
        size_t n = c.in; // one second
        conversion pass = convert(c.name, c.args, c.in, c.out, sine(c.pass_hz, c.in, amplitude, n));
        ASSERT_EQ(pass.status, 0) << pass.err;
        size_t from = pass.out.size() / 10, to = pass.out.size() - from;
        double level = amplitude_at(pass.out, c.pass_hz, c.out, from, to);
        EXPECT_NEAR(20 * std::log10(level / amplitude), 0.0, c.max_ripple_db) << label;
        if (c.stop_hz == 0)
            continue;
        conversion stop = convert(c.name, c.args, c.in, c.out, sine(c.stop_hz, c.in, amplitude, n));
        double residue = rms(stop.out, from, to) * std::sqrt(2.0);
        EXPECT_LT(20 * std::log10(residue / amplitude), -c.min_rejection_db) << label;
    }
}

} // namespace
