// Headerless files through the whole program: a 16-bit file converted to
// every raw type gives exactly the bytes the stored format requires, and
// reading each back gives exactly the kept upper bits.
#include "support.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sndfile.h>

namespace
{

// Values spread over the whole 16-bit range, both extremes included.
std::vector<int16_t> test_values()
{
    std::vector<int16_t> v{-32768, -32767, -1, 0, 1, 32766, 32767, 255, 256, -256, -257};
    for (int x = -32768; x < 32768; x += 97)
        v.push_back(static_cast<int16_t>(x));
    return v;
}

using word_fn = std::function<std::string(int16_t)>;

std::string le(uint64_t w, int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; i++)
        s.push_back(static_cast<char>((w >> (8 * i)) & 0xFF));
    return s;
}

struct raw_kind {
    const char *type;
    std::vector<std::string> options;     // output format options
    word_fn stored;                       // the stored bytes of one 16-bit value
    std::function<int16_t(int16_t)> back; // what reading the file back gives
};

int16_t keep_high_byte(int16_t x)
{
    return static_cast<int16_t>(x & 0xFF00);
}

// A float stored as x / 32768 reads back as trunc(x / 32768 * (2^31 - 1)),
// whose upper 16 bits are one below x for positive x.
int16_t float_back(int16_t x)
{
    double v = std::trunc(x / 32768.0 * 2147483647.0);
    return static_cast<int16_t>(static_cast<int64_t>(v) >> 16);
}

std::string float_word(int16_t x)
{
    float f = static_cast<float>(x / 32768.0);
    uint32_t w;
    memcpy(&w, &f, 4);
    return le(w, 4);
}

std::string double_word(int16_t x)
{
    double d = x / 32768.0;
    uint64_t w;
    memcpy(&w, &d, 8);
    return le(w, 8);
}

const std::vector<raw_kind> &linear_kinds()
{
    static const std::vector<raw_kind> kinds = {
        {"sb", {}, [](int16_t x) { return le(static_cast<uint8_t>(x >> 8), 1); }, keep_high_byte},
        {"ub",
         {},
         [](int16_t x) { return le(static_cast<uint8_t>((x >> 8) ^ 0x80), 1); },
         keep_high_byte},
        {"sw",
         {},
         [](int16_t x) { return le(static_cast<uint16_t>(x), 2); },
         [](int16_t x) { return x; }},
        {"uw",
         {},
         [](int16_t x) { return le(static_cast<uint16_t>(x ^ 0x8000), 2); },
         [](int16_t x) { return x; }},
        {"sl",
         {},
         [](int16_t x) { return le(static_cast<uint32_t>(x) << 16, 4); },
         [](int16_t x) { return x; }},
        {"raw",
         {"-u", "-l"},
         [](int16_t x) { return le((static_cast<uint32_t>(x) << 16) ^ 0x80000000u, 4); },
         [](int16_t x) { return x; }},
        {"raw", {"-f", "-l"}, float_word, float_back},
        {"raw", {"-f", "-d"}, double_word, float_back},
        {"raw",
         {"-x", "-s", "-w"},
         [](int16_t x) { return le(__builtin_bswap16(static_cast<uint16_t>(x)), 2); },
         [](int16_t x) { return x; }},
    };
    return kinds;
}

struct conversion_dir {
    temp_dir dir;
    std::vector<int16_t> values = test_values();
    std::string in = dir.file("in.sw");
    conversion_dir() { write_file(in, pack_le16(values)); }
};

// Mixes a file at volume 1 with itself at volume 0: the output is the input
// converted to the output's type.
run_result convert(const std::vector<std::string> &in_opts, const std::string &in_file,
                   const std::vector<std::string> &out_opts, const std::string &out_file)
{
    std::vector<std::string> args;
    for (const char *volume : {"1", "0"}) {
        args.insert(args.end(), {"-v", volume});
        args.insert(args.end(), in_opts.begin(), in_opts.end());
        args.push_back(in_file);
    }
    args.insert(args.end(), out_opts.begin(), out_opts.end());
    args.push_back(out_file);
    return run_tarnel(args);
}

} // namespace

TEST(RawEndToEnd, LinearTypesBothWays)
{
    conversion_dir d;
    for (const raw_kind &k : linear_kinds()) {
        std::vector<std::string> opts = k.options;
        opts.insert(opts.begin(), {"-t", k.type});
        std::string out = d.dir.file("out");
        run_result r = convert({"-t", "sw"}, d.in, opts, out);
        ASSERT_EQ(r.status, 0) << k.type << r.err;
        EXPECT_EQ(r.err, "");
        std::string expected;
        for (int16_t x : d.values)
            expected += k.stored(x);
        EXPECT_EQ(read_file(out), expected) << k.type;

        // Back to 16-bit: the same options (and the rate) describe the
        // headerless input.
        opts.insert(opts.begin(), {"-r", "8000"});
        std::string back = d.dir.file("back.sw");
        r = convert(opts, out, {"-t", "sw"}, back);
        ASSERT_EQ(r.status, 0) << k.type << r.err;
        std::vector<int16_t> expected_back;
        for (int16_t x : d.values)
            expected_back.push_back(k.back(x));
        EXPECT_EQ(unpack_le16(read_file(back)), expected_back) << k.type;
    }
}

// The G.711 types: tarnel's codes decode, through libsndfile, to the values
// tarnel itself reads back; "lu" and "la" are "ul" and "al" with every
// byte's bits reversed.
TEST(RawEndToEnd, CompandedTypesAgreeWithLibsndfile)
{
    conversion_dir d;
    struct g711_kind {
        const char *type, *reversed;
        int sf_subtype;
    };
    for (const g711_kind &k :
         {g711_kind{"ul", "lu", SF_FORMAT_ULAW}, g711_kind{"al", "la", SF_FORMAT_ALAW}}) {
        std::string out = d.dir.file(std::string("out.") + k.type);
        ASSERT_EQ(convert({"-t", "sw"}, d.in, {}, out).status, 0);
        std::string codes = read_file(out);
        ASSERT_EQ(codes.size(), d.values.size());

        std::string rev = d.dir.file(std::string("out.") + k.reversed);
        ASSERT_EQ(convert({"-t", "sw"}, d.in, {}, rev).status, 0);
        std::string rev_codes = read_file(rev);
        ASSERT_EQ(rev_codes.size(), codes.size());
        for (size_t i = 0; i < codes.size(); i++) {
            uint8_t c = static_cast<uint8_t>(codes[i]), r = 0;
            for (int b = 0; b < 8; b++)
                if (c & (1 << b))
                    r = static_cast<uint8_t>(r | (0x80 >> b));
            ASSERT_EQ(static_cast<uint8_t>(rev_codes[i]), r) << i;
        }

        SF_INFO info{};
        info.samplerate = 8000;
        info.channels = 1;
        info.format = SF_FORMAT_RAW | k.sf_subtype;
        SNDFILE *f = sf_open(out.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        std::vector<int16_t> theirs(d.values.size());
        sf_read_short(f, theirs.data(), static_cast<sf_count_t>(theirs.size()));
        sf_close(f);

        std::string back = d.dir.file("back.sw");
        ASSERT_EQ(convert({"-t", k.type}, out, {"-t", "sw"}, back).status, 0);
        EXPECT_EQ(unpack_le16(read_file(back)), theirs) << k.type;
    }
}

TEST(RawEndToEnd, CdAudioIsBigEndianAndSectorPadded)
{
    conversion_dir d;
    d.values.resize(d.values.size() / 2 * 2); // whole stereo frames
    write_file(d.in, pack_le16(d.values));
    std::string out = d.dir.file("out.cdr");
    // The input is described as CD audio so no rate or channel conversion
    // is needed.
    run_result r = convert({"-r", "44100", "-c", "2", "-t", "sw"}, d.in, {}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = pack_be16(d.values);
    size_t padded = (d.values.size() + 1175) / 1176 * 1176 * 2;
    expected.resize(padded, '\0');
    EXPECT_EQ(read_file(out), expected);
}

// A size and encoding the raw engine has no routine for would move no
// sample; such a file is refused when it is opened, an input with the
// engine's text and an output with its open failure, and an output file
// this run created or truncated is removed.
TEST(RawEndToEnd, UnconvertibleSignalsAreRefusedAtOpen)
{
    temp_dir dir;
    const std::string in = dir.file("in.raw");
    const std::string out = dir.file("out.raw");
    write_file(in, std::string(64, '\x11'));
    const std::string text = ": Do not support this encoding for this data size\n";
    const std::vector<std::string> described = {"-t", "raw", "-r", "8000", "-c", "1"};
    struct unconvertible {
        std::vector<std::string> input, output;
        std::string message;
    };
    const std::vector<unconvertible> cases = {
        {{"-d", "-s"}, {"-t", "sw"}, "tarnel: Failed reading " + in + text},
        {{"-w", "-U"}, {"-t", "sw"}, "tarnel: Failed reading " + in + text},
        {{"-b", "-f"}, {"-t", "sw"}, "tarnel: Failed reading " + in + text},
        {{"-w", "-s"}, {"-t", "raw", "-d", "-s"}, "tarnel: Failed writing " + out + text},
        {{"-w", "-s"}, {"-t", "raw", "-w", "-A"}, "tarnel: Failed writing " + out + text},
    };
    for (const unconvertible &c : cases) {
        for (bool existing : {false, true}) {
            SCOPED_TRACE(c.message + (existing ? " over an existing output" : ""));
            if (existing)
                write_file(out, "earlier contents");
            std::vector<std::string> args;
            for (int i = 0; i < 2; i++) {
                args.insert(args.end(), described.begin(), described.end());
                args.insert(args.end(), c.input.begin(), c.input.end());
                args.push_back(in);
            }
            args.insert(args.end(), c.output.begin(), c.output.end());
            args.push_back(out);
            run_result r = run_tarnel(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, c.message);
            // An input refused before the output is opened leaves it alone.
            bool output_opened = c.message.find("writing") != std::string::npos;
            EXPECT_EQ(file_exists(out), existing && !output_opened);
            remove(out.c_str());
        }
    }
}
