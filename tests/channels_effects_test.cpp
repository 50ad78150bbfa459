// The channel effects "avg", "pick", "pan" and "swap" through their handler
// records: exact arithmetic per channel pair, option forms and refusals.
#include "sound.h"
#include "stream.h"
#include "support.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

struct channel_run {
    int status = 0; // -1 when getopts or start refused
    std::vector<audio_sample> out;
    std::string err;
};

// Parses args, starts for ic -> oc channels at equal rates, flows the
// whole input in one call and stops.
channel_run run_channels(const char *name, std::vector<std::string> args, int ic, int oc,
                         const std::vector<audio_sample> &in, uint32_t out_rate = 8000)
{
    // The output limit allows for the largest growth, one channel to four, plus one spare frame of
    // four so that it is not zero for empty input.
    effect_run r = run_one_effect(
        name, std::move(args), in, {8000, SIZE_WORD, ENCODING_SIGNED, static_cast<int8_t>(ic), 0},
        {out_rate, SIZE_WORD, ENCODING_SIGNED, static_cast<int8_t>(oc), 0}, in.size() * 4 + 4);
    // These hold only for an effect that started. All input must be taken in at most one flow
    // call, with nothing left to come out at the end. A refused run skips them and just hands back
    // its status and messages.
    if (r.status() == 0) {
        EXPECT_EQ(r.flow_status, 0);
        EXPECT_LE(r.flow_calls, 1);
        EXPECT_EQ(r.consumed, in.size());
        EXPECT_EQ(r.tail, 0u);
    }
    return {r.status(), r.out, r.messages};
}

struct mix_case {
    const char *name;
    std::vector<std::string> args;
    int ic, oc;
    std::vector<audio_sample> in, out;
};

TEST(ChannelsMix, ExactArithmetic)
{
    // Used at both ends of the range: with gains of 1 and 1, two of these add up to twice the
    // maximum and must be held at SAMPLE_MAX instead of wrapping.
    const audio_sample big = SAMPLE_MAX;
    // Fractions are dropped toward zero: 3 and 4 average to 3, -3 and -4 to -3. Gain lists run
    // through the outputs for each input in turn, so "1,2,3,4" on 1 and 10 gives 1*1 + 10*3 = 31
    // and 1*2 + 10*4 = 42. A balance of 0.3 scales the first channel by 0.7. Panning four channels
    // by 0.5 mixes each with a neighbour: 10, 20, 30, 40 gives (10+30)/2, (20+10)/2, (30+40)/2 and
    // (40+20)/2.
    const mix_case cases[] = {
        // avg: default matrices, truncation toward zero
        {"avg", {}, 2, 1, {3, 4, -3, -4}, {3, -3}},
        {"avg", {}, 1, 2, {5, -7}, {5, 5, -7, -7}},
        {"avg", {}, 1, 4, {5}, {5, 5, 5, 5}},
        {"avg", {}, 2, 4, {1, 2}, {1, 2, 1, 2}},
        {"avg", {}, 4, 2, {2, 4, 6, 9}, {4, 6}},
        {"avg", {}, 4, 1, {4, 8, 12, 17}, {10}},
        // options
        {"avg", {"-l"}, 2, 1, {5, 7}, {5}},
        {"avg", {"-r"}, 2, 1, {5, 7}, {7}},
        {"avg", {"-l"}, 4, 1, {2, 100, 4, 100}, {3}},
        {"avg", {"-f"}, 4, 2, {1, 2, 3, 4}, {1, 2}},
        {"avg", {"-b"}, 4, 2, {1, 2, 3, 4}, {3, 4}},
        {"avg", {"-2"}, 2, 1, {1, 2}, {2}},
        {"avg", {"-3"}, 4, 1, {1, 2, 3, 4}, {3}},
        {"pick", {"-4"}, 4, 1, {1, 2, 3, 4}, {4}},
        // a single value is a balance
        {"avg", {"0.3"}, 2, 2, {1000, 1000}, {700, 1000}},
        {"avg", {"-0.3"}, 2, 2, {1000, 1000}, {1000, 700}},
        {"avg", {"1.5"}, 2, 2, {1000, 1000}, {0, 1000}},
        {"avg", {"0.5"}, 4, 4, {10, 10, 10, 10}, {5, 10, 5, 10}},
        // lists of gains
        {"avg", {"0.25,0.75"}, 2, 1, {100, 200}, {175}},
        {"avg", {"1,2,3,4"}, 2, 2, {1, 10}, {31, 42}},
        {"avg", {"2,0.5"}, 4, 4, {1, 2, 3, 4}, {2, 4, 1, 2}},
        {"avg", {"1,1"}, 2, 1, {big, big, SAMPLE_MIN, SAMPLE_MIN}, {big, SAMPLE_MIN}},
        // pan
        {"pan", {"0"}, 2, 2, {100, -200}, {100, -200}},
        {"pan", {"1"}, 2, 2, {100, 300}, {0, 300}},
        {"pan", {"-1"}, 2, 2, {100, 300}, {300, 0}},
        {"pan", {"0"}, 1, 2, {100}, {50, 50}},
        {"pan", {"0.5"}, 1, 2, {100}, {25, 75}},
        {"pan", {"0"}, 1, 1, {-9}, {-9}},
        {"pan", {"0"}, 4, 1, {4, 8, 12, 16}, {10}},
        {"pan", {"0.5"}, 2, 2, {100, 300}, {62, 312}},   // v 1.25: 62.5, 1.25 (25 + 225)
        {"pan", {"-0.5"}, 2, 2, {100, 300}, {187, 187}}, // v 1.25: 1.25 (75 + 75), 187.5
        {"pan", {"1"}, 4, 2, {100, 300, 100, 300}, {0, 300}},
        {"pan", {"0"}, 2, 4, {100, 300}, {50, 150, 50, 150}},
        {"pan", {"0"}, 1, 4, {100}, {25, 25, 25, 25}},
        {"pan", {"0.5"}, 4, 4, {10, 20, 30, 40}, {20, 15, 35, 30}},
        {"pan", {"-0.5"}, 4, 4, {10, 20, 30, 40}, {15, 30, 20, 35}},
        // swap
        {"swap", {}, 2, 2, {1, 2, 3, 4}, {2, 1, 4, 3}},
        {"swap", {}, 4, 4, {1, 2, 3, 4}, {2, 1, 4, 3}},
        {"swap", {"1", "1"}, 2, 2, {1, 2}, {1, 1}},
        {"swap", {"4", "3", "2", "1"}, 4, 4, {1, 2, 3, 4}, {4, 3, 2, 1}},
    };
    for (const mix_case &c : cases) {
        // The label carries the first option and the channel counts, because many rows share an
        // effect name and would be hard to tell apart in a failure.
        std::string label = std::string(c.name) + " " + (c.args.empty() ? "" : c.args[0]) + " " +
                            std::to_string(c.ic) + "->" + std::to_string(c.oc);
        channel_run r = run_channels(c.name, c.args, c.ic, c.oc, c.in);
        ASSERT_EQ(r.status, 0) << label << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << label;
    }
}

struct refusal_case {
    const char *name;
    std::vector<std::string> args;
    int ic, oc;
    const char *message;
};

TEST(ChannelsMix, Refusals)
{
    // The table keeps bare pointers into these two strings, so they must be declared before it and
    // stay unchanged while it is in use. Refused options for "pick" are expected to print this
    // same text with "avg" in it.
    const std::string avg_usage =
        "Usage: avg [ -l | -r | -f | -b | -1 | -2 | -3 | -4 | n,n,n...,n ]";
    const std::string pan_usage = "Usage: pan direction (in [-1.0 .. 1.0])";
    const refusal_case cases[] = {
        {"avg", {"-f"}, 2, 1, "avg: -f option requires 4 channels input and 2 channel output"},
        {"avg", {"-b"}, 4, 1, "avg: -b option requires 4 channels input and 2 channel output"},
        {"avg", {"-3"}, 2, 1, "avg: -3 option requires 4 channels input and 1 channel output"},
        {"avg", {"-l"}, 4, 2, "Can't average 4 channels into 2 channels"},
        {"avg", {}, 3, 1, "Can't average 3 channels into 1 channels"},
        {"avg", {}, 2, -1, "Output must have known number of channels to use avg effect"},
        {"avg", {}, 2, 2, "Output must have different number of channels to use avg effect"},
        {"avg", {"1,2,3"}, 2, 1, "Invalid options specified to avg while not mixing"},
        {"avg", {"0.5"}, 2, 1, "Invalid options specified to avg while not mixing"},
        {"avg", {"1,2"}, 1, 2, "Invalid options specified to avg for this channel combination"},
        {"avg",
         {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17"},
         2,
         1,
         "avg can only take up to 16 pan values"},
        {"avg", {"-x"}, 2, 1, avg_usage.c_str()},
        {"pick", {"-l", "-r"}, 2, 1, avg_usage.c_str()},
        {"avg", {"nan"}, 2, 1, avg_usage.c_str()},
        {"avg", {"1,inf"}, 2, 1, avg_usage.c_str()},
        {"pan", {"1.5"}, 2, 2, pan_usage.c_str()},
        {"pan", {"left"}, 2, 2, pan_usage.c_str()},
        {"pan", {"nan"}, 2, 2, pan_usage.c_str()},
        {"pan", {"0"}, 3, 2, "unexpected number of channels (in=3, out=2)"},
        {"swap", {}, 1, 1, "Can't swap channels on mono data."},
        {"swap", {"1", "3"}, 2, 2, "invalid swap channel options used"},
        {"swap", {"1", "2", "3", "5"}, 4, 4, "invalid swap channel options used"},
        {"swap", {"1", "2"}, 4, 4, "invalid swap channel options used"},
        {"swap", {}, 3, 3, "invalid swap channel options used"},
        {"swap", {}, 6, 6, "invalid swap channel options used"},
        {"swap", {"1", "2", "3"}, 2, 2, "Usage: swap [1 2 | 1 2 3 4]"},
    };
    for (const refusal_case &c : cases) {
        // The input is empty, so each refusal has to come from the options or the start. A channel
        // count of -1 stands for one that is not known.
        channel_run r = run_channels(c.name, c.args, c.ic, c.oc, {});
        EXPECT_EQ(r.status, STATUS_EOF) << c.message;
        // The whole text is compared, so a second message or a missing newline also fails.
        EXPECT_EQ(r.err, std::string("tarnel: ") + c.message + "\n") << c.name;
    }
}

TEST(ChannelsMix, PanWarnsAboutMonoRatesAndClipping)
{
    // Panning to mono is allowed and only warned about, unlike the differing rates below, which
    // stop the start.
    channel_run mono = run_channels("pan", {"0"}, 2, 1, {10, 20});
    EXPECT_EQ(mono.status, 0);
    EXPECT_EQ(mono.err, "tarnel: PAN onto a mono channel...\n");

    channel_run rates = run_channels("pan", {"0"}, 2, 2, {}, 16000);
    EXPECT_EQ(rates.status, STATUS_EOF);
    EXPECT_EQ(rates.err, "tarnel: PAN cannot handle different rates (in=8000, out=16000) use "
                         "resample or rate\n");

    // 0.75 (x0 + x1) beyond 2^31 is clipped and counted; the warning comes at stop.
    channel_run loud =
        run_channels("pan", {"1"}, 2, 2, {SAMPLE_MAX, SAMPLE_MAX, SAMPLE_MIN, SAMPLE_MIN});
    // Direction 1 sends 0.75 * (x0 + x1) to the right, which is 1.5 times full scale in both
    // frames. One value is clipped at each end of the range, which makes the 2 in the message; the
    // silent left channel adds nothing.
    EXPECT_EQ(loud.out, (std::vector<audio_sample>{0, SAMPLE_MAX, 0, SAMPLE_MIN}));
    EXPECT_EQ(loud.err, "tarnel: PAN clipped 2 values, maybe adjust volume?\n");
}

// Whole frames only; a lone partial frame at the end is taken and dropped
// instead of stalling the chain.
TEST(ChannelsMix, PartialFrames)
{
    for (const char *name : {"avg", "pan", "swap"}) {
        effect_instance e{};
        ASSERT_EQ(find_effect(&e, name), 0);
        char zero[] = "0";
        char *argv[] = {zero};
        bool is_pan = std::string(name) == "pan";
        // Only "pan" needs an argument. The others are given a count of 0 and so run with their
        // defaults.
        ASSERT_EQ(e.handler->getopts(&e, is_pan ? 1 : 0, argv), 0);
        bool is_swap = std::string(name) == "swap";
        e.ininfo = {8000, SIZE_WORD, ENCODING_SIGNED, 2, 0};
        // "swap" needs as many channels out as in, while "avg" and "pan" are run from two to one,
        // so a frame of output is 2 samples for the first and 1 for the others.
        e.outinfo = {8000, SIZE_WORD, ENCODING_SIGNED, static_cast<int8_t>(is_swap ? 2 : 1), 0};
        ASSERT_EQ(e.handler->start(&e), 0);
        audio_sample in[5] = {2, 4, 6, 8, 10}, out[8];
        size_t isamp = 5, osamp = 8;
        // On entry the two counts give the samples on offer and the room for output; on return
        // they give what was taken and produced. Of 5 samples, two stereo frames are used, which
        // is 4.
        ASSERT_EQ(e.handler->flow(&e, in, out, &isamp, &osamp), 0);
        EXPECT_EQ(isamp, 4u) << name;
        EXPECT_EQ(osamp, is_swap ? 4u : 2u) << name;
        // Both counts were overwritten by the call before and must be set again. The one sample
        // left over is offered alone, as at the end of a stream. Taking it without output lets the
        // caller move on, where a count of 0 would have it offered again and again.
        isamp = 1;
        osamp = 8;
        ASSERT_EQ(e.handler->flow(&e, in + 4, out, &isamp, &osamp), 0);
        EXPECT_EQ(isamp, 1u) << name;
        EXPECT_EQ(osamp, 0u) << name;
        // Output room for fewer than one frame takes nothing.
        isamp = 4;
        // One sample is less than a frame for "swap". For the mono outputs one sample is already a
        // whole frame, so only 0 is too little. The input must then stay untouched, or those
        // samples would be lost.
        osamp = is_swap ? 1 : 0;
        ASSERT_EQ(e.handler->flow(&e, in, out, &isamp, &osamp), 0);
        EXPECT_EQ(isamp, 0u) << name;
        EXPECT_EQ(osamp, 0u) << name;
        e.handler->stop(&e);
    }
}

TEST(ChannelsMix, Flags)
{
    for (const char *name : {"avg", "pick", "pan"})
        EXPECT_EQ(find_effect_by_name(name)->flags, EFFECT_CHANNELS | EFFECT_MCHAN) << name;
    // "swap" goes without EFFECT_CHANNELS; in the cases above it is run only with equal channel
    // counts on both sides.
    EXPECT_EQ(find_effect_by_name("swap")->flags, EFFECT_MCHAN);
    EXPECT_STREQ(find_effect_by_name("pick")->usage,
                 "Usage: pick [ -l | -r | -f | -b | -1 | -2 | -3 | -4 | n,n,n...,n ]");
}

} // namespace
