// SNDT reading of both headers and writing of the long one: rates, the
// data offsets, the header written at stop, seeking, a pipe's length, and
// ffmpeg decoding the written data.
#include "older_formats_support.h"
#include "wav_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace
{

using namespace older_formats;
using wav_test::get16;
using wav_test::get32;
using wav_test::signal;
using wav_test::tarnel_read;
using wav_test::tarnel_write;

// Eight bytes: a zero that marks this form, a filler, the 16-bit rate at offset 2 and four more
// fillers. The data starts at 8.
std::string short_header(uint16_t rate)
{
    return std::string(1, '\0') + "X" + le16(rate) + "abcd";
}

// The fields end at 28 and the text area runs to 124, where the data starts, so text may be at
// most 96 characters; more would wrap the subtraction. The sample count appears at both 8 and 16
// and is 0 unless given.
std::string long_header(uint16_t rate, const std::string &text, uint32_t samples = 0)
{
    std::string h = "SOUND\x1A" + le16(0) + le32(samples) + le32(0) + le32(samples) + le16(rate) +
                    le16(0) + le16(10) + le16(4) + text;
    return h + std::string(124 - h.size(), '\0');
}

// The explicit length is needed because the second byte is zero and would end the literal.
const std::string data_bytes("\x80\x00\xFF\x40\xC0", 5);
// Each unsigned byte has 128 taken off and moves to the top of 32 bits: 0x80 gives 0, 0x00 the
// lowest value, and 0x40 gives -0x40 << 24.
const std::vector<audio_sample> data_samples = {0, INT32_MIN, 0x7F << 24, -0x40 << 24, 0x40 << 24};

TEST(SndtFormat, ReadsBothHeaders)
{
    struct good {
        std::string header;
        uint32_t rate;
    };
    // 4000 and 25000 are accepted in the short header, while the long one also takes 44100. The
    // text of 96 characters fills its area with no terminator left.
    const good cases[] = {
        {short_header(8000), 8000},
        {short_header(4000), 4000},
        {short_header(25000), 25000},
        {long_header(11025, "twenty characters.."), 11025},
        {long_header(44100, std::string(96, 'T')), 44100},
    };
    temp_dir dir;
    for (const good &c : cases) {
        std::string path = dir.file("in.sndt");
        write_file(path, c.header + data_bytes);
        wav_test::tarnel_decoded d = tarnel_read(path, 8192, nullptr, "sndt");
        ASSERT_TRUE(d.opened) << c.rate;
        EXPECT_EQ(d.info.rate, c.rate);
        EXPECT_EQ(d.info.channels, 1);
        EXPECT_EQ(d.info.size, SIZE_BYTE);
        EXPECT_EQ(d.info.encoding, ENCODING_UNSIGNED);
        // The long headers here carry a count of 0, so a length of 5 has to come from the file
        // size less the 8 or 124 header bytes.
        EXPECT_EQ(d.length, 5u);
        EXPECT_EQ(d.samples, data_samples);
    }
}

TEST(SndtFormat, RefusesDamagedHeaders)
{
    // 25001 is one above a rate the short header accepts. A lone zero byte is taken as the start
    // of a short header, so it ends in an EOF error, not in an unrecognized format.
    expect_refusals(
        "sndt", {
                    {short_header(3000), "SND: sample rate out of range"},
                    {short_header(25001), "SND: sample rate out of range"},
                    {std::string(1, '\0'), "SND: unexpected EOF"},
                    {"SOUNX\x1A" + std::string(200, '\0'), "SND: unrecognized SND format"},
                    {long_header(8000, "cut").substr(0, 60), "SND: unexpected EOF in SND header"},
                });
}

TEST(SndtFormat, SeeksFromTheDataStartOfEitherHeader)
{
    temp_dir dir;
    for (const std::string &header : {short_header(8000), long_header(8000, "text")}) {
        std::string path = dir.file("in.sndt");
        write_file(path, header + data_bytes);
        sound_stream *s = open_read(path.c_str(), nullptr, "sndt");
        ASSERT_NE(s, nullptr);
        // Sample 3 is at byte 11 after the short header and at 127 after the long one, so a fixed
        // data offset would fail for one of them.
        EXPECT_EQ(stream_seek(s, 3, 0), 0);
        EXPECT_EQ(read_to_end(s),
                  (std::vector<int32_t>(data_samples.begin() + 3, data_samples.end())));
        stream_close(s);
        stream_free(s);
    }
}

// A pipe has no size: its length is unknown (0), not the data offset
// taken from 0.
TEST(SndtFormat, LengthOfAPipeIsUnknown)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // These 129 bytes fit in the pipe's buffer, so they can be written before there is a reader.
    // Closing the write end afterwards is what lets the reader see the end of the data.
    std::string bytes = long_header(8000, "piped") + data_bytes;
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds[1]);
    // Standard input is replaced by the pipe for the length of the test and restored from this
    // copy. The end-of-file flag of stdin is sticky, so it is cleared after each switch.
    int saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    clearerr(stdin);
    sound_stream *s = open_read("-", nullptr, "sndt");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->length, 0u);
    EXPECT_EQ(read_to_end(s), data_samples);
    stream_close(s);
    stream_free(s);
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
}

TEST(SndtFormat, WritesTheLongHeaderWithTheCountAtStop)
{
    temp_dir dir;
    std::string in = dir.file("in.sw");
    std::vector<int16_t> stereo = tone(2000, 4);
    write_file(in, pack_le16(stereo));
    std::string out = dir.file("out.sndt");
    // The same file goes in twice, the second time with volume 0. The result has the 1000 frames
    // of one input, not 2000, so the two are combined and not joined end to end.
    run_result r = run_tarnel({"-t", "sw", "-r", "22050", "-c", "2", in, "-v", "0", "-t", "sw",
                               "-r", "22050", "-c", "2", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string b = read_file(out);
    ASSERT_EQ(b.size(), 124u + 1000u); // 16-bit stereo stored as 8-bit mono
    EXPECT_EQ(b.substr(0, 8), std::string("SOUND\x1A\0\0", 8));
    EXPECT_EQ(get32(b, 8), 1000u);
    EXPECT_EQ(get32(b, 12), 0u);
    EXPECT_EQ(get32(b, 16), 1000u);
    EXPECT_EQ(get16(b, 20), 22050);
    EXPECT_EQ(get16(b, 22), 0);
    EXPECT_EQ(get16(b, 24), 10);
    EXPECT_EQ(get16(b, 26), 4);
    // The output name is cut to 62 characters. With the 25 of the fixed ending that makes at most
    // 87 of the 96 available, so the rest is zero padding.
    std::string text = out.substr(0, 62) + " - File created by tarnel";
    EXPECT_EQ(b.substr(28, 96), text + std::string(96 - text.size(), '\0'));

    // ffmpeg decodes the data part as the same samples tarnel reads back.
    wav_test::tarnel_decoded d = tarnel_read(out, 8192, nullptr, "auto");
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(d.info.rate, 22050u);
    EXPECT_EQ(d.samples.size(), 1000u);
    // ffmpeg is told to treat the file as raw unsigned bytes and to skip the 124-byte header, so
    // this compares the data part only.
    EXPECT_EQ(
        ffmpeg_decode(out, {"-f", "u8", "-ar", "22050", "-ac", "1", "-skip_initial_bytes", "124"}),
        d.samples);
}

TEST(SndtFormat, RefusesARateItsFieldCannotHold)
{
    temp_dir dir;
    std::string path = dir.file("out.sndt");
    // 65535 is the largest rate the 16-bit field can hold. 65536 would be stored as 0, so the
    // writer has to fail before that happens.
    ASSERT_EQ(tarnel_write(path, signal(65535, SIZE_BYTE, ENCODING_UNSIGNED, 1), tone(10), "sndt"),
              0);
    EXPECT_EQ(get16(read_file(path), 20), 65535);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tarnel_write(path, signal(65536, SIZE_BYTE, ENCODING_UNSIGNED, 1), tone(10), "sndt"),
              -2);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("SND: sample rate out of range"), std::string::npos) << messages;
}

// On a pipe the first header stays (count 0) and the run still succeeds.
TEST(SndtFormat, WritesToAPipeWithTheFirstHeader)
{
    temp_dir dir;
    std::string in = dir.file("in.ub");
    write_file(in, data_bytes);
    run_result r = run_tarnel(
        {"-t", "ub", "-r", "8000", in, "-v", "0", "-t", "ub", "-r", "8000", in, "-t", "sndt", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 124u + 5u);
    // The data still arrives complete, all five bytes of it; only the count in the header stays at
    // zero. The output name is "-", which is why the text begins with two dashes.
    EXPECT_EQ(get32(r.out, 8), 0u);
    EXPECT_EQ(r.out.substr(28, 26), "- - File created by tarnel");
}

} // namespace
