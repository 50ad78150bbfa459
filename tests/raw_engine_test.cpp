// The raw sample engine: every conversion of the table, its edge values,
// the staging buffer's end-of-data rules, and the G.711 tables.
#include "codecs/g711.h"
#include "codecs/raw.h"
#include "io.h"
#include "stream.h"
#include "support.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace
{

// Decodes stored bytes with the routine for size/encoding/swap.
std::vector<audio_sample> decode(int size, int encoding, bool swap, const std::string &bytes)
{
    raw_decoder d = raw_decoder_for(size, encoding, swap);
    EXPECT_NE(d, nullptr);
    // Integer division drops a trailing partial word, so the routine is asked for whole samples
    // only.
    std::vector<audio_sample> out(bytes.size() / static_cast<size_t>(size));
    // EXPECT_NE records a failure but carries on, so this guard keeps a null routine from being
    // called; the result is then all zeros.
    if (d)
        d(out.data(), reinterpret_cast<const uint8_t *>(bytes.data()), out.size());
    return out;
}

// Counterpart of decode: each sample yields exactly size bytes, so the output is sized before the
// routine runs and the routine never has to grow it.
std::string encode(int size, int encoding, bool swap, const std::vector<audio_sample> &in)
{
    raw_encoder e = raw_encoder_for(size, encoding, swap);
    EXPECT_NE(e, nullptr);
    std::string out(in.size() * static_cast<size_t>(size), '\0');
    if (e)
        e(reinterpret_cast<uint8_t *>(out.data()), in.data(), in.size());
    return out;
}

// Takes ints so that values above 0x7F need no cast at the call, and appends one by one so that
// zero bytes stay in the string.
std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int v : b)
        s.push_back(static_cast<char>(v));
    return s;
}

// Bytes are in host order, which is what the routines expect when swap is false.
std::string float_bytes(float f)
{
    std::string s(4, '\0');
    memcpy(s.data(), &f, 4);
    return s;
}

} // namespace

TEST(RawEngine, ByteDecoding)
{
    // The offset is removed by flipping the top bit and the byte lands in the top 8 bits: 0xFF
    // becomes 0x7F, hence 0x7F000000.
    EXPECT_EQ(decode(1, ENCODING_UNSIGNED, false, bytes({0x80, 0xFF, 0x00})),
              (std::vector<audio_sample>{0, 0x7F000000, SAMPLE_MIN}));
    EXPECT_EQ(decode(1, ENCODING_SIGNED, false, bytes({0x7F, 0xFF})),
              (std::vector<audio_sample>{0x7F000000, -(1 << 24)}));
    // u-law has two codes for zero, 0x7F and 0xFF. The factor 65536 places a 16-bit table value in
    // the upper half of a sample.
    EXPECT_EQ(decode(1, ENCODING_ULAW, false, bytes({0x7F, 0xFF, 0x00, 0x80})),
              (std::vector<audio_sample>{0, 0, -32124 * 65536, 32124 * 65536}));
    // A-law has no code for zero; the values nearest to it are 8 and -8.
    EXPECT_EQ(decode(1, ENCODING_ALAW, false, bytes({0x2A, 0xAA, 0xD5, 0x55})),
              (std::vector<audio_sample>{-32256 * 65536, 32256 * 65536, 8 * 65536, -8 * 65536}));
    // Bit-reversed codes: 0x01 reversed is 0x80.
    EXPECT_EQ(decode(1, ENCODING_INV_ULAW, false, bytes({0x01})),
              (std::vector<audio_sample>{32124 * 65536}));
}

TEST(RawEngine, EncodingOfExtremes)
{
    // -1 shows the rounding direction: dropping low bits goes toward minus infinity, so it stays
    // -1 at each integer width and takes the first negative G.711 code, not the code of zero.
    const std::vector<audio_sample> in{SAMPLE_MAX, -1};
    EXPECT_EQ(encode(1, ENCODING_UNSIGNED, false, in), bytes({0xFF, 0x7F}));
    EXPECT_EQ(encode(1, ENCODING_SIGNED, false, in), bytes({0x7F, 0xFF}));
    EXPECT_EQ(encode(1, ENCODING_ULAW, false, in), bytes({0x80, 0x7E}));
    EXPECT_EQ(encode(1, ENCODING_ALAW, false, in), bytes({0xAA, 0x55}));
    EXPECT_EQ(encode(1, ENCODING_INV_ALAW, false, in), bytes({0x55, 0xAA}));
    EXPECT_EQ(encode(2, ENCODING_SIGNED, false, in), bytes({0xFF, 0x7F, 0xFF, 0xFF}));
    EXPECT_EQ(encode(2, ENCODING_UNSIGNED, false, in), bytes({0xFF, 0xFF, 0xFF, 0x7F}));
    EXPECT_EQ(encode(4, ENCODING_UNSIGNED, false, {0}), bytes({0, 0, 0, 0x80}));
}

TEST(RawEngine, WordsAndByteOrder)
{
    // Big-endian unsigned 0x8000 read with swap on a little-endian host is 0.
    EXPECT_EQ(decode(2, ENCODING_UNSIGNED, true, bytes({0x80, 0x00})),
              (std::vector<audio_sample>{0}));
    EXPECT_EQ(decode(2, ENCODING_SIGNED, true, bytes({0x12, 0x34})),
              (std::vector<audio_sample>{0x12340000}));
    EXPECT_EQ(decode(4, ENCODING_SIGNED, true, bytes({1, 2, 3, 4})),
              (std::vector<audio_sample>{0x01020304}));
    EXPECT_EQ(encode(4, ENCODING_SIGNED, true, {0x01020304}), bytes({1, 2, 3, 4}));
    // A double is reversed as 8 bytes.
    std::string plain = encode(8, ENCODING_FLOAT, false, {1 << 30});
    // Encoding divides by 2^31, so 1 << 30 is stored as 0.5, a value a double holds exactly and
    // that can be compared without tolerance.
    std::string swapped = encode(8, ENCODING_FLOAT, true, {1 << 30});
    EXPECT_EQ(std::string(plain.rbegin(), plain.rend()), swapped);
    double d;
    memcpy(&d, plain.data(), 8);
    EXPECT_EQ(d, 0.5);
}

// Decoding multiplies by 2^31 - 1 and truncates, so 0.5 gives 1073741823.5 and then 1073741823.
// Encoding divides by 2^31. SAMPLE_MIN is therefore stored as -1.0 but reads back as -2147483647,
// one above where it began.
TEST(RawEngine, FloatScalingIsAsymmetric)
{
    std::string in = float_bytes(1.0f) + float_bytes(-1.0f) + float_bytes(0.5f);
    EXPECT_EQ(decode(4, ENCODING_FLOAT, false, in),
              (std::vector<audio_sample>{2147483647, -2147483647, 1073741823}));
    EXPECT_EQ(encode(4, ENCODING_FLOAT, false, {SAMPLE_MIN, 1 << 30}),
              float_bytes(-1.0f) + float_bytes(0.5f));
}

// Converting an out-of-range or NaN float to an integer is undefined in C++, so the limits must be
// applied before the conversion. Negative overflow gives SAMPLE_MIN, although -1.0 itself decodes
// to -2147483647.
TEST(RawEngine, FloatsBeyondFullScaleSaturate)
{
    std::string in = float_bytes(2.0f) + float_bytes(-7.5f) + float_bytes(INFINITY) +
                     float_bytes(-INFINITY) + float_bytes(NAN);
    EXPECT_EQ(decode(4, ENCODING_FLOAT, false, in),
              (std::vector<audio_sample>{SAMPLE_MAX, SAMPLE_MIN, SAMPLE_MAX, SAMPLE_MIN, 0}));
}

// Floats are left out: their scaling differs on the way in and out.
TEST(RawEngine, RoundTripEveryPairKeepsTheUpperBits)
{
    struct pair_case {
        int size, encoding;
        int kept_bits;
    };
    const pair_case pairs[] = {{1, ENCODING_UNSIGNED, 8},  {1, ENCODING_SIGNED, 8},
                               {2, ENCODING_UNSIGNED, 16}, {2, ENCODING_SIGNED, 16},
                               {4, ENCODING_UNSIGNED, 32}, {4, ENCODING_SIGNED, 32}};
    std::vector<audio_sample> in;
    // The counter is 64 bits wide because the last step goes past SAMPLE_MAX. The extra 13 in the
    // step varies the low bits, so the narrower formats really have something to discard.
    for (int64_t v = SAMPLE_MIN; v <= SAMPLE_MAX; v += 65536 * 251 + 13)
        in.push_back(static_cast<audio_sample>(v));
    for (bool swap : {false, true})
        for (const pair_case &p : pairs) {
            // The same swap is used both ways, so byte order cancels out here; WordsAndByteOrder
            // pins the actual order of the bytes.
            auto out = decode(p.size, p.encoding, swap, encode(p.size, p.encoding, swap, in));
            ASSERT_EQ(out.size(), in.size());
            // For 8 kept bits this is ~0x00FFFFFF, or 0xFF000000. Masking the two's complement
            // pattern rounds negative values down, as the encoders do.
            uint32_t mask = p.kept_bits == 32 ? 0xFFFFFFFFu : ~((1u << (32 - p.kept_bits)) - 1);
            for (size_t i = 0; i < in.size(); i++)
                ASSERT_EQ(static_cast<uint32_t>(out[i]), static_cast<uint32_t>(in[i]) & mask)
                    << p.size << "/" << p.encoding << " swap " << swap << " at " << in[i];
        }
}

TEST(G711, TablesMatchTheReferenceCoder)
{
    // The encoder tables are indexed by signed values, 14-bit for u-law (-8192 to 8191) and 13-bit
    // for A-law (-4096 to 4095), so negative subscripts are valid.
    EXPECT_EQ(linear_to_ulaw[0], 0xFF);
    EXPECT_EQ(linear_to_ulaw[1], 0xFE);
    EXPECT_EQ(linear_to_ulaw[-1], 0x7E);
    EXPECT_EQ(linear_to_ulaw[8191], 0x80);
    EXPECT_EQ(linear_to_ulaw[-8192], 0x00);
    EXPECT_EQ(linear_to_alaw[0], 0xD5);
    EXPECT_EQ(linear_to_alaw[1], 0xD5);
    EXPECT_EQ(linear_to_alaw[-1], 0x55);
    EXPECT_EQ(linear_to_alaw[4095], 0xAA);
    EXPECT_EQ(linear_to_alaw[-4096], 0x2A);
    EXPECT_EQ(bit_reverse[0x01], 0x80);
    EXPECT_EQ(bit_reverse[0x02], 0x40);
    EXPECT_EQ(bit_reverse[0x03], 0xC0);
    // Every code decodes and re-encodes to itself, apart from u-law's
    // negative zero 0x7F, whose value 0 encodes as 0xFF.
    for (int c = 0; c < 256; c++) {
        // The decoder tables give 16-bit values, so they are shifted down to the encoder's index
        // width: code 0x80 is 32124, and 32124 >> 2 is 8031, which encodes to 0x80 again. A-law
        // drops 3 bits.
        int u = linear_to_ulaw[ulaw_to_linear[c] >> 2];
        EXPECT_EQ(u, c == 0x7F ? 0xFF : c) << c;
        EXPECT_EQ(linear_to_alaw[alaw_to_linear[c] >> 3], c) << c;
    }
}

// A stream reading a file through the raw engine, as a handler would.
struct raw_file {
    temp_dir dir;
    sound_stream s{};
    raw_file(const std::string &content, int size, int encoding)
    {
        write_file(dir.file("in"), content);
        s.fp = fopen(dir.file("in").c_str(), "rb");
        s.seekable = 1;
        s.info = {8000, static_cast<int8_t>(size), static_cast<int8_t>(encoding), 1, 0};
        // Starting succeeds even for a size and encoding that cannot be converted;
        // RefusalsAtFirstRead relies on this, since the refusal comes with the first read.
        EXPECT_EQ(kx_rawstartread(&s), 0);
    }
    // Reading is stopped while fp is still open, and the file is closed before dir, a member, is
    // destroyed.
    ~raw_file()
    {
        kx_rawstopread(&s);
        fclose(s.fp);
    }
};

// 8193 bytes hold 4096 two-byte samples and one byte over. The first read comes back short, and
// later ones give -1, even for a request of 0. error_number stays 0, which tells the end of data
// from a failure.
TEST(RawEngine, OddTrailingByteIsNeverReturned)
{
    raw_file f(std::string(8193, '\x01'), 2, ENCODING_SIGNED);
    std::vector<audio_sample> buf(10000);
    EXPECT_EQ(kx_rawread(&f.s, buf.data(), 10000), 4096);
    EXPECT_EQ(buf[4095], 0x01010000);
    EXPECT_EQ(kx_rawread(&f.s, buf.data(), 10000), -1);
    EXPECT_EQ(kx_rawread(&f.s, buf.data(), 0), -1);
    EXPECT_EQ(f.s.error_number, 0);
}

TEST(RawEngine, ReadsAcrossRefillsInSmallRequests)
{
    std::vector<int16_t> words(9000);
    // The products pass 32767 from index 4682 on and wrap to -32762, so both signs are read.
    for (size_t i = 0; i < words.size(); i++)
        words[i] = static_cast<int16_t>(i * 7);
    raw_file f(pack_le16(words), 2, ENCODING_SIGNED);
    std::vector<audio_sample> buf(9000);
    // Before the end of data has been met, an empty request gives 0, not -1.
    EXPECT_EQ(kx_rawread(&f.s, buf.data(), 0), 0);
    size_t got = 0;
    for (;;) {
        // 777 does not divide 9000, so the requests drift against the buffer's boundaries and the
        // last one can only be filled in part.
        long n = kx_rawread(&f.s, buf.data() + got, 777);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ASSERT_EQ(got, 9000u);
    for (size_t i = 0; i < words.size(); i++)
        ASSERT_EQ(buf[i], words[i] * 65536);
}

TEST(RawEngine, RefusalsAtFirstRead)
{
    std::vector<audio_sample> buf(4);
    struct refusal {
        int size, encoding;
        const char *text;
    };
    // Size 3 is refused for the size itself; the other sizes exist but have no routine for the
    // encoding, which gives the second text.
    const refusal cases[] = {
        {3, ENCODING_SIGNED, "Do not support this data size for this handler"},
        {2, ENCODING_ULAW, "Do not support this encoding for this data size"},
        {1, ENCODING_FLOAT, "Do not support this encoding for this data size"},
        {4, ENCODING_ADPCM, "Do not support this encoding for this data size"},
    };
    for (const refusal &c : cases) {
        // Eight bytes are enough data for the read, so -1 must come from the refusal and not from
        // the end of the file.
        raw_file f("abcdefgh", c.size, c.encoding);
        EXPECT_EQ(kx_rawread(&f.s, buf.data(), 4), -1);
        EXPECT_EQ(f.s.error_number, ERR_FORMAT);
        EXPECT_STREQ(f.s.error_text, c.text);
    }
    raw_file f("abcd", 2, ENCODING_SIGNED);
    EXPECT_EQ(kx_rawread(&f.s, buf.data(), -1), -1);
    EXPECT_STREQ(f.s.error_text, "kx_rawread requires positive sizes");
}

TEST(RawEngine, SeekRoundsUpToWholeFrames)
{
    raw_file f(pack_le16({0, 1, 2, 3, 4, 5, 6, 7}), 2, ENCODING_SIGNED);
    f.s.info.channels = 2;
    std::vector<audio_sample> buf(8);
    // Reading one sample first fills the staging buffer, so the seek has stale data to discard.
    EXPECT_EQ(kx_rawread(&f.s, buf.data(), 1), 1);
    // Offsets count samples, not frames. With two channels, 3 rounds up to 4, and 4 samples of 2
    // bytes put the file at byte 8, leaving samples 4 to 7 to read.
    EXPECT_EQ(kx_rawseek(&f.s, 3), 0);
    EXPECT_EQ(io_tell(&f.s), 8);
    // The seek dropped what the reader had buffered.
    EXPECT_EQ(kx_rawread(&f.s, buf.data(), 8), 4);
    EXPECT_EQ(buf[0], 4 * 65536);
    f.s.info.size = 3;
    // An unsupported size is reported by returning the error code itself, where the reader returns
    // -1.
    EXPECT_EQ(kx_rawseek(&f.s, 0), ERR_NOTSUP);
    EXPECT_STREQ(f.s.error_text, "Can't seek this data size");
}

TEST(RawEngine, FailedFlushIsReported)
{
    sound_stream s{};
    // On Linux this device opens normally but fails every write with ENOSPC.
    s.fp = fopen("/dev/full", "wb");
    ASSERT_NE(s.fp, nullptr);
    // Without stdio buffering the failure shows up in the write itself instead of at a later flush
    // or close. setvbuf has to come before any other operation on the file.
    setvbuf(s.fp, nullptr, _IONBF, 0);
    s.info = {8000, 2, ENCODING_SIGNED, 1, 0};
    ASSERT_EQ(kx_rawstartwrite(&s), 0);
    // 8192 samples make 16384 bytes, enough to force a flush during the call rather than only at
    // the stop.
    std::vector<audio_sample> buf(8192, 1 << 20);
    long n = kx_rawwrite(&s, buf.data(), 8192);
    EXPECT_LT(n, 8192);
    EXPECT_EQ(s.buffer_eof, 1);
    EXPECT_EQ(s.error_number, ENOSPC);
    EXPECT_STREQ(s.error_text, WRITE_ERROR_TEXT);
    // After a failed flush buffer_eof stays set and further writes accept nothing; the stop call
    // reports the failure as well.
    EXPECT_EQ(kx_rawwrite(&s, buf.data(), 10), 0);
    EXPECT_EQ(kx_rawstopwrite(&s), -1);
    fclose(s.fp);
}
