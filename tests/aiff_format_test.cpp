// AIFF and AIFC reading and writing through the library: hand-made files
// for the header edge cases, loops and comments carried through, and
// cross-checks against libsndfile both ways.
#include "io.h"
#include "messages.h"
#include "stream.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <unistd.h>

namespace
{

std::string zeros(size_t n)
{
    return std::string(n, '\0');
}

// Assembles an 80-bit extended number from its sign and exponent word and the two halves of its
// mantissa, so that tests can form values that are not valid rates. The exponent is biased by
// 16383 and the top mantissa bit stands for one: exponent 16383 with high 0x80000000 is 1.0.
std::string raw_extended(uint16_t exponent, uint32_t high, uint32_t low)
{
    return be16(exponent) + be32(high) + be32(low);
}

// The body is 18 bytes if rate has its full 10. The frames argument counts sample frames, so two
// channels with 4 samples need 2.
std::string comm(uint16_t channels, uint32_t frames, uint16_t bits, const std::string &rate)
{
    return iff_chunk("COMM", be16(channels) + be32(frames) + be16(bits) + rate);
}

// The two leading words are the offset and the block size. The offset tells how many bytes to skip
// before the samples; lead supplies those bytes, and leaving it out with a nonzero offset makes
// the offset eat into the data.
std::string ssnd(const std::string &data, uint32_t offset = 0, const std::string &lead = "")
{
    return iff_chunk("SSND", be32(offset) + be32(0) + lead + data);
}

std::string form(const std::string &chunks, const char *type = "AIFF")
{
    return iff_form(type, chunks);
}

using aiff_read_result = stream_readback;

// The type defaults to "aiff", which names the format outright; passing "auto" tests detection as
// well.
aiff_read_result read_aiff(const std::string &path, const char *type = "aiff",
                           const signal_info *options = nullptr)
{
    return read_back(path, type, {.options = options, .request = 1000});
}

// Writes a whole file and returns its bytes, or an empty string if it cannot be opened for
// writing. The info is a copy, so changes made through the pointer do not reach the caller. The
// stream must be closed before the file is read, because the final lengths enter the header only
// then.
std::string write_aiff(const std::string &path, signal_info info,
                       const std::vector<audio_sample> &samples, const char *comment = "",
                       const instrument_info *instr = nullptr, const loop_info *loops = nullptr)
{
    sound_stream *s = open_write(path.c_str(), &info, "aiff", comment, instr, loops);
    if (!s)
        return "";
    EXPECT_EQ(stream_write(s, samples.data(), static_cast<long>(samples.size())),
              static_cast<long>(samples.size()));
    EXPECT_EQ(stream_close(s), 0);
    stream_free(s);
    return read_file(path);
}

// Places each 16-bit value in the upper half of a sample, as the reader does: 1 becomes 65536 and
// -2 becomes -131072.
std::vector<audio_sample> words(const std::vector<int16_t> &v)
{
    std::vector<audio_sample> out;
    for (int16_t w : v)
        out.push_back(static_cast<audio_sample>(w) * 65536);
    return out;
}

} // namespace

TEST(AiffRead, PlainAndAifcFiles)
{
    temp_dir dir;
    std::string be = pack_be16({1, -2, 3, -4});
    // The same words with the two bytes of each exchanged, so that 00 01 becomes 01 00, for the
    // "sowt" file.
    std::string le;
    for (size_t i = 0; i < be.size(); i += 2)
        le += std::string{be[i + 1], be[i]};
    // The compression name is a counted string: 0x0e for 14 characters, the text, then a pad byte
    // to make the total even. The explicit length of 16 keeps that final zero, which a plain
    // literal would lose.
    std::string aifc_comm_none =
        iff_chunk("COMM", be16(2) + be32(2) + be16(16) + extended80(44100) + "NONE" +
                              std::string("\x0enot compressed\0", 16));
    std::string aifc_comm_sowt = iff_chunk(
        "COMM", be16(2) + be32(2) + be16(16) + extended80(44100) + "sowt" + std::string(2, '\0'));
    struct file_case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"plain", form(comm(2, 2, 16, extended80(44100)) + ssnd(be))},
        {"aifc_none",
         form(iff_chunk("FVER", be32(0xA2805140)) + aifc_comm_none + ssnd(be), "AIFC")},
        {"aifc_sowt", form(aifc_comm_sowt + ssnd(le), "AIFC")},
        // Chunks in any order, unknown ones with an odd length and pad byte.
        {"unknown_first",
         form(iff_chunk("ZZZZ", "odd") + ssnd(be) + comm(2, 2, 16, extended80(44100)))},
        {"offset", form(comm(2, 2, 16, extended80(44100)) + ssnd(be, 3, "xyz"))},
    };
    for (const file_case &c : cases) {
        write_file(dir.file(c.name), c.bytes);
        aiff_read_result r = read_aiff(dir.file(c.name));
        ASSERT_TRUE(r.opened) << c.name << r.messages;
        EXPECT_EQ(r.info.rate, 44100u) << c.name;
        EXPECT_EQ(r.info.channels, 2) << c.name;
        EXPECT_EQ(r.info.size, SIZE_WORD) << c.name;
        EXPECT_EQ(r.info.encoding, ENCODING_SIGNED) << c.name;
        // The length counts samples over all channels: 2 frames of 2 channels make 4.
        EXPECT_EQ(r.length, 4u) << c.name;
        EXPECT_EQ(r.samples, words({1, -2, 3, -4})) << c.name;
    }
}

// Sizes that are not whole bytes are rounded up to the next container, with the value
// left-justified in it. A 12-bit sample of 1 is therefore stored as 0x0010, and a 4-bit one as
// 0x10. Both then scale like ordinary 16-bit and 8-bit samples.
TEST(AiffRead, SampleSizesFollowTheBits)
{
    temp_dir dir;
    struct bits_case {
        uint16_t bits;
        std::string data;
        int8_t size;
        std::vector<audio_sample> samples;
    } cases[] = {
        {8, "\x01\xFF", SIZE_BYTE, {1 << 24, -(1 << 24)}},
        {4, "\x10", SIZE_BYTE, {1 << 28}},
        {12, pack_be16({0x0010, -16}), SIZE_WORD, {0x0010 << 16, -16 * 65536}},
        {32, be32(0x12345678) + be32(0x80000000), SIZE_DWORD, {0x12345678, SAMPLE_MIN}},
    };
    for (const bits_case &c : cases) {
        // The header claims zero frames, yet the samples are expected back, so the amount of data
        // has to come from the sound chunk and not from this count.
        write_file(dir.file("b.aiff"), form(comm(1, 0, c.bits, extended80(8000)) + ssnd(c.data)));
        // The message about forcing the size is looked for with verbose on. The flag is global, so
        // it is reset before the first assertion that could leave the test early and pass it on to
        // later tests.
        verbose = 1;
        aiff_read_result r = read_aiff(dir.file("b.aiff"));
        verbose = 0;
        ASSERT_TRUE(r.opened) << c.bits << r.messages;
        EXPECT_EQ(r.info.size, c.size) << c.bits;
        EXPECT_EQ(r.samples, c.samples) << c.bits;
        if (c.bits == 12) {
            EXPECT_NE(r.messages.find("Forcing data size from 12 bits to 16 bits"),
                      std::string::npos);
        }
    }
}

TEST(AiffRead, RatesAreTruncatedAndBadOnesRefused)
{
    temp_dir dir;
    write_file(dir.file("r.aiff"),
               form(comm(1, 1, 16, extended80(22254.54545)) + ssnd(zeros(2), 0)));
    aiff_read_result r = read_aiff(dir.file("r.aiff"));
    ASSERT_TRUE(r.opened) << r.messages;
    // The fraction is dropped, not rounded: 22254.54545 would otherwise become 22255.
    EXPECT_EQ(r.info.rate, 22254u);

    // Each case falls outside what an unsigned 32-bit rate can hold. The negative one is -44100,
    // with the sign bit set on exponent 0x400E. "two_to_32" is one more than the largest value,
    // and "below_one" is 0.5, which would truncate to zero.
    struct rate_case {
        const char *name;
        std::string rate;
    } bad[] = {
        {"zero", raw_extended(0, 0, 0)},
        {"negative", raw_extended(0xC00E, 0xAC440000, 0)},
        {"infinite", raw_extended(0x7FFF, 0, 0)},
        {"nan", raw_extended(0x7FFF, 0xC0000000, 0)},
        {"two_to_32", raw_extended(16383 + 32, 0x80000000, 0)},
        {"below_one", raw_extended(16382, 0x80000000, 0)},
    };
    for (const rate_case &c : bad) {
        write_file(dir.file(c.name), form(comm(1, 1, 16, c.rate) + ssnd(zeros(2))));
        r = read_aiff(dir.file(c.name));
        EXPECT_FALSE(r.opened) << c.name;
        EXPECT_NE(r.messages.find("AIFF header has an invalid sample rate"), std::string::npos)
            << c.name << r.messages;
    }
}

TEST(AiffRead, MalformedHeadersAreRefused)
{
    temp_dir dir;
    // A valid header chunk shared by the cases whose defect lies elsewhere, so that the expected
    // message cannot come from the wrong cause.
    std::string good_comm = comm(1, 1, 16, extended80(8000));
    // Each file has one defect, and the message is matched as a fragment. "offset_beyond" skips 3
    // bytes when only 2 of data follow; "short_ssnd" has 3 bytes where the offset and block size
    // need 8; "short_rate" ends after 2 of the 10 rate bytes. The "huge" cases declare nearly 4 GB
    // but hold a few bytes, so reading must end at the end of the file.
    struct bad_case {
        const char *name;
        std::string bytes;
        const char *message;
    } cases[] = {
        {"not_form", "RIFF" + be32(4) + "WAVE",
         "AIFF header does not begin with magic word 'FORM'"},
        {"not_aiff", form("", "8SVX"),
         "AIFF 'FORM' chunk does not specify 'AIFF' or 'AIFC' as type"},
        {"no_ssnd", form(good_comm), "Missing SSND chunk in AIFF file"},
        {"ima4",
         form(iff_chunk("COMM", be16(1) + be32(1) + be16(16) + extended80(8000) + "ima4" +
                                    std::string(2, '\0')) +
                  ssnd(zeros(2)),
              "AIFC"),
         "Can not support AIFC files that contain compressed data: ima4"},
        {"bits24", form(comm(1, 1, 24, extended80(8000)) + ssnd(zeros(3))),
         "unsupported sample size in AIFF header: 24"},
        {"bits17", form(comm(1, 1, 17, extended80(8000)) + ssnd(zeros(3))),
         "unsupported sample size in AIFF header: 17"},
        {"bits33", form(comm(1, 1, 33, extended80(8000)) + ssnd(zeros(4))),
         "unsupported sample size in AIFF header: 33"},
        {"no_channels", form(comm(0, 1, 16, extended80(8000)) + ssnd(zeros(2))),
         "invalid channel count: 0"},
        {"many_channels", form(comm(128, 1, 16, extended80(8000)) + ssnd(zeros(2))),
         "invalid channel count: 128"},
        {"offset_beyond", form(good_comm + ssnd(zeros(2), 3)), "beyond the end of its chunk"},
        {"short_ssnd", form(good_comm + iff_chunk("SSND", "abc")), "AIFF SSND chunk is too short"},
        {"short_rate",
         "FORM" + be32(100) + "AIFF" + "COMM" + be32(18) + be16(1) + be32(1) + be16(16) +
             "\x40\x0b",
         "EOF while reading IEEE extended number"},
        {"huge_text", form(good_comm + "ANNO" + be32(0xFFFFFFF0) + "abc"),
         "AIFF: Unexpected EOF in Annotation: header"},
        {"huge_comt", form(good_comm + "COMT" + be32(0xFFFFFFF0) + be16(1)),
         "AIFF: Unexpected EOF in Comment: header"},
        {"no_comm", form(ssnd(zeros(2))),
         "You must specify # channels, sample rate, signed/unsigned,\n"},
    };
    for (const bad_case &c : cases) {
        write_file(dir.file(c.name), c.bytes);
        aiff_read_result r = read_aiff(dir.file(c.name));
        EXPECT_FALSE(r.opened) << c.name;
        EXPECT_NE(r.messages.find(c.message), std::string::npos) << c.name << ": " << r.messages;
    }
}

TEST(AiffRead, HugeAndOddChunkLengthsAreBounded)
{
    temp_dir dir;
    std::string good_comm = comm(1, 1, 16, extended80(8000));
    // An unknown chunk claiming 4 GB ends the walk after the sound data.
    write_file(dir.file("u.aiff"),
               form(good_comm + ssnd(pack_be16({7})) + "JUNK" + be32(0xFFFFFFFF)));
    aiff_read_result r = read_aiff(dir.file("u.aiff"));
    ASSERT_TRUE(r.opened) << r.messages;
    EXPECT_EQ(r.samples, words({7}));

    // A marker count far beyond the chunk reads only the markers present.
    std::string marks = iff_chunk("MARK", be16(60000) + be16(1) + be32(5) +
                                              "\x01"
                                              "a");
    // One marker is present out of the 60000 declared. The sound chunk after it must still be
    // found, and without an "INST" chunk there is no loop to report.
    write_file(dir.file("m.aiff"), form(good_comm + marks + ssnd(pack_be16({7}))));
    r = read_aiff(dir.file("m.aiff"));
    ASSERT_TRUE(r.opened) << r.messages;
    EXPECT_EQ(r.instr.loop_count, 0);

    // A comment text longer than the file keeps only the prefix that is
    // there... and one longer than the kept prefix is cut.
    std::string text(70000, 'c');
    write_file(dir.file("t.aiff"),
               form(good_comm + iff_chunk("ANNO", text) + ssnd(pack_be16({7}))));
    r = read_aiff(dir.file("t.aiff"));
    ASSERT_TRUE(r.opened) << r.messages;
    // Of the 70000 characters 65536 are kept. The other 4464 still have to be skipped, or the
    // reader would look for the next chunk in the middle of the text and miss the samples.
    EXPECT_EQ(r.comment, std::string(65536, 'c'));
    EXPECT_EQ(r.samples, words({7}));
}

TEST(AiffRead, TextChunksBecomeTheComment)
{
    temp_dir dir;
    std::string good_comm = comm(1, 1, 16, extended80(8000));
    // Two comments, each with a time stamp, a marker number and a character count before its text.
    // The pad byte after "abc" is not included in its count of 3, so it must be skipped without
    // ending up in the text.
    std::string comt = iff_chunk("COMT", be16(2) + be32(0) + be16(0) + be16(3) + "abc" + '\0' +
                                             be32(0) + be16(0) + be16(2) + "de");
    write_file(dir.file("c.aiff"),
               form(good_comm + comt + iff_chunk("AUTH", "me") + ssnd(pack_be16({1}))));
    aiff_read_result r = read_aiff(dir.file("c.aiff"));
    ASSERT_TRUE(r.opened) << r.messages;
    // The texts are joined with nothing between them, and the "AUTH" text does not become part of
    // the comment.
    EXPECT_EQ(r.comment, "abcde");

    // Three characters are followed by a pad byte; if it were not skipped, the sound chunk would
    // be looked for one byte too early.
    write_file(dir.file("a.aiff"),
               form(good_comm + iff_chunk("ANNO", "odd") + ssnd(pack_be16({1}))));
    r = read_aiff(dir.file("a.aiff"));
    ASSERT_TRUE(r.opened) << r.messages;
    EXPECT_EQ(r.comment, "odd");
    EXPECT_EQ(r.samples, words({1}));

    write_file(dir.file("n.aiff"), form(good_comm + ssnd(pack_be16({1}))));
    r = read_aiff(dir.file("n.aiff"));
    EXPECT_FALSE(r.has_comment);
}

// "INST" refers to markers by number and "MARK" gives their positions, so a loop can be formed
// only from both. Here the sustain loop runs from marker 1 at 100 to marker 3 at 300, which gives
// start 100 and length 200.
TEST(AiffRead, LoopsFromMarkAndInst)
{
    temp_dir dir;
    // Each name is a counted string padded to an even total, so "ends" takes 1 + 4 + 1 bytes. The
    // literals are split after the count because b and e are hex digits and would be taken into
    // the escape.
    std::string marks = iff_chunk("MARK", be16(2) + be16(1) + be32(100) +
                                              std::string("\x03"
                                                          "beg",
                                                          4) +
                                              be16(3) + be32(300) +
                                              std::string("\x04"
                                                          "ends\0",
                                                          6));
    std::string inst =
        iff_chunk("INST", std::string("\x3c\x00\x10\x70\x01\x7f", 6) + be16(0) + be16(1) + be16(1) +
                              be16(3) + be16(0) + be16(0) + be16(0));
    // 400 one-byte frames, enough for both markers to lie within the sound.
    std::string good_comm = comm(1, 400, 8, extended80(8000));
    std::string data(400, '\0');
    write_file(dir.file("l.aiff"), form(good_comm + marks + inst + ssnd(data)));
    aiff_read_result r = read_aiff(dir.file("l.aiff"));
    ASSERT_TRUE(r.opened) << r.messages;
    EXPECT_EQ(r.instr.loop_count, 1);
    EXPECT_EQ(r.instr.loop_mode, 0x41);
    EXPECT_EQ(r.instr.midi_note, 0x3c);
    EXPECT_EQ(r.instr.midi_low, 0x10);
    EXPECT_EQ(r.instr.midi_high, 0x70);
    EXPECT_EQ(r.loops[0].start, 100u);
    EXPECT_EQ(r.loops[0].length, 200u);
    EXPECT_EQ(r.loops[0].count, 1u);
    EXPECT_EQ(r.loops[0].type, 1);

    // Written back: markers 1 at the start and 3 at the end, then INST.
    std::string bytes = write_aiff(dir.file("w.aiff"), r.info, r.samples, "", &r.instr, r.loops);
    // The marker names are not carried over: each marker is now 8 bytes with an empty name, and
    // with the 2-byte count that makes 18.
    std::string expected_mark = "MARK" + be32(18) + be16(2) + be16(1) + be32(100) +
                                std::string(2, '\0') + be16(3) + be32(300) + std::string(2, '\0');
    EXPECT_NE(bytes.find(expected_mark), std::string::npos);
    // These are the same bytes as in the chunk that was read, so the instrument data survives the
    // round trip.
    std::string expected_inst = "INST" + be32(20) + std::string("\x3c\x00\x10\x70\x01\x7f", 6) +
                                be16(0) + be16(1) + be16(1) + be16(3) + be16(0) + be16(0) + be16(0);
    EXPECT_NE(bytes.find(expected_inst), std::string::npos);
    aiff_read_result back = read_aiff(dir.file("w.aiff"));
    EXPECT_EQ(back.loops[0].start, 100u);
    EXPECT_EQ(back.loops[0].length, 200u);
    EXPECT_EQ(back.instr.loop_mode, 0x41);

    // Either chunk alone is dropped.
    write_file(dir.file("m.aiff"), form(good_comm + marks + ssnd(data)));
    EXPECT_EQ(read_aiff(dir.file("m.aiff")).instr.loop_count, 0);
    write_file(dir.file("i.aiff"), form(good_comm + inst + ssnd(data)));
    r = read_aiff(dir.file("i.aiff"));
    EXPECT_EQ(r.instr.loop_count, 0);
    // The loop entry must be cleared too, not just the count, so that no half-filled loop is left
    // from the "INST" chunk.
    EXPECT_EQ(r.loops[0].type, 0);
}

TEST(AiffWrite, HeaderLayout)
{
    temp_dir dir;
    signal_info info = {44100, SIZE_WORD, ENCODING_SIGNED, 2, 0};
    // 88200 samples in two channels are 44100 frames, or 176400 bytes at 16 bits.
    std::vector<audio_sample> second(88200, 0);
    std::string bytes = write_aiff(dir.file("a.aiff"), info, second);
    // The header is 54 bytes: 12 for the form, 26 for "COMM" and 16 up to the first sample. The
    // form length leaves out its own first 8 bytes, giving 176446, and the sound chunk adds 8 for
    // offset and block size, giving 176408.
    ASSERT_EQ(bytes.size(), 54u + 176400u);
    EXPECT_EQ(bytes.substr(0, 12), "FORM" + be32(176446) + "AIFF");
    EXPECT_EQ(bytes.substr(12, 26),
              "COMM" + be32(18) + be16(2) + be32(44100) + be16(16) + extended80(44100));
    EXPECT_EQ(bytes.substr(38, 16), "SSND" + be32(176408) + be32(0) + be32(0));

    // A comment of 5 characters is stored with a count of 6 and a blank.
    bytes = write_aiff(dir.file("c.aiff"), info, {}, "hello");
    // The comment chunk adds 24 bytes: 8 of chunk header, then 2 for the number of comments, 4 of
    // time stamp, 2 of marker, 2 of count and 6 of text. The time stamp at offsets 22 to 25 is not
    // compared.
    EXPECT_EQ(bytes.substr(0, 12), "FORM" + be32(46 + 24) + "AIFF");
    EXPECT_EQ(bytes.substr(12, 8), "COMT" + be32(16));
    EXPECT_EQ(bytes.substr(20, 2), be16(1));
    EXPECT_EQ(bytes.substr(26, 10), be16(0) + be16(6) + "hello ");
    EXPECT_EQ(read_aiff(dir.file("c.aiff")).comment, "hello ");
}

// Encodings that the plain format cannot hold are replaced by signed samples: u-law and A-law grow
// to 16 bits, while unsigned bytes and 32-bit floats keep their size. The test values are one step
// of an 8-bit sample, so they survive even the narrowest case exactly. A 24-bit size is refused.
TEST(AiffWrite, EncodingsAreForcedToSignedPcm)
{
    temp_dir dir;
    struct encoding_case {
        signal_info info;
        int8_t size;
    } cases[] = {
        {{8000, SIZE_BYTE, ENCODING_ULAW, 1, 0}, SIZE_WORD},
        {{8000, SIZE_BYTE, ENCODING_ALAW, 1, 0}, SIZE_WORD},
        {{8000, SIZE_BYTE, ENCODING_UNSIGNED, 1, 0}, SIZE_BYTE},
        {{8000, SIZE_DWORD, ENCODING_FLOAT, 1, 0}, SIZE_DWORD},
    };
    for (const encoding_case &c : cases) {
        write_aiff(dir.file("e.aiff"), c.info, {1 << 24, -(1 << 24)});
        aiff_read_result r = read_aiff(dir.file("e.aiff"));
        ASSERT_TRUE(r.opened) << r.messages;
        EXPECT_EQ(r.info.size, c.size);
        EXPECT_EQ(r.samples, (std::vector<audio_sample>{1 << 24, -(1 << 24)}));
    }
    signal_info wide = {8000, SIZE_24BIT, ENCODING_SIGNED, 1, 0};
    testing::internal::CaptureStderr();
    // The stream is opened directly, not through write_aiff, so that only this call's messages are
    // captured and the null result can be seen.
    sound_stream *s = open_write(dir.file("x.aiff").c_str(), &wide, "aiff", "", nullptr, nullptr);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(messages.find("unsupported output encoding/size for AIFF header"), std::string::npos);
}

TEST(AiffPipe, WritingToAPipeKeepsThePlaceholderHeader)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The library opens by name, and this path leads to the pipe's write end. The whole file is 64
    // bytes and fits in the pipe's buffer, so writing does not block although nobody is reading
    // yet.
    std::string path = "/proc/self/fd/" + std::to_string(fds[1]);
    signal_info info = {8000, SIZE_WORD, ENCODING_SIGNED, 1, 0};
    sound_stream *s = open_write(path.c_str(), &info, "aiff", "", nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    std::vector<audio_sample> samples = words({1, 2, 3, -4, 5});
    EXPECT_EQ(stream_write(s, samples.data(), 5), 5);
    // Closing reports that the header could not be rewritten, though all samples have been sent. A
    // caller that writes to pipes has to tell this case, marked ERR_PERM, from a real failure.
    EXPECT_EQ(stream_close(s), STATUS_EOF);
    EXPECT_EQ(s->error_number, ERR_PERM);
    EXPECT_STREQ(s->error_text, "Non-seekable file.");
    stream_free(s);
    // The read loop below ends only when no write end is open, so keeping this one would make it
    // wait forever.
    close(fds[1]);
    std::string bytes;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        bytes.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    ASSERT_EQ(bytes.size(), 54u + 10u);
    // Offset 22 is the frame count: 12 bytes of form, 8 of chunk header and 2 of channels come
    // before it. The placeholder byte length is divided by 2 because a mono 16-bit frame has two
    // bytes.
    EXPECT_EQ(bytes.substr(22, 4), be32(0x7F000000 / 2));

    // A reader that takes the placeholder lengths decodes every sample.
    temp_dir dir;
    write_file(dir.file("p.aiff"), bytes);
    EXPECT_EQ(sndfile_decode(dir.file("p.aiff")), std::vector<int>(samples.begin(), samples.end()));
}

// Chunks behind the samples cannot be fetched ahead of time from a pipe, so loops or comments
// there are lost and must be reported, with an extra line for "MARK".
TEST(AiffPipe, ReadingFromAPipeWarnsAboutTailChunks)
{
    temp_dir dir;
    std::string bytes = form(comm(1, 3, 16, extended80(8000)) + ssnd(pack_be16({1, 2, 3})) +
                             iff_chunk("MARK", be16(0)) + iff_chunk("ANNO", "late"));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // With the write end closed, the reader meets the end of the data after the last chunk instead
    // of waiting for more.
    close(fds[1]);
    std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
    aiff_read_result r = read_aiff(path);
    close(fds[0]);
    ASSERT_TRUE(r.opened) << r.messages;
    EXPECT_EQ(r.samples, words({1, 2, 3}));
    EXPECT_NE(r.messages.find("Ignoring AIFF tail chunk: 'MARK', 2 bytes long\n"),
              std::string::npos)
        << r.messages;
    EXPECT_NE(r.messages.find("       You're stripping MIDI/loop info!\n"), std::string::npos);
    EXPECT_NE(r.messages.find("Ignoring AIFF tail chunk: 'ANNO', 4 bytes long\n"),
              std::string::npos);
}

TEST(AiffRead, SeekGoesToWholeFrames)
{
    temp_dir dir;
    write_file(dir.file("s.aiff"),
               form(comm(2, 4, 16, extended80(8000)) + ssnd(pack_be16({0, 1, 2, 3, 4, 5, 6, 7}))));
    sound_stream *s = open_read(dir.file("s.aiff").c_str(), nullptr, "aiff");
    ASSERT_NE(s, nullptr);
    // Position 3 is the second channel of frame 1. Starting there would exchange the channels, so
    // the seek moves on to sample 4, the start of frame 2, and 4 of the 8 samples remain to be
    // read.
    EXPECT_EQ(stream_seek(s, 3, 0), 0);
    audio_sample v[8];
    EXPECT_EQ(stream_read(s, v, 8), 4);
    EXPECT_EQ(v[0], 4 << 16);
    EXPECT_EQ(v[3], 7 << 16);
    stream_close(s);
    stream_free(s);
}

TEST(AiffCrossCheck, TarnelReadsWhatLibsndfileWrites)
{
    temp_dir dir;
    // An odd number of frames, filled by multiplying the index and keeping the low 32 bits, so
    // values are spread over the whole range and both signs occur.
    std::vector<int> data(3001 * 2);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<int>((static_cast<int64_t>(i) * 2654435761u) & 0xFFFFFFFF);
    struct sndfile_case {
        const char *name;
        int format;
    } cases[] = {
        {"pcm8", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8},
        {"pcm16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"pcm32", SF_FORMAT_AIFF | SF_FORMAT_PCM_32},
        {"sowt16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
    };
    for (const sndfile_case &c : cases) {
        std::string path = dir.file(std::string(c.name) + ".aiff");
        SF_INFO info{};
        info.samplerate = 22050;
        info.channels = 2;
        info.format = c.format;
        SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr) << c.name << sf_strerror(nullptr);
        sf_set_string(f, SF_STR_COMMENT, "from libsndfile");
        sf_write_int(f, data.data(), static_cast<sf_count_t>(data.size()));
        sf_close(f);
        // The reference is libsndfile's own decode and not the data array, because the 8-bit and
        // 16-bit files no longer hold the low bits.
        std::vector<int> theirs = sndfile_decode(path);
        aiff_read_result r = read_aiff(path, "auto");
        ASSERT_TRUE(r.opened) << c.name << r.messages;
        EXPECT_EQ(r.info.rate, 22050u) << c.name;
        EXPECT_EQ(r.info.channels, 2) << c.name;
        EXPECT_EQ(r.length, data.size()) << c.name;
        EXPECT_EQ(std::vector<int>(r.samples.begin(), r.samples.end()), theirs) << c.name;
    }
}

TEST(AiffCrossCheck, LibsndfileReadsWhatTarnelWrites)
{
    temp_dir dir;
    // 2999 frames of three channels are 8997 samples, so the 8-bit file has an odd number of sound
    // bytes and covers the padding of that chunk.
    std::vector<audio_sample> samples(2999 * 3);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] =
            static_cast<audio_sample>((static_cast<int64_t>(i) * 2246822519u) & 0xFFFFFFFF);
    const struct {
        int8_t size;
        int subtype;
        // Keeps the bits that fit the output size, which means samples must be cut and not
        // rounded. Sample 1 is 0x85EBCA77 and has to come back as 0x85000000 from 8 bits and
        // 0x85EB0000 from 16.
        uint32_t mask;
    } cases[] = {
        {SIZE_BYTE, SF_FORMAT_PCM_S8, 0xFF000000},
        {SIZE_WORD, SF_FORMAT_PCM_16, 0xFFFF0000},
        {SIZE_DWORD, SF_FORMAT_PCM_32, 0xFFFFFFFF},
    };
    for (const auto &c : cases) {
        signal_info info = {11025, c.size, ENCODING_SIGNED, 3, 0};
        std::string path = dir.file("t.aiff");
        write_aiff(path, info, samples, "a comment");
        SF_INFO sinfo{};
        std::vector<int> theirs = sndfile_decode(path, &sinfo);
        EXPECT_EQ(sinfo.format, SF_FORMAT_AIFF | c.subtype);
        EXPECT_EQ(sinfo.samplerate, 11025);
        EXPECT_EQ(sinfo.channels, 3);
        ASSERT_EQ(theirs.size(), samples.size());
        // The sizes were checked just before, so the index is valid for both vectors. The first
        // mismatch ends the test, which avoids thousands of repeated failures.
        for (size_t i = 0; i < samples.size(); i++)
            ASSERT_EQ(static_cast<uint32_t>(theirs[i]), static_cast<uint32_t>(samples[i]) & c.mask)
                << static_cast<int>(c.size) << " " << i;
    }
}
