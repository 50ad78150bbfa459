// TX16W reading (12-bit unpacking, rates from codes and markers, damaged
// headers) and writing (packing across calls, padding, attack and loop
// lengths, the sampler's limit), with the packing checked against an
// independent Python fixture.
#include "messages.h"
#include "older_formats_support.h"
#include "wav_support.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{

using namespace older_formats;
using wav_test::signal;
using wav_test::tarnel_read;

// Builds the 32 bytes: the filetype filled to 16, seven fixed bytes, the rate code at 23, the
// attack length at 24 to 26 and the loop length at 27 to 29, then two zeros. Both lengths start as
// 64. The filetype may have at most 16 characters, or the fill count would wrap below zero.
std::string txw_header(uint8_t code, uint8_t attack_top = 0, uint8_t loop_top = 0,
                       const std::string &filetype = std::string("LM8953\0", 7))
{
    std::string h = filetype + std::string(16 - filetype.size(), '\0') +
                    std::string("\0\0\x7F\x7F\x7F\x7F\xC9", 7) + char(code) + '\x40' + '\0' +
                    char(attack_top) + '\x40' + '\0' + char(loop_top) + std::string(2, '\0');
    return h;
}

// Writes samples through the library in calls of `call` samples; returns
// the file's bytes, or "" when the open failed.
std::string write_txw(const std::string &path, uint32_t rate, const std::vector<audio_sample> &v,
                      size_t call = 8192)
{
    signal_info info = signal(rate, SIZE_WORD, ENCODING_SIGNED, 1);
    sound_stream *s = open_write(path.c_str(), &info, "txw", nullptr, nullptr, nullptr);
    if (!s)
        return "";
    for (size_t at = 0; at < v.size(); at += call) {
        long n = static_cast<long>(std::min(call, v.size() - at));
        EXPECT_EQ(stream_write(s, v.data() + at, n), n);
    }
    // The file is read back only after the close, because the header is written when the stream
    // stops.
    EXPECT_EQ(stream_close(s), 0);
    stream_free(s);
    return read_file(path);
}

// Values sit in the top 12 bits with zeros below, so packing loses nothing and tests can compare
// exactly. The step 37 is odd, so the sequence (5, 42, 79, ...) repeats only after 4096 samples,
// and a shifted or dropped sample shows.
std::vector<audio_sample> twelve_bit_ramp(size_t n)
{
    std::vector<audio_sample> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<audio_sample>(static_cast<uint32_t>((i * 37 + 5) & 0xFFF) << 20);
    return v;
}

// Reads a 17-bit length, low byte first. Only bit 0 of the third byte belongs to it; the other
// seven bits are the rate marker. The bytes A9 03 F6 give 0x3A9, or 937.
uint32_t length_at(const std::string &b, size_t at)
{
    return uint8_t(b[at]) | uint8_t(b[at + 1]) << 8 | (uint8_t(b[at + 2]) & 1) << 16;
}

TEST(TxwFormat, ReadsPackedTwelveBitPairs)
{
    temp_dir dir;
    std::string path = dir.file("in.txw");
    // A trailing part of a pair is no sample.
    write_file(path, txw_header(2) + "\x12\x34\x56\xFF\x0F\x80" + "\x01\x02");
    // The middle byte holds both low nibbles, the first sample's on top: 12 34 56 unpacks to 0x123
    // and 0x564, and FF 0F 80 to 0xFF0 (-0x010) and 0x80F. A request of 3 samples ends inside the
    // second pair, so the reader must keep the other half for the next call.
    for (long request : {8192L, 3L}) {
        wav_test::tarnel_decoded d = tarnel_read(path, request, nullptr, "txw");
        ASSERT_TRUE(d.opened);
        EXPECT_EQ(d.info.rate, 50000u);
        EXPECT_EQ(d.info.channels, 1);
        EXPECT_EQ(d.info.size, SIZE_WORD);
        EXPECT_EQ(d.info.encoding, ENCODING_SIGNED);
        EXPECT_EQ(d.samples,
                  (std::vector<audio_sample>{0x123 << 20, 0x564 << 20, -0x010 << 20, 0x80F << 20}))
            << request;
    }
}

TEST(TxwFormat, TakesTheRateFromTheCodeOrTheMarkers)
{
    struct rate_case {
        uint8_t code, attack_top, loop_top;
        uint32_t rate;
    };
    // Codes 1 to 3 settle the rate alone. With another code the upper seven bits of the two marker
    // bytes decide, which is why 0x11 with 0x01 counts as 0x10 with 0x00. The pair 0x20 with 0x20
    // matches no marker and falls back to 33333.
    const rate_case cases[] = {
        {1, 0, 0, 33333},       {2, 0, 0, 50000},       {3, 0, 0, 16667},
        {0, 0x10, 0x00, 50000}, {9, 0x11, 0x01, 50000}, {0, 0x06, 0x53, 33333},
        {0, 0xF7, 0x52, 16667}, {0, 0x20, 0x20, 33333},
    };
    temp_dir dir;
    for (const rate_case &c : cases) {
        std::string path = dir.file("in.txw");
        write_file(path, txw_header(c.code, c.attack_top, c.loop_top) + "\1\2\3");
        wav_test::tarnel_decoded d = tarnel_read(path, 8192, nullptr, "txw");
        ASSERT_TRUE(d.opened);
        EXPECT_EQ(d.info.rate, c.rate) << int(c.code) << " " << int(c.attack_top);
    }
}

TEST(TxwFormat, RefusesDamagedHeaders)
{
    // The 20-byte file has an intact filetype, so only its length can refuse it. "LM8953X" shows
    // that the zero byte after the six characters is part of the match.
    expect_refusals(
        "txw",
        {
            {txw_header(1).substr(0, 20), "txw input file is shorter than its 32-byte header"},
            {"", "txw input file is shorter than its 32-byte header"},
            {txw_header(1, 0, 0, std::string("LM8954\0", 7)),
             "Invalid filetype ID in input file header, != LM8953"},
            {txw_header(1, 0, 0, "LM8953X"), "Invalid filetype ID in input file header, != LM8953"},
        });
}

TEST(TxwFormat, ReportsAtMostTheSixCharactersOfTheFiletype)
{
    temp_dir dir;
    std::string path = dir.file("bad.txw");
    // All 16 bytes are filled, so no zero byte ends the text; the newline right after F shows that
    // the report stops by count.
    write_file(path, txw_header(1, 0, 0, "ABCDEFGHIJKLMNOP"));
    verbose = 1;
    open_result r = try_open(path, "txw");
    verbose = 0;
    EXPECT_FALSE(r.opened);
    EXPECT_NE(r.messages.find("Found header filetype ABCDEF\n"), std::string::npos) << r.messages;
}

TEST(TxwFormat, NeedsFilesNotPipes)
{
    temp_dir dir;
    std::string in = dir.file("in.txw");
    write_file(in, txw_header(1) + "\1\2\3");
    run_result r =
        run_tarnel({"-t", "txw", "-", "-t", "txw", in, "-t", "sw", "out.sw"}, read_file(in));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("txw input file must be a file, not a pipe"), std::string::npos) << r.err;
    r = run_tarnel({"-t", "txw", in, "-t", "txw", in, "-t", "txw", "-"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Output .txw file must be a file, not a pipe"), std::string::npos)
        << r.err;
}

TEST(TxwFormat, PadsAShortSoundAndWritesTheHeaderAtStop)
{
    temp_dir dir;
    std::vector<audio_sample> v = twelve_bit_ramp(100);
    std::string b = write_txw(dir.file("out.txw"), 44100, v);
    // 32 + 150 data bytes + 84 for the 28 samples short of 128, then to 512.
    ASSERT_EQ(b.size(), 512u);
    // 44100 Hz is stored as code 2 with markers 0x10 and 0x00. Both lengths say 64, so the header
    // describes the padded 128 samples.
    EXPECT_EQ(b.substr(0, 32), std::string("LM8953", 6) + std::string(10, '\0') +
                                   std::string("\0\0\x7F\x7F\x7F\x7F\xC9\x02", 8) +
                                   std::string("\x40\x00\x10\x40\x00\x00\x00\x00", 8));
    EXPECT_EQ(b.substr(182), std::string(512 - 182, '\0'));
    // The copy is cut after the 150 data bytes, since zero padding could come back as silent
    // samples.
    std::string copy = dir.file("copy.txw");
    write_file(copy, b.substr(0, 182));
    EXPECT_EQ(tarnel_read(copy, 8192, nullptr, "txw").samples, v);
}

// Odd calls keep their last sample for the next one: the stream packs as
// one run, and only the very end is padded.
TEST(TxwFormat, PacksAcrossOddCalls)
{
    temp_dir dir;
    std::vector<audio_sample> v = twelve_bit_ramp(1001);
    std::string whole = write_txw(dir.file("whole.txw"), 22050, v);
    // Seven is odd, so pairs keep straddling the calls.
    std::string pieces = write_txw(dir.file("pieces.txw"), 22050, v, 7);
    EXPECT_EQ(pieces, whole);
    ASSERT_EQ(whole.size(), 1536u); // 32 + 1503 bytes, to a multiple of 256
    EXPECT_EQ(uint8_t(whole[23]), 3);
    // 1001 samples split into 937 for the attack and the least loop of 64. The rate 22050 becomes
    // code 3, whose markers are 0xF6 and 0x52.
    EXPECT_EQ(length_at(whole, 24), 937u);
    EXPECT_EQ(uint8_t(whole[26]), 0xF6);
    EXPECT_EQ(length_at(whole, 27), 64u);
    EXPECT_EQ(uint8_t(whole[29]), 0x52);
    std::vector<audio_sample> padded = v;
    padded.push_back(0);
    std::string copy = dir.file("copy.txw");
    write_file(copy, whole.substr(0, 32 + 1503));
    EXPECT_EQ(tarnel_read(copy, 8192, nullptr, "txw").samples, padded);
}

TEST(TxwFormat, SplitsLongSoundsIntoAttackAndLoop)
{
    struct split {
        size_t samples;
        uint32_t attack, loop;
    };
    // The attack takes up to 131008 samples, but the loop needs at least 64. For 131018 samples
    // only 10 would be left, so the attack gives up 64 and the loop gets 74.
    const split cases[] = {
        {128, 64, 64},
        {131008 + 10, 130944, 74},
        {200000, 131008, 68992},
    };
    temp_dir dir;
    for (const split &c : cases) {
        std::string b = write_txw(dir.file("out.txw"), 33000, twelve_bit_ramp(c.samples));
        EXPECT_EQ(uint8_t(b[23]), 1);
        EXPECT_EQ(length_at(b, 24), c.attack) << c.samples;
        EXPECT_EQ(length_at(b, 27), c.loop) << c.samples;
        EXPECT_EQ(uint8_t(b[26]) & 0xFE, 0x06);
        EXPECT_EQ(uint8_t(b[29]) & 0xFE, 0x52);
    }
}

// The sampler holds 262016 samples: exactly that many are stored, every
// write reports its whole count, and the header matches the file.
TEST(TxwFormat, StoresAtMostTheSamplerMemory)
{
    temp_dir dir;
    // The limit falls inside a call: 63 calls of 4097 make 258111 samples, so only 3905 of the
    // 64th are stored, though that call and the later ones must still report their full count.
    std::vector<audio_sample> v = twelve_bit_ramp(300001);
    testing::internal::CaptureStderr();
    std::string b = write_txw(dir.file("out.txw"), 50000, v, 4097);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("Sound too large for TX16W. Truncating, Loop Off\n"),
              std::string::npos);
    ASSERT_EQ(b.size(), (32u + 262016u / 2 * 3 + 255) / 256 * 256);
    EXPECT_EQ(length_at(b, 24), 131008u);
    EXPECT_EQ(length_at(b, 27), 131008u);
    std::string copy = dir.file("copy.txw");
    write_file(copy, b.substr(0, 32 + 262016 / 2 * 3));
    EXPECT_EQ(tarnel_read(copy, 8192, nullptr, "txw").samples,
              std::vector<audio_sample>(v.begin(), v.begin() + 262016));
}

// The packing as a Python fixture packs and unpacks it, independently.
TEST(TxwFormat, AgreesWithAPythonFixture)
{
    temp_dir dir;
    std::string fixture = dir.file("fixture.txw");
    // The script writes its own packed file to the first path and unpacks 96 bytes, 64 samples,
    // from the second. It prints its values first and the unpacked ones second, the order in which
    // the loop below reads the lines. The second file must therefore exist before the script runs.
    std::string script =
        "import struct,sys\n"
        "vals=[(i*577+3)&0xFFF for i in range(64)]\n"
        "h=b'LM8953'+bytes(10)+bytes([0,0,0x7f,0x7f,0x7f,0x7f,0xc9,3])+bytes([64,0,0xf6,64,0,0x52,"
        "0,0])\n"
        "d=b''.join(bytes([a>>4,((a&15)<<4)|(b&15),b>>4]) for a,b in zip(vals[0::2],vals[1::2]))\n"
        "open(sys.argv[1],'wb').write(h+d)\n"
        "print(' '.join(str(v) for v in vals))\n"
        "t=open(sys.argv[2],'rb').read()[32:32+96]\n"
        "u=[]\n"
        "for i in range(0,96,3):\n"
        "  u+=[(t[i]<<4)|(t[i+1]>>4),(t[i+2]<<4)|(t[i+1]&15)]\n"
        "print(' '.join(str(v) for v in u))\n";
    std::vector<audio_sample> ours = twelve_bit_ramp(64);
    std::string written = dir.file("ours.txw");
    write_txw(written, 16000, ours);
    write_file(dir.file("fixture.py"), script);
    run_result r = run_program({"/usr/bin/python3", dir.file("fixture.py"), fixture, written});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<audio_sample> fixture_values, unpacked_values;
    for (std::vector<audio_sample> *into : {&fixture_values, &unpacked_values}) {
        std::string line;
        std::getline(lines, line);
        std::istringstream values(line);
        // The unsigned shift carries bit 11 into the sign bit, so 0xFFF becomes -1048576.
        for (unsigned v; values >> v;)
            into->push_back(static_cast<audio_sample>(v << 20));
    }
    wav_test::tarnel_decoded d = tarnel_read(fixture, 8192, nullptr, "txw");
    EXPECT_EQ(d.info.rate, 16667u);
    EXPECT_EQ(d.samples, fixture_values);
    EXPECT_EQ(unpacked_values, ours);
}

} // namespace
