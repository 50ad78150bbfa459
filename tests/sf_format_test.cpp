// IRCAM sound files: the header written and read in the host's order and
// reversed by the byte-order option, the comment record, damaged headers,
// seeking, and cross-checks both ways against libsndfile and ffmpeg.
#include "io.h"
#include "older_formats_support.h"
#include "wav_support.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>

namespace
{

using namespace older_formats;
using wav_test::signal;
using wav_test::tarnel_read;
using wav_test::tarnel_write;

// A 1024-byte header in the host's byte order; records follow the fixed
// fields as given.
std::string host32(uint32_t v)
{
    // Copying the object's own bytes, instead of shifting them out, yields the order of whichever
    // machine runs the test, so expectations built from it hold on little-endian and big-endian
    // hosts alike.
    std::string b(4, '\0');
    memcpy(b.data(), &v, 4);
    return b;
}
std::string host16(uint16_t v)
{
    std::string b(2, '\0');
    memcpy(b.data(), &v, 2);
    return b;
}
std::string host_float(float f)
{
    // The bit pattern travels through an integer, so the float gets the same byte order as the
    // 32-bit fields beside it.
    uint32_t v;
    memcpy(&v, &f, 4);
    return host32(v);
}
// The size field counts its own 4-byte head: 8 bytes of contents give a size of 12, and record(0,
// "") gives a bare head of size 4, which the tests use as the end record. Contents above 65531
// bytes would wrap the 16-bit size.
std::string record(uint16_t code, const std::string &contents)
{
    return host16(code) + host16(static_cast<uint16_t>(4 + contents.size())) + contents;
}
// The fixed fields take 16 bytes: magic at 0, rate at 4, channels at 8 and pack at 12. That leaves
// 1008 bytes for records. The magic is spelled as bytes with an explicit length because it
// contains a zero, which would otherwise end the literal.
std::string sf_header(float rate, int32_t channels, uint32_t pack, const std::string &records = "")
{
    std::string h = std::string("\x64\xA3\x01\x00", 4) + host_float(rate) +
                    host32(static_cast<uint32_t>(channels)) + host32(pack) + records;
    // Records that already fill the header are not cut. Without the size test the unsigned
    // subtraction would wrap to a huge count and the string constructor would throw.
    return h + std::string(h.size() < 1024 ? 1024 - h.size() : 0, '\0');
}

std::string host16_samples(const std::vector<int16_t> &v)
{
    // Two bytes a sample in memory order, so the result can be set directly against the data that
    // starts at offset 1024.
    std::string b(v.size() * 2, '\0');
    memcpy(b.data(), v.data(), b.size());
    return b;
}

TEST(SfFormat, WritesTheHeaderInTheHostOrderWithTheCommentRecord)
{
    temp_dir dir;
    std::string path = dir.file("out.sf");
    signal_info info = signal(22050, SIZE_WORD, ENCODING_SIGNED, 2);
    sound_stream *s = open_write(path.c_str(), &info, "sf", "hello", nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    // The 100 values are interleaved over two channels, so they make 50 frames. The write call,
    // the reported length and the file size all count single samples, not frames.
    std::vector<int16_t> samples = tone(100);
    std::vector<audio_sample> wide(samples.size());
    // The stream carries 32-bit samples with a 16-bit value in the upper half: 1 becomes 65536,
    // and -32768 becomes the lowest 32-bit value without overflow.
    for (size_t i = 0; i < samples.size(); i++)
        wide[i] = samples[i] * 65536;
    EXPECT_EQ(stream_write(s, wide.data(), 100), 100);
    EXPECT_EQ(stream_close(s), 0);
    stream_free(s);

    std::string b = read_file(path);
    ASSERT_EQ(b.size(), 1024u + 200u);
    // The third magic byte names the byte order of the writing machine, so the expected value
    // depends on the host: 1 for little-endian, 2 for big-endian.
    uint8_t code = is_littleendian() ? 1 : 2;
    // The last two fields are equal by chance here: the first 2 is the channel count, the second
    // the pack code for 16-bit samples.
    EXPECT_EQ(b.substr(0, 16), std::string("\x64\xA3", 2) + char(code) + '\0' +
                                   host_float(22050.0f) + host32(2) + host32(2));
    // 5 characters and the terminator in a record of 12 bytes, then the end
    // record at 28.
    EXPECT_EQ(b.substr(16, 16), record(2, std::string("hello\0\0\0", 8)) + record(0, ""));
    EXPECT_EQ(b.substr(32, 992), std::string(992, '\0'));
    EXPECT_EQ(b.substr(1024), host16_samples(samples));

    // Reading back must give the comment without the terminator and padding that were stored with
    // it, and the same 32-bit values that were written.
    wav_test::tarnel_decoded d = tarnel_read(path, 8192, nullptr, "sf");
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(d.info.rate, 22050u);
    EXPECT_EQ(d.info.channels, 2);
    EXPECT_EQ(d.info.size, SIZE_WORD);
    EXPECT_EQ(d.info.encoding, ENCODING_SIGNED);
    EXPECT_EQ(d.comment, "hello");
    EXPECT_EQ(d.length, 100u);
    EXPECT_EQ(d.samples, wide);
}

// A comment longer than the header can hold is cut to fit with its
// terminator and the end record.
TEST(SfFormat, CutsALongCommentToTheHeader)
{
    temp_dir dir;
    std::string path = dir.file("out.sf");
    signal_info info = signal(8000, SIZE_WORD, ENCODING_SIGNED, 1);
    std::string comment(2000, 'c');
    sound_stream *s = open_write(path.c_str(), &info, "sf", comment.c_str(), nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(stream_close(s), 0);
    stream_free(s);
    std::string b = read_file(path);
    ASSERT_EQ(b.size(), 1024u);
    // Of the 1008 bytes after the fixed fields, 4 are kept for the end record, which leaves a
    // comment record of 1004. Its own head takes 4 more and the terminator 1, so 999 characters
    // survive.
    EXPECT_EQ(b.substr(16, 4), host16(2) + host16(1004));
    // The text starts at 20, so its last character is at 1018 and the terminator at 1019. The end
    // record then fills 1020 to 1023, the last bytes of the header.
    EXPECT_EQ(b.substr(1018, 6), std::string("c\0", 2) + record(0, ""));
    EXPECT_EQ(tarnel_read(path, 8192, nullptr, "sf").comment.size(), 999u);
}

TEST(SfFormat, OtherSignalsAreWrittenAsSixteenBitAndFloatKeepsFloat)
{
    temp_dir dir;
    std::vector<int16_t> samples = tone(64);
    std::string path = dir.file("out.sf");
    // A u-law signal is stored with pack code 2, and the samples match the input exactly, so they
    // are not rounded to u-law steps on the way.
    ASSERT_EQ(tarnel_write(path, signal(8000, SIZE_BYTE, ENCODING_ULAW, 1), samples, "sf"), 0);
    EXPECT_EQ(read_file(path).substr(12, 4), host32(2));
    EXPECT_EQ(read_file(path).substr(1024), host16_samples(samples));
    ASSERT_EQ(tarnel_write(path, signal(8000, SIZE_DWORD, ENCODING_FLOAT, 1), samples, "sf"), 0);
    std::string b = read_file(path);
    // Pack code 4 marks floats of four bytes each. They are scaled so that 32768 corresponds to
    // 1.0, which is why the first one is compared with its 16-bit value divided by 32768.
    EXPECT_EQ(b.substr(12, 4), host32(4));
    ASSERT_EQ(b.size(), 1024u + 4 * 64);
    float first;
    memcpy(&first, b.data() + 1024, 4);
    EXPECT_EQ(first, samples[0] / 32768.0f);
}

TEST(SfFormat, ReadsTheFieldsAndRecords)
{
    struct good {
        std::string header;
        uint32_t rate;
        int channels;
        const char *comment; // null: none
    };
    // A fractional rate is truncated, and a channel count of -1 reads as one channel. A comment
    // stops at its first newline. Records with an unknown code such as 7 are stepped over by their
    // size, a later comment replaces an earlier one, and nothing after the end record counts.
    const good cases[] = {
        {sf_header(22050.7f, 1, 2), 22050, 1, nullptr},
        {sf_header(8000, -1, 2), 8000, 1, nullptr},
        {sf_header(8000, 127, 2), 8000, 127, nullptr},
        {sf_header(8000, 1, 2, record(2, "first line\nsecond")), 8000, 1, "first line"},
        {sf_header(8000, 1, 2, record(7, "xx") + record(2, "one") + record(2, "two")), 8000, 1,
         "two"},
        {sf_header(8000, 1, 2, record(2, "kept") + record(0, "") + record(2, "not")), 8000, 1,
         "kept"},
        // A record whose size runs past the header keeps what the header holds.
        {sf_header(8000, 1, 2, host16(2) + host16(0xFFFF) + "runs past"), 8000, 1, "runs past"},
        // A size below its own head ends the records.
        {sf_header(8000, 1, 2, host16(2) + host16(3) + "no"), 8000, 1, nullptr},
    };
    temp_dir dir;
    for (const good &c : cases) {
        std::string path = dir.file("in.sf");
        write_file(path, c.header + host16_samples({1, 2}));
        wav_test::tarnel_decoded d = tarnel_read(path, 8192, nullptr, "sf");
        ASSERT_TRUE(d.opened);
        EXPECT_EQ(d.info.rate, c.rate);
        EXPECT_EQ(d.info.channels, c.channels);
        EXPECT_EQ(d.comment, c.comment ? c.comment : "");
        // Checked for each header, this shows that the data is found at offset 1024 whatever the
        // records say about their sizes.
        EXPECT_EQ(d.samples, (std::vector<audio_sample>{1 << 16, 2 << 16}));
    }
}

TEST(SfFormat, RefusesDamagedHeaders)
{
    // Several values pass if a field is narrowed or compared carelessly. 0x40004 has 4, the float
    // code, in its low half, and 257 has 1 in its low byte. NaN fails every ordered comparison, so
    // a plain "too low or too high" test would let it through. 0.5 truncates to a rate of 0, and
    // 5e9 is beyond 32 bits. The last header stops right after a record head, before its contents.
    expect_refusals(
        "sf",
        {
            {sf_header(8000, 1, 3), "Soundfile input: unknown format 0x3\n"},
            {sf_header(8000, 1, 0x40004), "Soundfile input: unknown format 0x40004\n"},
            {sf_header(8000, 0, 2), "Soundfile input: unsupported number of channels 0"},
            {sf_header(8000, 128, 2), "Soundfile input: unsupported number of channels 128"},
            {sf_header(8000, 257, 2), "Soundfile input: unsupported number of channels 257"},
            {sf_header(NAN, 1, 2), "Soundfile input: invalid sample rate"},
            {sf_header(INFINITY, 1, 2), "Soundfile input: invalid sample rate"},
            {sf_header(0.5f, 1, 2), "Soundfile input: invalid sample rate"},
            {sf_header(5e9f, 1, 2), "Soundfile input: invalid sample rate"},
            {sf_header(8000, 1, 2).substr(0, 1000), "unexpected EOF in SF header"},
            {sf_header(8000, 1, 2, record(2, "cut")).substr(0, 20), "unexpected EOF in SF header"},
        });
}

TEST(SfFormat, WarnsOfAWrongMagicAndReadsOn)
{
    temp_dir dir;
    std::string path = dir.file("odd.sf");
    std::string h = sf_header(8000, 1, 2);
    // Only the first magic byte is spoiled. The other fields stay valid, so the reader can warn
    // and still deliver the sample.
    h[0] = 'x';
    write_file(path, h + host16_samples({5}));
    testing::internal::CaptureStderr();
    wav_test::tarnel_decoded d = tarnel_read(path, 8192, nullptr, "sf");
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(d.opened);
    EXPECT_NE(
        messages.find("SF " + path +
                      " file: can't read, it is byte-swapped or it is not an IRCAM SoundFile"),
        std::string::npos)
        << messages;
    EXPECT_EQ(d.samples, std::vector<audio_sample>{5 << 16});
}

// With the byte-order option the header is written reversed too, and its
// machine code names the order the file is in.
TEST(SfFormat, ByteOrderOptionReversesHeaderAndData)
{
    temp_dir dir;
    std::string path = dir.file("swapped.sf");
    signal_info info = signal(16000, SIZE_WORD, ENCODING_SIGNED, 1);
    info.reverse_bytes = 1;
    std::vector<int16_t> samples = tone(300, 3);
    ASSERT_EQ(tarnel_write(path, info, samples, "sf"), 0);
    std::string b = read_file(path);
    bool host_little = is_littleendian() != 0;
    EXPECT_EQ(uint8_t(b[2]), host_little ? 2 : 1);
    // Each field is reversed within its own four bytes. Reversing the eight bytes as one block
    // would also swap the rate with the channel count.
    std::string rate = host_float(16000.0f), one = host32(1);
    std::reverse(rate.begin(), rate.end());
    std::reverse(one.begin(), one.end());
    EXPECT_EQ(b.substr(4, 8), rate + one);

    // Read back with the option, and by both peers, which go by the code.
    wav_test::tarnel_decoded d = tarnel_read(path, 8192, &info, "sf");
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(d.info.rate, 16000u);
    EXPECT_EQ(d.samples, widened(samples, 16));
    EXPECT_EQ(sndfile_decode(path), widened(samples, 16));
    EXPECT_EQ(ffmpeg_decode(path), widened(samples, 16));
}

TEST(SfFormat, SeeksToWholeFrames)
{
    temp_dir dir;
    std::string path = dir.file("in.sf");
    // Three stereo frames: (1, 2), (3, 4) and (5, 6). Sample offset 3 falls on the second channel
    // of the middle frame, and starting there would exchange the channels for the rest of the
    // read.
    write_file(path, sf_header(8000, 2, 2) + host16_samples({1, 2, 3, 4, 5, 6}));
    sound_stream *s = open_read(path.c_str(), nullptr, "sf");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(stream_seek(s, 3, 0), 0); // rounded up to the frame at sample 4
    EXPECT_EQ(read_to_end(s), (std::vector<int32_t>{5 << 16, 6 << 16}));
    stream_close(s);
    stream_free(s);
}

TEST(SfFormat, ReadsWhatLibsndfileAndFfmpegWrite)
{
    temp_dir dir;
    std::vector<int16_t> samples = tone(3000, 5);
    for (int subtype : {SF_FORMAT_PCM_16, SF_FORMAT_FLOAT}) {
        std::string path = dir.file("sndfile.sf");
        ASSERT_TRUE(wav_test::sf_write(path, subtype, 2, 44100, samples, SF_FORMAT_IRCAM));
        // The reader has to accept this code as well as the 1 and 2 that tarnel writes itself.
        EXPECT_EQ(uint8_t(read_file(path)[2]), 3); // libsndfile's machine code
        wav_test::tarnel_decoded d = tarnel_read(path, 8192, nullptr, "sf");
        ASSERT_TRUE(d.opened) << subtype;
        EXPECT_EQ(d.info.rate, 44100u);
        EXPECT_EQ(d.info.channels, 2);
        // Samples are brought back to 16 bits before the comparison, so one expected list serves
        // both the integer and the float file.
        EXPECT_EQ(nearest16(d.samples), samples);
    }
    std::string raw = dir.file("in.s16");
    // The raw input is packed as little-endian on any host, because ffmpeg is told to read it as
    // s16le.
    write_file(raw, pack_le16(samples));
    for (const char *codec : {"pcm_s16le", "pcm_f32le"}) {
        std::string path = dir.file("ffmpeg.sf");
        ASSERT_TRUE(ffmpeg_make({"-f", "s16le", "-ar", "11025", "-ac", "1", "-i", raw, "-c:a",
                                 codec, "-f", "ircam", path}));
        wav_test::tarnel_decoded d = tarnel_read(path, 8192, nullptr, "sf");
        ASSERT_TRUE(d.opened) << codec;
        EXPECT_EQ(d.info.rate, 11025u);
        EXPECT_EQ(nearest16(d.samples), samples);
    }
}

TEST(SfFormat, RefusesLibsndfileEncodingsItDoesNotRead)
{
    temp_dir dir;
    for (int subtype : {SF_FORMAT_PCM_32, SF_FORMAT_ULAW, SF_FORMAT_ALAW}) {
        std::string path = dir.file("sndfile.sf");
        // These are valid files written by libsndfile itself, so the refusal rests on the encoding
        // alone. The expected message stops at "0x" because the code after it differs with the
        // subtype.
        ASSERT_TRUE(sndfile_write(path, SF_FORMAT_IRCAM | subtype, 1, 8000, tone(100)));
        open_result r = try_open(path, "sf");
        EXPECT_FALSE(r.opened);
        EXPECT_NE(r.messages.find("Soundfile input: unknown format 0x"), std::string::npos)
            << r.messages;
    }
}

TEST(SfFormat, LibsndfileAndFfmpegReadWhatTarnelWrites)
{
    temp_dir dir;
    std::vector<int16_t> samples = tone(3000, 9);
    for (int size : {SIZE_WORD, SIZE_DWORD}) {
        std::string path = dir.file("out.sf");
        // The two sizes cover both layouts the writer produces: 16-bit integers and 32-bit floats.
        int encoding = size == SIZE_WORD ? ENCODING_SIGNED : ENCODING_FLOAT;
        ASSERT_EQ(tarnel_write(path, signal(48000, size, encoding, 2), samples, "sf"), 0);
        SF_INFO info{};
        std::vector<int> theirs = sndfile_decode(path, &info);
        EXPECT_EQ(info.samplerate, 48000);
        EXPECT_EQ(info.channels, 2);
        if (size == SIZE_WORD) {
            EXPECT_EQ(theirs, widened(samples, 16));
        } else {
            // The stored floats are read without conversion to integers. Exact equality is sound
            // because a 16-bit value divided by 32768, a power of two, fits a float without
            // rounding. The size is asserted first so that the loop cannot index past the end.
            std::vector<float> stored = wav_test::sf_read_floats(path);
            ASSERT_EQ(stored.size(), samples.size());
            for (size_t i = 0; i < samples.size(); i++)
                ASSERT_EQ(stored[i], samples[i] / 32768.0f) << i;
        }
        EXPECT_EQ(ffmpeg_decode(path), widened(samples, 16)) << size;
    }
}

} // namespace
