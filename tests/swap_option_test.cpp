// The byte-swap option ("-x") with formats whose header has one byte order
// and no swapped form (VOC, SMP, 8SVX, HCOM, AVR, MAUD): it swaps the 16-bit samples
// and never the header words, so that what it writes can be read back, and
// files of the format can be read with it.
#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Samples that 8-bit formats hold exactly (HCOM reads the byte 0 as 1:
// none is -128).
std::vector<int16_t> test_samples()
{
    std::vector<int16_t> v;
    for (int i = 0; i < 300; i++)
        v.push_back(static_cast<int16_t>(((i * 37) % 255 - 127) * 256));
    return v;
}

std::vector<int16_t> byte_swapped(std::vector<int16_t> v)
{
    for (int16_t &x : v)
        x = static_cast<int16_t>(static_cast<uint16_t>(x) >> 8 | static_cast<uint16_t>(x) << 8);
    return v;
}

// The 16-bit words of the file read through the program, with or without -x.
run_result read_words(const std::string &path, bool swap)
{
    std::vector<std::string> args = {"-v", "1"};
    if (swap)
        args.push_back("-x");
    args.insert(args.end(), {path, "-v", "0"});
    if (swap)
        args.push_back("-x");
    args.insert(args.end(), {path, "-t", "sw", "-"});
    return run_tarnel(args);
}

} // namespace

TEST(SwapOption, SwapsTheSamplesNeverTheHeader)
{
    struct format_case {
        const char *type;
        bool words; // 16-bit samples, which -x swaps
    } cases[] = {{"voc", true},   {"smp", true}, {"8svx", false},
                 {"hcom", false}, {"avr", true}, {"maud", true}};
    temp_dir dir;
    const std::vector<int16_t> samples = test_samples();
    const std::string in = dir.file("in.sw");
    write_file(in, pack_le16(samples));
    const std::vector<std::string> input = {"-v", "1", "-t", "sw", "-r", "11025", "-c", "1", in,
                                            "-v", "0", "-t", "sw", "-r", "11025", "-c", "1", in};
    for (const format_case &c : cases) {
        SCOPED_TRACE(c.type);
        const std::string plain = dir.file(std::string("plain.") + c.type);
        const std::string swapped = dir.file(std::string("swapped.") + c.type);
        std::vector<std::string> args = input;
        args.push_back(plain);
        ASSERT_EQ(run_tarnel(args).status, 0);
        args.back() = "-x";
        args.push_back(swapped);
        run_result w = run_tarnel(args);
        ASSERT_EQ(w.status, 0) << w.err;

        const std::string as_written = pack_le16(samples);
        const std::string reversed = pack_le16(c.words ? byte_swapped(samples) : samples);
        struct read_case {
            const std::string &path;
            bool swap;
            const std::string &expected;
        } reads[] = {
            {swapped, false, reversed},
            {swapped, true, as_written},
            {plain, true, reversed},
        };
        for (const read_case &r : reads) {
            run_result got = read_words(r.path, r.swap);
            EXPECT_EQ(got.status, 0) << r.path << (r.swap ? " -x: " : ": ") << got.err;
            EXPECT_TRUE(got.out == r.expected) << r.path << (r.swap ? " -x" : "");
        }
    }
}

// WAV has a swapped form, RIFX, which "-x" writes; on reading, the magic
// word alone decides the header's order and "-x" swaps only the samples.
TEST(SwapOption, WavReadWithItSwapsOnlyTheSamples)
{
    temp_dir dir;
    const std::vector<int16_t> samples = test_samples();
    const std::string in = dir.file("in.sw");
    write_file(in, pack_le16(samples));
    std::vector<std::string> args = {"-v", "1", "-t", "sw", "-r", "8000", "-c", "1", in,
                                     "-v", "0", "-t", "sw", "-r", "8000", "-c", "1", in};
    const std::string riff = dir.file("riff.wav"), rifx = dir.file("rifx.wav");
    args.push_back(riff);
    ASSERT_EQ(run_tarnel(args).status, 0);
    args.back() = "-x";
    args.push_back(rifx);
    ASSERT_EQ(run_tarnel(args).status, 0);
    ASSERT_EQ(read_file(rifx).substr(0, 4), "RIFX");
    for (const std::string *path : {&riff, &rifx}) {
        run_result plain = read_words(*path, false), swapped = read_words(*path, true);
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(plain.out, pack_le16(samples)) << *path;
        EXPECT_EQ(swapped.status, 0) << swapped.err;
        EXPECT_EQ(swapped.out, pack_le16(byte_swapped(samples))) << *path;
    }
}
