// AVR reading and writing: hand-built headers for the edge cases, the frame
// count written at stop, and cross-checks both ways against libsndfile and
// ffmpeg.
#include "older_formats_support.h"
#include "wav_support.h"

#include <gtest/gtest.h>
#include <sndfile.h>

namespace
{

using namespace older_formats;
using wav_test::signal;
using wav_test::tarnel_read;
using wav_test::tarnel_write;

// Builds a 128-byte header: 38 bytes of fields, then 90 NULs. The stereo, resolution and sign
// fields are at offsets 12, 14 and 16, the rate at 22, and the frame count appears twice, at 26
// and 34, with a zero between. The NULs in the name need the explicit length of 8.
std::string avr_header(uint16_t stereo, uint16_t resolution, uint16_t is_signed, uint32_t rate,
                       uint32_t frames = 0)
{
    std::string h = "2BIT" + std::string("name\0\0\0\0", 8) + be16(stereo) + be16(resolution) +
                    be16(is_signed) + be16(0xFFFF) + be16(0xFFFF) + be32(rate) + be32(frames) +
                    be32(0) + be32(frames);
    return h + std::string(128 - h.size(), '\0');
}

// Each byte goes through uint8_t first, since a plain char of 0x80 or more may be negative and
// would spread its sign over the higher bits. The top byte is widened to unsigned before the shift
// by 24. Bytes 00 00 01 F4 give 500. Nothing checks the range, so at + 3 must lie inside the
// string.
uint32_t be32_at(const std::string &b, size_t at)
{
    return static_cast<uint32_t>(uint8_t(b[at])) << 24 | uint8_t(b[at + 1]) << 16 |
           uint8_t(b[at + 2]) << 8 | uint8_t(b[at + 3]);
}

TEST(AvrFormat, ReadsStereoSixteenBitAndMasksTheRateFlags)
{
    temp_dir dir;
    std::string path = dir.file("in.avr");
    // Only the low 24 bits of the rate field count: 0xFF00AC44 becomes 0xAC44, which is 44100. The
    // value 0xFFFF marks both stereo and signed data.
    write_file(path,
               avr_header(0xFFFF, 16, 0xFFFF, 0xFF00AC44, 2) + pack_be16({1, -2, 0x7FFF, -0x8000}));
    wav_test::tarnel_decoded d = tarnel_read(path, 8192, nullptr, "avr");
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(d.info.rate, 44100u);
    EXPECT_EQ(d.info.channels, 2);
    EXPECT_EQ(d.info.size, SIZE_WORD);
    EXPECT_EQ(d.info.encoding, ENCODING_SIGNED);
    EXPECT_EQ(d.samples, (std::vector<audio_sample>{1 << 16, -2 << 16, 0x7FFF << 16, INT32_MIN}));
}

TEST(AvrFormat, ReadsEightBitUnsignedMono)
{
    temp_dir dir;
    std::string path = dir.file("in.avr");
    // Unsigned bytes are centred on 0x80: that byte becomes 0, 0xFF becomes 0x7F << 24, and 0x00
    // the lowest sample. The last byte is a NUL, hence the explicit length. The frame count in
    // this header is 0, yet all three samples must be read.
    write_file(path, avr_header(0, 8, 0, 22050) + std::string("\x80\xFF\x00", 3));
    wav_test::tarnel_decoded d = tarnel_read(path, 8192, nullptr, "avr");
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(d.info.channels, 1);
    EXPECT_EQ(d.info.encoding, ENCODING_UNSIGNED);
    EXPECT_EQ(d.samples, (std::vector<audio_sample>{0, 0x7F << 24, INT32_MIN}));
}

TEST(AvrFormat, RefusesBadHeaders)
{
    // A header that is in order apart from having no data, so each variant cut or altered from it
    // is refused for that one change. The cuts fall in the padding and inside the magic word.
    std::string good = avr_header(0, 16, 0xFFFF, 8000);
    expect_refusals("avr",
                    {
                        {avr_header(0, 12, 0xFFFF, 8000), "AVR: unsupported sample resolution"},
                        {good.substr(0, 100), "AVR: unknown header"},
                        {good.substr(0, 2), "AVR: unknown header"},
                        {"2BIX" + good.substr(4), "AVR: unknown header"},
                    });
}

TEST(AvrFormat, WritesTheHeaderAndTheFrameCountAtStop)
{
    temp_dir dir;
    std::string path = dir.file("out.avr");
    std::vector<int16_t> samples = tone(1000);
    ASSERT_EQ(tarnel_write(path, signal(44100, SIZE_WORD, ENCODING_SIGNED, 2), samples, "avr"), 0);
    std::string b = read_file(path);
    // The 1000 samples are 500 stereo frames and take 2000 bytes after the header. This must be an
    // ASSERT because be32_at below reads without a range check.
    ASSERT_EQ(b.size(), 128u + 2000u);
    EXPECT_EQ(b.substr(0, 12), std::string("2BIT\0\0\0\0\0\0\0\0", 12));
    EXPECT_EQ(b.substr(12, 14),
              be16(0xFFFF) + be16(16) + be16(0xFFFF) + be16(0xFFFF) + be16(0xFFFF) + be32(44100));
    // The counts at 26 and 34 are in frames, not samples, so 1000 would be wrong here. They are
    // only known once the data is written.
    EXPECT_EQ(be32_at(b, 26), 500u);
    EXPECT_EQ(be32_at(b, 30), 0u);
    EXPECT_EQ(be32_at(b, 34), 500u);
    EXPECT_EQ(b.substr(38, 90), std::string(90, '\0'));
    EXPECT_EQ(b.substr(128), pack_be16(samples));
}

TEST(AvrFormat, RefusesOutputsItCannotStore)
{
    struct bad {
        signal_info info;
        const char *message;
    };
    // The rate 16777216 is 2^24, the first that no longer fits in 24 bits; a reader would see it
    // as 0.
    const bad cases[] = {
        {signal(8000, SIZE_WORD, ENCODING_SIGNED, 3), "AVR: number of channels not supported"},
        {signal(8000, SIZE_DWORD, ENCODING_SIGNED, 1), "AVR: unsupported sample resolution"},
        {signal(8000, SIZE_BYTE, ENCODING_ULAW, 1), "AVR: unsupported encoding"},
        // Readers take only the low 24 bits of the rate field.
        {signal(16777216, SIZE_WORD, ENCODING_SIGNED, 1), "AVR: sample rate out of range"},
    };
    temp_dir dir;
    for (const bad &c : cases) {
        testing::internal::CaptureStderr();
        // No samples are passed, so the refusal cannot depend on data arriving. All cases share
        // one path and none may leave a file there.
        EXPECT_EQ(tarnel_write(dir.file("out.avr"), c.info, {}, "avr"), -2);
        std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
        EXPECT_FALSE(file_exists(dir.file("out.avr")));
    }
}

TEST(AvrFormat, RefusesAPipeOutput)
{
    temp_dir dir;
    std::string in = dir.file("in.sw");
    write_file(in, pack_le16({1, 2, 3}));
    run_result r = run_tarnel({"-t", "sw", "-r", "8000", "-c", "1", in, "-t", "sw", "-r", "8000",
                               "-c", "1", in, "-t", "avr", "-"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("AVR: file is not seekable"), std::string::npos) << r.err;
    // Not even a header may reach standard output before the refusal, since its frame counts could
    // never be filled in later.
    EXPECT_EQ(r.out, "");
}

// One table serves both directions. The size is also used as a byte count, with 8 * size giving
// the bits per sample.
struct avr_kind {
    int sndfile_subtype;
    int size;
    int encoding;
    int channels;
};

const avr_kind sndfile_kinds[] = {
    {SF_FORMAT_PCM_S8, SIZE_BYTE, ENCODING_SIGNED, 1},
    {SF_FORMAT_PCM_U8, SIZE_BYTE, ENCODING_UNSIGNED, 2},
    {SF_FORMAT_PCM_16, SIZE_WORD, ENCODING_SIGNED, 1},
    {SF_FORMAT_PCM_16, SIZE_WORD, ENCODING_SIGNED, 2},
};

TEST(AvrFormat, ReadsWhatLibsndfileWrites)
{
    temp_dir dir;
    for (const avr_kind &k : sndfile_kinds) {
        std::string path = dir.file("sf.avr");
        ASSERT_TRUE(sndfile_write(path, SF_FORMAT_AVR | k.sndfile_subtype, k.channels, 32000,
                                  tone(2000, k.sndfile_subtype)));
        wav_test::tarnel_decoded d = tarnel_read(path, 8192, nullptr, "avr");
        ASSERT_TRUE(d.opened);
        EXPECT_EQ(d.info.rate, 32000u);
        EXPECT_EQ(d.info.channels, k.channels);
        EXPECT_EQ(d.info.size, k.size);
        EXPECT_EQ(d.info.encoding, k.encoding);
        // The expected samples come from libsndfile reading its own file back, so both readers are
        // held to the same bytes.
        EXPECT_EQ(d.samples, sndfile_decode(path));
    }
}

TEST(AvrFormat, LibsndfileAndFfmpegReadWhatTarnelWrites)
{
    temp_dir dir;
    for (const avr_kind &k : sndfile_kinds) {
        std::string path = dir.file("out.avr");
        std::vector<int16_t> samples = tone(2000, k.channels);
        ASSERT_EQ(tarnel_write(path, signal(32000, k.size, k.encoding, k.channels), samples, "avr"),
                  0);
        // Here the expectation is worked out from the input, reduced to 8 or 16 bits and widened
        // again, so an error in the writer cannot hide behind a reader that shares it. Both
        // outside readers must match it exactly.
        std::vector<int32_t> expected = widened(samples, 8 * k.size);
        SF_INFO info{};
        EXPECT_EQ(sndfile_decode(path, &info), expected);
        EXPECT_EQ(info.channels, k.channels);
        EXPECT_EQ(info.samplerate, 32000);
        EXPECT_EQ(ffmpeg_decode(path), expected);
    }
    // 16-bit unsigned data, which libsndfile refuses, goes to ffmpeg alone.
    std::string path = dir.file("u16.avr");
    std::vector<int16_t> samples = tone(1000, 7);
    ASSERT_EQ(tarnel_write(path, signal(8000, SIZE_WORD, ENCODING_UNSIGNED, 2), samples, "avr"), 0);
    EXPECT_EQ(ffmpeg_decode(path), widened(samples, 16));
}

} // namespace
