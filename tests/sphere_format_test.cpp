// NIST Sphere: hand-made headers (fields, options that win over them, byte
// formats, codings, damaged headers), the header the writer lays out, and
// cross-checks with ffmpeg and libsndfile.
#include "header_formats_support.h"

#include <sndfile.h>

using namespace header_formats;
using wav_test::signal;

namespace
{

// A header of the given size holding the field lines, blank-padded.
std::string sphere_header(const std::string &fields, size_t size = 1024)
{
    // The magic line and the size line take eight bytes each, so the field lines begin at byte 16.
    std::string h = "NIST_1A\n";
    std::string size_text = std::to_string(size);
    // The size is right-aligned in seven columns: 1024 gets three blanks, 1048577 none. It must
    // not exceed seven digits, as the unsigned subtraction would wrap and ask for an enormous
    // string.
    h += std::string(7 - size_text.size(), ' ') + size_text + "\n" + fields + "end_head\n";
    // Fields longer than the stated size are kept whole, not cut. The "end_head past the size"
    // case needs this: with size 40 the end_head line lands beyond byte 40.
    if (h.size() < size)
        h += std::string(size - h.size(), ' ');
    return h;
}

// Builds the field lines for sphere_header. The N in each "-sN" is counted from the string, so
// order "10" gives "-s2 10" and coding "ulaw" gives "-s4 ulaw". sample_count stays 2 whatever data
// a test appends.
std::string fields(int bytes, int channels, int rate, const std::string &order,
                   const std::string &coding = "pcm")
{
    return "sample_count -i 2\nsample_n_bytes -i " + std::to_string(bytes) + "\nchannel_count -i " +
           std::to_string(channels) + "\nsample_byte_format -s" + std::to_string(order.size()) +
           " " + order + "\nsample_rate -i " + std::to_string(rate) + "\nsample_coding -s" +
           std::to_string(coding.size()) + " " + coding + "\n";
}

} // namespace

TEST(SphereRead, HeaderFieldsDescribeTheData)
{
    temp_dir dir;
    opened r =
        read_bytes(dir, "sph", sphere_header(fields(2, 1, 16000, "10")) + pack_be16({1, -2}));
    ASSERT_TRUE(r.ok) << r.messages;
    EXPECT_EQ(r.data.info.rate, 16000u);
    EXPECT_EQ(r.data.info.size, SIZE_WORD);
    EXPECT_EQ(r.data.info.encoding, ENCODING_SIGNED);
    EXPECT_EQ(r.data.info.channels, 1);
    // The header says sample_count 2, yet the length is expected to stay 0: the count in the file
    // is not passed on as a length.
    EXPECT_EQ(r.data.length, 0u);
    EXPECT_EQ(r.data.samples, widen16({1, -2}));

    // 1-byte PCM is unsigned; a header without fields gives 1-byte data.
    r = read_bytes(dir, "sph", sphere_header(fields(1, 1, 8000, "1")) + "\x80\x81");
    EXPECT_EQ(r.data.info.encoding, ENCODING_UNSIGNED);
    // 0x80 is the midpoint of an unsigned byte and becomes 0; 0x81 lies one step above it, which
    // is 1 << 24 in a 32-bit sample.
    EXPECT_EQ(r.data.samples, (std::vector<audio_sample>{0, 1 << 24}));
    // The empty header below holds no sample_rate, so the rate comes in through the options. Size
    // and encoding stay unset there and have to come from the reader's defaults.
    signal_info rate = SIGNAL_UNSET;
    rate.rate = 8000;
    r = read_bytes(dir, "sph", sphere_header("") + "\xff", &rate);
    ASSERT_TRUE(r.ok) << r.messages;
    EXPECT_EQ(r.data.info.size, SIZE_BYTE);
    EXPECT_EQ(r.data.info.encoding, ENCODING_UNSIGNED);
}

TEST(SphereRead, OptionsWinOverTheHeader)
{
    temp_dir dir;
    // Each of the four values contradicts the header below, which says 16000 Hz, 2 bytes, u-law
    // and one channel. A value taken from the wrong side therefore shows up.
    signal_info options = signal(11025, SIZE_BYTE, ENCODING_SIGNED, 2);
    opened r = read_bytes(dir, "sph", sphere_header(fields(2, 1, 16000, "10", "ulaw")) + "\x01\xff",
                          &options);
    ASSERT_TRUE(r.ok) << r.messages;
    EXPECT_EQ(r.data.info.rate, 11025u);
    EXPECT_EQ(r.data.info.size, SIZE_BYTE);
    EXPECT_EQ(r.data.info.encoding, ENCODING_SIGNED);
    EXPECT_EQ(r.data.info.channels, 2);
    // As signed bytes 0x01 and 0xff are 1 and -1, each moved to the top byte of the sample.
    // Decoding them as u-law, as the header says, would give other values.
    EXPECT_EQ(r.data.samples, (std::vector<audio_sample>{1 << 24, -(1 << 24)}));
}

TEST(SphereRead, ByteFormatsAndCodings)
{
    temp_dir dir;
    // One byte order: the sample size, the sample_byte_format text, the stored bytes and the
    // samples they must give. 258 is 0x0102, so its two bytes differ and a missed or doubled swap
    // cannot go unnoticed. "01" and "0123" mean low byte first, "10" and "3210" high byte first.
    struct order_case {
        int bytes;
        std::string order;
        std::string data;
        std::vector<audio_sample> samples;
    } orders[] = {
        {2, "01", pack_le16({258}), widen16({258})},
        {2, "10", pack_be16({258}), widen16({258})},
        {4, "0123", std::string("\x04\x03\x02\x01", 4), {0x01020304}},
        {4, "3210", std::string("\x01\x02\x03\x04", 4), {0x01020304}},
    };
    for (const order_case &c : orders) {
        opened r =
            read_bytes(dir, "sph", sphere_header(fields(c.bytes, 1, 8000, c.order)) + c.data);
        ASSERT_TRUE(r.ok) << c.order << r.messages;
        EXPECT_EQ(r.data.samples, c.samples) << c.order;
    }
    opened r = read_bytes(dir, "sph", sphere_header(fields(1, 1, 8000, "1", "alaw")) + "\xd5");
    EXPECT_EQ(r.data.info.encoding, ENCODING_ALAW);
    // 0xd5 is the A-law code of the smallest positive value, 8 on the 16-bit scale.
    EXPECT_EQ(r.data.samples, widen16({8}));
    r = read_bytes(dir, "sph",
                   sphere_header(fields(1, 1, 8000, "1", "ulaw")) + std::string(1, '\0'));
    EXPECT_EQ(r.data.info.encoding, ENCODING_ULAW);
    // A zero byte is the most negative u-law code, -32124. The test builds it with std::string(1,
    // '\0') because appending the literal "\0" would add nothing.
    EXPECT_EQ(r.data.samples, widen16({-32124}));
}

TEST(SphereRead, DamagedHeadersAreRefused)
{
    temp_dir dir;
    // A valid field block. The cases that pair it with a wrong size or a cut file can then fail
    // for that reason alone.
    std::string good = fields(2, 1, 8000, "01");
    // Each row gives a label, the file's bytes and the message expected. Several values sit just
    // past a limit: 1048577 is one byte over 1 MiB, and 257 would turn into a valid 1 if cut to 8
    // bits. 4294967298 is 2^32 + 2 and would wrap to a valid 2 in 32 bits. Numbers beyond 64 bits
    // are reported as the nearest 64-bit limit, so they still fail the range check.
    expect_refused(
        dir, "sph",
        {
            {"magic", "NIST_1B\n   1024\n", "does not begin with magic mord 'NIST_1A'"},
            {"no size line", "NIST_1A\n", "Error reading Sphere header"},
            {"size below 16", "NIST_1A\n     15\nend_head\n", "Error reading Sphere header"},
            {"size above 1 MiB", sphere_header(good, 1048577), "Error reading Sphere header"},
            {"no end_head", "NIST_1A\n     64\n" + std::string(48, ' '),
             "Error reading Sphere header"},
            {"end_head past the size", sphere_header(good, 40), "Error reading Sphere header"},
            {"header past the file", sphere_header(good).substr(0, 500),
             "Error reading Sphere header"},
            {"shortened", sphere_header(fields(2, 1, 8000, "01", "pcm,embedded-shorten-v2.00")),
             "SPHERE format only supports ulaw and PCM data."},
            {"other coding", sphere_header(fields(2, 1, 8000, "01", "ulaw,embedded-shorten-v2.00")),
             "SPHERE format only supports ulaw and PCM data."},
            {"no channels", sphere_header(fields(2, 0, 8000, "01")), "invalid channel count: 0"},
            {"many channels", sphere_header(fields(2, 257, 8000, "01")),
             "invalid channel count: 257"},
            {"negative rate", sphere_header(fields(2, 1, -8000, "01")),
             "invalid sample rate: -8000"},
            {"zero size", sphere_header(fields(0, 1, 8000, "01")), "invalid sample size: 0"},
            {"huge size", sphere_header(fields(257, 1, 8000, "01")), "invalid sample size: 257"},
            // Numbers past 32 and 64 bits neither wrap nor pass.
            {"channels past 32 bits",
             sphere_header("channel_count -i 4294967298\nsample_rate -i 8000\n"),
             "invalid channel count: 4294967298"},
            {"size past 64 bits",
             sphere_header("sample_n_bytes -i 99999999999999999999\nsample_rate -i 8000\n"),
             "invalid sample size: 9223372036854775807"},
            {"rate past 64 bits", sphere_header("sample_rate -i -99999999999999999999\n"),
             "invalid sample rate: -9223372036854775808"},
        });
}

TEST(SphereWrite, HeaderLinesAndData)
{
    temp_dir dir;
    std::string path = dir.file("out.sph");
    // 2000 interleaved samples are 1000 stereo frames. The header must therefore say sample_count
    // 1000, while the data takes 2000 * 2 = 4000 bytes.
    std::vector<audio_sample> samples = ramp(2000);
    ASSERT_EQ(write_samples(path, "sph", signal(16000, SIZE_WORD, ENCODING_SIGNED, 2), samples), 0);
    std::string bytes = read_file(path);
    // This stops the test on a short file, because substr(1024) below throws when the string ends
    // before that offset.
    ASSERT_EQ(bytes.size(), 1024u + 4000u);
    std::string text = "NIST_1A\n   1024\nsample_count -i 1000\nsample_n_bytes -i 2\n"
                       "channel_count -i 2\nsample_byte_format -s2 01\nsample_rate -i 16000\n"
                       "sample_coding -s3 pcm\nend_head\n";
    // The rest of the 1024-byte header has to be blanks, not zero bytes.
    EXPECT_EQ(bytes.substr(0, 1024), text + std::string(1024 - text.size(), ' '));
    EXPECT_EQ(unpack_le16(bytes.substr(1024)), wav_test::upper16(samples));

    // Big-endian output (-x) says so; u-law is named.
    signal_info swapped = signal(8000, SIZE_WORD, ENCODING_SIGNED, 1);
    swapped.reverse_bytes = 1;
    // The one sample has 1 in its upper word, so the big-endian data must be the bytes 00 01. The
    // path is reused, and the file has to be read again after each write.
    ASSERT_EQ(write_samples(path, "sph", swapped, {1 << 16}), 0);
    bytes = read_file(path);
    EXPECT_NE(bytes.find("sample_byte_format -s2 10\n"), std::string::npos);
    EXPECT_EQ(bytes.substr(1024), pack_be16({1}));
    ASSERT_EQ(write_samples(path, "sph", signal(8000, SIZE_BYTE, ENCODING_ULAW, 1), {0}), 0);
    EXPECT_NE(read_file(path).find("sample_coding -s4 ulaw\n"), std::string::npos);
}

TEST(SphereWrite, StoresPcmAsItsReaderReadsIt)
{
    temp_dir dir;
    std::string path = dir.file("out.sph");
    // For each size, the encoding asked for and the one the file must hold. A PCM file has no
    // field for the sign, so the writer has to convert to what the reader assumes: unsigned for
    // one byte, signed for wider samples.
    struct pcm_case {
        int size;
        int8_t asked;
        int8_t stored;
    } cases[] = {
        {SIZE_BYTE, ENCODING_SIGNED, ENCODING_UNSIGNED},
        {SIZE_WORD, ENCODING_UNSIGNED, ENCODING_SIGNED},
        {SIZE_DWORD, ENCODING_UNSIGNED, ENCODING_SIGNED},
    };
    std::vector<audio_sample> samples = ramp(100);
    for (const pcm_case &c : cases) {
        ASSERT_EQ(write_samples(path, "sph", signal(8000, c.size, c.asked, 1), samples), 0);
        opened r = read_capturing(path, "sph");
        ASSERT_TRUE(r.ok) << r.messages;
        EXPECT_EQ(r.data.info.encoding, c.stored);
        // The loop indexes both vectors by the input's size, so a short result must stop the test
        // here.
        ASSERT_EQ(r.data.samples.size(), samples.size());
        // Only the bits that fit the stored size can survive, so the lower ones are shifted out on
        // both sides: by 24 for bytes, by 16 for words and by 0 for 32-bit samples.
        for (size_t i = 0; i < samples.size(); i++)
            EXPECT_EQ(r.data.samples[i] >> (32 - 8 * c.size), samples[i] >> (32 - 8 * c.size));
    }
}

TEST(SphereWrite, RefusesOtherEncodingsAndPipes)
{
    temp_dir dir;
    std::string messages;
    // The sample list is empty, so the refusal cannot depend on data being written.
    EXPECT_EQ(write_samples(dir.file("a.sph"), "sph", signal(8000, SIZE_BYTE, ENCODING_ALAW, 1), {},
                            nullptr, &messages),
              -2);
    EXPECT_NE(messages.find("SPHERE format only supports ulaw and PCM data."), std::string::npos);
    // A pipe cannot seek, so the whole program has to exit with status 2 and name the reason on
    // its error output.
    run_result r = write_to_pipe(dir, "sph");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("File must be seekable for sphere file output"), std::string::npos);
}

TEST(SphereCrossCheck, PeersReadWhatTarnelWrites)
{
    temp_dir dir;
    std::vector<audio_sample> samples = ramp(3000);
    // One file layout to write and to decode with ffmpeg, and with libsndfile where the flag
    // allows it.
    struct write_case {
        const char *name;
        signal_info info;
        bool sndfile_reads; // libsndfile wants "-sN" to match the sample size
    } cases[] = {
        {"16-bit stereo", signal(16000, SIZE_WORD, ENCODING_SIGNED, 2), true},
        {"8-bit", signal(8000, SIZE_BYTE, ENCODING_UNSIGNED, 1), false},
        {"32-bit", signal(8000, SIZE_DWORD, ENCODING_SIGNED, 1), false},
        {"u-law", signal(8000, SIZE_BYTE, ENCODING_ULAW, 1), false},
    };
    for (const write_case &c : cases) {
        std::string path = dir.file("t.sph");
        ASSERT_EQ(write_samples(path, "sph", c.info, samples), 0) << c.name;
        // Reading with "auto" instead of "sph" also checks that the written header is enough to
        // recognise the type.
        opened ours = read_capturing(path, "auto");
        ASSERT_TRUE(ours.ok) << c.name << ours.messages;
        std::vector<int16_t> mine = wav_test::upper16(ours.data.samples);
        // The comparison is made on 16 bits. For unsigned bytes the top bit is flipped first: 0x80
        // means silence here, but ffmpeg takes it as -128, which is 0x8000 in 16 bits, and the XOR
        // brings it back to 0.
        std::vector<int16_t> theirs = ffmpeg_decode(path);
        // ffmpeg reads 1-byte "pcm" as signed.
        if (c.info.size == SIZE_BYTE && c.info.encoding != ENCODING_ULAW)
            for (int16_t &v : theirs)
                v = static_cast<int16_t>(v ^ 0x8000);
        EXPECT_EQ(theirs, mine) << c.name;
        if (c.sndfile_reads) {
            std::vector<int> sf = sndfile_decode(path);
            // Unlike the ffmpeg check, this one compares the full 32-bit samples.
            EXPECT_EQ(std::vector<int>(ours.data.samples.begin(), ours.data.samples.end()), sf);
        }
    }
}

TEST(SphereCrossCheck, TarnelReadsWhatThePeersWrite)
{
    temp_dir dir;
    // The libsndfile sample format and the channel count of one file that libsndfile writes.
    struct sndfile_case {
        int subtype;
        int channels;
    } cases[] = {
        {SF_FORMAT_PCM_16, 1}, {SF_FORMAT_PCM_16, 2}, {SF_FORMAT_PCM_S8, 1},
        {SF_FORMAT_PCM_32, 1}, {SF_FORMAT_ULAW, 1},   {SF_FORMAT_ALAW, 1},
    };
    for (const sndfile_case &c : cases) {
        std::string path = dir.file("sf.sph");
        std::vector<int16_t> data = wav_test::test_signal(1001, c.channels);
        // The signal is handed over as 16-bit samples for each subtype, and libsndfile converts it
        // on writing.
        ASSERT_TRUE(wav_test::sf_write(path, c.subtype, c.channels, 8000, data, SF_FORMAT_NIST));
        opened r = read_capturing(path, "sph");
        ASSERT_TRUE(r.ok) << c.subtype << r.messages;
        EXPECT_EQ(r.data.info.channels, c.channels);
        // What libsndfile decodes from its own file serves as the reference, so losses in its
        // 8-bit or companded output affect both sides alike. For PCM_S8 the top bit is flipped on
        // unsigned values: a byte 0x00 is 0 to libsndfile but the lowest level, 0x80000000, to
        // this reader.
        std::vector<int> theirs = sndfile_decode(path);
        // 1-byte "pcm" is unsigned here, signed in libsndfile.
        if (c.subtype == SF_FORMAT_PCM_S8)
            for (int &v : theirs)
                v = static_cast<int>(static_cast<uint32_t>(v) ^ 0x80000000u);
        EXPECT_EQ(std::vector<int>(r.data.samples.begin(), r.data.samples.end()), theirs)
            << c.subtype;
    }
}
