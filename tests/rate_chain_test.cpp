// Rate and channel conversion through the program: the conversions the
// chain inserts when the output's rate or channel count differs, the
// named converters, their refusals, and a cross-check against ffmpeg's
// resampler. Files are written and read with libsndfile.
#include "support.h"

#include <cmath>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <string>
#include <vector>

namespace
{

// Runs the program on pairs of one-second stereo WAV files and judges the result by its rate,
// channel count, frame count and the level of a 1 kHz tone. The fixture writes two inputs whose
// mix has the tone on the left and silence on the right, so a swapped or leaking channel shows up.
// Each test passes them on with output options or an effect, loads the output into a wav_data and
// measures single channels with tone_level and peak. The refusal test instead expects an error
// message and no output file.
struct wav_data {
    int rate = 0, channels = 0;
    std::vector<short> samples; // interleaved
    // The test for 0 channels covers a default wav_data, which would otherwise divide by zero.
    size_t frames() const { return channels ? samples.size() / static_cast<size_t>(channels) : 0; }
    std::vector<short> channel(int c) const
    {
        std::vector<short> v;
        // Walks the interleaved samples in steps of the channel count: c = 1 of 2 channels takes
        // samples 1, 3, 5. It needs c below channels, and channels above 0, or the index would
        // never advance.
        for (size_t i = static_cast<size_t>(c); i < samples.size();
             i += static_cast<size_t>(channels))
            v.push_back(samples[i]);
        return v;
    }
};

void write_wav(const std::string &path, const wav_data &w)
{
    // A failed ASSERT leaves just this helper, but gtest records it as fatal, and after a fatal
    // failure in SetUp it does not run the test body.
    ASSERT_TRUE(
        sndfile_write(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, w.channels, w.rate, w.samples))
        << sf_strerror(nullptr);
}

wav_data read_wav(const std::string &path)
{
    wav_data w;
    SF_INFO info{};
    w.samples = sndfile_decode16(path, &info);
    // The function returns a value, so ASSERT is not possible here; a failed read is recorded and
    // the caller goes on with what was decoded.
    EXPECT_NE(info.channels, 0) << path << ": " << sf_strerror(nullptr);
    w.rate = info.samplerate;
    w.channels = info.channels;
    return w;
}

// One second of stereo: a tone of the given amplitude (of full scale) on
// the left and the same tone times right_sign on the right.
wav_data stereo_tone(int rate, double freq, double amplitude, int right_sign)
{
    wav_data w;
    w.rate = rate;
    w.channels = 2;
    // As many frames as the rate, hence one second. With right_sign 1 or -1 the product stays
    // within 32767 and fits a short.
    for (int i = 0; i < rate; i++) {
        auto x = static_cast<short>(
            std::lround(amplitude * 32767 * std::sin(2 * M_PI * freq * i / rate)));
        w.samples.push_back(x);
        w.samples.push_back(static_cast<short>(right_sign * x));
    }
    return w;
}

// Amplitude (of full scale) of the tone at freq in the middle of v.
double tone_level(const std::vector<short> &v, double freq, double rate)
{
    // A tenth is cut off at each end to keep the filters' start and end effects out. Of a
    // one-second file 0.8 s remain, which is 800 whole cycles at 1 kHz, so the projection has no
    // partial cycle to distort it.
    size_t from = v.size() / 10, to = v.size() - from;
    double c = 0, s = 0;
    for (size_t i = from; i < to; i++) {
        double w = 2 * M_PI * freq * i / rate;
        c += v[i] * std::cos(w);
        s += v[i] * std::sin(w);
    }
    // For a tone of amplitude A over n samples the root is about A x n / 2 whatever the phase, so
    // 2 / n gives A back. An empty v yields 0 / 0, a NaN, which EXPECT_NEAR rejects.
    return 2 * std::sqrt(c * c + s * s) / static_cast<double>(to - from) / 32768;
}

double peak(const std::vector<short> &v)
{
    // An int, because the magnitude of -32768 does not fit a short. An empty v gives 0 and looks
    // like silence, so the frame count has to be checked too.
    int m = 0;
    for (short x : v)
        m = std::max(m, std::abs(static_cast<int>(x)));
    return m / 32768.0;
}

class RateChain : public testing::Test
{
  protected:
    // Must stay the first member: the paths below are initialised from it, and members are
    // initialised in order of declaration.
    temp_dir dir;
    std::string a = dir.file("a.wav"), b = dir.file("b.wav"), out = dir.file("out.wav");
    void SetUp() override
    {
        // Mixed at 1/2 each: the left channel is the tone, the right silence.
        write_wav(a, stereo_tone(44100, 1000, 0.5, 1));
        // The opposite sign on the right makes the mix 0.5/2 + 0.5/2 = 0.5 on the left and 0.5/2 -
        // 0.5/2 = 0 on the right.
        write_wav(b, stereo_tone(44100, 1000, 0.5, -1));
    }
};

TEST_F(RateChain, ConvertsRateAndChannelsDown)
{
    run_result r = run_tarnel({a, b, "-r", "8000", "-c", "1", out});
    ASSERT_EQ(r.status, 0) << r.err;
    wav_data w = read_wav(out);
    EXPECT_EQ(w.rate, 8000);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.frames(), 8000u); // ceil(44100 x 8000 / 44100)
    // "avg" halves the left tone; "resample" keeps its level.
    EXPECT_NEAR(20 * std::log10(tone_level(w.samples, 1000, 8000) / 0.25), 0, 0.01);
}

TEST_F(RateChain, ConvertsRateAndChannelsUp)
{
    run_result r = run_tarnel({a, b, "-r", "96000", "-c", "4", out});
    ASSERT_EQ(r.status, 0) << r.err;
    wav_data w = read_wav(out);
    EXPECT_EQ(w.rate, 96000);
    ASSERT_EQ(w.channels, 4);
    EXPECT_EQ(w.frames(), 96000u);
    // Two channels to four: left to 1 and 3, right to 2 and 4.
    for (int c : {0, 2})
        EXPECT_NEAR(tone_level(w.channel(c), 1000, 96000), 0.5, 0.001) << c;
    for (int c : {1, 3})
        EXPECT_LT(peak(w.channel(c)), 0.0001) << c;
}

TEST_F(RateChain, PreviewUsesLinearInterpolation)
{
    run_result r = run_tarnel({"-p", a, b, "-r", "8000", out});
    ASSERT_EQ(r.status, 0) << r.err;
    wav_data w = read_wav(out);
    EXPECT_EQ(w.rate, 8000);
    EXPECT_EQ(w.channels, 2);
    // Positions k x 5.5125 that have an input sample after them.
    EXPECT_EQ(w.frames(), 8000u);
    // The tolerance is wider than for the filters because straight lines cut the tone's peaks:
    // halfway between two samples a 1 kHz tone at 44100 Hz loses about 0.25 percent.
    EXPECT_NEAR(tone_level(w.channel(0), 1000, 8000), 0.5, 0.01);
    EXPECT_LT(peak(w.channel(1)), 0.0001);
}

TEST_F(RateChain, NamedEffects)
{
    struct named_case {
        std::vector<std::string> effect;
        std::vector<std::string> output_options;
        int rate, channels;
        size_t frames;
        double left, right; // tone levels
    };
    // The levels follow from an input of 0.5 left and 0 right: "swap" exchanges them, and "pick
    // -r" takes the silent side. For mono outputs the last number is not looked at.
    const named_case cases[] = {
        {{"swap"}, {}, 44100, 2, 44100, 0, 0.5},
        {{"pan", "1"}, {}, 44100, 2, 44100, 0, 0.375},
        {{"avg", "-l"}, {"-c", "1"}, 44100, 1, 44100, 0.5, 0},
        {{"pick", "-r"}, {"-c", "1"}, 44100, 1, 44100, 0, 0},
        {{"polyphase"}, {"-r", "48000"}, 48000, 2, 48000, 0.5, 0},
        {{"resample", "-ql"}, {"-r", "22050"}, 22050, 2, 22050, 0.5, 0},
        {{"rate"}, {"-r", "22050"}, 22050, 2, 22050, 0.5, 0},
    };
    for (const named_case &c : cases) {
        // The order matters on the command line: inputs, output options, output name, and then the
        // effect with its arguments.
        std::vector<std::string> args = {a, b};
        args.insert(args.end(), c.output_options.begin(), c.output_options.end());
        args.push_back(out);
        args.insert(args.end(), c.effect.begin(), c.effect.end());
        run_result r = run_tarnel(args);
        ASSERT_EQ(r.status, 0) << c.effect[0] << ": " << r.err;
        wav_data w = read_wav(out);
        EXPECT_EQ(w.rate, c.rate) << c.effect[0];
        ASSERT_EQ(w.channels, c.channels) << c.effect[0];
        EXPECT_EQ(w.frames(), c.frames) << c.effect[0];
        EXPECT_NEAR(tone_level(w.channel(0), 1000, c.rate), c.left, 0.002) << c.effect[0];
        if (c.channels > 1) {
            EXPECT_NEAR(tone_level(w.channel(1), 1000, c.rate), c.right, 0.002) << c.effect[0];
        }
    }
}

TEST_F(RateChain, RefusalsExitWithStatus2)
{
    struct refusal {
        std::vector<std::string> output_options, effect;
        std::string message;
    };
    // Where an option itself is at fault, the rest is made acceptable: "rate 1" comes with a
    // different output rate, so equal rates cannot be the reason for its refusal.
    const refusal cases[] = {
        {{}, {"swap", "1", "3"}, "invalid swap channel options used"},
        {{}, {"pan", "2"}, "Usage: pan direction (in [-1.0 .. 1.0])"},
        {{"-c", "3"}, {"pan", "0"}, "unexpected number of channels (in=2, out=3)"},
        {{"-c", "3"}, {}, "Can't average 2 channels into 3 channels"},
        {{}, {"avg"}, "Output must have different number of channels to use avg effect"},
        {{}, {"resample"}, "Input and Output rates must be different to use resample effect"},
        {{}, {"polyphase", "-x", "1"}, "Polyphase: unknown argument (-x 1)!"},
        {{}, {"resample", "0.8", "nan"}, "Usage: resample [ rolloff [ beta ] ]"},
        {{"-r", "48000"}, {"rate", "1"}, "Rate effect takes no options."},
    };
    for (const refusal &c : cases) {
        std::vector<std::string> args = {a, b};
        args.insert(args.end(), c.output_options.begin(), c.output_options.end());
        args.push_back(out);
        args.insert(args.end(), c.effect.begin(), c.effect.end());
        run_result r = run_tarnel(args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find("tarnel: " + c.message + "\n"), std::string::npos) << r.err;
        // The refusal has to come before the output is created. The cases share one path, so a
        // file left by one would fail the later ones as well.
        EXPECT_FALSE(file_exists(out)) << c.message;
    }
}

// The same conversion by ffmpeg's resampler: both are zero-phase and flat
// at 1 kHz, so the outputs agree to about the 16-bit quantisation.
TEST_F(RateChain, AgreesWithFfmpeg)
{
    for (int rate : {48000, 22050}) {
        std::string theirs = dir.file("ffmpeg.wav");
        // The input is already one file, so ours is given it twice to get the same signal from the
        // mix. "-y" lets the second rate overwrite the first one's result.
        run_result f = run_program({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", a, "-ar",
                                    std::to_string(rate), "-y", theirs});
        ASSERT_EQ(f.status, 0) << f.err;
        run_result r = run_tarnel({a, a, "-r", std::to_string(rate), out});
        ASSERT_EQ(r.status, 0) << r.err;
        wav_data mine = read_wav(out), ref = read_wav(theirs);
        // Fatal on a mismatch, since the loop below indexes both outputs with the range of the
        // first.
        ASSERT_EQ(mine.frames(), ref.frames()) << rate;
        std::vector<short> x = mine.channel(0), y = ref.channel(0);
        double err = 0;
        size_t from = x.size() / 10, to = x.size() - from;
        // The cast makes the product a double; a difference of up to 65535 squared would overflow
        // an int.
        for (size_t i = from; i < to; i++)
            err += (x[i] - y[i]) * double(x[i] - y[i]);
        // The factor of the square root of 2 turns the RMS error into the amplitude of an equal
        // sine, set against the tone's 16384. The limit of -75 dB is thus an RMS error of about
        // two 16-bit steps.
        double rms_db = 20 * std::log10(std::sqrt(err / static_cast<double>(to - from)) *
                                        std::sqrt(2.0) / (0.5 * 32768));
        EXPECT_LT(rms_db, -75) << rate;
    }
}

} // namespace
