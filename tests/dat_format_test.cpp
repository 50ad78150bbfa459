// "dat": text samples. The header comments and their limits, the rounding
// of values, long, blank, bad and unterminated lines, the writer's exact
// line format, and numpy's loadtxt and savetxt as the peer in both
// directions.
#include "python_model.h"
#include "support.h"
#include "wav_support.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace wav_test;

namespace
{

// Each call overwrites the same in.dat and returns the same path, so a text must be read before
// the next one is written.
std::string dat_path(const temp_dir &dir, const std::string &text)
{
    std::string path = dir.file("in.dat");
    write_file(path, text);
    return path;
}

// Every sample until the end, and the error text of a read that failed.
struct dat_read_result {
    // Stays false when the open fails; the other members then keep their empty values.
    bool opened = false;
    signal_info info{};
    std::vector<audio_sample> samples;
    std::vector<long> counts; // what each read returned
    // Empty when the data ended normally with a count of 0.
    std::string error;
};

// Reads in blocks of the given number of samples until a read returns 0 or less. That last result
// is kept in counts too, so a test can tell a normal end (0) from a failure (-1).
dat_read_result read_dat(const std::string &path, long request = 8192,
                         const signal_info *options = nullptr)
{
    dat_read_result r;
    sound_stream *s = open_read(path.c_str(), options, "dat");
    if (!s)
        return r;
    r.opened = true;
    r.info = s->info;
    std::vector<audio_sample> block(static_cast<size_t>(request));
    for (;;) {
        long n = stream_read(s, block.data(), request);
        r.counts.push_back(n);
        // The text is copied out of the stream here because the stream is freed before the
        // function returns.
        if (n < 0)
            r.error = s->error_text;
        if (n <= 0)
            break;
        // Only the first n samples of the block are from this read; the rest may be left from an
        // earlier one.
        r.samples.insert(r.samples.end(), block.begin(), block.begin() + n);
    }
    stream_close(s);
    stream_free(s);
    return r;
}

// Returns what a refused open printed to standard error. If the file opens after all, the stream
// is released and the result is empty, so a search for the message fails in the caller.
std::string open_failure(const std::string &path)
{
    testing::internal::CaptureStderr();
    sound_stream *s = open_read(path.c_str(), nullptr, "dat");
    // The capture must end before anything else is reported, or later messages would be swallowed
    // with it.
    std::string err = testing::internal::GetCapturedStderr();
    if (s) {
        stream_close(s);
        stream_free(s);
    }
    return s ? "" : err;
}

} // namespace

TEST(Dat, HeaderCommentsAndRounding)
{
    temp_dir dir;
    // The text mixes both line endings, a comment after leading blanks, one between data lines,
    // empty and blank lines, and a last line without an end. Five data lines with two channels
    // must give ten samples.
    std::string path =
        dat_path(dir, "; Sample Rate 8000\r\n  ; Channels 2\r\n; other comment\n"
                      "0 0.5 -0.5\n\n \t \n0.1 1.0 -1.0\n; between\n0.2 inf -1e300\n"
                      "0.3 2.3283064365386963e-10 -2.3283064365386963e-10\n0.4 1e-10 -3e-10");
    dat_read_result r = read_dat(path);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.info.rate, 8000u);
    EXPECT_EQ(r.info.channels, 2);
    // The text is reported as 8-byte floating point, although the samples arrive as integers.
    EXPECT_EQ(r.info.size, SIZE_DDWORD);
    EXPECT_EQ(r.info.encoding, ENCODING_FLOAT);
    // Half a unit rounds away from zero; the unterminated last line counts.
    std::vector<audio_sample> expected = {
        1073741824, -1073741824, SAMPLE_MAX, SAMPLE_MIN, SAMPLE_MAX, SAMPLE_MIN, 1, -1, 0, -1};
    // The value times 2^31 gets half a unit away from zero and is then cut. 2.328e-10 is exactly
    // half a unit and gives 1; 1e-10 is 0.21 units and gives 0; -3e-10 is -0.64 units and gives
    // -1. 1.0, infinity and -1e300 stop at the limits.
    EXPECT_EQ(r.samples, expected);

    // Without comments the options give the rate and the channel count.
    path = dat_path(dir, "0 0.25\n1 0.75\n");
    signal_info options = SIGNAL_UNSET;
    options.rate = 11025;
    r = read_dat(path, 8192, &options);
    EXPECT_EQ(r.info.rate, 11025u);
    // Neither the text nor the options name a channel count here, and the result is mono.
    EXPECT_EQ(r.info.channels, 1);
    // 0.25 * 2^31 = 536870912 and 0.75 * 2^31 = 1610612736; the first column is the time and gives
    // no sample.
    EXPECT_EQ(r.samples, (std::vector<audio_sample>{536870912, 1610612736}));
}

// Channel counts from 1 to 127 and rates from 1 to 4294967295 are accepted. The values just
// outside are tried, and each message must repeat the number as it was written: 4294967296 would
// be 0 if it were first cut to 32 bits.
TEST(Dat, HeaderValuesOutOfRange)
{
    temp_dir dir;
    struct bad_header {
        const char *text;
        const char *message;
    } cases[] = {
        {"; Channels -3\n0 0\n", "Invalid channel count in DAT header: -3"},
        {"; Channels 0\n0 0\n", "Invalid channel count in DAT header: 0"},
        {"; Channels 128\n0 0\n", "Invalid channel count in DAT header: 128"},
        {"; Sample Rate 0\n0 0\n", "Invalid sample rate in DAT header: 0"},
        {"; Sample Rate 4294967296\n0 0\n", "Invalid sample rate in DAT header: 4294967296"},
    };
    for (const bad_header &c : cases) {
        std::string err = open_failure(dat_path(dir, c.text));
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << err;
    }
    // The largest accepted values, with no data line after them: the file opens and simply has no
    // samples.
    dat_read_result r = read_dat(dat_path(dir, "; Sample Rate 4294967295\n; Channels 127\n"));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.info.rate, 4294967295u);
    EXPECT_EQ(r.info.channels, 127);
    EXPECT_TRUE(r.samples.empty());
}

// A bad line ends the data after the frames before it; the failure comes
// with the next read.
TEST(Dat, BadLinesEndTheData)
{
    temp_dir dir;
    std::string good = "; Sample Rate 8000\n; Channels 2\n0 0.5 0.5\n0 0.25 0.25\n";
    // A value that is not a number, a line one channel short, a time without values, and a word in
    // place of a number.
    for (const char *bad : {"0 nan 0.5\n", "0 0.5\n", "   0\n", "0 x 1\n"}) {
        // A well-formed line follows the bad one. It must not be read: the data ends at the bad
        // line and does not resume after it.
        dat_read_result r = read_dat(dat_path(dir, good + bad + "0 0.5 0.5\n"));
        ASSERT_TRUE(r.opened) << bad;
        // The two good frames arrive first as 4 samples, so the failure costs none of the data
        // before it.
        EXPECT_EQ(r.counts, (std::vector<long>{4, -1})) << bad;
        EXPECT_EQ(r.error, "Unable to read sample.") << bad;
    }
    // Reads take whole frames only.
    dat_read_result r = read_dat(dat_path(dir, good), 3);
    // A request of 3 samples with two channels is cut to one frame of 2, so the two frames take
    // two reads and the third finds the end.
    EXPECT_EQ(r.counts, (std::vector<long>{2, 2, 0}));
}

TEST(Dat, LongLines)
{
    temp_dir dir;
    // 10000 numbers on one line: the values beyond the channel count are
    // ignored.
    std::string wide = "0";
    // The line gets 1 + 10000 * 6 = 60001 characters, still below the 64 KiB limit.
    for (int i = 0; i < 10000; i++)
        wide += " 0.125";
    dat_read_result r =
        read_dat(dat_path(dir, "; Sample Rate 8000\n; Channels 3\n" + wide + "\n" + wide));
    // Two lines of three channels give six samples of 0.125 * 2^31 = 268435456. The second line
    // has no line end and still counts.
    EXPECT_EQ(r.samples, std::vector<audio_sample>(6, 268435456));
    EXPECT_EQ(r.counts.back(), 0);

    // Beyond 64 KiB a line is refused, in the header and after it.
    std::string huge(10 << 20, '7');
    // This 10 MiB line is the first of the file, so it is met while the header is read and the
    // open itself fails.
    EXPECT_NE(open_failure(dat_path(dir, huge)).find("Unable to read sample."), std::string::npos);
    // Here the long line follows a good frame: the open succeeds, the frame is delivered, and the
    // next read fails.
    r = read_dat(dat_path(dir, "; Sample Rate 8000\n0 0.5\n0 " + std::string(70000, '1') + "\n"));
    EXPECT_EQ(r.counts, (std::vector<long>{1, -1}));
    EXPECT_EQ(r.error, "Unable to read sample.");
}

TEST(Dat, WriterLineFormat)
{
    temp_dir dir;
    std::string in = dir.file("in.sl");
    // The lowest 32-bit value is written as a difference because 2147483648 alone does not fit an
    // int.
    write_file(in, pack_le32({1073741824, -2147483647 - 1, 1}));
    std::string out = dir.file("out.dat");
    // The second input is the same file at volume 0, so the mix equals the first. The output has
    // no type option; its name ending selects the format.
    run_result r = run_tarnel(
        {"-v", "1", "-t", "sl", "-r", "8000", in, "-v", "0", "-t", "sl", "-r", "8000", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    // The header lines end in CR LF, the data lines in a blank and LF. The time grows by 1 / 8000
    // = 0.000125 a line, and values carry eight significant digits: one unit, 1 / 2^31, becomes
    // 4.6566129e-10.
    EXPECT_EQ(read_file(out), "; Sample Rate 8000\r\n; Channels 1\r\n"
                              "               0              0.5 \n"
                              "        0.000125               -1 \n"
                              "         0.00025    4.6566129e-10 \n");
}

// An input that ends inside a frame: the whole frames are written, and
// the half frame, which no line can hold, is dropped.
TEST(Dat, WriterTakesAnInputEndingInsideAFrame)
{
    temp_dir dir;
    std::string in = dir.file("in.sl");
    // Three samples on two channels: one whole frame and half of another.
    write_file(in, pack_le32({1073741824, -1073741824, 1073741824}));
    std::string out = dir.file("out.dat");
    run_result r = run_tarnel({"-v", "1", "-t", "sl", "-r", "8000", "-c", "2", in, "-v", "0", "-t",
                               "sl", "-r", "8000", "-c", "2", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out), "; Sample Rate 8000\r\n; Channels 2\r\n"
                              "               0              0.5            -0.5 \n");
}

// Sixteen channels make lines beyond 255 characters (19 + 16 per channel):
// each is still one frame.
TEST(Dat, ManyChannelsRoundTrip)
{
    temp_dir dir;
    std::vector<int16_t> in = test_signal(300, 16);
    std::string path = dir.file("wide.dat");
    ASSERT_EQ(tarnel_write(path, signal(8000, 8, ENCODING_FLOAT, 16), in, "dat"), 0);
    // 1000 is not a multiple of 16, so the reader has to cut each full request to 62 frames, or
    // 992 samples.
    dat_read_result r = read_dat(path, 1000);
    ASSERT_EQ(r.info.channels, 16);
    // Eight significant digits hold a 16-bit value to well within one step.
    ASSERT_EQ(r.samples.size(), in.size());
    // Dividing by 65536 returns to the 16-bit scale. Rounding to eight digits changes a value near
    // 32768 by less than 0.002 there, well inside the tolerance.
    for (size_t i = 0; i < in.size(); i++)
        ASSERT_NEAR(r.samples[i] / 65536.0, in[i], 0.01) << i;
}

TEST(Dat, NumpyReadsAndWritesIt)
{
    SKIP_WITHOUT_PYTHON();
    temp_dir dir;
    std::vector<int16_t> in = test_signal(2000, 2);
    std::string ours = dir.file("ours.dat");
    ASSERT_EQ(tarnel_write(ours, signal(16000, 8, ENCODING_FLOAT, 2), in, "dat"), 0);
    // The script checks the shape (a time column and two channels) and the time step itself; a
    // failed assert ends it with a nonzero status. It then sends the values back as 16-bit samples
    // on its standard output.
    run_result r = run_python("import numpy, sys\n"
                              "a = numpy.loadtxt(sys.argv[1], comments=';')\n"
                              "assert a.shape == (2000, 3), a.shape\n"
                              "assert abs(a[1, 0] - 1 / 16000) < 1e-12\n"
                              "v = numpy.round(a[:, 1:] * 32768).astype('<i2')\n"
                              "sys.stdout.buffer.write(v.tobytes())\n",
                              {ours});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int16_t> theirs = unpack_le16(r.out);
    ASSERT_EQ(theirs.size(), in.size());
    for (size_t i = 0; i < in.size(); i++)
        ASSERT_NEAR(theirs[i], in[i], 1) << i;

    // savetxt's file, and the samples the rounding rule gives for it.
    std::string written = dir.file("numpy.dat");
    // The range of 1.1 goes beyond full scale, so clipping is tried too, and the first row holds
    // plus and minus half a unit. The script reads its own file back before it rounds, so both
    // sides start from the same decimal text.
    r = run_python("import numpy, sys\n"
                   "rng = numpy.random.default_rng(7)\n"
                   "v = rng.uniform(-1.1, 1.1, size=(500, 2))\n"
                   "v[0] = [0.5 / 2**31, -0.5 / 2**31]\n"
                   "t = numpy.arange(500) / 8000\n"
                   "numpy.savetxt(sys.argv[1], numpy.column_stack([t, v]), "
                   "header='Sample Rate 8000\\nChannels 2', comments='; ')\n"
                   "back = numpy.loadtxt(sys.argv[1], comments=';')[:, 1:] * 2.0**31\n"
                   "s = numpy.where(back >= 0, back + 0.5, back - 0.5)\n"
                   "s = numpy.trunc(numpy.clip(s, -2.0**31, 2.0**31 - 1)).astype('<i4')\n"
                   "sys.stdout.buffer.write(s.tobytes())\n",
                   {written});
    ASSERT_EQ(r.status, 0) << r.err;
    dat_read_result d = read_dat(written);
    EXPECT_EQ(d.info.rate, 8000u);
    ASSERT_EQ(d.info.channels, 2);
    std::vector<int32_t> expected = unpack_le32(r.out);
    // The comparison is exact. The expected values are copied into a vector of the reader's sample
    // type so that the two can be compared whole.
    EXPECT_EQ(d.samples, std::vector<audio_sample>(expected.begin(), expected.end()));
    // The half-unit row is also checked against fixed numbers, so the rounding rule does not rest
    // on the script alone.
    EXPECT_EQ(d.samples[0], 1);
    EXPECT_EQ(d.samples[1], -1);
}

TEST(Dat, FailedWritesAreReported)
{
    signal_info info = signal(8000, 8, ENCODING_FLOAT, 1);
    sound_stream *s = open_write("/dev/full", &info, "dat", nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    // 2000 mono lines of 35 characters make about 70000 bytes, more than a usual buffer, so the
    // device's refusal reaches the write call.
    std::vector<audio_sample> v(2000, 1 << 20);
    EXPECT_EQ(stream_write(s, v.data(), static_cast<long>(v.size())), -1);
    EXPECT_EQ(stream_write(s, v.data(), 1), -1);
    EXPECT_EQ(stream_close(s), -1);
    stream_free(s);

    s = open_write("/dev/full", &info, "dat", nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    // Two lines fit in the buffer, so the write reports both samples as taken. The failure can
    // only show when the buffer is flushed, and the close has to pass it on.
    EXPECT_EQ(stream_write(s, v.data(), 2), 2);
    EXPECT_EQ(stream_close(s), -1);
    stream_free(s);
}
