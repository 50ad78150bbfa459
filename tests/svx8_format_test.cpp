// IFF 8SVX: hand-built chunk walks (planar channels, text chunks, pads and
// chunks after the body, damaged headers), the header and planar body the
// writer lays out, and cross-checks with ffmpeg and libsndfile.
#include "header_formats_support.h"

#include <sndfile.h>

using namespace header_formats;
using wav_test::signal;

namespace
{

// The body comes to 20 bytes, the size that HeaderAndPadByte expects from the writer. The first
// word, where the writer puts 3 for three mono samples, stays 0 here, so the read tests pass only
// if the length is taken from BODY.
std::string vhdr(uint16_t rate, uint8_t compression = 0)
{
    return iff_chunk("VHDR", be32(0) + be32(0) + be32(0) + be16(rate) + "\x01" +
                                 std::string(1, static_cast<char>(compression)) + be16(1) +
                                 be16(0));
}

std::string form(const std::string &chunks)
{
    return iff_form("8SVX", chunks);
}

// Gives what an 8-bit file must decode to: each byte as a signed value in the top 8 bits, zeros
// below. The sign is extended first and the shift is done unsigned, so 0xFF becomes 0xFFFFFFFF and
// then 0xFF000000, or -16777216. A literal argument ends at its first zero byte.
std::vector<audio_sample> top_bytes(const std::string &bytes)
{
    std::vector<audio_sample> v;
    for (char c : bytes)
        v.push_back(static_cast<audio_sample>(static_cast<uint32_t>(static_cast<int8_t>(c)) << 24));
    return v;
}

} // namespace

TEST(Svx8Read, PlanarStereoBody)
{
    temp_dir dir;
    std::string left(1000, '\0'), right(1000, '\0');
    // The index wraps every 256 steps, so both planes run through every byte value. They are equal
    // only where the byte is 0 or 128, so swapped channels would show.
    for (int i = 0; i < 1000; i++) {
        left[static_cast<size_t>(i)] = static_cast<char>(i);
        right[static_cast<size_t>(i)] = static_cast<char>(-i);
    }
    // A mask of 6 has two bits set, which the reader counts as two channels, so the 2000-byte body
    // splits into two planes of 1000.
    opened r =
        read_bytes(dir, "8svx",
                   form(vhdr(8000) + iff_chunk("CHAN", be32(6)) + iff_chunk("BODY", left + right)),
                   nullptr, 999);
    ASSERT_TRUE(r.ok) << r.messages;
    EXPECT_EQ(r.data.info.channels, 2);
    EXPECT_EQ(r.data.info.rate, 8000u);
    EXPECT_EQ(r.data.info.encoding, ENCODING_SIGNED);
    EXPECT_EQ(r.data.length, 2000u);
    ASSERT_EQ(r.data.samples.size(), 2000u);
    for (size_t i = 0; i < 1000; i++) {
        EXPECT_EQ(r.data.samples[2 * i], top_bytes(left.substr(i, 1))[0]) << i;
        EXPECT_EQ(r.data.samples[2 * i + 1], top_bytes(right.substr(i, 1))[0]) << i;
    }
}

TEST(Svx8Read, DataEndsWithTheBody)
{
    temp_dir dir;
    // In the three-channel case 7 / 3 gives planes of 2 bytes, 01 02, 03 04 and 05 06, so the
    // frames are 1 3 5 and 2 4 6, and 07 is left over. The last two cases append BODY by hand,
    // because the length they state, 0 or 100, must disagree with the bytes that follow.
    struct body_case {
        const char *name;
        std::string file;
        std::vector<audio_sample> samples;
    } cases[] = {
        // The pad byte of an odd body and a chunk after it are no samples.
        {"odd body", form(vhdr(8000) + iff_chunk("BODY", "\x01\x02\x03") + iff_chunk("AUTH", "me")),
         top_bytes("\x01\x02\x03")},
        // Planar blocks are body / channels long; a spare byte is dropped.
        {"three channels",
         form(vhdr(8000) + iff_chunk("CHAN", be32(7)) +
              iff_chunk("BODY", "\x01\x02\x03\x04\x05\x06\x07")),
         top_bytes("\x01\x03\x05\x02\x04\x06")},
        // Text chunks, one of them 1 byte and padded, come before the body.
        {"text chunks",
         form(iff_chunk("ANNO", "a") + vhdr(8000) + iff_chunk("NAME", "voice") +
              iff_chunk("BODY", "\x7f")),
         top_bytes("\x7f")},
        // A body length of 0 means the rest of the file.
        {"unknown length", form(vhdr(8000)) + "BODY" + be32(0) + "\x09\x08", top_bytes("\x09\x08")},
        // A body longer than the file ends with the file.
        {"short body", form(vhdr(8000)) + "BODY" + be32(100) + "\x05", top_bytes("\x05")},
    };
    for (const body_case &c : cases) {
        opened r = read_bytes(dir, "8svx", c.file);
        ASSERT_TRUE(r.ok) << c.name << r.messages;
        EXPECT_EQ(r.data.samples, c.samples) << c.name;
    }
}

TEST(Svx8Read, LongTextIsReportedUpToItsLimit)
{
    temp_dir dir;
    std::string text(10000, 'n');
    verbose = 1;
    opened r = read_bytes(dir, "8svx",
                          form(iff_chunk("ANNO", text) + vhdr(8000) + iff_chunk("BODY", "\x01")));
    // Put back before the assertions: a failed ASSERT leaves the test at once, and later tests
    // would run with the changed level.
    verbose = 0;
    ASSERT_TRUE(r.ok) << r.messages;
    // The newline straight after 4096 characters shows where the text was cut. The sample check
    // below also needs the other 5904 bytes of the chunk to be skipped, or the walk would look for
    // its next chunk inside the text.
    EXPECT_NE(r.messages.find(std::string(4096, 'n') + "\n"), std::string::npos);
    EXPECT_EQ(r.messages.find(std::string(4097, 'n')), std::string::npos);
    EXPECT_EQ(r.data.samples, top_bytes("\x01"));
}

TEST(Svx8Read, DamagedFilesAreRefused)
{
    temp_dir dir;
    // The 2-byte CHAN is the last chunk, so a 4-byte mask cannot be read. The mask 0x30 sets bits,
    // but none of the low four that stand for channels. A BODY without VHDR leaves the rate unset.
    // The huge length is odd: rounding 0xFFFFFFFF up to even in 32 bits would wrap to 0 and make
    // the chunk look empty.
    expect_refused(
        dir, "8svx",
        {
            {"no FORM", "RIFF" + be32(4) + "8SVX", "Header did not begin with magic word 'FORM'"},
            {"not 8SVX", "FORM" + be32(4) + "AIFF", "'FORM' chunk does not specify '8SVX' as type"},
            {"VHDR size", form(iff_chunk("VHDR", std::string(18, '\0'))),
             "VHDR chunk has bad size"},
            {"compressed", form(vhdr(8000, 1) + iff_chunk("BODY", "ab")),
             "Unsupported data compression"},
            {"CHAN size", form(vhdr(8000) + iff_chunk("CHAN", be16(6))),
             "Couldn't read all of header"},
            {"no channel bit",
             form(vhdr(8000) + iff_chunk("CHAN", be32(0x30)) + iff_chunk("BODY", "a")),
             "CHAN chunk names no channel"},
            {"no rate", form(iff_chunk("BODY", "ab")), "Invalid sample rate"},
            {"no body", form(vhdr(8000)), "BODY chunk not found"},
            {"huge chunk", form(vhdr(8000) + "JUNK" + be32(0xFFFFFFFF) + "xx"),
             "Couldn't read all of header"},
            {"short text", form(vhdr(8000)) + "ANNO" + be32(50) + "abc",
             "Couldn't read all of header"},
        });
    std::string good = form(vhdr(8000) + iff_chunk("BODY", "ab"));
    run_result r = read_from_pipe("8svx", good);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("8svx input file must be a file, not a pipe"), std::string::npos);
}

TEST(Svx8Write, HeaderAndPadByte)
{
    temp_dir dir;
    std::string path = dir.file("out.8svx");
    ASSERT_EQ(write_samples(path, "8svx", signal(11025, SIZE_WORD, ENCODING_SIGNED, 1),
                            top_bytes("\x01\x02\x03")),
              0);
    // The FORM length of 96 covers the type (4), VHDR (28), ANNO (40), CHAN (12) and BODY (8 + 3 +
    // 1). The pad byte counts there but not in the BODY length, which stays 3.
    std::string expected = "FORM" + be32(96) + "8SVX" + "VHDR" + be32(20) + be32(3) + be32(0) +
                           be32(0) + be16(11025) + "\x01" + std::string(1, '\0') + be16(1) +
                           be16(0) + "ANNO" + be32(32) + "File created by tarnel          " +
                           "CHAN" + be32(4) + be32(2) + "BODY" + be32(3) + "\x01\x02\x03" +
                           std::string(1, '\0');
    EXPECT_EQ(read_file(path), expected);
    opened r = read_capturing(path, "auto");
    ASSERT_TRUE(r.ok) << r.messages;
    EXPECT_EQ(r.data.samples, top_bytes("\x01\x02\x03"));
}

TEST(Svx8Write, PlanarChannelsRoundTrip)
{
    temp_dir dir;
    std::string path = dir.file("out.8svx");
    for (int channels : {2, 3, 4}) {
        // Written in runs of 1001 samples: frames straddle the calls.
        std::vector<audio_sample> samples = ramp(static_cast<size_t>(channels) * 1500, 0xFF000000);
        ASSERT_EQ(write_samples(path, "8svx", signal(8000, SIZE_BYTE, ENCODING_SIGNED, channels),
                                samples),
                  0);
        std::string bytes = read_file(path);
        // Indexed by channel count; each mask has as many bits set as there are channels. The
        // offsets below follow from the chunks in front: 12 bytes of FORM, 28 of VHDR and 40 of
        // ANNO put CHAN at 80, its mask at 88, the BODY length at 96 and the samples at 100.
        uint32_t masks[5] = {0, 2, 6, 7, 15};
        EXPECT_EQ(bytes.substr(88, 4), be32(masks[channels]));
        EXPECT_EQ(bytes.substr(96, 4), be32(static_cast<uint32_t>(samples.size())));
        // Channel 1 starts after channel 0's 1500 bytes.
        EXPECT_EQ(static_cast<int8_t>(bytes[100 + 1500]), samples[1] >> 24);
        opened r = read_capturing(path, "8svx");
        ASSERT_TRUE(r.ok) << r.messages;
        EXPECT_EQ(r.data.info.channels, channels);
        EXPECT_EQ(r.data.samples, samples) << channels;
    }

    // A partial last frame is not stored.
    ASSERT_EQ(write_samples(path, "8svx", signal(8000, SIZE_BYTE, ENCODING_SIGNED, 2),
                            ramp(5, 0xFF000000)),
              0);
    // Five stereo samples are two and a half frames, so four bytes are stored.
    EXPECT_EQ(read_file(path).substr(96, 4), be32(4));
}

TEST(Svx8Write, UnstorableSignalsAreRefused)
{
    temp_dir dir;
    std::string messages;
    // The rate field is 16 bits wide, so the 96000 tried below, past 65535, cannot be stored. No
    // samples are passed: the refusal must not depend on data.
    EXPECT_EQ(write_samples(dir.file("a.8svx"), "8svx", signal(8000, SIZE_BYTE, ENCODING_SIGNED, 5),
                            {}, nullptr, &messages),
              -2);
    EXPECT_NE(messages.find("8SVX: unsupported number of channels, unable to store"),
              std::string::npos);
    EXPECT_EQ(write_samples(dir.file("a.8svx"), "8svx",
                            signal(96000, SIZE_BYTE, ENCODING_SIGNED, 1), {}, nullptr, &messages),
              -2);
    EXPECT_NE(messages.find("8SVX: unsupported sample rate, unable to store"), std::string::npos);
}

TEST(Svx8CrossCheck, PeersReadWhatTarnelWrites)
{
    temp_dir dir;
    // 1001 frames give a body of 1001 bytes in mono and 2002 in stereo, so only the mono file
    // carries a pad byte.
    for (int channels : {1, 2}) {
        std::string path = dir.file("t.8svx");
        std::vector<audio_sample> samples = ramp(static_cast<size_t>(channels) * 1001, 0xFF000000);
        ASSERT_EQ(write_samples(path, "8svx", signal(16000, SIZE_BYTE, ENCODING_SIGNED, channels),
                                samples),
                  0);
        std::vector<int16_t> theirs = ffmpeg_decode(path);
        EXPECT_EQ(theirs, wav_test::upper16(samples)) << channels;
        if (channels == 1) {
            // libsndfile reads the pad byte of the odd body as a sample.
            std::vector<int> sf = sndfile_decode(path);
            ASSERT_EQ(sf.size(), samples.size() + 1);
            EXPECT_EQ(std::vector<int>(sf.begin(), sf.end() - 1),
                      std::vector<int>(samples.begin(), samples.end()));
        }
    }
}

TEST(Svx8CrossCheck, TarnelReadsWhatLibsndfileWrites)
{
    temp_dir dir;
    std::string path = dir.file("sf.8svx");
    for (size_t n : {1000u, 1001u}) {
        std::vector<int16_t> data = wav_test::test_signal(n, 1);
        ASSERT_TRUE(wav_test::sf_write(path, SF_FORMAT_PCM_S8, 1, 8000, data, SF_FORMAT_SVX));
        opened r = read_capturing(path, "auto");
        ASSERT_TRUE(r.ok) << r.messages;
        EXPECT_EQ(r.data.info.rate, 8000u);
        std::vector<int> theirs = sndfile_decode(path);
        // An odd body is written without its pad byte.
        EXPECT_EQ(std::vector<int>(r.data.samples.begin(), r.data.samples.end()), theirs) << n;
        // Checked apart from the comparison, so that agreement with libsndfile cannot hide a
        // sample too many or too few.
        EXPECT_EQ(r.data.samples.size(), n);
    }
}
