// "echo", "echos", "reverb", "chorus", "flanger", "phaser" and "vibro":
// their output sample for sample against a replica of their equations
// (delay_effects_replica.py), stereo against two mono runs, their tails,
// refusals and warnings.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace
{

// ----------------------------------------------------------- fixtures

// 3000 samples of random 16-bit noise, then 1000 of a full-scale square
// (37 samples a half period) that makes every effect clip.
std::vector<int16_t> noise_then_square()
{
    // The fixed seed and the generator's standard sequence give the same noise on every platform.
    // The upper 16 of its 32 bits become the sample.
    std::mt19937 gen(15);
    std::vector<int16_t> v;
    for (int i = 0; i < 3000; i++)
        v.push_back(static_cast<int16_t>(gen() >> 16));
    // i / 37 counts half periods: even ones are at 32767, odd ones at -32768, starting high.
    for (int i = 0; i < 1000; i++)
        v.push_back((i / 37) % 2 ? -32768 : 32767);
    return v;
}

// A full-scale impulse and 100 silent samples: long enough for a reverb
// of short delays to fill in before its tail starts.
std::vector<int16_t> impulse()
{
    std::vector<int16_t> v(101, 0);
    v[0] = 32767;
    return v;
}

// Runs one effect on a raw 16-bit input of the given channels, writing
// 32-bit samples (the working scale's low bits stay visible). The program
// mixes two inputs: the file at volume 1 and again at volume 0.
run_result run_effect_file(const std::string &rate, const std::string &channels,
                           const std::string &in, const std::string &out,
                           const std::vector<std::string> &effect)
{
    // Input options apply to the file that follows them, so type, rate, channels and volume are
    // repeated for both inputs. The effect and its arguments must come last, after the output
    // file.
    std::vector<std::string> args;
    for (const char *volume : {"1", "0"})
        args.insert(args.end(), {"-t", "sw", "-r", rate, "-c", channels, "-v", volume, in});
    // The second input, at volume 0, adds only silence, so the effect sees the samples of the file
    // unchanged.
    args.insert(args.end(), {"-t", "sl", out});
    args.insert(args.end(), effect.begin(), effect.end());
    return run_tarnel(args);
}

// The interpreter that has numpy: the system's, where a user's own
// installation comes first on the search path.
std::string python()
{
    return file_exists("/usr/bin/python3") ? "/usr/bin/python3" : "/usr/local/bin/python3";
}

// The script is looked for beside this source file, by the path the compiler was given, so the
// source tree must be present when the tests run. Without a slash in that path, rfind gives npos,
// npos + 1 is 0, and the bare file name is left.
std::string replica_script()
{
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/') + 1) + "delay_effects_replica.py";
}

// Each case: rate, input ("noise" or "impulse"), effect, arguments. All
// runs are made, then the replica checks them in one go.
void expect_replica_matches(const std::vector<std::vector<std::string>> &cases)
{
    // The directory holds the inputs, one numbered output for each case and the list of cases. It
    // must live until the replica has read them, so one object spans the whole function.
    temp_dir d;
    write_file(d.file("noise"), pack_le16(noise_then_square()));
    write_file(d.file("impulse"), pack_le16(impulse()));
    std::string list;
    for (size_t i = 0; i < cases.size(); i++) {
        const std::vector<std::string> &c = cases[i];
        std::string out = d.file("out" + std::to_string(i));
        // The first two entries of a case are the rate and the input's name; from the third on
        // they are the effect and its arguments, passed on unchanged. The runs are mono.
        run_result r = run_effect_file(c[0], "1", d.file(c[1]), out, {c.begin() + 2, c.end()});
        // A failed run leaves this helper at once, so the replica is not started with an output
        // missing.
        ASSERT_EQ(r.status, 0) << c[2] << ": " << r.err;
        // One line for each case: rate, input path, output path, then the effect with its
        // arguments, parted by blanks. The paths themselves must therefore be free of blanks.
        list += c[0] + " " + d.file(c[1]) + " " + out;
        for (size_t k = 2; k < c.size(); k++)
            list += " " + c[k];
        list += "\n";
    }
    write_file(d.file("cases"), list);
    // Status 0 means that the replica agrees with the listed outputs. Otherwise its own report is
    // shown, since this side does not know which sample differs.
    run_result check = run_program({python(), replica_script(), d.file("cases")});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// --------------------------------------------------- against the replica

TEST(DelayEffectsReplica, EchoEchosReverb)
{
    // The lists reach up to seven taps for the echoes and eight for the reverb. At 44100 the
    // delays are not whole numbers of samples: 12.5 ms is 551.25, so the way lengths are cut is
    // checked too. The short reverb delays are exact at 8000: 1.125, 1.25 and 1.375 ms are 9, 10
    // and 11 samples.
    expect_replica_matches({
        {"8000", "noise", "echo", "0.8", "0.9", "100", "0.3"},
        {"8000", "noise", "echo", "1", "1", "100", "1"}, // saturates
        {"8000", "noise", "echo", "0.6", "0.5", "1", "0.3", "2", "0.2", "3", "0.1", "50", "0.4",
         "51", "0.2", "70", "0.3", "100", "0.1"},
        {"44100", "noise", "echo", "0.5", "0.7", "12.5", "0.6", "3.3", "0.25"},
        {"8000", "noise", "echos", "0.8", "0.7", "100", "0.3", "30", "0.25"},
        {"8000", "noise", "echos", "0.6", "0.5", "1", "0.3", "2", "0.2", "3", "0.1", "50", "0.4",
         "51", "0.2", "70", "0.3", "100", "0.1"},
        {"8000", "noise", "reverb", "0.9", "100", "20", "25", "30", "40"},
        {"8000", "noise", "reverb", "1", "7", "1.125", "1.25", "1.375"},
        {"8000", "impulse", "reverb", "1", "7", "1.125", "1.25", "1.375"},
        {"44100", "noise", "reverb", "0.5", "40", "9", "11.5", "13", "17", "19.1", "23", "29",
         "31"},
    });
}

TEST(DelayEffectsReplica, ChorusFlangerPhaserVibro)
{
    // Both sweep shapes (-s and -t) appear, and for flanger and phaser also a run without the
    // switch, which tries their default. The seven-tap chorus has depths of 0 and 10 ms and speeds
    // from 0.1 to 5 Hz, the ends of the accepted ranges. Vibro runs with and without its optional
    // depth.
    expect_replica_matches({
        {"8000", "noise", "chorus", "0.7", "0.9", "55", "0.4", "0.25", "2", "-t"},
        {"8000", "noise", "chorus", "0.5", "0.9", "50", "0.4", "0.25", "2", "-t", "60", "0.32",
         "0.4", "2.3", "-s"},
        {"8000", "noise", "chorus", "0.3", "1",  "20", "1",   "5",   "10", "-s",
         "100",  "0.1",   "0.1",    "0",   "-t", "40", "0.2", "3",   "10", "-t",
         "70",   "0.3",   "1",      "5",   "-s", "25", "0.5", "4",   "0",  "-s",
         "90",   "0.2",   "2",      "7",   "-t", "33", "0.4", "1.5", "2",  "-s"},
        {"44100", "noise", "chorus", "0.6", "0.9", "25", "0.5", "0.4", "3", "-s"},
        {"8000", "noise", "flanger", "0.6", "0.87", "3", "0.9", "2", "-s"},
        {"8000", "noise", "flanger", "0.6", "0.87", "5", "1", "2", "-t"}, // slots wrap
        {"8000", "noise", "flanger", "0.6", "0.87", "2", "0.7", "1"},
        {"44100", "noise", "flanger", "0.5", "0.9", "5", "0.8", "0.1", "-t"},
        {"8000", "noise", "phaser", "0.6", "0.66", "3", "0.6", "2", "-t"},
        {"8000", "noise", "phaser", "0.9", "1", "5", "0.9", "2", "-s"}, // saturates
        {"44100", "noise", "phaser", "0.8", "0.74", "4", "0.5", "0.5"},
        {"8000", "noise", "vibro", "5"},
        {"8000", "noise", "vibro", "20", "0"},
        {"8000", "noise", "vibro", "1", "1"},
        {"44100", "noise", "vibro", "30", "0.3"},
    });
}

// Split instances: each channel of a stereo run is the mono run of that
// channel. The right channel of the reverb is silent, so its tail ends
// after 3 samples while the left one still rings: the shorter tail is
// padded with silence and neither is cut.
TEST(DelayEffects, StereoIsTwoMonoRuns)
{
    const std::vector<std::vector<std::string>> effects = {
        {"echo", "0.8", "0.9", "100", "0.3", "7", "0.2"},
        {"echos", "0.8", "0.7", "100", "0.3", "30", "0.25"},
        {"reverb", "0.9", "100", "20", "25", "30", "40"},
        {"chorus", "0.5", "0.9", "50", "0.4", "0.25", "2", "-t", "60", "0.32", "0.4", "2.3", "-s"},
        {"flanger", "0.6", "0.87", "5", "1", "2", "-t"},
        {"phaser", "0.6", "0.66", "3", "0.6", "2", "-t"},
        {"vibro", "5", "0.7"},
    };
    temp_dir d;
    std::vector<int16_t> left = noise_then_square(), right = left;
    // The right channel is the left one backwards: the same values and level but a different
    // order, so samples that leak or change sides show.
    std::reverse(right.begin(), right.end());
    for (const std::vector<std::string> &effect : effects) {
        // From here on the right channel stays silent, also for the effects listed after "reverb";
        // "echo" and "echos" come before it and get the reversed signal.
        if (effect[0] == "reverb")
            std::fill(right.begin(), right.end(), 0);
        std::vector<int16_t> frames;
        // The two channels are interleaved, left first, as a stereo file holds them.
        for (size_t i = 0; i < left.size(); i++)
            frames.insert(frames.end(), {left[i], right[i]});
        write_file(d.file("st"), pack_le16(frames));
        write_file(d.file("l"), pack_le16(left));
        write_file(d.file("r"), pack_le16(right));
        // Three runs of the same effect: the stereo file, then each channel by itself.
        ASSERT_EQ(run_effect_file("8000", "2", d.file("st"), d.file("st.out"), effect).status, 0);
        ASSERT_EQ(run_effect_file("8000", "1", d.file("l"), d.file("l.out"), effect).status, 0);
        ASSERT_EQ(run_effect_file("8000", "1", d.file("r"), d.file("r.out"), effect).status, 0);
        std::vector<int32_t> l = unpack_le32(read_file(d.file("l.out")));
        std::vector<int32_t> r = unpack_le32(read_file(d.file("r.out")));
        if (effect[0] == "reverb") {
            // These two checks make sure that the tails really differ in length; otherwise the
            // padding below would not be put to the test.
            EXPECT_GT(l.size(), left.size() + 100) << "the left tail rings on";
            EXPECT_EQ(r.size(), right.size() + 3) << "the silent right ends at once";
        }
        // The stereo output lasts as long as its longer channel, so the shorter mono result is
        // filled up with zeros. This has no effect where both lengths are equal.
        size_t frames_out = std::max(l.size(), r.size());
        l.resize(frames_out, 0);
        r.resize(frames_out, 0);
        std::vector<int32_t> want;
        for (size_t i = 0; i < frames_out; i++)
            want.insert(want.end(), {l[i], r[i]});
        // An exact comparison over the whole length: any state shared between the two instances
        // would change at least one sample.
        EXPECT_EQ(unpack_le32(read_file(d.file("st.out"))), want) << effect[0];
    }
}

// Refusals end the program with status 2 and the effect's message, from
// its arguments and from its start alike; no output is left behind.
TEST(DelayEffects, RefusalsExitWithStatus2)
{
    temp_dir d;
    write_file(d.file("in"), pack_le16(impulse()));
    // The two usage errors come from the arguments, the reverb and the delay error from the start.
    // The echo message ends in two line ends: one belongs to its text, the other is added when it
    // is printed.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"echo", "1", "1", "100"},
         "tarnel: Usage: echo gain-in gain-out delay decay [ delay decay ... ]\n"},
        {{"vibro", "5", "0.5", "0.2"}, "tarnel: Usage: vibro speed [ depth ]\n"},
        {{"reverb", "1", "1000", "50", "60"},
         "tarnel: reverb: decays sum to 1.36864, the reverb would grow without end; shorten "
         "reverb-time or lengthen delays\n"},
        {{"echo", "0.8", "0.9", "0.1", "0.3"}, "tarnel: echo: delay must be positive!\n\n"},
    };
    for (const auto &[effect, message] : cases) {
        run_result r = run_effect_file("8000", "1", d.file("in"), d.file("out"), effect);
        EXPECT_EQ(r.status, 2) << effect[0];
        // The whole of standard error is compared, so a further message, or the same one printed
        // twice, fails the test.
        EXPECT_EQ(r.err, message);
        // The cases share one output path. Because none of them may leave the file, a later case
        // can't be misled by an earlier one.
        EXPECT_FALSE(file_exists(d.file("out"))) << effect[0];
    }
}

// ------------------------------------------------- in-process edge cases

const signal_info mono_at(uint32_t rate)
{
    // The values are given by position, so they depend on the order of the members of signal_info:
    // here the rate, 32-bit signed samples and one channel.
    return {rate, SIZE_DWORD, ENCODING_SIGNED, 1, 0};
}

// Runs one effect inside the test process, with the same mono signal on both sides. Without an
// input it only tries the arguments and the start. The block size tells how the input is cut up,
// so a test can vary it and compare results.
effect_run run_at(uint32_t rate, const std::string &name, const std::vector<std::string> &args,
                  const std::vector<int32_t> &in = {}, size_t block = 8192)
{
    return run_one_effect(name, args, in, mono_at(rate), mono_at(rate), block);
}

// Builds long argument lists: the head, then the group the given number of times. Two gains and
// eight pairs of delay and decay, for example, give 18 arguments. The head is a copy, so the
// caller's list is not changed.
std::vector<std::string> repeated(std::vector<std::string> head,
                                  const std::vector<std::string> &group, int times)
{
    for (int i = 0; i < times; i++)
        head.insert(head.end(), group.begin(), group.end());
    return head;
}

// One set of arguments and the text it must print. The limits tests use it as well, and there the
// message is the complete output, with the "tarnel: " in front, or empty for no output.
struct refusal {
    // The rate is part of the case because delays become whole samples and sweeps become tables,
    // so the same arguments can pass at one rate and fail at another.
    uint32_t rate;
    std::string name;
    std::vector<std::string> args;
    std::string message; // after "tarnel: "
};

TEST(DelayEffects, RefusedArguments)
{
    const std::string echo_usage = "Usage: echo gain-in gain-out delay decay [ delay decay ... ]";
    const std::string chorus_usage =
        "Usage: chorus gain-in gain-out delay decay speed depth [ -s | -t ]";
    const std::string flanger_usage =
        "Usage: flanger gain-in gain-out delay decay speed [ -s | -t ]";
    const std::string vibro_usage = "Usage: vibro speed [ depth ]";
    const std::string vibro_range = "Vibro: speed must be < 30.0, 0.0 < depth < 1.0";
    // These faults are found from the arguments alone, before the rate is known. Numbers must be
    // finite, so "nan", "inf" and "-inf" get the usage text like a word does. Eight taps are
    // refused for the echoes and chorus and nine for the reverb; the limits test accepts one
    // fewer. The chorus needs its sweep switch, spelled exactly; the flanger and phaser can do
    // without it.
    const std::vector<refusal> cases = {
        {8000, "echo", {}, echo_usage},
        {8000, "echo", {"1", "1", "100"}, echo_usage},
        {8000, "echo", {"1", "1", "100", "0.5", "200"}, echo_usage},
        {8000, "echo", {"loud", "1", "100", "0.5"}, echo_usage},
        {8000, "echo", {"1", "1", "nan", "0.5"}, echo_usage},
        {8000, "echo", {"1", "1", "100", "-inf"}, echo_usage},
        {8000, "echo", repeated({"1", "1"}, {"10", "0.1"}, 8),
         "echo: to many delays, use less than 7 delays"},
        {8000, "echos", repeated({"1", "1"}, {"10", "0.1"}, 8),
         "echos: to many delays, use less than 7 delays"},
        {8000, "reverb", {"1", "100"}, "Usage: reverb gain-out reverb-time delay [ delay ... ]"},
        {8000, "reverb", repeated({"1", "10"}, {"30"}, 9),
         "reverb: to many dalays, use less than 8 delays"},
        {8000, "chorus", {"0.5", "0.9", "50", "0.4", "0.25", "2"}, chorus_usage},
        {8000, "chorus", {"0.5", "0.9", "50", "0.4", "0.25", "2", "-tri"}, chorus_usage},
        {8000, "chorus", {"0.5", "0.9", "50", "0.4", "0.25", "2", "s"}, chorus_usage},
        {8000, "chorus", repeated({"0.5", "0.9"}, {"50", "0.1", "0.25", "2", "-s"}, 8),
         "chorus: to many delays, use less than 7 delays"},
        {8000, "flanger", {"0.6", "0.87", "3", "0.9"}, flanger_usage},
        {8000, "flanger", {"0.6", "0.87", "3", "0.9", "2", "-s", "-t"}, flanger_usage},
        {8000, "flanger", {"0.6", "0.87", "3", "0.9", "2", "-q"}, flanger_usage},
        {8000,
         "phaser",
         {"0.6", "0.87", "3", "0.9", "x"},
         "Usage: phaser gain-in gain-out delay decay speed [ -s | -t ]"},
        {8000, "vibro", {}, vibro_usage},
        {8000, "vibro", {"fast"}, vibro_usage},
        {8000, "vibro", {"5", "deep"}, vibro_usage},
        {8000, "vibro", {"5", "0.5", "1"}, vibro_usage},
        {8000, "vibro", {"inf"}, vibro_usage},
        {8000, "vibro", {"0"}, vibro_range},
        {8000, "vibro", {"30.01"}, vibro_range},
        {8000, "vibro", {"5", "1.01"}, vibro_range},
        {8000, "vibro", {"5", "-0.01"}, vibro_range},
    };
    for (const refusal &c : cases) {
        effect_run r = run_at(c.rate, c.name, c.args);
        // The refusal must come from getopts itself, so this result is checked and not that of the
        // start.
        EXPECT_EQ(r.getopts_result, STATUS_EOF) << c.name << " " << c.args.size();
        // The message is compared as a whole, with its prefix and a single line end.
        EXPECT_EQ(r.messages, "tarnel: " + c.message + "\n") << c.name << " " << c.args.size();
    }
}

TEST(DelayEffects, RefusedAtStart)
{
    // These arguments are well formed but out of range. The delay limit is 2560000 samples: 320 s
    // at 8000 and 58.0499 s at 44100, so 320000.125 ms, one sample more, is refused. A delay below
    // one sample, such as 0.1 ms at 8000 (0.8 samples), counts as not positive. The reverb sum
    // 1.36864 is 0.70795 + 0.66069, ten to the power -3 * delay / reverb-time for 50 and 60 ms in
    // 1000 ms.
    const std::vector<refusal> cases = {
        {8000, "echo", {"-0.1", "1", "100", "0.5"}, "echo: gain-in must be positive!\n"},
        {8000, "echo", {"1.01", "1", "100", "0.5"}, "echo: gain-in must be less than 1.0!\n"},
        {8000, "echo", {"1", "-0.5", "100", "0.5"}, "echo: gain-out must be positive!\n"},
        {8000, "echos", {"1", "-0.5", "100", "0.5"}, "echos: gain-out must be positive!\n"},
        {8000, "echo", {"1", "1", "0.1", "0.5"}, "echo: delay must be positive!\n"},
        {8000, "echo", {"1", "1", "-100", "0.5"}, "echo: delay must be positive!\n"},
        {8000,
         "echo",
         {"1", "1", "320000.125", "0.5"},
         "echo: delay must be less than 320 seconds!\n"},
        {44100,
         "echo",
         {"1", "1", "58050", "0.5"},
         "echo: delay must be less than 58.0499 seconds!\n"},
        {44100,
         "echos",
         {"1", "1", "1e30", "0.5"},
         "echos: delay must be less than 58.0499 seconds!\n"},
        {8000, "echo", {"1", "1", "100", "0.5", "10", "-0.1"}, "echo: decay must be positive!\n"},
        {8000, "echos", {"1", "1", "100", "1.01"}, "echos: decay must be less than 1.0!\n"},
        {8000, "reverb", {"-1", "100", "30"}, "reverb: gain-out must be positive"},
        {8000, "reverb", {"1", "-100", "30"}, "reverb: reverb-time must be positive"},
        {8000, "reverb", {"1", "100", "30", "0.1"}, "reverb: delay must be positive!\n"},
        {8000,
         "reverb",
         {"1", "100", "320000.125"},
         "reverb: delay must be less than 320 seconds!\n"},
        {8000,
         "reverb",
         {"1", "1000", "50", "60"},
         "reverb: decays sum to 1.36864, the reverb would grow without end; shorten "
         "reverb-time or lengthen delays"},
        {8000,
         "chorus",
         {"-1", "0.9", "50", "0.4", "0.25", "2", "-s"},
         "chorus: gain-in must be positive!\n"},
        {8000,
         "chorus",
         {"1.5", "0.9", "50", "0.4", "0.25", "2", "-s"},
         "chorus: gain-in must be less than 1.0!\n"},
        {8000,
         "chorus",
         {"0.5", "-0.9", "50", "0.4", "0.25", "2", "-s"},
         "chorus: gain-out must be positive!\n"},
        {8000,
         "chorus",
         {"0.5", "0.9", "19.9", "0.4", "0.25", "2", "-s"},
         "chorus: delay must be more than 20.0 msec!\n"},
        {8000,
         "chorus",
         {"0.5", "0.9", "100.1", "0.4", "0.25", "2", "-s"},
         "chorus: delay must be less than 100.0 msec!\n"},
        {8000,
         "chorus",
         {"0.5", "0.9", "50", "0.4", "0", "2", "-s"},
         "chorus: speed must be more than 0.1 Hz!\n"},
        {8000,
         "chorus",
         {"0.5", "0.9", "50", "0.4", "5.1", "2", "-s"},
         "chorus: speed must be less than 5.0 Hz!\n"},
        {8000,
         "chorus",
         {"0.5", "0.9", "50", "0.4", "0.25", "-1", "-s"},
         "chorus: delay must be more positive!\n"},
        {8000,
         "chorus",
         {"0.5", "0.9", "50", "0.4", "0.25", "10.1", "-s"},
         "chorus: delay must be less than 10.0 msec!\n"},
        {8000,
         "chorus",
         {"0.5", "0.9", "50", "-0.4", "0.25", "2", "-s"},
         "chorus: decay must be positive!\n"},
        {8000,
         "chorus",
         {"0.5", "0.9", "50", "1.4", "0.25", "2", "-s"},
         "chorus: decay must be less that 1.0!\n"},
        // The checks run tap by tap: the second tap's fault is found.
        {8000,
         "chorus",
         {"0.5", "0.9", "50", "0.4", "0.25", "2", "-s", "50", "0.4", "9", "2", "-t"},
         "chorus: speed must be less than 5.0 Hz!\n"},
        {49,
         "chorus",
         {"0.5", "0.9", "20", "0.4", "0.25", "0", "-s"},
         "chorus: sample rate too low for these settings\n"},
        {1,
         "chorus",
         {"0.5", "0.9", "100", "0.4", "5", "10", "-t"},
         "chorus: sample rate too low for these settings\n"},
        {4000000000u,
         "chorus",
         {"0.5", "0.9", "20", "0.4", "0.125", "0", "-s"},
         "chorus: Cannot malloc 128000000000 bytes!\n"},
        {8000, "flanger", {"-1", "0.87", "3", "0.9", "2"}, "flanger: gain-in must be positive!\n"},
        {8000,
         "flanger",
         {"1.1", "0.87", "3", "0.9", "2"},
         "flanger: gain-in must be less than 1.0!\n"},
        {8000, "flanger", {"0.6", "-1", "3", "0.9", "2"}, "flanger: gain-out must be positive!\n"},
        {8000, "flanger", {"0.6", "0.87", "0", "0.9", "2"}, "flanger: delay must be positive!\n"},
        {8000, "flanger", {"0.6", "0.87", "0.1", "0.9", "2"}, "flanger: delay must be positive!\n"},
        {1, "flanger", {"0.6", "0.87", "5", "0.9", "2"}, "flanger: delay must be positive!\n"},
        {8000,
         "flanger",
         {"0.6", "0.87", "5.1", "0.9", "2"},
         "flanger: delay must be less than 5.0 msec!\n"},
        {8000,
         "flanger",
         {"0.6", "0.87", "3", "0.9", "0"},
         "flanger: speed must be more than 0.1 Hz!\n"},
        {8000,
         "flanger",
         {"0.6", "0.87", "3", "0.9", "2.1"},
         "flanger: speed must be less than 2.0 Hz!\n"},
        {8000, "flanger", {"0.6", "0.87", "3", "-0.9", "2"}, "flanger: decay must be positive!\n"},
        {8000,
         "flanger",
         {"0.6", "0.87", "3", "1.1", "2"},
         "flanger: decay must be less that 1.0!\n"},
        {4000000000u,
         "flanger",
         {"0.6", "0.87", "1", "0.9", "0.125"},
         "flanger: Cannot malloc 128000000000 bytes!\n"},
        {8000, "phaser", {"0.6", "0.87", "0", "0.5", "2"}, "phaser: delay must be positive!\n"},
        {8000,
         "phaser",
         {"0.6", "0.87", "6", "0.5", "2"},
         "phaser: delay must be less than 5.0 msec!\n"},
        {8000,
         "phaser",
         {"0.6", "0.87", "3", "0.5", "0.09"},
         "phaser: speed must be more than 0.1 Hz!\n"},
        {8000, "phaser", {"0.6", "0.87", "3", "-0.5", "2"}, "phaser: decay must be positive!\n"},
        {8000, "phaser", {"0.6", "0.87", "3", "1", "2"}, "phaser: decay must be less that 1.0!\n"},
        {20, "vibro", {"30"}, "Vibro: sample rate too low for these settings\n"},
        {4000000000u, "vibro", {"0.0625"}, "Vibro: Cannot malloc 128000000000 bytes"},
        // Tables that fit the index but not memory: each channel would fill
        // 8 GiB of wave table.
        {4294967295u,
         "phaser",
         {"0.6", "0.66", "3", "0.6", "2", "-t"},
         "phaser: Cannot malloc 8589934588 bytes!\n"},
        {4294967295u,
         "flanger",
         {"0.5", "0.5", "5", "0.9", "2", "-t"},
         "flanger: Cannot malloc 8589934588 bytes!\n"},
    };
    // The table sizes in the last messages follow from one sweep: at 4000000000 Hz and 0.125 Hz it
    // has 32000000000 entries of 4 bytes, or 128000000000 bytes. Vibro reaches the same figure
    // with 2-byte entries at 0.0625 Hz. The phaser and flanger at 4294967295 Hz and 2 Hz need
    // 2147483647 entries, or 8589934588 bytes.
    for (const refusal &c : cases) {
        effect_run r = run_at(c.rate, c.name, c.args);
        // The arguments must be accepted first, which proves that the refusal below comes from the
        // start. The assertion ends the test because the later results would mean nothing.
        ASSERT_EQ(r.getopts_result, STATUS_SUCCESS) << c.name << " " << c.message;
        EXPECT_EQ(r.start_result, STATUS_EOF) << c.name << " " << c.message;
        // One line end is added to the message. Where the text of a case already ends in one, the
        // output has two, and the comparison holds the program to that.
        EXPECT_EQ(r.messages, "tarnel: " + c.message + "\n") << c.name << " " << c.args.size();
    }
}

// Accepted at their limits, with the warnings they give.
TEST(DelayEffects, AcceptedLimitsAndWarnings)
{
    // The warning depends on the sum of the levels. For "echos", 1 * (1 + 0.5 + 0.25) * 0.6 = 1.05
    // is above 1 and warns; for "echo", 1 * (1 + 1) * 0.5 is exactly 1 and stays silent. That echo
    // delay, 0.125 ms, is one sample, the shortest possible. Vibro at 30 Hz and a rate of 30 has a
    // sweep of a single entry.
    const std::vector<refusal> cases = {
        {8000, "echo", repeated({"1", "0"}, {"10", "1"}, 7), ""},
        {8000, "echos", repeated({"0", "1"}, {"10", "1"}, 7), ""},
        {8000,
         "echo",
         {"1", "1", "100", "1"},
         "tarnel: echo: warning >>> gain-out can cause saturation of output <<<\n"},
        {8000,
         "echos",
         {"1", "0.6", "100", "0.5", "10", "0.25"},
         "tarnel: echos: warning >>> gain-out can cause saturation of output <<<\n"},
        {8000, "echo", {"1", "0.5", "0.125", "1"}, ""},
        {8000, "reverb", repeated({"1", "10"}, {"30"}, 8), ""},
        {8000,
         "reverb",
         {"1.5", "10", "30"},
         "tarnel: reverb: warnig >>> gain-out can cause saturation of output <<<\n"},
        {8000, "reverb", {"1", "0", "30"}, ""},
        {8000, "chorus", repeated({"0.1", "0.9"}, {"20", "0.1", "0.1", "0", "-s"}, 7), ""},
        {8000,
         "chorus",
         {"1", "0.9", "100", "1", "5", "10", "-t"},
         "tarnel: chorus: warning >>> gain-out can cause saturation or clipping of output <<<\n"},
        {8000,
         "flanger",
         {"1", "0.9", "5", "1", "0.1", "-t"},
         "tarnel: flanger: warning >>> gain-out can cause saturation or clipping of output <<<\n"},
        {8000,
         "phaser",
         {"0.9", "1", "5", "0.5", "2"},
         "tarnel: phaser: warning >>> gain-in can cause saturation or clipping of output <<<\n"
         "tarnel: phaser: warning >>> gain-out can cause saturation or clipping of output <<<\n"},
        {8000, "phaser", {"0.5", "0.9", "5", "0.5", "2"}, ""},
        {8000, "vibro", {"30", "1"}, ""},
        {8000, "vibro", {"0.002", "0"}, ""},
        {30, "vibro", {"30"}, ""},
    };
    for (const refusal &c : cases) {
        // Ten samples are run through as well, so an effect that starts at its limits must also
        // work there, not merely be accepted.
        effect_run r = run_at(c.rate, c.name, c.args, std::vector<int32_t>(10, 1 << 20));
        EXPECT_EQ(r.getopts_result, STATUS_SUCCESS) << c.name << " " << c.args.size();
        EXPECT_EQ(r.start_result, STATUS_SUCCESS) << c.name << " " << c.args.size();
        // An empty message means that nothing at all was printed, so a needless warning fails as
        // well.
        EXPECT_EQ(r.messages, c.message) << c.name << " " << c.args.size();
    }
}

// The longest delay is 2560000 samples; its silent tail is that long.
TEST(DelayEffects, LongestDelay)
{
    // 320000 ms at 8 samples a millisecond is the limit of 2560000 exactly; the cases refused at
    // the start are one sample above it. The input is a single sample, so the output has 2560001.
    effect_run r = run_at(8000, "echo", {"1", "0.5", "320000", "0.5"}, {1 << 24});
    ASSERT_EQ(r.start_result, STATUS_SUCCESS) << r.messages;
    EXPECT_EQ(r.tail, 2560000u);
    // The last output sample is the echo of the only input sample: times the decay 0.5 and the
    // gain-out 0.5, a quarter of it. A delay line one slot too short or too long would move it.
    EXPECT_EQ(r.out.back(), (1 << 24) / 4) << "the tap of the full length";
}

// Output lengths: the input plus each effect's tail, whatever the block
// size; "reverb" ends its tail on its levels alone.
TEST(DelayEffects, TailLengths)
{
    struct length_case {
        std::string name;
        std::vector<std::string> args;
        // In samples at 8000 Hz, 8 for each millisecond.
        size_t tail;
    };
    // "echo" runs on for its longest delay, 100 ms or 800 samples, but "echos" for the sum, 800 +
    // 160 = 960. "chorus" needs its largest delay plus depth: 55 + 2 = 57 ms or 456 samples, and
    // the second tap's 40 + 9 = 49 ms does not change that. "flanger" and "phaser" take their
    // delay of 3 ms, 24 samples. "vibro" holds nothing back.
    const std::vector<length_case> cases = {
        {"echo", {"0.8", "0.9", "100", "0.3", "20", "0.1"}, 800},
        {"echos", {"0.8", "0.9", "100", "0.3", "20", "0.1"}, 960},
        {"chorus", {"0.7", "0.9", "55", "0.4", "0.25", "2", "-t"}, 456},
        {"chorus",
         {"0.7", "0.9", "55", "0.4", "0.25", "2", "-s", "40", "0.4", "0.25", "9", "-t"},
         456},
        {"flanger", {"0.6", "0.87", "3", "0.9", "2"}, 24},
        {"phaser", {"0.6", "0.87", "3", "0.9", "2", "-t"}, 24},
        {"vibro", {"5"}, 0},
    };
    // The input is made by a multiplication whose low 32 bits are kept, which scatters the values
    // over the whole range, both signs included, without a random generator.
    std::vector<int32_t> in(1000);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = static_cast<int32_t>(i * 2654435761u);
    for (const length_case &c : cases) {
        effect_run whole = run_at(8000, c.name, c.args, in);
        EXPECT_EQ(whole.tail, c.tail) << c.name;
        EXPECT_EQ(whole.out.size(), in.size() + c.tail) << c.name;
        // Blocks of 7 samples must give the output of one large block: delay lines, sweep
        // positions and the tail have to carry on across calls. 7 does not divide the 1000 input
        // samples, so the last block is a short one.
        EXPECT_EQ(run_at(8000, c.name, c.args, in, 7).out, whole.out) << c.name;
    }
    effect_run silence =
        run_at(8000, "reverb", {"1", "100", "20", "25"}, std::vector<int32_t>(100));
    // Without any input the levels are zero from the start, yet three samples follow before the
    // reverb stops. The stereo test relies on the same number for its silent channel.
    EXPECT_EQ(silence.tail, 3u);
    EXPECT_EQ(silence.out, std::vector<int32_t>(103));
    // A tail whose end falls on the edge of a block is no longer for it.
    std::vector<int32_t> burst(200, 1 << 28);
    effect_run reverb = run_at(8000, "reverb", {"1", "7", "1.125", "1.25", "1.375"}, burst);
    // The tail must be longer than 100 samples, so that it spans several blocks for each size
    // tried below.
    ASSERT_GT(reverb.tail, 100u);
    // With blocks of one sample each end falls on a block's edge; the other sizes move the edges
    // about. The outputs are compared whole, so the length and the samples both count.
    for (size_t block : {1, 2, 3, 64})
        EXPECT_EQ(run_at(8000, "reverb", {"1", "7", "1.125", "1.25", "1.375"}, burst, block).out,
                  reverb.out)
            << block;
}

// An impulse through "echo": the input times gain-in and one copy per tap
// at its delay, each times decay and gain-out, on the 24-bit scale.
TEST(DelayEffects, EchoImpulseTaps)
{
    std::vector<int32_t> in(400);
    in[0] = 1 << 30;
    effect_run r = run_at(8000, "echo", {"0.5", "0.75", "10", "0.5", "30", "0.25"}, in);
    // The delays of 10 and 30 ms are 80 and 240 samples; the output is longer than the input by
    // the larger. Samples not set below stay 0 and are expected to be silent.
    std::vector<int32_t> want(in.size() + 240);
    // Dividing by 256 goes to the 24-bit scale and gives 4194304. The cast to an integer comes
    // before the multiplication by 256, so the low eight bits of each expected value are zero.
    const double x = (1 << 30) / 256.0;
    // The direct sound is 4194304 * 0.5 * 0.75 = 1572864. The first tap has the same level only
    // because its decay equals the gain-in; gain-in itself does not act on the taps. The second
    // tap, with decay 0.25, has half of it.
    want[0] = static_cast<int32_t>(x * 0.5 * 0.75) * 256;
    want[80] = static_cast<int32_t>(x * 0.5 * 0.75) * 256;
    want[240] = static_cast<int32_t>(x * 0.25 * 0.75) * 256;
    EXPECT_EQ(r.out, want);
}

// "echos" feeds its second line with twice the input: an impulse comes
// back from the first line after its delay and doubled from the second
// after the second's.
TEST(DelayEffects, EchosSecondLineHoldsTwiceTheInput)
{
    std::vector<int32_t> in(300);
    in[0] = 1 << 24;
    // With gain-in 0 the direct sound is gone and gain-out 1 leaves the level alone, so the output
    // shows the two lines by themselves.
    effect_run r = run_at(8000, "echos", {"0", "1", "10", "0.5", "20", "0.5"}, in);
    ASSERT_EQ(r.out.size(), in.size() + 240);
    for (size_t i = 0; i < r.out.size(); i++) {
        // The first line answers at sample 80 (10 ms) with half the input. The second answers at
        // 160 (20 ms): twice the input times its decay of 0.5 is the input itself. Nothing arrives
        // at the sum of the delays, 240, although the output runs on for that long.
        int32_t want = i == 80 ? (1 << 24) / 2 : i == 160 ? (1 << 24) : 0;
        EXPECT_EQ(r.out[i], want) << i;
    }
}

// A sine-swept flanger tap whose table value is 0 (three quarters into
// the sweep) reads the oldest slot: the input of M samples ago.
TEST(DelayEffects, FlangerZeroTapReadsOldestSlot)
{
    // Sample i has the value i on the 24-bit scale, so an output value tells directly which input
    // sample the tap read.
    std::vector<int32_t> ramp(3100);
    for (size_t i = 0; i < ramp.size(); i++)
        ramp[i] = static_cast<int32_t>(i * 256);
    // Gain-in 0 with decay and gain-out 1 leaves the delayed tap alone in the output. At 2 Hz a
    // sweep takes 4000 samples, so three quarters of it is sample 3000, which the 3100 input
    // samples still cover.
    effect_run r = run_at(8000, "flanger", {"0", "1", "5", "1", "2", "-s"}, ramp);
    ASSERT_EQ(r.out.size(), ramp.size() + 40);
    // 5 ms is 40 samples, so the oldest slot holds the input of sample 2960. A tap that read the
    // newest slot instead would give 3000 * 256.
    EXPECT_EQ(r.out[3000], (3000 - 40) * 256);
}

// "vibro" depth 0 multiplies by 256 / 256: the input truncated toward zero
// to a multiple of 256. Depth 1 starts at half gain.
TEST(DelayEffects, VibroDepths)
{
    // Values on both sides of zero show the direction of the cut: -1000 / 256 is -3.9 and becomes
    // -3, thus -768, while rounding down would give -1024. -255 and 255 both become 0. INT32_MAX
    // loses its low eight bits; INT32_MIN is a multiple of 256 and stays.
    const std::vector<int32_t> in = {-1000, -255, 255, 1000, INT32_MAX, INT32_MIN};
    EXPECT_EQ(run_at(8000, "vibro", {"5", "0"}, in).out,
              (std::vector<int32_t>{-768, 0, 0, 768, 2147483392, INT32_MIN}));
    // At 2 Hz the sweep is 4000 samples long, the length of this input. The crest lies a quarter
    // of the way in, at 1000, and the trough at three quarters, at 3000; full depth takes the gain
    // from 1 down to 0 between them.
    effect_run full = run_at(8000, "vibro", {"2", "1"}, std::vector<int32_t>(4000, 1 << 20));
    EXPECT_EQ(full.out[0], (1 << 19));
    EXPECT_EQ(full.out[1000], (1 << 20)); // the crest
    EXPECT_EQ(full.out[3000], 0);         // the trough
}

} // namespace
