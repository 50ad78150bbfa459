// "trim", "fade", "silence", "repeat" and "reverse" through the program:
// slices, curves and cut points against independent computations, the
// refusals, and the failures of the temporary files.
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace
{

std::vector<int32_t> counting(size_t n, int32_t from = 1)
{
    std::vector<int32_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

std::vector<int32_t> slice(const std::vector<int32_t> &v, size_t from, size_t to)
{
    from = std::min(from, v.size());
    to = std::min(to, v.size());
    return std::vector<int32_t>(v.begin() + static_cast<long>(from),
                                v.begin() + static_cast<long>(to));
}

TEST(Trim, KeepsTheSliceAndEndsTheStream)
{
    temp_dir dir;
    std::vector<int32_t> in = counting(40000);
    struct trim_case {
        std::vector<std::string> args;
        size_t from, to; // in samples of the stereo input
    };
    const trim_case cases[] = {
        {{"trim", "0"}, 0, 40000},
        {{"trim", "0", "1"}, 0, 16000},       // 1 s of 8000 Hz stereo
        {{"trim", "100s", "0.5"}, 200, 8200}, // counts are per channel
        {{"trim", "1.5", "1000s"}, 24000, 26000},
        {{"trim", "4096s", "4096s"}, 8192, 16384}, // a block boundary on both sides
        {{"trim", "3"}, 40000, 40000},             // beyond the end: nothing
        {{"trim", "2147483650s"}, 40000, 40000},   // 4294967300 samples, not 4
    };
    for (const trim_case &c : cases) {
        effect_program_run p = run_effect_program(dir, in, 2, c.args);
        ASSERT_EQ(p.r.status, 0) << c.args[1] << p.r.err;
        EXPECT_EQ(p.out, slice(in, c.from, c.to)) << c.args[1];
    }
    for (const std::vector<std::string> &bad : {std::vector<std::string>{"trim"},
                                                {"trim", "x"},
                                                {"trim", "1", "2", "3"},
                                                {"trim", "1", "y"}}) {
        run_result r = run_effect_program(dir, in, 2, bad).r;
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("Usage: trim start [length]"), std::string::npos);
    }
}

double curve(char type, double t)
{
    switch (type) {
    case 't':
        return t;
    case 'q':
        return sin(M_PI / 2 * t);
    case 'h':
        return 0.5 * (1 - cos(M_PI * t));
    case 'p':
        return 1 - (1 - t) * (1 - t);
    default:
        return pow(0.1, 5 * (1 - t));
    }
}

TEST(Fade, EveryCurveInAndOut)
{
    temp_dir dir;
    const int32_t level = 1000000000;
    std::vector<int32_t> in(2 * 8000 * 3, level); // 3 s of stereo at a steady level
    for (char type : std::string("tqhlp")) {
        // Fade in for 0.5 s, stop at 2 s, fade out for 0.25 s.
        effect_program_run p =
            run_effect_program(dir, in, 2, {"fade", std::string(1, type), "0.5", "2", "0.25"});
        ASSERT_EQ(p.r.status, 0) << p.r.err;
        ASSERT_EQ(p.out.size(), 2u * 16000) << type;
        for (size_t f = 0; f < 16000; f++) {
            double g = f < 4000     ? curve(type, f / 4000.0)
                       : f >= 14000 ? curve(type, (16000 - f) / 2000.0)
                                    : 1;
            for (size_t c = 0; c < 2; c++)
                ASSERT_NEAR(p.out[2 * f + c], std::trunc(g * level), 1) << type << " frame " << f;
        }
    }
    // "l" starts at -100 dB; the fade-out length defaults to the fade-in's.
    effect_program_run l = run_effect_program(dir, in, 2, {"fade", "1", "2"});
    EXPECT_EQ(l.out[0], static_cast<int32_t>(1e-5 * level));
    EXPECT_EQ(l.out.size(), 32000u);
    EXPECT_NEAR(l.out[2 * 8000], std::trunc(curve('l', 1.0) * level), 1);
    EXPECT_NEAR(l.out[2 * 12000], std::trunc(curve('l', 0.5) * level), 1);
}

TEST(Fade, PadsPastTheEndOnceAndRefusesOverlaps)
{
    temp_dir dir;
    effect_program_run p =
        run_effect_program(dir, std::vector<int32_t>(8000, 7), 1, {"fade", "t", "0", "2", "0"});
    ASSERT_EQ(p.r.status, 0);
    EXPECT_EQ(p.out.size(), 16000u);
    EXPECT_EQ(slice(p.out, 8000, 16000), std::vector<int32_t>(8000, 0));
    std::string warning = "Fade: warning: End time passed end-of-file. Padding with silence\n";
    EXPECT_NE(p.r.err.find(warning), std::string::npos);
    EXPECT_EQ(p.r.err.find(warning), p.r.err.rfind(warning));
    for (const std::vector<std::string> &bad :
         {std::vector<std::string>{"fade", "2", "1"}, {"fade", "1", "2", "3"}}) {
        run_result r = run_effect_program(dir, {1, 2}, 1, bad).r;
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("Fade: End of fade-in should not happen before beginning of fade-out"),
                  std::string::npos)
            << bad[1] << " " << bad[2];
    }
    run_result usage = run_effect_program(dir, {1, 2}, 1, {"fade", "q"}).r;
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("Usage: fade [ type ]"), std::string::npos);
}

TEST(Fade, ThreeChannelBlocksEndingMidFrameKeepTheCurve)
{
    signal_info three = {8000, SIZE_WORD, ENCODING_SIGNED, 3, 0};
    std::vector<int32_t> in(3 * 5000, 1 << 28);
    effect_run whole = run_one_effect("fade", {"h", "0.5"}, in, three, three, 999);
    effect_run split = run_one_effect("fade", {"h", "0.5"}, in, three, three, 1000);
    EXPECT_EQ(whole.out, split.out);
}

// Sound at -6 dB and silence at -80 dB, in seconds of a mono 8000 Hz stream.
std::vector<int32_t> sound_and_silence(const std::vector<std::pair<double, bool>> &parts,
                                       int channels = 1)
{
    std::vector<int32_t> v;
    size_t n = 0;
    for (const auto &[seconds, loud] : parts) {
        double level = loud ? 0.5 : 0.0001;
        for (size_t i = 0; i < static_cast<size_t>(seconds * 8000); i++, n++)
            for (int c = 0; c < channels; c++)
                v.push_back(static_cast<int32_t>(
                    level * 2147483647.0 * sin(2 * M_PI * 440.0 * static_cast<double>(n) / 8000)));
    }
    return v;
}

// Where out occurs in in as one run, or npos.
size_t find_run(const std::vector<int32_t> &in, const std::vector<int32_t> &out)
{
    auto at = std::search(in.begin(), in.end(), out.begin(), out.end());
    return at == in.end() ? std::string::npos : static_cast<size_t>(at - in.begin());
}

TEST(Silence, LeadingTrailingAndInnerSilence)
{
    temp_dir dir;
    std::vector<int32_t> in =
        sound_and_silence({{0.5, false}, {1, true}, {0.5, false}, {1, true}, {0.5, false}});
    // Leading silence goes: the output is the input from just before the
    // first sound (the window of 160 samples reaches it early).
    effect_program_run lead = run_effect_program(dir, in, 1, {"silence", "1", "10", "1%"});
    ASSERT_EQ(lead.r.status, 0) << lead.r.err;
    size_t at = find_run(in, lead.out);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(at + lead.out.size(), in.size());
    EXPECT_NEAR(static_cast<double>(at), 4000, 160);

    // Stopping at the first 0.1 s of silence: the first sound alone.
    effect_program_run stop =
        run_effect_program(dir, in, 1, {"silence", "1", "10", "1%", "1", "0.1", "1%"});
    at = find_run(in, stop.out);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NEAR(static_cast<double>(stop.out.size()), 8000, 200);

    // "-1": every silence of 0.1 s is cut, inner ones too.
    effect_program_run inner =
        run_effect_program(dir, in, 1, {"silence", "1", "10", "1%", "-1", "0.1", "1%"});
    EXPECT_NEAR(static_cast<double>(inner.out.size()), 16000, 400);
    // Without above_periods, a restart goes back to copying: whole periods
    // of silence go, and what is left of each silence is kept (the 160
    // samples the window still hears the tone, and 640 short of a period).
    effect_program_run copy_on =
        run_effect_program(dir, in, 1, {"silence", "0", "-1", "0.1", "-60d"});
    EXPECT_EQ(copy_on.out.size(), 16000u + 2 * (160 + 640));
}

TEST(Silence, OddDurationsWideSamplesAndLowRates)
{
    temp_dir dir;
    // A duration of 101 samples on stereo is held as 51 whole frames.
    std::vector<int32_t> stereo = sound_and_silence({{0.25, false}, {0.5, true}}, 2);
    effect_program_run odd = run_effect_program(dir, stereo, 2, {"silence", "1", "101", "1%"});
    ASSERT_EQ(odd.r.status, 0) << odd.r.err;
    EXPECT_EQ(odd.out.size() % 2, 0u);
    EXPECT_NE(find_run(stereo, odd.out), std::string::npos);
    EXPECT_NEAR(static_cast<double>(odd.out.size()), 8000, 400);
    // 32-bit samples scale by full scale, not to 0 (which would drop all).
    std::vector<int32_t> mono = sound_and_silence({{0.25, false}, {0.5, true}});
    effect_program_run wide = run_effect_program(dir, mono, 1, {"silence", "1", "10", "1%"});
    EXPECT_NEAR(static_cast<double>(wide.out.size()), 4000, 200);
    // At 40 Hz the 20 ms window would hold no frame; it holds one.
    effect_program_run slow =
        run_effect_program(dir, mono, 1, {"silence", "1", "10", "1%"}, true, "40");
    EXPECT_EQ(slow.r.status, 0) << slow.r.err;
    EXPECT_FALSE(slow.out.empty());
}

TEST(Silence, DrainWritesTheHeldStartOfSound)
{
    // A short input that ends while the held start of sound is being
    // written out keeps all of it.
    std::vector<int32_t> in(300, 1 << 29);
    signal_info mono = {8000, SIZE_DWORD, ENCODING_SIGNED, 1, 0};
    effect_run r = run_one_effect("silence", {"1", "200", "1%"}, in, mono, mono, 256);
    EXPECT_EQ(r.out, in);
}

TEST(Silence, RestartsOfALargeWindowTakeNoTimeOfItsOwn)
{
    // At 500 MHz the window is 10 million entries; every silent frame here
    // is a period found and a restart, which clears it.
    std::vector<int32_t> in(200000, 0);
    std::vector<int32_t> loud(10, INT32_MAX);
    in.insert(in.end(), loud.begin(), loud.end());
    signal_info fast = {500000000, SIZE_DWORD, ENCODING_SIGNED, 1, 0};
    effect_run r = run_one_effect("silence", {"0", "-1", "0", "0.01%"}, in, fast, fast);
    EXPECT_EQ(r.start_result, STATUS_SUCCESS);
    EXPECT_EQ(r.out, loud);
}

TEST(Silence, Refusals)
{
    struct refusal_case {
        std::vector<std::string> args;
        const char *message;
    };
    const refusal_case cases[] = {
        {{}, "Usage: silence above_periods"},
        {{"-1"}, "Periods must not be negative"},
        {{"1", "100"}, "Usage: silence above_periods"},
        {{"1", "100", "0d"}, "silence threshold should be less than 0.0 dB"},
        {{"1", "100", "101%"}, "silence threshold should be between 0.0 and 100.0 %"},
        {{"1", "100", "1x"}, "Invalid unit specified"},
        {{"1", "100", "1%", "1", "100"}, "Usage: silence above_periods"},
        {{"1", "100", "1%", "1", "100", "nan%"},
         "silence threshold should be between 0.0 and 100.0 %"},
    };
    signal_info mono = {8000, SIZE_WORD, ENCODING_SIGNED, 1, 0};
    for (const refusal_case &c : cases) {
        effect_run r = run_one_effect("silence", c.args, {}, mono, mono);
        EXPECT_EQ(r.getopts_result, STATUS_EOF) << c.message;
        EXPECT_NE(r.messages.find(c.message), std::string::npos) << r.messages;
    }
}

TEST(RepeatReverse, CopiesAndReversals)
{
    temp_dir dir;
    std::vector<int32_t> in = counting(8192 * 2);
    struct repeat_case {
        const char *count;
        int copies;
    };
    for (repeat_case c : {repeat_case{"0", 1}, {"2", 3}, {"0x3", 4}}) {
        // 8192 stereo samples per channel end each pass on a block boundary.
        effect_program_run p = run_effect_program(dir, in, 2, {"repeat", c.count});
        ASSERT_EQ(p.r.status, 0) << p.r.err;
        std::vector<int32_t> want;
        for (int i = 0; i < c.copies; i++)
            want.insert(want.end(), in.begin(), in.end());
        EXPECT_EQ(p.out, want) << c.count;
    }
    EXPECT_EQ(run_effect_program(dir, {1, 2, 3}, 1, {"reverse"}).out,
              (std::vector<int32_t>{3, 2, 1}));
    // Four channels: each reversed on its own, the channels in place.
    std::vector<int32_t> four = counting(4 * 5000);
    std::vector<int32_t> want(four.size());
    for (size_t f = 0; f < 5000; f++)
        for (size_t c = 0; c < 4; c++)
            want[4 * f + c] = four[4 * (4999 - f) + c];
    EXPECT_EQ(run_effect_program(dir, four, 4, {"reverse"}).out, want);
}

TEST(RepeatReverse, EmptyInputAndRefusals)
{
    temp_dir dir;
    effect_program_run empty = run_effect_program(dir, {}, 1, {"repeat", "2000000000"});
    EXPECT_EQ(empty.r.status, 0);
    EXPECT_TRUE(empty.out.empty());
    struct refusal_case {
        std::vector<std::string> args;
        const char *message;
    };
    const refusal_case cases[] = {
        {{"repeat"}, "Usage: repeat count"},
        {{"repeat", "x"}, "repeat: could not parse repeat parameter"},
        {{"repeat", "-2"}, "repeat: repeat parameter must be positive"},
        {{"reverse", "1"}, "Usage: Reverse effect takes no options"},
    };
    for (const refusal_case &c : cases) {
        run_result r = run_effect_program(dir, {1, 2}, 1, c.args).r;
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(RepeatReverse, ATemporaryFileErrorFailsTheRun)
{
    // A file size limit makes the temporary file's writes fail (EFBIG with
    // the signal ignored); the run must not end as if complete.
    temp_dir dir;
    write_file(dir.file("in.sl"), pack_le32(counting(200000)));
    for (const char *effect : {"repeat 1", "reverse"}) {
        std::string command = std::string("trap '' XFSZ; ulimit -f 200; exec ") + TARNEL_BINARY +
                              " -v 1 -t sl -r 8000 -c 1 " + dir.file("in.sl") +
                              " -v 0 -t sl -r 8000 -c 1 " + dir.file("in.sl") + " -e " + effect;
        run_result r = run_program({"/bin/sh", "-c", command});
        EXPECT_EQ(r.status, 2) << effect << r.err;
        EXPECT_NE(r.err.find("write error on temporary file"), std::string::npos) << r.err;
    }
}

} // namespace
