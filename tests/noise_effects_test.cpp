// The spectral helpers against numpy (tests/models/spectrum_model.py) within
// the error of the single-precision twiddle recurrence, "noiseprof" profiles
// against numpy means, "noisered" by its lengths, its settled pass-through,
// what it removes and keeps, and the profile and file refusals of both.
#include "messages.h"
#include "spectrum.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

const signal_info MONO_8K = {8000, SIZE_DWORD, ENCODING_SIGNED, 1, 0};

signal_info channels_8k(int c)
{
    return {8000, SIZE_DWORD, ENCODING_SIGNED, static_cast<int8_t>(c), 0};
}

// Deterministic uniform noise in [-amplitude, amplitude].
std::vector<int32_t> noise(size_t n, double amplitude, uint32_t seed)
{
    std::vector<int32_t> v(n);
    for (int32_t &x : v) {
        // A linear congruential generator; the unsigned arithmetic wraps modulo 2^32 by
        // definition, so a seed gives the same samples everywhere. The shift drops the eight
        // lowest bits, the least random ones of such a generator, and leaves 24 bits. Dividing by
        // 2^23 and subtracting 1 maps them to [-1, 1).
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<int32_t>(amplitude * ((seed >> 8) / 8388608.0 - 1.0));
    }
    return v;
}

std::vector<float> noise_floats(size_t n, uint32_t seed)
{
    std::vector<float> v(n);
    // Each value is the first draw of a generator of its own, seeded with seed + i. It is
    // truncated to a whole number up to a million and scaled back, so the values lie in [-1, 1].
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<float>(noise(1, 1.0e6, seed + static_cast<uint32_t>(i))[0]) / 1e6f;
    return v;
}

// Sends raw bytes to the model's standard input and reads raw doubles in the machine's byte order
// from its output. A failed run only records a failure and may return too few values, so callers
// assert the size before they index the result.
std::vector<double> modelled(const std::vector<std::string> &args, const std::string &input)
{
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(TARNEL_SOURCE_DIR) +
                                                             "/tests/models/spectrum_model.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    run_result r = run_program(argv, input);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<double> v(r.out.size() / sizeof(double));
    memcpy(v.data(), r.out.data(), v.size() * sizeof(double));
    return v;
}

// Copies the memory of the elements as it stands, so T has to be a plain number type.
template <class T> std::string bytes_of(const std::vector<T> &v)
{
    return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T));
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The error the single-precision twiddle recurrence leaves, relative to the
// largest value: measured as 3e-4 (forward) and 9e-4 (inverse) at 2048
// points. It grows quickly beyond: 1.3e-2 at 4096, and at 2^16 the float
// 2 cos(delta) is exactly 2, so the recurrence no longer turns at all.
constexpr double FFT_BOUND = 1e-3;

// ---------------------------------------------------------------- spectrum

TEST(Spectrum, ComplexFftMatchesNumpyWithinTheRecurrenceBound)
{
    for (size_t n : {2u, 8u, 256u, 1024u, 2048u})
        for (auto direction : {fft_direction::forward, fft_direction::inverse}) {
            // One buffer holds n real parts followed by n imaginary parts. The model receives the
            // same bytes, and complex_fft gets pointers to the two halves.
            std::vector<float> in = noise_floats(2 * n, static_cast<uint32_t>(n));
            std::vector<float> re(n), im(n);
            ASSERT_TRUE(complex_fft(n, direction, in.data(), in.data() + n, re.data(), im.data()));
            bool forward = direction == fft_direction::forward;
            std::vector<double> ref =
                modelled({"fft", std::to_string(n), forward ? "forward" : "inverse"}, bytes_of(in));
            ASSERT_EQ(ref.size(), 2 * n);
            double largest = 0, error = 0;
            for (size_t k = 0; k < n; k++) {
                // The error is measured against the largest bin, not bin by bin. A bin that is
                // nearly zero would show a huge relative error from ordinary rounding.
                largest = std::max(largest, std::hypot(ref[2 * k], ref[2 * k + 1]));
                error = std::max(error, std::hypot(re[k] - ref[2 * k], im[k] - ref[2 * k + 1]));
            }
            EXPECT_LT(error / largest, FFT_BOUND) << n << (forward ? " forward" : " inverse");
        }
    // No imaginary input is an imaginary input of zeros.
    std::vector<float> real = noise_floats(64, 3), zeros(64, 0.0f);
    std::vector<float> re1(64), im1(64), re2(64), im2(64);
    complex_fft(64, fft_direction::forward, real.data(), nullptr, re1.data(), im1.data());
    complex_fft(64, fft_direction::forward, real.data(), zeros.data(), re2.data(), im2.data());
    EXPECT_EQ(re1, re2);
    EXPECT_EQ(im1, im2);

    // The buffers are as long as the largest size tried, so a transform that wrongly accepted it
    // would still stay within them. The sizes refused are 0, 1, two that are not powers of two,
    // and one beyond the maximum.
    std::vector<float> in(FFT_MAX_SIZE * 2), re(FFT_MAX_SIZE * 2), im(FFT_MAX_SIZE * 2);
    for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{1000}, FFT_MAX_SIZE * 2})
        EXPECT_FALSE(
            complex_fft(n, fft_direction::forward, in.data(), nullptr, re.data(), im.data()))
            << n;
}

TEST(Spectrum, PowerSpectrumMatchesNumpy)
{
    for (size_t n : {4u, 64u, 2048u}) {
        std::vector<float> x = noise_floats(n, 7);
        // A real input of n points gives n / 2 + 1 bins. The array starts at zero, so the check on
        // the last bin holds whether power_spectrum writes a zero there or leaves the entry alone.
        std::vector<float> p(n / 2 + 1, 0.0f), work(n);
        ASSERT_TRUE(power_spectrum(n, x.data(), p.data(), work.data()));
        std::vector<double> ref = modelled({"power", std::to_string(n)}, bytes_of(x));
        ASSERT_EQ(ref.size(), p.size());
        double largest = *std::max_element(ref.begin(), ref.end()), error = 0;
        for (size_t k = 0; k < p.size(); k++)
            error = std::max(error, std::abs(p[k] - ref[k]));
        // Power is the square of the magnitude, so a small relative error doubles: (1 + e)^2 is
        // about 1 + 2e. Hence twice the transform's bound.
        EXPECT_LT(error / largest, 2 * FFT_BOUND) << n;
        EXPECT_EQ(p[n / 2], 0.0f);
    }
}

TEST(Spectrum, ATonesPowerStaysInItsOwnBin)
{
    // The two halves are separated with the forward transform's rotation:
    // nothing of a tone at bin k lands at bin 1024 - k.
    for (int k : {1, 300, 500, 511, 700, 1023}) {
        std::vector<float> x(2048), p(1025, 0.0f), work(2048);
        // The phase of 0.3 gives the tone both a real and an imaginary part, so an error in either
        // one shows in the result.
        for (int i = 0; i < 2048; i++)
            x[i] = static_cast<float>(cos(2 * M_PI * k * i / 2048.0 + 0.3));
        power_spectrum(2048, x.data(), p.data(), work.data());
        double total = 0;
        for (float v : p)
            total += v;
        EXPECT_GT(p[k] / total, 0.9999) << k;
        // A tone of amplitude 1 over 2048 points has the magnitude 2048 / 2 = 1024 in its bin, so
        // its power is 1024^2 = 1048576. The tolerance is about 2097.
        EXPECT_NEAR(p[k], 1024.0 * 1024.0, 1024.0 * 1024.0 * 2 * FFT_BOUND) << k;
    }
}

TEST(Spectrum, HannWindowFollowsItsFormula)
{
    // hann_window multiplies the data in place, so an array of ones turns into the window itself.
    // The three values of 2 below show the scaling: the factors 0, 1, 0 give 0, 2, 0.
    std::vector<float> w(2048, 1.0f);
    hann_window(w.size(), w.data());
    for (size_t i = 0; i < w.size(); i++)
        EXPECT_NEAR(w[i], 0.5 - 0.5 * cos(2 * M_PI * i / 2047.0), 1e-7) << i;
    std::vector<float> small = {2.0f, 2.0f, 2.0f};
    hann_window(3, small.data());
    EXPECT_EQ(small, (std::vector<float>{0.0f, 2.0f, 0.0f}));
    // With one point the divisor n - 1 would be zero; the value must come back unchanged.
    float one = 5;
    hann_window(1, &one);
    EXPECT_EQ(one, 5.0f);
}

// --------------------------------------------------------------- noiseprof

// The numbers of each "Channel N: " line of a profile.
std::vector<std::vector<std::string>> profile_lines(const std::string &text)
{
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The expected channel number is the count of lines read so far, so lines that are missing
        // or out of order fail here. The failure does not stop the parsing.
        std::string head = "Channel " + std::to_string(lines.size()) + ": ";
        EXPECT_EQ(line.compare(0, head.size(), head), 0) << line.substr(0, 20);
        std::vector<std::string> numbers;
        // In "Channel 0: 1.5, nan" the numbers start at 11. The comma at 14 ends "1.5", and the
        // next number begins at 16. Without a further comma the rest of the line is taken, and at
        // moves past the end to finish the loop.
        for (size_t at = head.size(); at <= line.size();) {
            size_t comma = line.find(", ", at);
            numbers.push_back(line.substr(at, comma == std::string::npos ? comma : comma - at));
            at = comma == std::string::npos ? line.size() + 1 : comma + 2;
        }
        lines.push_back(numbers);
    }
    return lines;
}

TEST(Noiseprof, ProfileMatchesNumpyMeansOfLogPower)
{
    // 3000 frames: one full window and one of 952 frames padded with zeros.
    temp_dir dir;
    std::vector<int32_t> in = noise(2 * 3000, 1e9, 3);
    // Blocks of 1000 samples are 500 stereo frames, which do not line up with the 2048-frame
    // window. The effect has to gather a window over several calls, while the sound itself passes
    // through unchanged.
    effect_run r = run_one_effect("noiseprof", {dir.file("prof.txt")}, in, channels_8k(2),
                                  channels_8k(2), 1000);
    ASSERT_EQ(r.start_result, STATUS_SUCCESS) << r.messages;
    EXPECT_EQ(r.out, in);
    auto lines = profile_lines(read_file(dir.file("prof.txt")));
    ASSERT_EQ(lines.size(), 2u);
    std::vector<double> ref = modelled({"profile", "2"}, pack_le32(in));
    // For each of the two channels the model returns 1025 means followed by 1025 values for the
    // weakest window, so channel c starts at c * 2050.
    ASSERT_EQ(ref.size(), 2u * 2 * 1025);
    // Bins that were at least a tenth of their window's mean power in both
    // windows are within 1e-2; the weakest few are still close.
    size_t checked = 0;
    for (size_t c = 0; c < 2; c++) {
        ASSERT_EQ(lines[c].size(), 1025u);
        // The power of the last bin is zero, as the power spectrum test shows. No logarithm is
        // left to average, and the profile prints "nan".
        EXPECT_EQ(lines[c][1024], "nan");
        const double *mean = &ref[c * 2050], *weakest = mean + 1025;
        for (size_t k = 0; k < 1024; k++) {
            // Requires six decimals: the position of the point plus 7 is the end of the text.
            EXPECT_EQ(lines[c][k].find('.') + 7, lines[c][k].size()) << lines[c][k];
            // The logarithm magnifies the transform's error where the power is small, so bins that
            // were weak in one of the windows get the wider tolerance of 0.2.
            bool strong = weakest[k] >= 0.1;
            checked += strong;
            EXPECT_NEAR(std::stod(lines[c][k]), mean[k], strong ? 1e-2 : 0.2) << c << " " << k;
        }
    }
    // Demands that at least 80 percent of the 2048 bins were strong; otherwise most of the
    // comparison could slip through on the loose tolerance.
    EXPECT_GT(checked, 2 * 1024 * 8 / 10);
}

TEST(Noiseprof, DigitalSilenceGivesOnlyNotANumbersOnTheMessageStream)
{
    // Without a file argument the profile goes to the message stream. Every bin of a silent input
    // has zero power, so all 1025 entries are "nan".
    effect_run r = run_one_effect("noiseprof", {}, std::vector<int32_t>(5000, 0), MONO_8K, MONO_8K);
    auto lines = profile_lines(r.messages);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].size(), 1025u);
    for (const std::string &v : lines[0])
        EXPECT_EQ(v, "nan");
    EXPECT_EQ(run_one_effect("noiseprof", {"a", "b"}, {}, MONO_8K, MONO_8K).getopts_result,
              STATUS_EOF);
}

// Names the same file as two inputs. Raw "sw" data has no header, so each input repeats its type,
// rate and channel count. Callers append the output or -e, then the effect.
std::vector<std::string> mono_sw_inputs(const std::string &file)
{
    return {"-t", "sw", "-r", "8000", "-c", "1", file, "-t", "sw", "-r", "8000", "-c", "1", file};
}

TEST(Noiseprof, RefusesAnInputOrTheOutputOfTheRunAsItsProfile)
{
    temp_dir dir;
    const std::string input = std::string(3000, '\5');
    write_file(dir.file("in.sw"), input);
    std::vector<std::string> as_input = mono_sw_inputs(dir.file("in.sw"));
    as_input.insert(as_input.end(), {"-e", "noiseprof", dir.file("in.sw")});
    run_result r = run_tarnel(as_input);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, "Couldn't open output file " + dir.file("in.sw") +
                               ": it is also an input or the output of this run"))
        << r.err;
    // The unchanged content shows that the refusal came before the file was emptied or written.
    EXPECT_EQ(read_file(dir.file("in.sw")), input);

    std::vector<std::string> as_output = mono_sw_inputs(dir.file("in.sw"));
    as_output.insert(as_output.end(),
                     {"-t", "sw", dir.file("out.sw"), "noiseprof", dir.file("out.sw")});
    r = run_tarnel(as_output);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, "it is also an input or the output of this run")) << r.err;

    // The directory does not exist, so the system's own reason has to appear in the message.
    std::vector<std::string> no_directory = mono_sw_inputs(dir.file("in.sw"));
    no_directory.insert(no_directory.end(), {"-e", "noiseprof", dir.file("none/prof.txt")});
    r = run_tarnel(no_directory);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, "Couldn't open output file " + dir.file("none/prof.txt") +
                               ": No such file or directory"))
        << r.err;
}

TEST(Noiseprof, ALinkKeepsPointingAtTheProfileAndADeviceIsWrittenInPlace)
{
    temp_dir dir;
    write_file(dir.file("in.sw"), std::string(3000, '\5'));
    write_file(dir.file("real.txt"), "earlier profile\n");
    // The link's target is relative, so it is resolved from the directory that holds the link.
    ASSERT_EQ(symlink("real.txt", dir.file("link.txt").c_str()), 0);
    std::vector<std::string> args = mono_sw_inputs(dir.file("in.sw"));
    args.insert(args.end(), {"-e", "noiseprof", dir.file("link.txt")});
    run_result r = run_tarnel(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // readlink does not end its result with a zero. The array starts out zeroed and one byte is
    // held back, so the text is terminated.
    char target[64] = {};
    ASSERT_GT(readlink(dir.file("link.txt").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "real.txt");
    // The link still has its target, and the new profile has replaced the earlier text in the file
    // behind it.
    EXPECT_EQ(profile_lines(read_file(dir.file("real.txt"))).size(), 1u);

    std::vector<std::string> device = mono_sw_inputs(dir.file("in.sw"));
    device.insert(device.end(), {"-e", "noiseprof", "/dev/null"});
    r = run_tarnel(device);
    EXPECT_EQ(r.status, 0) << r.err;

    // The standard output carries the sound here: the profile may not.
    std::vector<std::string> into_output = mono_sw_inputs(dir.file("in.sw"));
    into_output.insert(into_output.end(), {"-t", "sw", "-", "noiseprof", "/dev/stdout"});
    r = run_tarnel(into_output);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, "Couldn't open output file /dev/stdout: it is also an input or the "
                           "output of this run"))
        << r.err;
}

TEST(Noiseprof, AFailedWriteFailsTheRunAndKeepsTheEarlierProfile)
{
    // A file size limit of 4 KiB (with its signal ignored, so the write
    // fails with EFBIG) lets the run start but not write the profile.
    temp_dir dir;
    write_file(dir.file("in.sw"), std::string(3000, '\5'));
    write_file(dir.file("prof.txt"), "earlier profile\n");
    // An ignored signal stays ignored across exec, so the program gets an error from its write
    // instead of being killed. Even 1025 entries as short as "nan, " come to about 5 KB, so the
    // profile cannot fit under the limit.
    std::string command = "trap '' XFSZ; ulimit -f 4; exec " + std::string(TARNEL_BINARY);
    for (const std::string &a : mono_sw_inputs(dir.file("in.sw")))
        command += " " + a;
    command += " -e noiseprof " + dir.file("prof.txt");
    run_result r = run_program({"/bin/bash", "-c", command});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(
        has(r.err, "Couldn't write output file " + dir.file("prof.txt") + ": File too large"))
        << r.err;
    EXPECT_EQ(read_file(dir.file("prof.txt")), "earlier profile\n");
    // The -A option lists hidden names too, so a temporary file left behind by the failed write
    // would show up here.
    run_result listing = run_program({"/bin/ls", "-A", dir.path()});
    EXPECT_EQ(listing.out, "in.sw\nprof.txt\n");
    // When a later effect ends the stream, the chain is not drained and the
    // profile is written at stop: a failure there fails the run too.
    run_result at_stop = run_program({"/bin/bash", "-c", command + " trim 0 100s"});
    EXPECT_EQ(at_stop.status, 2) << at_stop.err;
    EXPECT_TRUE(has(at_stop.err, "Couldn't write output file")) << at_stop.err;
}

// ---------------------------------------------------------------- noisered

// A profile whose gates lie far below any signal: everything passes.
std::string low_gate_profile(int channels)
{
    // The first entry is written ahead of the loop so that separators stand only between numbers.
    // The result is 1025 entries per line, the same layout that noiseprof writes.
    std::string text;
    for (int c = 0; c < channels; c++) {
        text += "Channel " + std::to_string(c) + ": -1000.000000";
        for (int k = 1; k < 1025; k++)
            text += ", -1000.000000";
        text += "\n";
    }
    return text;
}

TEST(Noisered, OutputIs1024FramesShorterThanTheInput)
{
    // Nine channels give 9216 samples per window: more than one block of
    // output room, handed out over several calls.
    temp_dir dir;
    for (int c : {1, 3, 9}) {
        write_file(dir.file("prof.txt"), low_gate_profile(c));
        for (size_t frames : {0u, 500u, 1024u, 1025u, 2048u, 3000u, 6144u}) {
            std::vector<int32_t> in = noise(frames * c, 1e8, static_cast<uint32_t>(frames));
            effect_run whole = run_one_effect("noisered", {dir.file("prof.txt")}, in,
                                              channels_8k(c), channels_8k(c));
            ASSERT_EQ(whole.start_result, STATUS_SUCCESS) << whole.messages;
            // Up to 1024 frames give nothing at all; 1025 give a single frame and 3000 give 1976.
            size_t expected = frames > 1024 ? (frames - 1024) * c : 0;
            EXPECT_EQ(whole.out.size(), expected) << c << " " << frames;
            // 999 is a multiple of 1, 3 and 9, so each full block holds whole frames, 111 of them
            // with nine channels. It does not divide the window evenly, so block and window
            // borders fall apart, and the output must still be identical.
            effect_run blocks = run_one_effect("noisered", {dir.file("prof.txt")}, in,
                                               channels_8k(c), channels_8k(c), 999);
            EXPECT_EQ(blocks.out, whole.out) << c << " " << frames;
        }
    }
}

TEST(Noisered, SettledPassGivesTheInputTimesTheTwoHannHalves)
{
    temp_dir dir;
    write_file(dir.file("prof.txt"), low_gate_profile(1));
    const size_t frames = 33 * 1024;
    std::vector<int32_t> in = noise(frames, 5e8, 11);
    effect_run r = run_one_effect("noisered", {dir.file("prof.txt"), "0"}, in, MONO_8K, MONO_8K);
    ASSERT_EQ(r.out.size(), frames - 1024);
    // The window spans 2047 steps rather than 2048, so two halves that overlap by 1024 frames do
    // not add up to exactly 1. The sum strays by up to about 0.0008, so the expected value uses
    // the real sum.
    auto hann = [](size_t i) { return 0.5 - 0.5 * cos(2 * M_PI * static_cast<double>(i) / 2047); };
    double worst = 0;
    // The comparison starts after thirty half windows, when the smoothed gains have settled, and
    // covers the last 2048 output samples.
    for (size_t j = 30 * 1024; j < r.out.size(); j++) {
        size_t i = j % 1024;
        double expected = in[j] * (hann(i) + hann(i + 1024));
        worst = std::max(worst, std::abs(r.out[j] - expected));
    }
    // A forward and an inverse transform: measured 1.6e-3 of the amplitude.
    EXPECT_LT(worst, 2 * FFT_BOUND * 5e8);
}

TEST(Noisered, ClipsEachValueBeyondFullScaleWithAWarning)
{
    // 1.122 cos t - 0.281 cos 3t peaks at 1 (at cos t = 0.764); with its
    // third harmonic (bin 192, gated far above any power) removed, the
    // fundamental alone goes beyond full scale.
    temp_dir dir;
    std::string profile = "Channel 0: -1000.000000";
    for (int k = 1; k < 1025; k++)
        profile += k == 192 ? ", 1000.000000" : ", -1000.000000";
    write_file(dir.file("prof.txt"), profile + "\n");
    std::vector<int32_t> in(40 * 1024);
    for (size_t i = 0; i < in.size(); i++) {
        // The fundamental completes 64 periods in 2048 samples and so sits in bin 64, with its
        // third harmonic in bin 192. Without the harmonic the peak is 0.99 * 1.122 = 1.11 of full
        // scale.
        double t = 2 * M_PI * 64 * static_cast<double>(i) / 2048;
        in[i] = static_cast<int32_t>(0.99 * 2147483648.0 * (1.122 * cos(t) - 0.281 * cos(3 * t)));
    }
    effect_run r = run_one_effect("noisered", {dir.file("prof.txt"), "0"}, in, MONO_8K, MONO_8K);
    ASSERT_EQ(r.out.size(), in.size() - 1024);
    size_t warnings = 0;
    // The two texts cannot match the same message, because the minus sign separates them. Moving
    // one character past each match is enough to find the next one.
    for (const char *text : {"noisered: Output clipped to 1.000000.\n\n",
                             "noisered: Output clipped to -1.000000.\n\n"})
        for (size_t at = 0; (at = r.messages.find(text, at)) != std::string::npos; at++)
            warnings++;
    size_t limits = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), SAMPLE_MAX) +
                                        std::count(r.out.begin(), r.out.end(), SAMPLE_MIN));
    // Without a fair number of clipped samples the equality below could hold as zero against zero.
    EXPECT_GT(limits, 1000u);
    EXPECT_EQ(warnings, limits);
}

double power_of(const std::vector<int32_t> &x, size_t from)
{
    // The mean square from the given index on, which has to be smaller than the size or the
    // division is by zero. One factor is converted to double first, since the square of a sample
    // does not fit in 32 bits.
    double sum = 0;
    for (size_t i = from; i < x.size(); i++)
        sum += static_cast<double>(x[i]) * x[i];
    return sum / static_cast<double>(x.size() - from);
}

// The amplitude of the tone of the given frequency in x[from..).
double tone_amplitude(const std::vector<int32_t> &x, size_t from, double freq)
{
    // Correlating with both a cosine and a sine makes the result independent of the tone's phase.
    // Over whole periods, 2 / N times the length of the sum is the amplitude. The tests pass 31744
    // samples: 3968 periods at 1000 Hz and 7750 at 1953.125 Hz. The rate is fixed at 8000.
    double re = 0, im = 0;
    for (size_t i = from; i < x.size(); i++) {
        double w = 2 * M_PI * freq * static_cast<double>(i) / 8000;
        re += x[i] * cos(w);
        im += x[i] * sin(w);
    }
    return 2 * std::hypot(re, im) / static_cast<double>(x.size() - from);
}

TEST(Noisered, RemovesProfiledNoiseAndKeepsTonesAboveIt)
{
    temp_dir dir;
    const double level = 1e8;
    // The first eight half windows are left out of the measurements, because the gains are still
    // adapting there.
    const size_t frames = 40 * 1024, settled = 8 * 1024;
    effect_run profiled = run_one_effect("noiseprof", {dir.file("prof.txt")},
                                         noise(frames, level, 21), MONO_8K, MONO_8K);
    ASSERT_EQ(profiled.start_result, STATUS_SUCCESS) << profiled.messages;

    // A different seed gives noise with the same statistics but other samples, so the reduction
    // cannot depend on having seen this very signal.
    std::vector<int32_t> other_noise = noise(frames, level, 22);
    effect_run reduced =
        run_one_effect("noisered", {dir.file("prof.txt")}, other_noise, MONO_8K, MONO_8K);
    ASSERT_EQ(reduced.out.size(), frames - 1024);
    // A ratio of powers, so ten times the logarithm; 20 dB means that less than a hundredth of the
    // noise power remains.
    double drop = 10 * log10(power_of(other_noise, settled) / power_of(reduced.out, settled));
    EXPECT_GT(drop, 20);

    // Uniform noise of amplitude A has power A^2/3 per sample, so 2048 A^2/3
    // in each bin; a bin-centred tone of amplitude T has (1024 T)^2. 30 dB
    // above: T = A sqrt(2000 / 1536). 1953.125 Hz is bin 500, next to a
    // quarter of the rate; 1000 Hz is bin 256.
    const double amplitude = level * sqrt(2000.0 / 1536);
    for (double freq : {1000.0, 1953.125}) {
        std::vector<int32_t> in = other_noise;
        for (size_t i = 0; i < frames; i++)
            in[i] += static_cast<int32_t>(amplitude * sin(2 * M_PI * freq * i / 8000));
        effect_run r = run_one_effect("noisered", {dir.file("prof.txt")}, in, MONO_8K, MONO_8K);
        ASSERT_EQ(r.out.size(), frames - 1024);
        // A ratio of amplitudes, so twenty times the logarithm. Half a decibel allows the tone to
        // change by about 6 percent.
        double kept = 20 * log10(tone_amplitude(r.out, settled, freq) / amplitude);
        EXPECT_NEAR(kept, 0, 0.5) << freq;
    }
}

TEST(Noisered, ThresholdIsClampedAndMustBeANumber)
{
    temp_dir dir;
    effect_run p =
        run_one_effect("noiseprof", {dir.file("prof.txt")}, noise(8192, 1e8, 5), MONO_8K, MONO_8K);
    ASSERT_EQ(p.start_result, STATUS_SUCCESS);
    // Twice the profiled amplitude means four times the power, so the noise is not simply removed
    // and the threshold can make a difference.
    std::vector<int32_t> in = noise(8192, 2e8, 6);
    auto reduce = [&](const char *threshold) {
        return run_one_effect("noisered", {dir.file("prof.txt"), threshold}, in, MONO_8K, MONO_8K)
            .out;
    };
    // Values outside 0 to 1 are pulled to the nearer end. The last of the three comparisons shows
    // that the two ends differ, so the first two are not trivially equal.
    EXPECT_EQ(reduce("2"), reduce("1"));
    EXPECT_EQ(reduce("-1"), reduce("0"));
    EXPECT_NE(reduce("0"), reduce("1"));
    const char usage[] = "Usage: noiseprof profile-file [threshold]";
    // A missing file name, thresholds that are not finite, and a third argument are all refused
    // while the arguments are parsed, before start would read the profile; the file "a" need not
    // exist.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {dir.file("prof.txt"), "nan"}, {dir.file("prof.txt"), "inf"}, {"a", "0.5", "b"}}) {
        effect_run r = run_one_effect("noisered", args, in, MONO_8K, MONO_8K);
        EXPECT_EQ(r.getopts_result, STATUS_EOF);
        EXPECT_TRUE(has(r.messages, usage)) << r.messages;
    }
}

TEST(Noisered, ThroughTheProgramWithAProfileFromNoiseprof)
{
    // Stereo: one instance of each sees interleaved frames.
    temp_dir dir;
    // An amplitude of 8000 keeps the values within 16 bits for the conversion below. The 10000
    // samples are 5000 stereo frames.
    std::vector<int32_t> frames = noise(2 * 5000, 8000, 9);
    std::vector<int16_t> samples(frames.begin(), frames.end());
    write_file(dir.file("in.sw"), pack_le16(samples));
    std::vector<std::string> in = {"-t", "sw", "-r", "8000", "-c", "2", dir.file("in.sw"),
                                   "-t", "sw", "-r", "8000", "-c", "2", dir.file("in.sw")};
    std::vector<std::string> profile = in;
    profile.insert(profile.end(), {"-e", "noiseprof", dir.file("prof.txt")});
    run_result p = run_tarnel(profile);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(profile_lines(read_file(dir.file("prof.txt"))).size(), 2u);
    std::vector<std::string> reduce = in;
    reduce.insert(reduce.end(), {"-t", "sw", dir.file("out.sw"), "noisered", dir.file("prof.txt")});
    run_result r = run_tarnel(reduce);
    ASSERT_EQ(r.status, 0) << r.err;
    // 3976 frames remain, at two channels of two bytes each: 15904 bytes. The two inputs are
    // mixed, so their lengths do not add up.
    EXPECT_EQ(read_file(dir.file("out.sw")).size(), (5000u - 1024) * 2 * 2);
}

TEST(Noisered, RefusesMissingTruncatedReorderedAndWiderProfiles)
{
    temp_dir dir;
    std::string one = low_gate_profile(1), two = low_gate_profile(2), three = low_gate_profile(3);
    // Cutting from "Channel 1" leaves a profile whose first line is numbered 1, so the order is
    // wrong although the line itself is complete.
    std::string channel_one_first = two.substr(two.find("Channel 1"));
    // One number here and 999 from the loop make 1000, which is 25 short of the 1025 required.
    std::string short_line = "Channel 0: 1.0";
    for (int k = 1; k < 1000; k++)
        short_line += ", 1.0";
    struct refusal {
        std::string text;
        const char *message;
    };
    // The input has two channels in each case, and the profile must match exactly: three channels
    // are refused just like one or none. The last case cuts the second line after 3000 characters,
    // in the middle of the list, so its expected text stops before the count.
    const refusal cases[] = {
        {one, "noisered: channel mismatch: 2 in input, 1 in profile.\n"},
        {three, "noisered: channel mismatch: 2 in input, 3 in profile.\n"},
        {"", "noisered: channel mismatch: 2 in input, 0 in profile.\n"},
        {channel_one_first, "noisered: Got channel 1, expected channel 0."},
        {short_line + "\n", "noisered: Not enough datums for channel 0 (expected 1025, got 1000)"},
        {one + two.substr(two.find("Channel 1"), 3000),
         "noisered: Not enough datums for channel 1 (expected 1025, got "},
    };
    for (const refusal &c : cases) {
        write_file(dir.file("prof.txt"), c.text);
        effect_run r = run_one_effect("noisered", {dir.file("prof.txt")}, noise(6000, 1e8, 1),
                                      channels_8k(2), channels_8k(2));
        EXPECT_EQ(r.start_result, STATUS_EOF) << c.message;
        EXPECT_TRUE(has(r.messages, c.message)) << r.messages;
    }
    effect_run missing = run_one_effect("noisered", {dir.file("none.txt")}, {}, MONO_8K, MONO_8K);
    EXPECT_EQ(missing.start_result, STATUS_EOF);
    EXPECT_TRUE(has(missing.messages, "Couldn't open profile file " + dir.file("none.txt") +
                                          ": No such file or directory"));

    // Through the program: status 2.
    write_file(dir.file("prof.txt"), short_line);
    write_file(dir.file("in.sw"), std::string(3000, '\5'));
    std::vector<std::string> args = mono_sw_inputs(dir.file("in.sw"));
    args.insert(args.end(), {"-t", "sw", dir.file("out.sw"), "noisered", dir.file("prof.txt")});
    EXPECT_EQ(run_tarnel(args).status, 2);
}

} // namespace
