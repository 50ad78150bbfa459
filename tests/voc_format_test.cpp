// Creative Voice files: hand-built block sequences for every block type and
// the damaged ones, the bytes the writer lays out, and cross-checks both
// ways with ffmpeg and libsndfile.
#include "header_formats_support.h"

#include <sndfile.h>

using namespace header_formats;
using wav_test::signal;

namespace
{

// Low byte first, so the first three bytes are the low 24 bits; anything above 0xFFFFFF is cut
// off.
std::string le24(uint32_t v)
{
    return le32(v).substr(0, 3);
}

// The header is 26 bytes: 20 of magic, then the offset of the first block, the version and its
// check word. The check word is the complement of the version plus 0x1234 in 16 bits: 0xFEF5 +
// 0x1234 gives 0x1129. An offset above 26 is filled up with bytes the reader has to skip.
std::string voc_header(uint16_t first_block = 26)
{
    std::string h = std::string("Creative Voice File\x1a", 20) + le16(first_block) + le16(0x010A) +
                    le16(0x1129);
    if (first_block > 26)
        h += std::string(first_block - 26u, 'x');
    return h;
}

// The length counts the body alone, not the four bytes of type and length in front of it.
std::string block(uint8_t type, const std::string &body)
{
    return std::string(1, static_cast<char>(type)) + le24(static_cast<uint32_t>(body.size())) +
           body;
}

// The constant stands for a rate of 1000000 / (256 - constant): 131 gives 8000 Hz and 165 gives
// 10989 Hz. The zero after it says that the bytes are not packed. Both count in the block length.
std::string sound_block(uint8_t constant, const std::string &bytes)
{
    return block(1, std::string{static_cast<char>(constant), '\0'} + bytes);
}

// Twelve bytes stand before the samples here: rate, bits, channels, format and four zeros. Unlike
// a type 1 block, this one states its rate in full.
std::string typed_block(uint32_t rate, uint8_t bits, uint8_t channels, uint16_t format,
                        const std::string &bytes)
{
    return block(9, le32(rate) + std::string{static_cast<char>(bits), static_cast<char>(channels)} +
                        le16(format) + std::string(4, '\0') + bytes);
}

std::string silence_block(uint16_t samples, uint8_t constant)
{
    return block(3, le16(samples) + std::string(1, static_cast<char>(constant)));
}

// The terminator is a lone type byte 0 with no length after it. It is built by count because a
// literal would end at the zero byte.
const std::string END(1, '\0');

std::vector<audio_sample> top_bytes(const std::vector<int> &values)
{
    std::vector<audio_sample> v;
    for (int x : values)
        v.push_back(static_cast<audio_sample>(static_cast<uint32_t>(x) << 24));
    return v;
}

} // namespace

TEST(VocRead, EveryBlockTypeInOneFile)
{
    temp_dir dir;
    // Unsigned bytes are centred on 0x80, so 80 81 7f gives 0, 1, -1 and the continuation's 90
    // gives 0x10. The silence has the same constant as the sound and so adds exactly 100 zeros.
    // The last sound block proves that the blocks between were stepped over by their lengths, and
    // the text after the terminator must not be read.
    std::string file = voc_header(30) + sound_block(131, "\x80\x81\x7f") + block(4, le16(7)) +
                       block(5, "note\r\0") + block(6, le16(3)) + block(2, "\x90") +
                       silence_block(100, 131) + block(7, "") + block(0x42, "junk") +
                       sound_block(131, "\xff") + END + "trailing bytes";
    verbose = 1;
    opened r = read_bytes(dir, "voc", file, nullptr, 7);
    verbose = 0;
    ASSERT_TRUE(r.ok) << r.messages;
    EXPECT_EQ(r.data.info.rate, 8000u);
    EXPECT_EQ(r.data.info.size, SIZE_BYTE);
    EXPECT_EQ(r.data.info.encoding, ENCODING_UNSIGNED);
    EXPECT_EQ(r.data.info.channels, 1);
    std::vector<audio_sample> expected = top_bytes({0, 1, -1, 0x10});
    expected.insert(expected.end(), 100, 0);
    expected.push_back(0x7F << 24);
    EXPECT_EQ(r.data.samples, expected);
    EXPECT_NE(r.messages.find("note"), std::string::npos);
    EXPECT_NE(r.messages.find("skipping repeat loop"), std::string::npos);
    EXPECT_NE(r.messages.find("skipping unknown block code 66"), std::string::npos);
}

TEST(VocRead, DataKindsOfTypedBlocks)
{
    temp_dir dir;
    // The format code chooses the encoding and the bit count the size, so 8-bit data may be
    // unsigned, signed, A-law or u-law. The strings that hold a zero byte are given their length,
    // or they would end there.
    struct kind_case {
        uint8_t bits;
        uint16_t format;
        std::string bytes;
        int8_t encoding;
        std::vector<audio_sample> samples;
    } cases[] = {
        {8, 0, std::string("\x00\xff", 2), ENCODING_UNSIGNED, top_bytes({-128, 127})},
        // Format 4 bytes are signed, as the format code says.
        {8, 4, "\x01\xff", ENCODING_SIGNED, top_bytes({1, -1})},
        {8, 6, "\xd5\x55", ENCODING_ALAW, widen16({8, -8})},
        {8, 7, std::string("\xff\x00", 2), ENCODING_ULAW, widen16({0, -32124})},
        {16, 4, pack_le16({-2, 300}), ENCODING_SIGNED, widen16({-2, 300})},
    };
    for (const kind_case &c : cases) {
        opened r = read_bytes(
            dir, "voc", voc_header() + typed_block(44100, c.bits, 1, c.format, c.bytes) + END);
        ASSERT_TRUE(r.ok) << c.format << r.messages;
        EXPECT_EQ(r.data.info.rate, 44100u);
        EXPECT_EQ(r.data.info.encoding, c.encoding);
        EXPECT_EQ(r.data.info.size, c.bits / 8);
        EXPECT_EQ(r.data.samples, c.samples) << c.format;
    }
}

TEST(VocRead, ExtendedBlockMakesStereo)
{
    temp_dir dir;
    // 65536 - 256000000 / (2 * 11025) = 53926
    opened r = read_bytes(dir, "voc",
                          voc_header() + block(8, le16(53926) + std::string("\0\1", 2)) +
                              sound_block(165, "\x80\x80\x81\x81") + END);
    // The extended block comes first and overrides the constant of the sound block after it: 165
    // alone would mean 10989 Hz mono. Its last byte, 1, asks for stereo, so the four bytes are two
    // frames.
    ASSERT_TRUE(r.ok) << r.messages;
    EXPECT_EQ(r.data.info.channels, 2);
    // 256000000 / (65536 - 53926) / 2, in whole numbers.
    EXPECT_EQ(r.data.info.rate, 11024u);
    EXPECT_EQ(r.data.samples.size(), 4u);
}

TEST(VocRead, OddByteOfWordBlockIsSkipped)
{
    temp_dir dir;
    // The first block has five data bytes, two words and a "Z". If the spare byte were kept and
    // joined to the next block's data, the 7 would be read one byte out of step.
    opened r = read_bytes(dir, "voc",
                          voc_header() + typed_block(8000, 16, 1, 4, pack_le16({5, 6}) + "Z") +
                              block(2, pack_le16({7})) + END);
    ASSERT_TRUE(r.ok) << r.messages;
    EXPECT_EQ(r.data.samples, widen16({5, 6, 7}));
}

TEST(VocRead, SilenceAtAnotherRateIsRescaled)
{
    temp_dir dir;
    // Silence is kept by duration, in whole samples of the file's rate. The first case gives 100 *
    // 63 / 125 = 50.4, so 50. At 256 Hz, 100 samples of 1/8000 s last 12.5 ms, which is 3.2
    // samples, so 3. In the last case 256000000 / (65536 - 33536) is 8000 Hz, which replaces the
    // sound block's constant of 0, and silence at 1000000 / 250 = 4000 Hz doubles.
    struct silence_case {
        std::string data;
        uint8_t constant;
        size_t zeros;
    } cases[] = {
        // Type 1 constants: 100 x (256 - 193) / (256 - 131).
        {sound_block(131, "\x80"), 193, 50},
        // Rates: 100 samples at 8000 Hz last 200 samples at 16000 Hz.
        {typed_block(16000, 8, 1, 0, "\x80"), 131, 200},
        // A rate of 256 (a time constant 256 would divide by zero).
        {typed_block(256, 8, 1, 0, "\x80"), 131, 3},
        // The extended constant of 8000 Hz mono: silence at 4000 Hz.
        {block(8, le16(33536) + std::string(2, '\0')) + sound_block(0, "\x80"), 6, 200},
    };
    for (const silence_case &c : cases) {
        opened r =
            read_bytes(dir, "voc", voc_header() + c.data + silence_block(100, c.constant) + END);
        ASSERT_TRUE(r.ok) << r.messages;
        // The 1 is the single sound sample in front of the silence.
        EXPECT_EQ(r.data.samples.size(), 1 + c.zeros) << static_cast<int>(c.constant);
    }
}

TEST(VocRead, DamagedFilesAreRefused)
{
    temp_dir dir;
    // The offset 21 would point into the header itself. A lone marker shows that reaching the end
    // of the file without a terminator is still just "no sound", and a continuation has no earlier
    // block to take its format from. The packed case is written as two literals because "\x01abc"
    // would be read as one long hex escape. The case "length past the file" stops after one of the
    // three length bytes.
    expect_refused(
        dir, "voc",
        {
            {"short header", std::string("Creative Voice", 14), "unexpected EOF in VOC header"},
            {"magic", std::string("Creative Noise File\x1a", 20) + le16(26) + "xxxx",
             "VOC file header incorrect"},
            {"offset below 22",
             voc_header().substr(0, 20) + le16(21) + "xxxx" + sound_block(131, "a"),
             "VOC file header incorrect"},
            {"offset beyond the file", voc_header().substr(0, 20) + le16(0xFFFF) + "xxxx",
             "unexpected EOF in VOC header"},
            {"no sound", voc_header() + END, "Input .voc file had no sound!"},
            {"only a marker", voc_header() + block(4, le16(1)), "Input .voc file had no sound!"},
            {"continuation first", voc_header() + block(2, "abc") + END,
             "Input .voc file had no sound!"},
            {"short type 1", voc_header() + block(1, "\x83"), "VOC block too short"},
            {"short type 9", voc_header() + block(9, le32(8000) + "\x08"), "VOC block too short"},
            {"constant zero", voc_header() + sound_block(0, "a"), "Sample rate is zero?"},
            {"rate zero", voc_header() + typed_block(0, 8, 1, 0, "a"), "Sample rate is zero?"},
            {"packed",
             voc_header() + block(1, "\x83\x01"
                                     "abc"),
             "only interpret 8-bit data!"},
            {"silence rate zero", voc_header() + silence_block(10, 0),
             "Silence sample rate is zero"},
            {"bits", voc_header() + typed_block(8000, 12, 1, 0, "ab"), "Don't understand size 12"},
            {"length past the file", voc_header() + "\x01\xff", "Premature EOF"},
            {"no channels", voc_header() + typed_block(8000, 8, 0, 0, "ab"), "channel count 0"},
            {"128 channels", voc_header() + typed_block(8000, 8, 128, 0, "ab"),
             "VOC channel count 128 is invalid"},
            {"255 channels", voc_header() + typed_block(8000, 8, 255, 0, "ab"),
             "VOC channel count 255 is invalid"},
        });
}

TEST(VocRead, RefusedLaterBlockEndsTheDataWithItsMessage)
{
    temp_dir dir;
    // Silence comes first here and fixes the rate, so the sound block with another constant is
    // refused; silence after sound would be rescaled instead.
    write_file(dir.file("a.voc"), voc_header() + silence_block(10, 100) + sound_block(131, "a"));
    sound_stream *s = open_read(dir.file("a.voc").c_str(), nullptr, "voc");
    ASSERT_NE(s, nullptr);
    audio_sample v[64];
    // The ten good samples are delivered before the failure shows. The next read returns the end
    // with the message set, and a further read must stay at the end rather than go on with the
    // refused block.
    EXPECT_EQ(stream_read(s, v, 64), 10);
    EXPECT_EQ(stream_read(s, v, 64), STATUS_EOF);
    EXPECT_NE(std::string(s->error_text).find("sample rate codes differ: 100 != 131"),
              std::string::npos);
    EXPECT_EQ(stream_read(s, v, 64), STATUS_EOF);
    stream_close(s);
    stream_free(s);
}

TEST(VocRead, UncodedFormatsWarnAndAreRefused)
{
    temp_dir dir;
    // These codes leave the encoding unset, so the open fails with a second message after the
    // warning. The code is printed in decimal: 0x200 appears as 512.
    struct format_case {
        uint16_t format;
        const char *warning;
    } cases[] = {
        {1, "Unsupported VOC format CRLADPCM4 1"},
        {2, "Unsupported VOC format CRLADPCM3 2"},
        {3, "Unsupported VOC format CRLADPCM2 3"},
        {0x200, "Unsupported VOC format CRLADPCM4A 512"},
        {5, "Unknown VOC format 5"},
    };
    for (const format_case &c : cases) {
        opened r =
            read_bytes(dir, "voc", voc_header() + typed_block(8000, 8, 1, c.format, "ab") + END);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.messages.find(c.warning), std::string::npos) << r.messages;
        EXPECT_NE(r.messages.find("data encoding was not specified"), std::string::npos);
    }
    // On the command line the warning goes to the error stream, never to
    // the output on the standard output.
    write_file(dir.file("a.voc"), voc_header() + typed_block(8000, 8, 1, 0x200, "ab") + END);
    run_result run = run_tarnel({dir.file("a.voc"), dir.file("a.voc"), "-t", "sw", "-"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("CRLADPCM4A 512"), std::string::npos);
}

TEST(VocRead, ShortDataBlockWarns)
{
    temp_dir dir;
    // The whole file would be 26 + 4 + 5 = 35 bytes, and cutting it at 34 leaves two of the three
    // promised samples. Missing sample data only warns, whereas a cut block header refuses the
    // file.
    opened r = read_bytes(dir, "voc",
                          (voc_header() + block(1, std::string("\x83\0abc", 5))).substr(0, 34));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.data.samples.size(), 2u);
    EXPECT_NE(r.messages.find("VOC input: short file"), std::string::npos);
}

TEST(VocWrite, BlockLayouts)
{
    temp_dir dir;
    auto typed_head = [](uint32_t length, uint32_t rate, char bits, char channels,
                         uint16_t format) {
        return std::string(1, '\x09') + le24(length) + le32(rate) + std::string{bits, channels} +
               le16(format) + std::string(4, '\0');
    };
    // Type 1 lengths add 2 to the sample bytes and type 9 lengths add 12, so 1000 words give 2012.
    // In the type 1 rows END serves as the zero packing byte, not as a terminator. Rate 1000001
    // needs a typed block because 1000000 / 1000001 is 0 in whole numbers, and 256 - 0 does not
    // fit the constant's byte. Words and three channels go to type 9 as well.
    struct layout_case {
        const char *name;
        signal_info info;
        size_t samples;
        std::string blocks; // the block headers before the samples
    } cases[] = {
        {"8-bit mono", signal(8000, 1, ENCODING_SIGNED, 1), 3,
         std::string(1, '\x01') + le24(5) + "\x83" + END},
        {"8-bit stereo", signal(11025, 1, ENCODING_UNSIGNED, 2), 4,
         block(8, le16(53926) + std::string("\0\1", 2)) + std::string(1, '\x01') + le24(6) +
             "\xa5" + END},
        {"16-bit stereo", signal(22050, 2, ENCODING_SIGNED, 2), 1000,
         typed_head(2012, 22050, 16, 2, 4)},
        {"8-bit slow", signal(3921, 1, ENCODING_UNSIGNED, 1), 5, typed_head(17, 3921, 8, 1, 0)},
        {"8-bit fast", signal(1000001, 1, ENCODING_UNSIGNED, 1), 5,
         typed_head(17, 1000001, 8, 1, 0)},
        {"8-bit 3 channels", signal(8000, 1, ENCODING_UNSIGNED, 3), 6,
         typed_head(18, 8000, 8, 3, 0)},
    };
    for (const layout_case &c : cases) {
        std::string path = dir.file("out.voc");
        ASSERT_EQ(write_samples(path, "voc", c.info, ramp(c.samples, 0xFFFF0000)), 0) << c.name;
        std::string bytes = read_file(path);
        EXPECT_EQ(bytes.substr(0, 26), voc_header()) << c.name;
        EXPECT_EQ(bytes.substr(26, c.blocks.size()), c.blocks) << c.name;
        // Header, block headers, sample bytes and the one-byte terminator, with nothing else
        // between or after them.
        EXPECT_EQ(bytes.size(), 26 + c.blocks.size() + c.samples * c.info.size + 1) << c.name;
        EXPECT_EQ(bytes.back(), '\0') << c.name;
        opened r = read_capturing(path, "voc");
        ASSERT_TRUE(r.ok) << c.name << r.messages;
        EXPECT_EQ(r.data.samples.size(), c.samples) << c.name;
        EXPECT_EQ(r.data.info.channels, c.info.channels) << c.name;
    }
}

TEST(VocWrite, RatesThroughTimeConstants)
{
    temp_dir dir;
    std::string path = dir.file("r.voc");
    ASSERT_EQ(
        write_samples(path, "voc", signal(11025, 1, ENCODING_UNSIGNED, 1), ramp(4, 0xFFFF0000)), 0);
    // Offset 30 is the constant: 26 bytes of header and 4 of block type and length come first.
    // 1000000 / 11025 is about 90.7, which gives 165, and reading turns that into 1000000 / 91 =
    // 10989, so the rate does not survive exactly. 8000 Hz divides evenly to 125 and does.
    EXPECT_EQ(static_cast<uint8_t>(read_file(path)[30]), 165);
    opened r = read_capturing(path, "voc");
    EXPECT_EQ(r.data.info.rate, 10989u);
    ASSERT_EQ(
        write_samples(path, "voc", signal(8000, 1, ENCODING_UNSIGNED, 1), ramp(4, 0xFFFF0000)), 0);
    EXPECT_EQ(static_cast<uint8_t>(read_file(path)[30]), 131);
    EXPECT_EQ(read_capturing(path, "voc").data.info.rate, 8000u);
}

TEST(VocWrite, EmptyOutputIsHeaderAndTerminator)
{
    temp_dir dir;
    std::string path = dir.file("e.voc");
    ASSERT_EQ(write_samples(path, "voc", signal(8000, 2, ENCODING_SIGNED, 1), {}), 0);
    // Without samples no block is begun, not even an empty one.
    EXPECT_EQ(read_file(path), voc_header() + END);
}

TEST(VocWrite, DataPastTheBlockLengthContinuesInType2Blocks)
{
    temp_dir dir;
    std::string path = dir.file("big.voc");
    // A block length has 24 bits, and the constant and packing byte use two of the bytes it can
    // count.
    const size_t first = 0xFFFFFF - 2;
    std::vector<audio_sample> samples(first + 10, 0);
    // The last sample of the first block and the first of the second get values of their own, so
    // one lost, repeated or swapped at the seam is noticed among the zeros.
    samples[first - 1] = 1 << 24;
    samples[first] = 2 << 24;
    ASSERT_EQ(write_samples(path, "voc", signal(8000, 1, ENCODING_UNSIGNED, 1), samples), 0);
    std::string bytes = read_file(path);
    ASSERT_EQ(bytes.size(), 26 + 4 + 0xFFFFFFu + 4 + 10 + 1);
    EXPECT_EQ(bytes.substr(26, 4), std::string(1, '\x01') + le24(0xFFFFFF));
    EXPECT_EQ(bytes.substr(26 + 4 + 0xFFFFFF, 4), std::string(1, '\x02') + le24(10));
    sound_stream *s = open_read(path.c_str(), nullptr, "voc");
    ASSERT_NE(s, nullptr);
    std::vector<int32_t> back = read_to_end(s);
    stream_close(s);
    stream_free(s);
    ASSERT_EQ(back.size(), samples.size());
    EXPECT_EQ(back[first - 1], samples[first - 1]);
    EXPECT_EQ(back[first], samples[first]);
    EXPECT_EQ(ffmpeg_decode(path).size(), samples.size());

    // 16-bit stereo blocks hold whole frames.
    uint32_t body = (0xFFFFFF - 12) / 4 * 4;
    std::vector<audio_sample> words(body / 2 + 6, 1 << 16);
    ASSERT_EQ(write_samples(path, "voc", signal(8000, 2, ENCODING_SIGNED, 2), words), 0);
    bytes = read_file(path);
    EXPECT_EQ(bytes.substr(26, 4), std::string(1, '\x09') + le24(12 + body));
    EXPECT_EQ(bytes.substr(26 + 4 + 12 + body, 4),
              std::string(1, '\x02') + le24(2 * words.size() - body));
}

TEST(VocWrite, PipeIsRefused)
{
    temp_dir dir;
    run_result r = write_to_pipe(dir, "voc");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Output .voc file must be a file, not a pipe"), std::string::npos)
        << r.err;
}

TEST(VocCrossCheck, TarnelReadsWhatThePeersWrite)
{
    temp_dir dir;
    std::vector<int16_t> signal16 = wav_test::test_signal(3001, 1);
    std::string source = dir.file("src.wav");
    ASSERT_TRUE(wav_test::sf_write(source, SF_FORMAT_PCM_16, 1, 8000, signal16));
    // The source is mono and ffmpeg makes the second channel itself. The file name depends on the
    // codec alone, so the stereo pass overwrites the mono files.
    for (int channels : {1, 2}) {
        for (const char *codec : {"pcm_u8", "pcm_s16le", "pcm_mulaw", "pcm_alaw"}) {
            std::string path = dir.file(std::string(codec) + ".voc");
            run_result f =
                run_program({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source,
                             "-ac", std::to_string(channels), "-c:a", codec, path});
            ASSERT_EQ(f.status, 0) << f.err;
            opened r = read_capturing(path, "auto");
            ASSERT_TRUE(r.ok) << codec << r.messages;
            EXPECT_EQ(r.data.info.channels, channels);
            // The comparison is with ffmpeg's own decoding and not with the source, since the
            // 8-bit codecs do not keep all 16 bits.
            EXPECT_EQ(r.data.samples, widen16(ffmpeg_decode(path))) << codec << channels;
        }
    }
    struct sndfile_case {
        int subtype;
        int channels;
        size_t extra; // mono G.711 blocks claim the terminator as a sample
    } cases[] = {
        {SF_FORMAT_PCM_U8, 1, 0}, {SF_FORMAT_PCM_16, 1, 0}, {SF_FORMAT_ULAW, 1, 1},
        {SF_FORMAT_ALAW, 1, 1},   {SF_FORMAT_PCM_16, 2, 0}, {SF_FORMAT_ULAW, 2, 0},
        {SF_FORMAT_ALAW, 2, 0},   {SF_FORMAT_PCM_U8, 2, 0},
    };
    for (const sndfile_case &c : cases) {
        std::string path = dir.file("sf.voc");
        std::vector<int16_t> data = wav_test::test_signal(1001, c.channels);
        ASSERT_TRUE(wav_test::sf_write(path, c.subtype, c.channels, 8000, data, SF_FORMAT_VOC));
        opened r = read_capturing(path, "voc");
        ASSERT_TRUE(r.ok) << c.subtype << r.messages;
        std::vector<int> theirs = sndfile_decode(path);
        // The expected count includes the extra sample, and the next check wants it from our
        // reader too: the block length is followed even where it covers the terminator.
        EXPECT_EQ(theirs.size(), data.size() + c.extra) << c.subtype;
        EXPECT_EQ(std::vector<int>(r.data.samples.begin(), r.data.samples.end()), theirs)
            << c.subtype << " " << c.channels;
    }
}

TEST(VocCrossCheck, PeersReadWhatTarnelWrites)
{
    temp_dir dir;
    struct write_case {
        const char *name;
        signal_info info;
        bool sndfile_reads;
        bool ffmpeg_reads;
    } cases[] = {
        {"type 1", signal(8000, 1, ENCODING_UNSIGNED, 1), true, true},
        {"type 8 + 1", signal(22050, 1, ENCODING_UNSIGNED, 2), true, true},
        {"type 9 words", signal(44100, 2, ENCODING_SIGNED, 2), true, true},
        {"type 9 bytes", signal(2000, 1, ENCODING_UNSIGNED, 1), true, true},
        // ffmpeg misreads three channels of bytes: checked from the layout.
        {"type 9 bytes, 3 channels", signal(8000, 1, ENCODING_UNSIGNED, 3), true, false},
    };
    for (const write_case &c : cases) {
        std::string path = dir.file("t.voc");
        std::vector<audio_sample> samples = ramp(3000, 0xFFFF0000);
        ASSERT_EQ(write_samples(path, "voc", c.info, samples), 0) << c.name;
        opened ours = read_capturing(path, "voc");
        ASSERT_TRUE(ours.ok) << c.name;
        ASSERT_EQ(ours.data.samples.size(), samples.size());
        // The peers are compared with what our reader returns rather than with the ramp, because
        // the byte formats cannot hold its lower bits.
        std::vector<int16_t> mine = wav_test::upper16(ours.data.samples);
        if (c.ffmpeg_reads) {
            EXPECT_EQ(ffmpeg_decode(path), mine) << c.name;
        }
        if (c.sndfile_reads) {
            SF_INFO info{};
            std::vector<int> theirs = sndfile_decode(path, &info);
            EXPECT_EQ(info.channels, c.info.channels) << c.name;
            EXPECT_EQ(std::vector<int>(ours.data.samples.begin(), ours.data.samples.end()), theirs)
                << c.name;
        }
    }
}
