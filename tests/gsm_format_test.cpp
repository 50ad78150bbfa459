// "gsm": headerless 33-byte GSM 06.10 frames, checked against libgsm
// itself: frame counts, the frame order of several channels, the padding
// of the last frame, refusals and damaged frames.
#include "support.h"
#include "wav_support.h"

#include <cerrno>
#include <cstring>
#include <gsm.h>
#include <gtest/gtest.h>

using namespace wav_test;

namespace
{

// The standard 33-byte frames of libgsm for each 160 samples (the last
// frame zero-padded).
std::string libgsm_encode(const std::vector<int16_t> &samples)
{
    // One coder state runs through the whole call because GSM 06.10 frames depend on the frames
    // before them. Each channel therefore needs its own call, as the stereo test does.
    gsm g = gsm_create();
    std::string out;
    for (size_t at = 0; at < samples.size(); at += 160) {
        // The array is declared inside the loop so that each frame starts as zeros. With 100
        // samples, entries 100 to 159 stay 0 and form the padding.
        gsm_signal frame[160] = {};
        for (size_t k = 0; k < 160 && at + k < samples.size(); k++)
            frame[k] = samples[at + k];
        gsm_byte bytes[33];
        gsm_encode(g, frame, bytes);
        out.append(reinterpret_cast<char *>(bytes), 33);
    }
    gsm_destroy(g);
    return out;
}

// Frames must be passed from the first one on and in order, since the decoder state carries over.
// A tail shorter than 33 bytes is ignored, and an empty string gives no samples.
std::vector<int16_t> libgsm_decode(const std::string &frames)
{
    gsm g = gsm_create();
    std::vector<int16_t> out;
    for (size_t at = 0; at + 33 <= frames.size(); at += 33) {
        gsm_signal frame[160];
        gsm_decode(g, reinterpret_cast<gsm_byte *>(const_cast<char *>(frames.data() + at)), frame);
        out.insert(out.end(), frame, frame + 160);
    }
    gsm_destroy(g);
    return out;
}

} // namespace

// 1600 samples make 10 frames of 160, so 330 bytes. The second pass appends 7 bytes, too few for a
// frame, and must yield the same samples without the tail adding any.
TEST(GsmRaw, ReadsWholeFramesOnly)
{
    temp_dir dir;
    std::string frames = libgsm_encode(test_signal(1600, 1));
    ASSERT_EQ(frames.size(), 330u);
    std::string path = dir.file("a.gsm");
    for (const std::string &extra : {std::string(), std::string(7, '\x55')}) {
        write_file(path, frames + extra);
        tarnel_decoded d = tarnel_read(path, 999, nullptr, "gsm");
        ASSERT_TRUE(d.opened);
        EXPECT_EQ(d.info.rate, 8000u);
        EXPECT_EQ(d.info.channels, 1);
        EXPECT_EQ(d.info.encoding, ENCODING_GSM);
        EXPECT_EQ(upper16(d.samples), libgsm_decode(frames));
    }
}

// Two frames per channel are laid out as left 0, right 0, left 1, right 1, 4 x 33 = 132 bytes.
// Each channel is checked against a libgsm decoder of its own, so a state shared between channels
// would show up as a difference.
TEST(GsmRaw, StereoAlternatesFramesPerChannel)
{
    temp_dir dir;
    std::vector<int16_t> left = test_signal(320, 1), right(320);
    for (size_t i = 0; i < right.size(); i++)
        right[i] = static_cast<int16_t>(-left[i] / 2);
    std::string l = libgsm_encode(left), r = libgsm_encode(right);
    std::string file = l.substr(0, 33) + r.substr(0, 33) + l.substr(33) + r.substr(33);
    std::string path = dir.file("s.gsm");
    write_file(path, file);
    // The file has no header, so the channel count has to come from the caller.
    signal_info stereo = SIGNAL_UNSET;
    stereo.channels = 2;
    tarnel_decoded d = tarnel_read(path, 8192, &stereo, "gsm");
    ASSERT_EQ(d.samples.size(), 640u);
    std::vector<int16_t> dl = libgsm_decode(l), dr = libgsm_decode(r);
    std::vector<int16_t> got = upper16(d.samples);
    for (size_t k = 0; k < 320; k++) {
        ASSERT_EQ(got[2 * k], dl[k]) << k;
        ASSERT_EQ(got[2 * k + 1], dr[k]) << k;
    }

    // Written back, the file has the same layout.
    std::string out = dir.file("o.gsm");
    std::vector<int16_t> interleaved(640);
    for (size_t k = 0; k < 320; k++) {
        interleaved[2 * k] = left[k];
        interleaved[2 * k + 1] = right[k];
    }
    // The input alternates single samples while the file alternates whole frames, so the writer
    // has to collect 160 samples per channel before it can emit a frame for either.
    ASSERT_EQ(tarnel_write(out, signal(8000, 1, ENCODING_GSM, 2), interleaved, "gsm"), 0);
    EXPECT_EQ(read_file(out), file);
}

// 100 samples fill part of one frame and the remaining 60 are zeros, giving one full frame of 33
// bytes and no shorter tail.
TEST(GsmRaw, LastFrameIsZeroPadded)
{
    temp_dir dir;
    std::vector<int16_t> in = test_signal(100, 1);
    std::string path = dir.file("p.gsm");
    ASSERT_EQ(tarnel_write(path, signal(8000, 1, ENCODING_GSM, 1), in, "gsm"), 0);
    EXPECT_EQ(read_file(path), libgsm_encode(in));
    EXPECT_EQ(read_file(path).size(), 33u);
}

TEST(GsmRaw, RefusesChannelCounts)
{
    temp_dir dir;
    std::string path = dir.file("c.gsm");
    // Both 33-byte frames begin with the signature nibble 0xD, so the channel count is what the
    // reader has to object to. 17 is the first value above the range.
    write_file(path, std::string(66, '\xD0'));
    signal_info options = SIGNAL_UNSET;
    options.channels = 17;
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_read(path.c_str(), &options, "gsm"), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("gsm: channels(17) must be in 1-16"), std::string::npos) << err;
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_write(path.c_str(), &options, "gsm", nullptr, nullptr, nullptr), nullptr);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("gsm: channels(17) must be in 1-16"), std::string::npos) << err;
}

// A frame without the GSM signature ends the data: what decoded before it
// is handed out, then the failure is reported.
TEST(GsmRaw, BadFrameEndsTheData)
{
    temp_dir dir;
    std::string frames = libgsm_encode(test_signal(480, 1));
    frames[66] = 0x00; // third frame: signature nibble 0 instead of 0xD
    std::string path = dir.file("bad.gsm");
    write_file(path, frames);
    sound_stream *s = open_read(path.c_str(), nullptr, "gsm");
    ASSERT_NE(s, nullptr);
    audio_sample buf[1000];
    // The call asks for 1000 samples but gets the 2 x 160 from the intact frames. The failure is
    // held back until the next call, so a caller does not lose samples that were already decoded.
    EXPECT_EQ(stream_read(s, buf, 1000), 320);
    EXPECT_EQ(stream_read(s, buf, 1000), -1);
    EXPECT_STREQ(s->error_text, "error during GSM decode");
    EXPECT_NE(s->error_number, 0);
    EXPECT_EQ(stream_read(s, buf, 1000), -1);
    EXPECT_EQ(s->error_number, 0); // returned once
    stream_close(s);
    stream_free(s);
}

// Through the program: the decoded samples before a bad frame come out
// exactly, and the decoder's error is shown once though the other input
// (silence at volume 0) keeps the run going for several more blocks.
TEST(GsmRaw, BadFrameIsReportedOnceAsFileAndOnAPipe)
{
    temp_dir dir;
    const std::string good = libgsm_encode(test_signal(480, 1));
    const std::string bad_frame(33, '\0');
    const size_t length = 20000; // samples of the other input: three blocks
    const std::string silence = dir.file("silence.gsm");
    write_file(silence, libgsm_encode(std::vector<int16_t>(length, 0)));
    // With 0 good frames the very first decode fails, which covers the case where there is nothing
    // to hand out before the error.
    for (size_t good_frames : {size_t{2}, size_t{0}}) {
        // Intact frames follow the bad one. They must not be heard, because the input has ended at
        // the bad frame, so the expected output holds only the leading frames and then zeros up to
        // the length of the other input.
        const std::string frames = good.substr(0, 33 * good_frames) + bad_frame + good;
        std::vector<int16_t> expected = libgsm_decode(frames.substr(0, 33 * good_frames));
        expected.resize(length, 0);
        const std::string path = dir.file("bad.gsm");
        write_file(path, frames);
        for (bool piped : {false, true}) {
            SCOPED_TRACE(std::to_string(good_frames) +
                         (piped ? " good frames, pipe" : " good frames"));
            const std::string out = dir.file("out.sw");
            // Volume 1 leaves the damaged input's samples unchanged and volume 0 removes whatever
            // the second input decodes to, so the mix can be compared exactly. The 20000 samples
            // are 125 whole frames, so padding does not lengthen the output.
            run_result r = run_tarnel(
                {"-v", "1", "-t", "gsm", piped ? "-" : path, "-v", "0", silence, "-t", "sw", out},
                piped ? frames : "");
            EXPECT_EQ(r.status, 0);
            // Comparing the whole text, not searching in it, is what proves that the message
            // appears once.
            EXPECT_EQ(r.err, "error during GSM decode");
            std::vector<int16_t> got = unpack_le16(read_file(out));
            EXPECT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected);
        }
    }
}

// A read error ends the data like a bad frame: the frames before it come
// out, then one -1 carries the error.
TEST(GsmRaw, ReadErrorIsReturnedOnce)
{
    temp_dir dir;
    const std::string path = dir.file("frames.gsm");
    write_file(path, libgsm_encode(test_signal(1600, 1)));
    sound_stream *s = open_read(path.c_str(), nullptr, "gsm");
    ASSERT_NE(s, nullptr);
    // The limit of 109 bytes lies 10 bytes into the fourth frame. Three frames are complete, hence
    // 480 samples, and the partial fourth gives none.
    s->fp = failing_after(s->fp, 3 * 33 + 10);
    audio_sample buf[1000];
    EXPECT_EQ(stream_read(s, buf, 1000), 480);
    EXPECT_EQ(stream_read(s, buf, 1000), -1);
    EXPECT_EQ(s->error_number, EIO);
    EXPECT_STREQ(s->error_text, strerror(EIO));
    // The stream stays at its end with -1, but the error number is cleared, so a caller can tell a
    // failure already reported from a new one.
    EXPECT_EQ(stream_read(s, buf, 1000), -1);
    EXPECT_EQ(s->error_number, 0);
    stream_close(s);
    stream_free(s);
}

// Opening /dev/full succeeds and the device then refuses data with a "no space" error, so the
// failure appears during writing and not at open.
TEST(GsmRaw, FailedWriteIsNegative)
{
    signal_info info = signal(8000, 1, ENCODING_GSM, 1);
    sound_stream *s = open_write("/dev/full", &info, "gsm", nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    std::vector<audio_sample> v(8192, 1 << 24);
    long n = 0;
    // Buffered output can let the first calls succeed, so the loop goes on until one fails. Twenty
    // calls carry 163840 samples, 1024 frames or 33792 bytes.
    for (int i = 0; i < 20 && n >= 0; i++)
        n = stream_write(s, v.data(), static_cast<long>(v.size()));
    EXPECT_EQ(n, -1);
    EXPECT_STREQ(s->error_text, "write error");
    // After a failure even 10 samples, far less than a frame, are refused, and closing reports the
    // failure too. The stream still has to be freed separately.
    EXPECT_EQ(stream_write(s, v.data(), 10), -1);
    EXPECT_NE(stream_close(s), 0);
    stream_free(s);
}
