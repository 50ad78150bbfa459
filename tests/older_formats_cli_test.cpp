// The older sample formats (AVR, IRCAM, SNDT, MAUD, TX16W) through the built
// program: damaged files refused with their message and status 2, found by
// content where the format has a magic word, and a round trip through each
// format named by the output's extension.
#include "older_formats_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace
{

using namespace older_formats;

std::string host32(uint32_t v)
{
    std::string b(4, '\0');
    memcpy(b.data(), &v, 4);
    return b;
}

std::string ircam(float rate, uint32_t pack)
{
    float r = rate;
    uint32_t bits;
    memcpy(&bits, &r, 4);
    std::string h = std::string("\x64\xA3\x01\x00", 4) + host32(bits) + host32(1) + host32(pack);
    return h + std::string(1024 - h.size(), '\0') + "\0\0\0\0";
}

std::string maud(uint32_t clock, uint16_t divisor, uint16_t channel_information)
{
    std::string mhdr = be32(0) + be16(16) + be16(16) + be32(clock) + be16(divisor) +
                       be16(channel_information) + be16(channel_information + 1) + be16(0) +
                       std::string(12, '\0');
    std::string chunks = iff_chunk("MHDR", mhdr) + iff_chunk("MDAT", "\0\0\0\0");
    return iff_form("MAUD", chunks);
}

std::string avr(uint16_t resolution)
{
    std::string h = "2BIT" + std::string(8, '\0') + be16(0) + be16(resolution) + be16(0) +
                    be16(0xFFFF) + be16(0xFFFF) + be32(8000);
    return h + std::string(128 - h.size(), '\0') + "\0\0";
}

std::string txw_header()
{
    return std::string("LM8953", 6) + std::string(10, '\0') +
           std::string("\0\0\x7F\x7F\x7F\x7F\xC9\x01\x40\0\x06\x40\0\x52\0\0", 16);
}

TEST(OlderFormatsCli, RefusesDamagedFilesWithTheirMessage)
{
    struct bad {
        const char *type; // null: found by content
        std::string bytes;
        const char *message;
    };
    const bad cases[] = {
        {nullptr, maud(44100, 1, 2), "MAUD: unsupported number of channels in file"},
        {nullptr, maud(44100, 0, 0), "MAUD: frequency denominator == 0, failed"},
        {nullptr, maud(1, 2, 0), "sampling rate was not specified"},
        {nullptr, avr(12), "AVR: unsupported sample resolution"},
        {"sf", ircam(8000, 3), "Soundfile input: unknown format 0x3"},
        {"sf", ircam(NAN, 2), "Soundfile input: invalid sample rate"},
        {"sndt", std::string("\0\0", 2) + le16(3000) + "\0\0\0\0\x80",
         "SND: sample rate out of range"},
        {"txw", txw_header().substr(0, 20), "txw input file is shorter than its 32-byte header"},
    };
    temp_dir dir;
    std::string out = dir.file("out.sw");
    for (const bad &c : cases) {
        std::string path = dir.file("bad");
        write_file(path, c.bytes);
        std::vector<std::string> args;
        for (int i = 0; i < 2; i++) {
            if (c.type) {
                args.push_back("-t");
                args.push_back(c.type);
            }
            args.push_back(path);
        }
        args.push_back(out);
        run_result r = run_tarnel(args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(out));
    }
}

// The arguments that copy one input to an output: the same input twice,
// the second weighted 0.
std::vector<std::string> copy_args(const std::vector<std::string> &input,
                                   const std::vector<std::string> &output)
{
    std::vector<std::string> args = {"-v", "1"};
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), {"-v", "0"});
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), output.begin(), output.end());
    return args;
}

// Each format written by extension and read back by content or by type:
// lossless where the format holds 16 bits, else the top bits. The output
// keeps the rate read back (TX16W knows only its own three rates).
TEST(OlderFormatsCli, RoundTripsThroughEachFormat)
{
    struct trip {
        const char *extension;
        bool found_by_content;
        int bits;
    };
    const trip trips[] = {
        {"avr", true, 16}, {"sf", false, 16},  {"maud", true, 16},
        {"sndt", true, 8}, {"txw", false, 12},
    };
    temp_dir dir;
    std::vector<int16_t> samples = tone(5000, 11);
    std::string in = dir.file("in.sw");
    write_file(in, pack_le16(samples));
    for (const trip &t : trips) {
        std::string mid = dir.file(std::string("mid.") + t.extension);
        run_result r = run_tarnel(copy_args({"-t", "sw", "-r", "16000", "-c", "1", in}, {mid}));
        ASSERT_EQ(r.status, 0) << t.extension << r.err;
        std::string back = dir.file("back.sl");
        std::vector<std::string> input = {mid};
        if (!t.found_by_content)
            input = {"-t", t.extension, mid};
        r = run_tarnel(copy_args(input, {"-t", "sl", back}));
        ASSERT_EQ(r.status, 0) << t.extension << r.err;
        std::vector<int32_t> got = unpack_le32(read_file(back));
        ASSERT_GE(got.size(), samples.size()) << t.extension;
        got.resize(samples.size());
        EXPECT_EQ(got, widened(samples, t.bits)) << t.extension;
    }
}

// A file that may not grow past 4 KiB: a write fails inside the run (a long
// input) or only when the output is closed (a short one). Either way the
// run ends with status 2 and says why.
TEST(OlderFormatsCli, AFailedWriteEndsTheRunWithStatus2)
{
    temp_dir dir;
    for (size_t samples : {size_t(5000), size_t(40000)}) {
        std::string in = dir.file("in.sw");
        write_file(in, pack_le16(tone(samples)));
        for (const char *extension : {"avr", "sf", "maud", "sndt", "txw"}) {
            std::string out = dir.file(std::string("out.") + extension);
            run_result r = run_program(
                {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" \"$@\"", TARNEL_BINARY,
                 "-t", "sw", "-r", "8000", in, "-t", "sw", "-r", "8000", in, out});
            EXPECT_EQ(r.status, 2) << extension << " " << samples;
            EXPECT_NE(r.err.find("tarnel: "), std::string::npos) << extension << " " << r.err;
        }
    }
}

} // namespace
