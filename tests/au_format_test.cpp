// Sun/NeXT/DEC ".au" reading and writing through the library, hand-made
// headers for the edge cases, and cross-checks against libsndfile.
#include "codecs/g72x.h"
#include "io.h"
#include "messages.h"
#include "stream.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

using au_read_result = stream_readback;

// The request of 1000 makes the file come back in reads of up to 1000 samples. Tests that give
// type "auto" instead of "au" also cover recognition of the format from the file. With try_seek a
// seek is attempted before the reading, and its result is kept in seek_result next to the samples.
au_read_result read_au(const std::string &path, const char *type = "au", bool try_seek = false)
{
    return read_back(path, type, {.request = 1000, .seek_first = try_seek});
}

// Writes samples through tarnel; returns the file's bytes.
std::string write_au(const std::string &path, signal_info info,
                     const std::vector<audio_sample> &samples, const char *comment = "")
{
    sound_stream *s = open_write(path.c_str(), &info, "au", comment, nullptr, nullptr);
    // A refused open gives an empty string, which a caller notices when it compares the bytes or
    // their size.
    if (!s)
        return "";
    // These are EXPECT checks because the ASSERT macros return without a value and so only compile
    // in void functions. An empty vector is allowed and must report 0 samples written.
    EXPECT_EQ(stream_write(s, samples.data(), static_cast<long>(samples.size())),
              static_cast<long>(samples.size()));
    // The close has to come before read_file: the data size in the header is only known once all
    // samples are written, so reading earlier could show an unfinished header or miss buffered
    // samples. Freeing is a separate step after it.
    EXPECT_EQ(stream_close(s), 0);
    stream_free(s);
    return read_file(path);
}

// Gives a sawtooth between -1000000000 and 999999999, a little under half of full scale. With step
// 1234567, sample 1620 is 999998540 and sample 1621 wraps to -998766893. The product is taken in
// 64 bits because it passes 2^31 within the 3000 samples used here. The step must not be negative,
// since the remainder would then be negative too and the result could leave the 32-bit range.
std::vector<audio_sample> ramp(size_t n, int32_t step)
{
    std::vector<audio_sample> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<audio_sample>(static_cast<int64_t>(i) * step % 2000000000 - 1000000000);
    return v;
}

// A test signal libsndfile can encode: a sine sweep with some noise.
std::vector<short> speech_like(size_t n)
{
    std::vector<short> v(n);
    // The fixed seed makes the signal the same on every run, so the exact comparisons and the
    // signal-to-noise limits are repeatable. The generator relies on unsigned 32-bit arithmetic
    // wrapping around.
    uint32_t noise = 12345;
    for (size_t i = 0; i < n; i++) {
        noise = noise * 1103515245u + 12345u;
        // The time assumes 8000 samples per second. The phase (200 + 900 t) t gives a momentary
        // frequency of 200 + 1800 t, so 4000 samples sweep from 200 Hz to 1100 Hz, well below half
        // the sample rate.
        double t = static_cast<double>(i) / 8000.0;
        // The top 12 bits of the noise word give 0 to 4095, shifted here to -2048 to 2047. Added
        // to a sine of height 12000 the sum stays within 14048 either way, so the cast to short
        // cannot overflow.
        double x = 12000.0 * std::sin(2 * M_PI * (200 + 900 * t) * t) +
                   static_cast<int>(noise >> 20) - 2048;
        v[i] = static_cast<short>(x);
    }
    return v;
}

} // namespace

TEST(AuRead, ByteOrdersAndMagicWordsGiveTheSameSamples)
{
    temp_dir dir;
    std::string data = pack_be16({1, -2, 300, -32768, 32767, 0});
    std::string little = pack_le16({1, -2, 300, -32768, 32767, 0});
    // The inverted variants store the magic word reversed, and their header fields and samples are
    // little-endian as well. Magic words with a NUL are built with an explicit length of 4,
    // because a string made from the bare literal would end at the NUL, and the last one would be
    // empty. The fields after the magic are header size, data size, encoding, rate and channels.
    struct variant {
        const char *name;
        std::string bytes;
    } variants[] = {
        {"sun", sun_header(3, 8000, 2, 12) + data},
        {"inverted", "dns." + le32(24) + le32(12) + le32(3) + le32(8000) + le32(2) + little},
        {"dec",
         std::string(".sd\0", 4) + be32(24) + be32(12) + be32(3) + be32(8000) + be32(2) + data},
        {"inverted_dec",
         std::string("\0ds.", 4) + le32(24) + le32(12) + le32(3) + le32(8000) + le32(2) + little},
    };
    for (const variant &v : variants) {
        write_file(dir.file(v.name), v.bytes);
        au_read_result r = read_au(dir.file(v.name));
        ASSERT_TRUE(r.opened) << v.name << r.messages;
        EXPECT_EQ(r.info.rate, 8000u);
        EXPECT_EQ(r.info.channels, 2);
        EXPECT_EQ(r.info.size, SIZE_WORD);
        EXPECT_EQ(r.info.encoding, ENCODING_SIGNED);
        // The length counts samples over both channels, not frames: 12 bytes of 2 each are 6. The
        // header size of 24 leaves no room for info text, hence no comment.
        EXPECT_EQ(r.length, 6u);
        EXPECT_FALSE(r.has_comment);
        // A 16-bit sample sits in the upper half of the 32-bit one. Negative values are
        // multiplied, as shifting them left was undefined before C++20. The lowest, -32768 *
        // 65536, is exactly -2^31 and still fits.
        std::vector<audio_sample> expected = {1 << 16,        -2 * 65536,  300 << 16,
                                              -32768 * 65536, 32767 << 16, 0};
        EXPECT_EQ(r.samples, expected) << v.name;
    }
}

TEST(AuRead, HeaderFieldsAreCheckedAndBounded)
{
    temp_dir dir;
    // Each row breaks one thing. A header size of 20 is below the 24 bytes of fixed fields. Size
    // 40 promises 16 bytes of info and only 4 follow. Size 0xFFFFFFF0 promises almost 4 GB, which
    // must end in the same EOF message. The truncated file stops after 12 bytes, before the
    // encoding. A channel count of 128 is the first that a signed 8-bit number cannot hold.
    struct bad_case {
        const char *name;
        std::string bytes;
        const char *message;
    } cases[] = {
        {"magic", "RIFF" + std::string(40, '\0'),
         "Did not detect valid Sun/NeXT/DEC magic number in header."},
        {"small_header", ".snd" + be32(20) + be32(0) + be32(3) + be32(8000) + be32(1),
         "Sun/NeXT header size too small."},
        {"linear32", sun_header(5, 8000, 1) + "xxxx", "Unsupported encoding in Sun/NeXT header."},
        {"linear24", sun_header(4, 8000, 1) + "xxxx", "Unsupported encoding in Sun/NeXT header."},
        {"no_channels", sun_header(3, 8000, 0) + "xxxx", "invalid channel count: 0"},
        {"many_channels", sun_header(3, 8000, 128) + "xxxx", "invalid channel count: 128"},
        {"huge_info", ".snd" + be32(0xFFFFFFF0) + be32(0) + be32(3) + be32(8000) + be32(1) + "abcd",
         "Unexpected EOF in Sun/NeXT header info."},
        {"short_info", ".snd" + be32(40) + be32(0) + be32(3) + be32(8000) + be32(1) + "abcd",
         "Unexpected EOF in Sun/NeXT header info."},
        {"truncated", ".snd" + be32(24) + be32(0), "Premature EOF"},
    };
    for (const bad_case &c : cases) {
        write_file(dir.file(c.name), c.bytes);
        au_read_result r = read_au(dir.file(c.name));
        EXPECT_FALSE(r.opened) << c.name;
        EXPECT_NE(r.messages.find(c.message), std::string::npos) << c.name << ": " << r.messages;
    }
}

TEST(AuRead, UnsupportedEncodingIsReportedInVerboseMode)
{
    temp_dir dir;
    write_file(dir.file("a.au"), sun_header(5, 8000, 1) + "xxxx");
    // verbose is a global shared with the other tests, so it is set only around the read and put
    // back before the check.
    verbose = 1;
    au_read_result r = read_au(dir.file("a.au"));
    verbose = 0;
    EXPECT_NE(r.messages.find("encoding: 0x5\n"), std::string::npos) << r.messages;
}

TEST(AuRead, InfoTextBecomesTheComment)
{
    temp_dir dir;
    // The info is 4 bytes, "abc" and its NUL, so the data starts at byte 28. The comment must come
    // back without the NUL. Encoding 2 is signed bytes, which land in the top 8 bits of a sample:
    // 1 becomes 1 << 24.
    write_file(dir.file("three.au"),
               sun_header(2, 8000, 1, 2, std::string("abc\0", 4)) + "\x01\x02");
    au_read_result r = read_au(dir.file("three.au"));
    ASSERT_TRUE(r.opened) << r.messages;
    EXPECT_TRUE(r.has_comment);
    EXPECT_EQ(r.comment, "abc");
    EXPECT_EQ(r.samples, (std::vector<audio_sample>{1 << 24, 2 << 24}));

    // A huge info text keeps a prefix; the data still starts after it.
    std::string big(200000, 'x');
    // Only the first 65536 of the 200000 info bytes are kept. The other 134464 must still be
    // skipped, otherwise the first sample would be an 'x' instead of 5.
    write_file(dir.file("big.au"), sun_header(2, 8000, 1, 1, big) + "\x05");
    r = read_au(dir.file("big.au"));
    ASSERT_TRUE(r.opened) << r.messages;
    EXPECT_EQ(r.comment, std::string(65536, 'x'));
    EXPECT_EQ(r.samples, (std::vector<audio_sample>{5 << 24}));
}

TEST(AuRead, LengthOfUnknownAndAdpcmData)
{
    temp_dir dir;
    // The length comes from the header's data size, not from the two bytes that really follow.
    // Words give 100 / 2 = 50. The ADPCM encodings 23, 25 and 26 hold 4, 3 and 5 bits per sample,
    // so 100 bytes give 800 / 4 = 200, and 30 bytes give 240 / 3 = 80 or 240 / 5 = 48. The size
    // 0xFFFFFFFF means unknown and is reported as 0.
    struct length_case {
        uint32_t encoding;
        uint32_t data_size;
        uint32_t length;
    } cases[] = {
        {3, 0xFFFFFFFF, 0}, {3, 100, 50}, {1, 100, 100}, {23, 100, 200}, {25, 30, 80}, {26, 30, 48},
    };
    for (const length_case &c : cases) {
        write_file(dir.file("l.au"), sun_header(c.encoding, 8000, 1, c.data_size) + "\x11\x22");
        au_read_result r = read_au(dir.file("l.au"));
        ASSERT_TRUE(r.opened) << r.messages;
        EXPECT_EQ(r.length, c.length) << c.encoding << " " << c.data_size;
    }
}

TEST(AuRead, G721FileYieldsTwoSamplesPerByteAndCannotSeek)
{
    temp_dir dir;
    std::string codes;
    // Multiples of 37 cut to 8 bits give varied codes: 0x00, 0x25, 0x4A, 0x6F and so on.
    for (int i = 0; i < 100; i++)
        codes += static_cast<char>(i * 37);
    write_file(dir.file("g721.au"), sun_header(23, 8000, 1, 100) + codes);
    au_read_result r = read_au(dir.file("g721.au"), "au", true);
    ASSERT_TRUE(r.opened) << r.messages;
    // The refused seek must do no harm: all 200 samples still come out from the start.
    EXPECT_EQ(r.seek_result, ERR_NOTSUP);
    ASSERT_EQ(r.samples.size(), 200u);
    // The decoder yields 16-bit values placed in the upper half of a sample, so the low 16 bits
    // are zero.
    for (audio_sample v : r.samples)
        EXPECT_EQ(v % 65536, 0);

    // The codes are taken least significant bits first.
    g72x_state state;
    // Each decoded code changes the state that the next one depends on, so the loop has to run
    // from the first byte and in file order. Byte 1 is 0x25, for example: code 5 gives sample 2,
    // then code 2 gives sample 3. Swapping the two would spoil every later comparison as well.
    g72x_state_init(&state);
    for (int i = 0; i < 4; i++) {
        uint8_t byte = static_cast<uint8_t>(i * 37);
        EXPECT_EQ(r.samples[2 * i], g721_decode(byte & 0xF, &state) * 65536);
        EXPECT_EQ(r.samples[2 * i + 1], g721_decode(byte >> 4, &state) * 65536);
    }
}

// A read error inside the codes ends the data: the samples before it come
// out, then one -1 carries the error so that it is shown, then the end.
TEST(AuRead, ReadErrorInAdpcmCodesIsReturnedOnce)
{
    temp_dir dir;
    const std::string path = dir.file("g721.au");
    write_file(path, sun_header(23, 8000, 1) + std::string(100, '\x37'));
    sound_stream *s = open_read(path.c_str(), nullptr, "au");
    ASSERT_NE(s, nullptr);
    // The failing stream goes in after open_read has consumed the header, so the 40 good bytes are
    // all codes. At two codes a byte they give the 80 samples expected from the first read.
    s->fp = failing_after(s->fp, 40);
    audio_sample buf[1000];
    EXPECT_EQ(stream_read(s, buf, 1000), 80);
    EXPECT_EQ(stream_read(s, buf, 1000), -1);
    // The error fields must be looked at before the next read, because the read that reports the
    // end also sets error_number back to 0.
    EXPECT_NE(s->error_number, 0);
    EXPECT_STREQ(s->error_text, "Premature EOF while reading sample file.");
    EXPECT_EQ(stream_read(s, buf, 1000), 0);
    EXPECT_EQ(s->error_number, 0);
    stream_close(s);
    stream_free(s);
}

TEST(AuRead, PlainDataSeeksToWholeFrames)
{
    temp_dir dir;
    write_file(dir.file("s.au"), sun_header(3, 8000, 2, 16) + pack_be16({0, 1, 2, 3, 4, 5, 6, 7}));
    sound_stream *s = open_read(dir.file("s.au").c_str(), nullptr, "au");
    ASSERT_NE(s, nullptr);
    // Offset 3 counts samples and falls inside the second frame, which holds samples 2 and 3.
    // Going on to sample 4 keeps the channels in step: the next read starts with a first-channel
    // sample, here 4 and 5.
    EXPECT_EQ(stream_seek(s, 3, 0), 0); // rounds up to frame 2
    audio_sample v[2];
    ASSERT_EQ(stream_read(s, v, 2), 2);
    EXPECT_EQ(v[0], 4 << 16);
    EXPECT_EQ(v[1], 5 << 16);
    stream_close(s);
    stream_free(s);
}

TEST(AuCrossCheck, TarnelDecodesWhatLibsndfileWrites)
{
    temp_dir dir;
    // An even count, so the stereo case can split it into 2001 whole frames. The reported length
    // is still 4002 there, as it counts samples of both channels.
    std::vector<short> data = speech_like(4002);
    struct codec_case {
        const char *name;
        int format;
        int channels;
    } cases[] = {
        {"pcm8", SF_FORMAT_AU | SF_FORMAT_PCM_S8, 1},
        {"pcm16", SF_FORMAT_AU | SF_FORMAT_PCM_16, 1},
        {"pcm16le", SF_FORMAT_AU | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, 1},
        {"ulaw", SF_FORMAT_AU | SF_FORMAT_ULAW, 1},
        {"alaw", SF_FORMAT_AU | SF_FORMAT_ALAW, 1},
        {"stereo", SF_FORMAT_AU | SF_FORMAT_PCM_16, 2},
    };
    for (const codec_case &c : cases) {
        std::string path = dir.file(std::string(c.name) + ".au");
        ASSERT_TRUE(sndfile_write(path, c.format, c.channels, 8000, data)) << c.name;
        // The reference is libsndfile's decode of the same file and not the original signal, since
        // the 8-bit and companded encodings lose precision. Both sides are compared as full-range
        // 32-bit values, without tolerance.
        std::vector<int> expected = sndfile_decode(path);
        au_read_result r = read_au(path, "auto");
        ASSERT_TRUE(r.opened) << c.name << r.messages;
        EXPECT_EQ(r.info.channels, c.channels) << c.name;
        EXPECT_EQ(r.info.rate, 8000u) << c.name;
        EXPECT_EQ(r.length, data.size()) << c.name;
        EXPECT_EQ(std::vector<int>(r.samples.begin(), r.samples.end()), expected) << c.name;
    }
}

// libsndfile's G.72x coder leaves out the rounding term of the mantissa
// product (48 before the shift by 4), so its decode and the standard
// decode drift apart by a few steps. Both must still follow the signal
// that was encoded, and the first samples (before the predictor has
// adapted) agree exactly.
TEST(AuCrossCheck, AdpcmFromLibsndfileFollowsTheEncodedSignal)
{
    temp_dir dir;
    std::vector<short> data = speech_like(4000);
    struct adpcm_case {
        const char *name;
        int format;
        // The 4000 samples are padded to 4080 codes, which is 34 blocks of 120.
        uint32_t codes; // libsndfile writes whole blocks of codes
        double min_snr;
    } cases[] = {
        {"g721", SF_FORMAT_AU | SF_FORMAT_G721_32, 4080, 14},
        {"g723_24", SF_FORMAT_AU | SF_FORMAT_G723_24, 4080, 12},
        {"g723_40", SF_FORMAT_AU | SF_FORMAT_G723_40, 4080, 14},
    };
    for (const adpcm_case &c : cases) {
        std::string path = dir.file(std::string(c.name) + ".au");
        ASSERT_TRUE(sndfile_write(path, c.format, 1, 8000, data)) << c.name;
        std::vector<int> theirs = sndfile_decode(path);
        au_read_result r = read_au(path, "auto");
        ASSERT_TRUE(r.opened) << c.name << r.messages;
        EXPECT_EQ(r.info.size, SIZE_WORD);
        EXPECT_EQ(r.length, c.codes) << c.name;
        // This has to stop the test on a mismatch, because the loops below index the samples
        // without further checks.
        ASSERT_EQ(r.samples.size(), c.codes) << c.name;
        for (size_t i = 0; i < 4; i++)
            EXPECT_EQ(r.samples[i], theirs[i]) << c.name << " " << i;
        // Sized by the input, so the 80 padding samples stay out of the ratio. Dividing by 65536
        // brings the samples back to the 16-bit scale of the input; without it the scale
        // difference would count as noise.
        std::vector<double> ours(data.size());
        for (size_t i = 0; i < data.size(); i++)
            ours[i] = r.samples[i] / 65536.0;
        EXPECT_GT(snr_db(data, ours), c.min_snr) << c.name;
    }
}

TEST(AuCrossCheck, FloatDataMatchesTheStoredValues)
{
    temp_dir dir;
    std::vector<float> values = {0.0f, 0.5f, -0.25f, 0.999f, -1.0f, 1.5f};
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_AU | SF_FORMAT_FLOAT;
    std::string path = dir.file("f.au");
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    sf_write_float(f, values.data(), static_cast<sf_count_t>(values.size()));
    sf_close(f);
    au_read_result r = read_au(path);
    ASSERT_TRUE(r.opened) << r.messages;
    EXPECT_EQ(r.info.encoding, ENCODING_FLOAT);
    ASSERT_EQ(r.samples.size(), values.size());
    for (size_t i = 0; i < values.size(); i++) {
        // The product needs double precision, as a float cannot hold 2147483647 exactly. The range
        // is tested before the cast because converting a double outside the integer range is
        // undefined. So 0.5 gives 1073741823.5, cut to 1073741823; -1.0 gives -2147483647, one
        // above SAMPLE_MIN; and 1.5 is held at SAMPLE_MAX.
        double scaled = static_cast<double>(values[i]) * 2147483647.0;
        audio_sample expected = scaled >= 2147483647.0    ? SAMPLE_MAX
                                : scaled <= -2147483648.0 ? SAMPLE_MIN
                                                          : static_cast<audio_sample>(scaled);
        EXPECT_EQ(r.samples[i], expected) << i;
    }
}

TEST(AuWrite, HeaderBytes)
{
    temp_dir dir;
    signal_info info = {22050, SIZE_WORD, ENCODING_SIGNED, 2, 0};
    std::string bytes = write_au(dir.file("a.au"), info, {65536, -65536, 3 << 16, 4 << 16});
    // Even an empty comment takes 4 NUL bytes, so the header size is 24 + 4 = 28. The data size is
    // 4 samples of 2 bytes, 8.
    EXPECT_EQ(bytes, ".snd" + be32(28) + be32(8) + be32(3) + be32(22050) + be32(2) +
                         std::string(4, '\0') + pack_be16({1, -1, 3, 4}));

    // A comment is stored NUL-terminated; its header size follows it.
    bytes = write_au(dir.file("c.au"), info, {}, "hello");
    // Five letters and a NUL give 24 + 6 = 30, with no padding to a multiple of 4. No samples were
    // written, so the file ends with the NUL.
    EXPECT_EQ(bytes.substr(0, 8), ".snd" + be32(30));
    EXPECT_EQ(bytes.substr(24), std::string("hello\0", 6));
    au_read_result r = read_au(dir.file("c.au"));
    EXPECT_EQ(r.comment, "hello");
}

TEST(AuWrite, UnwritableSignalDefaultsToEightKilohertzUlaw)
{
    temp_dir dir;
    signal_info info = {44100, SIZE_BYTE, ENCODING_UNSIGNED, 1, 0};
    verbose = 1;
    testing::internal::CaptureStderr();
    std::string bytes = write_au(dir.file("u.au"), info, {0, 1 << 30});
    std::string messages = testing::internal::GetCapturedStderr();
    // Both the capture and verbose are undone before the first ASSERT, which could leave the test
    // early and affect the ones after it.
    verbose = 0;
    EXPECT_NE(messages.find("Unsupported output encoding/size for Sun/NeXT header or .AU "
                            "format not specified."),
              std::string::npos);
    EXPECT_NE(messages.find("Only U-law, A-law signed bytes, and signed words are supported."),
              std::string::npos);
    EXPECT_NE(messages.find("Defaulting to 8khz u-law\n"), std::string::npos);
    // 28 header bytes and one u-law byte for each of the two samples. The header then has to show
    // the fallback, with encoding 1 and rate 8000 instead of the requested 44100.
    ASSERT_EQ(bytes.size(), 30u);
    EXPECT_EQ(bytes.substr(8, 12), be32(2) + be32(1) + be32(8000));
    EXPECT_EQ(static_cast<uint8_t>(bytes[28]), 0xFF); // u-law of 0
}

TEST(AuWrite, PipeKeepsUnknownDataSize)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // On Linux, opening this path gives the library a descriptor of its own for the write end of
    // the pipe, which cannot seek. The size field therefore cannot be filled in at close and keeps
    // the unknown value.
    std::string path = "/proc/self/fd/" + std::to_string(fds[1]);
    signal_info info = {8000, SIZE_WORD, ENCODING_SIGNED, 1, 0};
    sound_stream *s = open_write(path.c_str(), &info, "au", "", nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->seekable);
    audio_sample v[3] = {1 << 16, 2 << 16, 3 << 16};
    EXPECT_EQ(stream_write(s, v, 3), 3);
    EXPECT_EQ(stream_close(s), 0);
    stream_free(s);
    // The test's own write end is closed before reading, so that it cannot keep the read waiting
    // if nothing was written. The 34 bytes, 28 of header and 6 of data, fit in the pipe's buffer,
    // which is why one thread can write first and read afterwards.
    close(fds[1]);
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    ASSERT_EQ(n, 34);
    EXPECT_EQ(std::string(buf + 8, 4), be32(0xFFFFFFFF));
    EXPECT_EQ(std::string(buf + 28, 6), pack_be16({1, 2, 3}));
}

TEST(AuCrossCheck, LibsndfileReadsWhatTarnelWrites)
{
    temp_dir dir;
    std::vector<audio_sample> samples = ramp(3000, 1234567);
    struct write_case {
        const char *name;
        signal_info info;
        int sndfile_subtype;
    } cases[] = {
        {"s8", {8000, SIZE_BYTE, ENCODING_SIGNED, 1, 0}, SF_FORMAT_PCM_S8},
        {"s16", {16000, SIZE_WORD, ENCODING_SIGNED, 2, 0}, SF_FORMAT_PCM_16},
        {"ulaw", {8000, SIZE_BYTE, ENCODING_ULAW, 1, 0}, SF_FORMAT_ULAW},
        {"alaw", {8000, SIZE_BYTE, ENCODING_ALAW, 1, 0}, SF_FORMAT_ALAW},
        {"float", {48000, SIZE_DWORD, ENCODING_FLOAT, 1, 0}, SF_FORMAT_FLOAT},
    };
    for (const write_case &c : cases) {
        std::string path = dir.file(std::string(c.name) + ".au");
        // The 14-letter comment and its NUL put the data at offset 39, so libsndfile also has to
        // follow an odd header size.
        write_au(path, c.info, samples, "made by tarnel");
        SF_INFO info{};
        std::vector<int> theirs = sndfile_decode(path, &info);
        EXPECT_EQ(info.format, SF_FORMAT_AU | c.sndfile_subtype) << c.name;
        EXPECT_EQ(info.samplerate, static_cast<int>(c.info.rate)) << c.name;
        EXPECT_EQ(info.channels, c.info.channels) << c.name;
        au_read_result ours = read_au(path);
        ASSERT_EQ(theirs.size(), samples.size()) << c.name;
        // Float files are compared with the original samples as fractions of 2^31, not as
        // integers, where each reader's own scaling and rounding would show. The ramp stays below
        // 0.5, where rounding to a float costs at most about 1.5e-8, well inside the 1e-7 allowed.
        if (c.info.encoding == ENCODING_FLOAT) {
            std::vector<double> values = sndfile_decode_double(path);
            ASSERT_EQ(values.size(), samples.size());
            for (size_t i = 0; i < samples.size(); i++)
                EXPECT_NEAR(values[i], samples[i] / 2147483648.0, 1e-7) << c.name << " " << i;
        } else {
            // Both readers agree on every stored word.
            EXPECT_EQ(std::vector<int>(ours.samples.begin(), ours.samples.end()), theirs) << c.name;
        }
    }
}
