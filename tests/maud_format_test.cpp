// MAUD reading through the chunk walk (MHDR encodings, rates, annotations,
// damaged chunks), writing with the header rewritten at stop, and ffmpeg
// reading what tarnel writes.
#include "older_formats_support.h"
#include "wav_support.h"

#include <gtest/gtest.h>

namespace
{

using namespace older_formats;
using wav_test::signal;
using wav_test::tarnel_read;
using wav_test::tarnel_write;

// Each byte goes through uint8_t because a plain char may be signed, and 0x80 would then spread
// ones into the higher bytes. The top byte is widened to 32 unsigned bits before its shift by 24.
// The caller makes sure that four bytes exist at the offset.
uint32_t be32_at(const std::string &b, size_t at)
{
    return static_cast<uint32_t>(uint8_t(b[at])) << 24 | uint8_t(b[at + 1]) << 16 |
           uint8_t(b[at + 2]) << 8 | uint8_t(b[at + 3]);
}
uint16_t be16_at(const std::string &b, size_t at)
{
    return static_cast<uint16_t>(uint8_t(b[at]) << 8 | uint8_t(b[at + 1]));
}

// The defaults describe a valid mono 16-bit header, so a test changes only the fields it is about.
// samples stays 0 throughout, yet the reading tests still expect the samples held in MDAT.
struct mhdr {
    uint32_t samples = 0;
    uint16_t bits = 16;
    uint16_t uncompressed_bits = 16;
    uint32_t clock = 44100;
    uint16_t divisor = 1;
    uint16_t channel_information = 0;
    uint16_t channels = 1;
    uint16_t compression = 0;
};

// The fields take 20 bytes, and 12 zero bytes bring the chunk to the 32 that the reader accepts;
// the refusal test passes 30 to break this.
std::string mhdr_chunk(const mhdr &m)
{
    return iff_chunk("MHDR", be32(m.samples) + be16(m.bits) + be16(m.uncompressed_bits) +
                                 be32(m.clock) + be16(m.divisor) + be16(m.channel_information) +
                                 be16(m.channels) + be16(m.compression) + std::string(12, '\0'));
}

std::string maud_file(const std::string &chunks, const std::string &type = "MAUD")
{
    return iff_form(type, chunks);
}

TEST(MaudFormat, ReadsStereoSixteenBitThroughTheChunks)
{
    mhdr m;
    // The rate is the clock over the divisor, 88200 / 2 = 44100. The channel information must
    // agree with the channel count, here 1 with 2 channels.
    m.clock = 88200;
    m.divisor = 2;
    m.channel_information = 1;
    m.channels = 2;
    temp_dir dir;
    std::string path = dir.file("in.maud");
    std::string data = pack_be16({1, -1, 300, -300});
    // Two chunks that carry no sound surround the header. XTRA holds three bytes, so a reader that
    // ignored IFF's padding to even lengths would look for MHDR one byte early.
    write_file(path, maud_file(iff_chunk("XTRA", "odd") + mhdr_chunk(m) +
                               iff_chunk("ANNO", "a note") + iff_chunk("MDAT", data)));
    wav_test::tarnel_decoded d = tarnel_read(path, 8192, nullptr, "auto");
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(d.info.rate, 44100u);
    EXPECT_EQ(d.info.channels, 2);
    EXPECT_EQ(d.info.size, SIZE_WORD);
    EXPECT_EQ(d.info.encoding, ENCODING_SIGNED);
    // 16-bit samples occupy the upper half of the 32-bit sample, so 300 becomes 300 << 16.
    EXPECT_EQ(d.samples, (std::vector<audio_sample>{1 << 16, -1 << 16, 300 << 16, -300 << 16}));
}

TEST(MaudFormat, ReadsEachEncoding)
{
    struct kind {
        uint16_t bits, compression;
        int size, encoding;
        audio_sample first; // of the data byte 0x80 (or word 0x8000)
    };
    // The same leading byte 0x80 means something different in each encoding: the midpoint 0 in
    // unsigned bytes, 5504 in A-law and 32124 in u-law. As the high byte of a big-endian word it
    // gives the most negative sample.
    const kind kinds[] = {
        {8, 0, SIZE_BYTE, ENCODING_UNSIGNED, 0},
        {8, 2, SIZE_BYTE, ENCODING_ALAW, 5504 << 16},
        {8, 3, SIZE_BYTE, ENCODING_ULAW, 32124 << 16},
        {16, 0, SIZE_WORD, ENCODING_SIGNED, INT32_MIN},
    };
    temp_dir dir;
    for (const kind &k : kinds) {
        mhdr m;
        m.bits = k.bits;
        m.compression = k.compression;
        m.clock = 8000;
        std::string path = dir.file("in.maud");
        // The length is passed explicitly because the second data byte is zero and would otherwise
        // end the string. Two bytes serve as two 8-bit samples or one word.
        write_file(path, maud_file(mhdr_chunk(m) + iff_chunk("MDAT", std::string("\x80\0", 2))));
        wav_test::tarnel_decoded d = tarnel_read(path, 8192, nullptr, "maud");
        ASSERT_TRUE(d.opened) << k.compression;
        EXPECT_EQ(d.info.size, k.size);
        EXPECT_EQ(d.info.encoding, k.encoding);
        ASSERT_FALSE(d.samples.empty());
        EXPECT_EQ(d.samples[0], k.first);
    }
}

// Annotations are bounded: a long one keeps 4 KiB and skips the rest, an
// odd one its pad byte.
TEST(MaudFormat, PassesOverLongAndOddAnnotations)
{
    temp_dir dir;
    // The lengths cover an empty text, an odd one, one beyond 4096 bytes and one that is odd as
    // well as long. After a miscounted skip the reader would not find MDAT, and the single sample
    // 7 would be lost.
    for (size_t length : {size_t(0), size_t(5), size_t(5000), size_t(70001)}) {
        std::string path = dir.file("in.maud");
        mhdr m;
        write_file(path, maud_file(mhdr_chunk(m) + iff_chunk("ANNO", std::string(length, 'a')) +
                                   iff_chunk("MDAT", pack_be16({7}))));
        wav_test::tarnel_decoded d = tarnel_read(path, 8192, nullptr, "maud");
        ASSERT_TRUE(d.opened) << length;
        EXPECT_EQ(d.samples, std::vector<audio_sample>{7 << 16});
    }
}

TEST(MaudFormat, RefusesDamagedFiles)
{
    // Each header is wrong in one respect: a zero divisor, stereo information with one channel, an
    // information value of 2, a 12-bit width, and u-law combined with 16 bits.
    mhdr divisor0, mismatch, info2, bits12, ulaw16;
    divisor0.divisor = 0;
    mismatch.channel_information = 1;
    info2.channel_information = 2;
    info2.channels = 3;
    bits12.bits = 12;
    ulaw16.compression = 3;
    std::string data = iff_chunk("MDAT", pack_be16({1}));
    std::string good_mhdr = mhdr_chunk(mhdr());
    // Each entry pairs the file's bytes with the text expected in its refusal. The later ones
    // damage the structure: a wrong magic word, a wrong form type, no MDAT, an annotation that
    // claims 0xFFFFFFFF bytes, and an MHDR chunk cut to 20 of its 40 bytes.
    expect_refusals(
        "maud",
        {
            {maud_file(mhdr_chunk(divisor0) + data), "MAUD: frequency denominator == 0, failed"},
            {maud_file(mhdr_chunk(mismatch) + data),
             "MAUD: unsupported number of channels in file"},
            {maud_file(mhdr_chunk(info2) + data), "MAUD: unsupported number of channels in file"},
            {maud_file(mhdr_chunk(bits12) + data), "MAUD: unsupported compression type detected"},
            {maud_file(mhdr_chunk(ulaw16) + data), "MAUD: unsupported compression type detected"},
            {maud_file(iff_chunk("MHDR", std::string(30, '\0')) + data),
             "MAUD: MHDR chunk has bad size"},
            {"RIFF" + maud_file(good_mhdr + data).substr(4),
             "MAUD: header does not begin with magic word 'FORM'"},
            {maud_file(good_mhdr + data, "8SVX"),
             "MAUD: 'FORM' chunk does not specify 'MAUD' as type"},
            {maud_file(good_mhdr), "MAUD: MDAT chunk not found"},
            {maud_file(good_mhdr + iff_chunk("XTRA", std::string(9, 'x'))),
             "MAUD: MDAT chunk not found"},
            {maud_file(good_mhdr + "ANNO" + be32(0xFFFFFFFF) + "short text"),
             "MAUD: Unexpected EOF in ANNO header"},
            {maud_file(good_mhdr.substr(0, 20)), "Premature EOF"},
            {"FO", "MAUD: header does not begin with magic word 'FORM'"},
        });
}

// A zero rate from the clocks is the usual missing-rate refusal.
TEST(MaudFormat, RefusesClocksThatGiveNoRate)
{
    mhdr m;
    // The division is in whole numbers, so 3 / 4 gives a rate of 0 although neither field is zero.
    m.clock = 3;
    m.divisor = 4;
    temp_dir dir;
    std::string path = dir.file("in.maud");
    write_file(path, maud_file(mhdr_chunk(m) + iff_chunk("MDAT", pack_be16({1}))));
    open_result r = try_open(path, "maud");
    EXPECT_FALSE(r.opened);
    EXPECT_NE(r.messages.find("sampling rate was not specified"), std::string::npos) << r.messages;
}

TEST(MaudFormat, WritesThe98ByteHeaderAndRewritesItAtStop)
{
    struct kind {
        signal_info info;
        uint16_t bits, uncompressed_bits, compression;
        int stored_size;
    };
    // Every output is stored as bytes or words: 32-bit and float inputs become 16-bit, and signed
    // bytes stay 8-bit. The compressed encodings keep 8 bits per sample but state 16 uncompressed
    // bits, with compression 3 for u-law and 2 for A-law.
    const kind kinds[] = {
        {signal(44100, SIZE_WORD, ENCODING_SIGNED, 2), 16, 16, 0, 2},
        {signal(8000, SIZE_BYTE, ENCODING_SIGNED, 1), 8, 8, 0, 1},
        {signal(8000, SIZE_BYTE, ENCODING_UNSIGNED, 2), 8, 8, 0, 1},
        {signal(8000, SIZE_BYTE, ENCODING_ULAW, 1), 8, 16, 3, 1},
        {signal(8000, SIZE_BYTE, ENCODING_ALAW, 1), 8, 16, 2, 1},
        {signal(8000, SIZE_DWORD, ENCODING_SIGNED, 1), 16, 16, 0, 2},
        {signal(8000, SIZE_DWORD, ENCODING_FLOAT, 2), 16, 16, 0, 2},
        {signal(8000, SIZE_WORD, ENCODING_UNSIGNED, 1), 16, 16, 0, 2},
    };
    temp_dir dir;
    for (const kind &k : kinds) {
        std::string path = dir.file("out.maud");
        std::vector<int16_t> samples = tone(1000, k.bits + k.compression);
        ASSERT_EQ(tarnel_write(path, k.info, samples, "maud"), 0);
        std::string b = read_file(path);
        uint32_t data_bytes = 1000u * static_cast<uint32_t>(k.stored_size);
        // The 98 bytes are 12 for FORM and its type, 40 for MHDR, 38 for ANNO and 8 for the MDAT
        // head. The FORM size leaves out its own first 8 bytes, which gives 90 plus the data.
        ASSERT_EQ(b.size(), 98u + data_bytes);
        EXPECT_EQ(b.substr(0, 4), "FORM");
        EXPECT_EQ(be32_at(b, 4), 90u + data_bytes);
        EXPECT_EQ(b.substr(8, 12), "MAUDMHDR" + be32(32));
        // The header counts samples over all channels, so it is 1000 for the stereo cases as well,
        // not 500.
        EXPECT_EQ(be32_at(b, 20), 1000u);
        EXPECT_EQ(be16_at(b, 24), k.bits);
        EXPECT_EQ(be16_at(b, 26), k.uncompressed_bits);
        // The writer puts the rate itself in the clock field and 1 in the divisor, so the quotient
        // is exact.
        EXPECT_EQ(be32_at(b, 28), k.info.rate);
        EXPECT_EQ(be16_at(b, 32), 1);
        EXPECT_EQ(be16_at(b, 34), k.info.channels - 1);
        EXPECT_EQ(be16_at(b, 36), k.info.channels);
        EXPECT_EQ(be16_at(b, 38), k.compression);
        EXPECT_EQ(b.substr(40, 12), std::string(12, '\0'));
        EXPECT_EQ(b.substr(52, 38), "ANNO" + be32(30) + "file create by tarnel         ");
        EXPECT_EQ(b.substr(90, 8), "MDAT" + be32(data_bytes));

        // Read back, and ffmpeg's IFF demuxer reads the same samples.
        wav_test::tarnel_decoded d = tarnel_read(path, 8192, nullptr, "maud");
        ASSERT_TRUE(d.opened);
        EXPECT_EQ(d.info.channels, k.info.channels);
        EXPECT_EQ(d.info.size, k.stored_size);
        EXPECT_EQ(d.samples.size(), 1000u);
        // Only word storage keeps the 16-bit source samples intact. For the 8-bit encodings the
        // values lose precision, so they are compared between the two readers below instead of
        // with the source.
        if (k.stored_size == 2) {
            EXPECT_EQ(d.samples, widened(samples, 16));
        }
        std::vector<int32_t> theirs = ffmpeg_decode(path);
        EXPECT_EQ(theirs, d.samples) << int(k.info.encoding);
    }
}

TEST(MaudFormat, RefusesOutputsItCannotStore)
{
    temp_dir dir;
    // The messages are printed within the test process, so the error stream is captured around the
    // call.
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        tarnel_write(dir.file("out.maud"), signal(8000, SIZE_WORD, ENCODING_SIGNED, 3), {}, "maud"),
        -2);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("MAUD: unsupported number of channels, unable to store"),
              std::string::npos)
        << messages;
    // The refusal must not leave an empty or partial output file behind.
    EXPECT_FALSE(file_exists(dir.file("out.maud")));

    std::string in = dir.file("in.sw");
    write_file(in, pack_le16({1, 2}));
    // Standard output is a pipe here. The header gets its final sizes only at stop, which requires
    // seeking back to the start, so such an output has to be refused.
    run_result r =
        run_tarnel({"-t", "sw", "-r", "8000", in, "-t", "sw", "-r", "8000", in, "-t", "maud", "-"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Output .maud file must be a file, not a pipe"), std::string::npos)
        << r.err;
}

} // namespace
