// The "wav" handler through the stream library: every coding read from
// libsndfile's files and written for libsndfile to read, the header layout
// of the writer, the refusals and hostile headers, the chunks behind the
// data, and frame handling for odd channel counts.
#include "io.h"
#include "messages.h"
#include "support.h"
#include "wav_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace wav_test;

namespace
{

// One row drives both cross-check tests. A block_frames of 1 marks a coding without blocks, whose
// frame count must come back exactly.
struct coding_case {
    const char *name;
    int subtype;
    int channels;
    int encoding; // tarnel's
    int size;
    // Zero means lossless: the write test then demands equal samples instead of a signal-to-noise
    // ratio in dB.
    double min_snr;        // of the lossy kinds against the input
    uint32_t block_frames; // codecs fill whole blocks; libsndfile counts them
};

// The block_frames values follow from the block sizes. IMA has 256 bytes per channel: 4 of header
// holding one sample, then 252 bytes of two samples each, so 1 + 504 = 505. MS ADPCM has 128 per
// channel: 7 of header holding two samples, then 121 bytes of two each, so 2 + 242 = 244. A GSM
// block of 65 bytes holds two GSM frames of 160 samples, so 320.
const coding_case codings[] = {
    {"u8", SF_FORMAT_PCM_U8, 2, ENCODING_UNSIGNED, 1, 0, 1},
    {"s16", SF_FORMAT_PCM_16, 2, ENCODING_SIGNED, 2, 0, 1},
    {"s32", SF_FORMAT_PCM_32, 3, ENCODING_SIGNED, 4, 0, 1},
    {"float", SF_FORMAT_FLOAT, 2, ENCODING_FLOAT, 4, 0, 1},
    {"ulaw", SF_FORMAT_ULAW, 2, ENCODING_ULAW, 1, 30, 1},
    {"alaw", SF_FORMAT_ALAW, 1, ENCODING_ALAW, 1, 30, 1},
    {"ima", SF_FORMAT_IMA_ADPCM, 2, ENCODING_IMA_ADPCM, 1, 20, 505},
    {"ms", SF_FORMAT_MS_ADPCM, 2, ENCODING_ADPCM, 1, 20, 244},
    {"gsm", SF_FORMAT_GSM610, 1, ENCODING_GSM, 1, 8, 320},
};

// Opens a file that should be refused and returns what was printed to stderr. If the open
// succeeds, the stream is closed and freed and the text gets the prefix "opened: ", so a failing
// check shows what happened. GoogleTest allows one stderr capture at a time, so callers must not
// have one running.
std::string captured_open_error(const std::string &path, const char *type = "wav",
                                const signal_info *options = nullptr)
{
    testing::internal::CaptureStderr();
    sound_stream *s = open_read(path.c_str(), options, type);
    std::string err = testing::internal::GetCapturedStderr();
    if (s) {
        stream_close(s);
        stream_free(s);
        return "opened: " + err;
    }
    return err;
}

} // namespace

// Decoding is deterministic, so tarnel and libsndfile must agree exactly on
// the samples of the same file, whatever the coding.
TEST(WavCrossCheck, ReadsEveryCodingLikeLibsndfile)
{
    temp_dir dir;
    for (const coding_case &c : codings) {
        std::string path = dir.file(std::string(c.name) + ".wav");
        // 3001 frames fill no whole number of 505, 244 or 320 frame blocks, so the last block of
        // each codec file is partly filled.
        std::vector<int16_t> in = test_signal(3001, c.channels);
        ASSERT_TRUE(sf_write(path, c.subtype, c.channels, 11025, in)) << c.name;
        sf_decoded ref = sf_read(path);
        ASSERT_TRUE(ref.ok) << c.name;
        // 999 is no multiple of 2 or 3: requests must not split frames.
        tarnel_decoded got = tarnel_read(path, 999);
        ASSERT_TRUE(got.opened) << c.name;
        EXPECT_EQ(got.info.rate, 11025u) << c.name;
        EXPECT_EQ(got.info.channels, c.channels) << c.name;
        EXPECT_EQ(got.info.encoding, c.encoding) << c.name;
        // The sizes must match before the float branch indexes one vector by the other's length,
        // hence an assertion that stops the test.
        ASSERT_EQ(got.samples.size(), ref.samples.size()) << c.name;
        // Decoded samples are 32 bits wide while the reference has 16, so the comparison uses the
        // top half.
        std::vector<int16_t> mine = upper16(got.samples);
        // Floats are compared at full sample width, because the 16-bit reference has been scaled
        // and rounded by sf_read and would hide differences in the low bits.
        if (c.subtype == SF_FORMAT_FLOAT) {
            // A stored float becomes the sample of its value times 2^31 - 1.
            std::vector<float> stored = sf_read_floats(path);
            ASSERT_EQ(stored.size(), got.samples.size());
            for (size_t i = 0; i < stored.size(); i++)
                ASSERT_EQ(got.samples[i], to_sample(stored[i] * 2147483647.0)) << i;
        } else {
            EXPECT_EQ(mine, ref.samples) << c.name;
        }
    }
}

TEST(WavCrossCheck, WritesEveryCodingForLibsndfile)
{
    temp_dir dir;
    for (const coding_case &c : codings) {
        std::string path = dir.file(std::string(c.name) + ".wav");
        std::vector<int16_t> in = test_signal(4000, c.channels);
        // A result of 0 covers the close as well as the open: tarnel_write returns what
        // stream_close reports, or -2 if nothing was opened.
        ASSERT_EQ(tarnel_write(path, signal(22050, c.size, c.encoding, c.channels), in), 0)
            << c.name;
        sf_decoded ref = sf_read(path);
        ASSERT_TRUE(ref.ok) << c.name << ": " << sf_strerror(nullptr);
        EXPECT_EQ(ref.info.samplerate, 22050) << c.name;
        EXPECT_EQ(ref.info.channels, c.channels) << c.name;
        // Rounds up to whole blocks. 4000 frames need 8 IMA blocks (4040 frames), 17 MS blocks
        // (4148) or 13 GSM blocks (4160).
        uint32_t blocks = (4000 + c.block_frames - 1) / c.block_frames;
        tarnel_decoded mine = tarnel_read(path);
        ASSERT_TRUE(mine.opened) << c.name;
        if (c.block_frames == 1) {
            EXPECT_EQ(ref.info.frames, 4000) << c.name;
        } else {
            // The fact chunk holds the frames written; readers count whole
            // blocks (libsndfile also reads the GSM pad byte as a block).
            std::string b = read_file(path);
            // The frame count sits 8 bytes after the start of the chunk, behind its four-byte id
            // and four-byte length.
            size_t fact = b.find("fact");
            ASSERT_NE(fact, std::string::npos) << c.name;
            EXPECT_EQ(get32(b, fact + 8), 4000u) << c.name;
            EXPECT_EQ(mine.samples.size(), size_t{blocks} * c.block_frames * c.channels) << c.name;
            // The reference may be longer but not shorter. The 13 GSM blocks take 845 bytes, an
            // odd length that needs a pad byte. The surplus is cut off so that the vectors can be
            // compared.
            EXPECT_GE(ref.samples.size(), mine.samples.size()) << c.name;
            ref.samples.resize(mine.samples.size());
        }
        ASSERT_EQ(mine.samples.size(), ref.samples.size()) << c.name;
        // Extends the input with zeros to the end of the last block, so the filler is measured
        // against silence. For IMA stereo, 8000 samples become 8080. For codings without blocks
        // the length stays the same.
        in.resize(ref.samples.size());
        if (c.min_snr == 0) {
            std::vector<int16_t> expected = in;
            // Among the lossless codings only u8 has size 1. It keeps the top 8 bits without
            // rounding, so 0x1234 is expected back as 0x1200 and -1 as -256.
            if (c.size == 1)
                for (int16_t &x : expected)
                    x = static_cast<int16_t>(x & 0xFF00);
            EXPECT_EQ(ref.samples, expected) << c.name;
        } else {
            // The ratio is taken over the whole signal, including the zero tail added above, so
            // noise in the filler of the last block counts too.
            EXPECT_GT(snr_db(in, ref.samples), c.min_snr) << c.name;
        }
        // Beyond closeness to the input, both decoders must agree on the file just written. Float
        // is checked on its stored values instead.
        if (c.subtype != SF_FORMAT_FLOAT) {
            EXPECT_EQ(upper16(mine.samples), ref.samples) << c.name;
        } else {
            // A sample is stored as the float nearest to it over 2^31.
            std::vector<float> stored = sf_read_floats(path);
            ASSERT_EQ(stored.size(), in.size());
            // Exact equality is fair here: the value is the input over 32768, and a float's 24-bit
            // significand holds any 16-bit integer so scaled. 16384 is stored as 0.5.
            for (size_t i = 0; i < in.size(); i++)
                ASSERT_EQ(stored[i], static_cast<float>(in[i] * 65536.0 / 2147483648.0)) << i;
        }
    }
}

// Offsets are spelled out by hand, so a change in the size of fmt moves everything behind it. The
// fmt body takes 16 bytes for PCM, 18 for u-law, 20 for IMA and GSM and 50 for MS ADPCM, and the
// four compressed layouts carry a fact chunk before the data.
TEST(WavWriter, HeaderLayouts)
{
    temp_dir dir;
    std::string pcm = dir.file("pcm.wav");
    ASSERT_EQ(tarnel_write(pcm, signal(8000, 2, ENCODING_SIGNED, 1), test_signal(1000, 1)), 0);
    std::string b = read_file(pcm);
    // 12 bytes of RIFF header, 8 + 16 of fmt and 8 of data header make 44, followed by 1000
    // two-byte samples.
    ASSERT_EQ(b.size(), 44u + 2000);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    // The RIFF length leaves out its own id and length field: 2044 - 8 = 2036.
    EXPECT_EQ(get32(b, 4), 2036u);
    EXPECT_EQ(get32(b, 16), 16u);
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(get32(b, 40), 2000u);

    std::string ulaw = dir.file("ulaw.wav");
    ASSERT_EQ(tarnel_write(ulaw, signal(8000, 1, ENCODING_ULAW, 2), test_signal(100, 2)), 0);
    b = read_file(ulaw);
    // 12 + 8 + 18 bytes put fact at 38. Its 12 bytes and the data header of 8 put the samples at
    // 58.
    ASSERT_EQ(b.size(), 58u + 200);
    EXPECT_EQ(get16(b, 20), 7); // wFormatTag
    EXPECT_EQ(get16(b, 32), 2); // wBlockAlign
    EXPECT_EQ(get16(b, 36), 0); // wExtSize
    EXPECT_EQ(b.substr(38, 4), "fact");
    EXPECT_EQ(get32(b, 46), 100u);
    EXPECT_EQ(get32(b, 54), 200u);

    std::string ima = dir.file("ima.wav");
    // One frame more than a block holds: 506 frames force a second block, while the fact chunk
    // must still say 506 and not 1010.
    ASSERT_EQ(tarnel_write(ima, signal(8000, 2, ENCODING_IMA_ADPCM, 1), test_signal(506, 1)), 0);
    b = read_file(ima);
    EXPECT_EQ(get16(b, 20), 0x11);
    EXPECT_EQ(get16(b, 32), 256);
    EXPECT_EQ(get16(b, 38), 505);
    EXPECT_EQ(get32(b, 48), 506u); // fact
    EXPECT_EQ(get32(b, 56), 512u); // two blocks
    ASSERT_EQ(b.size(), 60u + 512);

    std::string ms = dir.file("ms.wav");
    // Again just over one block: 300 frames against 244, so two blocks of 256 bytes.
    ASSERT_EQ(tarnel_write(ms, signal(8000, 2, ENCODING_ADPCM, 2), test_signal(300, 2)), 0);
    b = read_file(ms);
    EXPECT_EQ(get16(b, 20), 2);
    EXPECT_EQ(get16(b, 32), 256);  // 128 per channel
    EXPECT_EQ(get16(b, 38), 244);  // samples per block
    EXPECT_EQ(get16(b, 40), 7);    // coefficient count
    // The coefficient table starts at 42, after the extension size, the samples per block and the
    // count. Each pair takes 4 bytes, so the second pair starts at 46.
    EXPECT_EQ(get16(b, 46), 512);  // second pair's first coefficient
    EXPECT_EQ(get32(b, 78), 300u); // fact
    EXPECT_EQ(get32(b, 86), 512u); // two blocks

    testing::internal::CaptureStderr();
    // The override message is expected with verbose at 1. The variable is global, so its old value
    // is put back for the tests that follow.
    int saved = verbose;
    verbose = 1;
    std::string gsm = dir.file("gsm.wav");
    // Two channels are requested but the input is mono: once the writer has dropped to one
    // channel, 321 samples must count as 321 frames, one more than a block.
    ASSERT_EQ(tarnel_write(gsm, signal(8000, 2, ENCODING_GSM, 2), test_signal(321, 1)), 0);
    verbose = saved;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Overriding GSM audio from 2 channel to 1\n"), std::string::npos) << err;
    b = read_file(gsm);
    EXPECT_EQ(get16(b, 20), 0x31);
    EXPECT_EQ(get16(b, 22), 1);
    EXPECT_EQ(get16(b, 32), 65);
    EXPECT_EQ(get16(b, 38), 320);
    EXPECT_EQ(get32(b, 48), 321u);
    EXPECT_EQ(get32(b, 56), 130u);
    // Two blocks of 65 bytes make 130, an even length, so no pad byte follows.
    EXPECT_EQ(b.size(), 60u + 130);
}

// A 16-bit channel count over every frame count of a block: the header's
// frame count is exact for any number of channels.
TEST(WavWriter, FrameCountExactForOddChannelCounts)
{
    temp_dir dir;
    for (int channels : {3, 5, 7}) {
        std::string path = dir.file("odd.wav");
        std::vector<int16_t> in = test_signal(1001, channels);
        // tarnel_write hands over 1000 samples at a time, which is no whole number of frames for 3
        // or 7 channels, so calls end inside a frame and the count must still come out at 1001.
        ASSERT_EQ(tarnel_write(path, signal(8000, 2, ENCODING_SIGNED, channels), in), 0);
        sf_decoded ref = sf_read(path);
        EXPECT_EQ(ref.info.frames, 1001) << channels;
        EXPECT_EQ(ref.samples, in) << channels;
        // Requests of 1000 samples put the same strain on the reading side for 3 and 7 channels.
        tarnel_decoded got = tarnel_read(path, 1000);
        EXPECT_EQ(upper16(got.samples), in) << channels;
    }
}

TEST(WavWriter, RifxOnRequestAndReadsBackTheSame)
{
    temp_dir dir;
    std::vector<int16_t> in = test_signal(700, 2);
    // One plain and one block coding, because byte order touches the samples of the first and the
    // header fields and block contents of the second.
    for (int encoding : {ENCODING_SIGNED, ENCODING_IMA_ADPCM}) {
        signal_info info = signal(8000, 2, encoding, 2);
        // Setting reverse_bytes to 1 selects RIFX. The second write differs in nothing else, which
        // makes it the reference.
        info.reverse_bytes = 1;
        std::string rifx = dir.file("x.wav"), riff = dir.file("f.wav");
        ASSERT_EQ(tarnel_write(rifx, info, in), 0);
        info.reverse_bytes = 0;
        ASSERT_EQ(tarnel_write(riff, info, in), 0);
        std::string b = read_file(rifx);
        EXPECT_EQ(b.substr(0, 4), "RIFX");
        // Both tags, 1 and 0x11, fit in one byte, so the byte at 20 is zero when big-endian and
        // nonzero when little-endian.
        EXPECT_EQ(uint8_t(b[20]), 0); // tag, big-endian
        sf_decoded ref = sf_read(rifx);
        // PCM keeps its 700 frames. IMA needs a second block for them and reads back as 1010.
        EXPECT_EQ(ref.info.frames, encoding == ENCODING_SIGNED ? 700 : 2 * 505) << encoding;
        // Compares the full 32-bit samples, so a byte order slip in the low half would show as
        // well.
        EXPECT_EQ(tarnel_read(rifx).samples, tarnel_read(riff).samples) << encoding;
    }
    // A RIFX file of libsndfile's, against its RIFF twin.
    std::string lx = dir.file("lx.wav"), lf = dir.file("lf.wav");
    // sf_write ORs the subtype into the format word, so the endian flag can travel along with it.
    ASSERT_TRUE(sf_write(lx, SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, 2, 8000, in));
    ASSERT_TRUE(sf_write(lf, SF_FORMAT_PCM_16, 2, 8000, in));
    ASSERT_EQ(read_file(lx).substr(0, 4), "RIFX");
    EXPECT_EQ(upper16(tarnel_read(lx).samples), in);
    EXPECT_EQ(tarnel_read(lx).samples, tarnel_read(lf).samples);
}

// The file field holds the bytes of a whole input. The message need only occur somewhere in the
// error output, so it can be a fragment.
struct refusal_case {
    const char *name;
    std::string file;
    const char *message;
};

TEST(WavReader, RefusesWithTheirMessages)
{
    // A complete file with one stereo frame of data. Only the tag and the bits per sample vary, so
    // a refusal comes from one of these.
    auto with_tag = [](uint16_t tag, uint16_t bits = 16) {
        return riff(riff_chunk("fmt ", fmt_body(tag, 2, 8000, 4, bits)) +
                    riff_chunk("data", "abcd"));
    };
    // The extension size of 2 covers the samples-per-block word. The arguments are written
    // unchecked, so align and spb can contradict each other.
    auto ima = [](uint16_t channels, uint16_t align, uint16_t spb) {
        return riff(
            riff_chunk("fmt ", fmt_body(0x11, channels, 8000, align, 4, le16(2) + le16(spb))) +
            riff_chunk("data", std::string(512, '\0')));
    };
    // The declared extension size, the coefficient count and the number of words really present
    // are separate arguments, so they can disagree. The consistent set is 7 pairs: 14 words are 28
    // bytes, and with spb and ncoef the extension is 32.
    auto ms = [](uint16_t channels, uint16_t align, uint16_t spb, uint16_t ncoef, uint16_t ext_size,
                 size_t coef_words) {
        std::string ext = le16(ext_size) + le16(spb) + le16(ncoef);
        for (size_t i = 0; i < coef_words; i++)
            ext += le16(0);
        return riff(riff_chunk("fmt ", fmt_body(2, channels, 8000, align, 4, ext)) +
                    riff_chunk("data", std::string(512, '\0')));
    };
    // Many rows miss a limit narrowly. For mono IMA blocks of 256 bytes, 504 frames is not one
    // more than a multiple of 8, while 1017 is but exceeds the 505 that fit. MS blocks of 128
    // bytes hold 244 frames, so 246 is too many, and 1 is below the two samples in the block
    // header. 200 coefficient pairs would need 4 + 800 bytes where the extension declares 32.
    const refusal_case cases[] = {
        {"mp3", with_tag(0x55), "Sorry, this WAV file is in MPEG Layer 3 format."},
        {"extensible", with_tag(0xFFFE), "WAV file has unknown format type of fffe"},
        {"unknown0", with_tag(0), "WAVE file is in unsupported Microsoft Official Unknown format."},
        {"oki", with_tag(0x10), "Sorry, this WAV file is in OKI ADPCM format."},
        {"24bit", with_tag(1, 24), "Sorry, don't understand .wav size"},
        {"no riff", "RIFQ" + le32(4) + "WAVE", "WAVE: RIFF header not found"},
        {"no wave", "RIFF" + le32(4) + "WAVX", "WAVE header not found"},
        {"no fmt", riff(riff_chunk("data", "ab")), "WAVE chunk fmt not found"},
        {"short fmt", riff(riff_chunk("fmt ", std::string(14, '\0'))),
         "WAVE file fmt chunk is too short"},
        {"no data", riff(riff_chunk("fmt ", fmt_body(1, 1, 8000, 2, 16))),
         "Could not find data chunk."},
        {"no channels",
         riff(riff_chunk("fmt ", fmt_body(1, 0, 8000, 2, 16)) + riff_chunk("data", "ab")),
         "WAVE header has invalid channel count 0"},
        {"ima align 0", ima(1, 0, 505),
         "format[IMA ADPCM]: samplesPerBlock(505) incompatible with blockAlign(0)"},
        {"ima spb", ima(1, 256, 504), "samplesPerBlock(504) incompatible with blockAlign(256)"},
        {"ima spb big", ima(1, 256, 1017),
         "samplesPerBlock(1017) incompatible with blockAlign(256)"},
        {"ima 17 channels", ima(17, 65535, 9), "format[IMA ADPCM]: channels(17) must be in 1-16"},
        {"ima bits",
         riff(riff_chunk("fmt ", fmt_body(0x11, 1, 8000, 256, 3, le16(2) + le16(505))) +
              riff_chunk("data", "")),
         "Can only handle 4-bit IMA ADPCM in wav files"},
        {"ima ext",
         riff(riff_chunk("fmt ", fmt_body(0x11, 1, 8000, 256, 4, le16(0))) +
              riff_chunk("data", "")),
         "format[IMA ADPCM]: expects wExtSize >= 2"},
        {"ext past fmt",
         riff(riff_chunk("fmt ", fmt_body(0x11, 1, 8000, 256, 4, le16(40) + le16(505))) +
              riff_chunk("data", "")),
         "wave header error: wExtSize inconsistent with wFmtLen"},
        {"ms align 0", ms(1, 0, 244, 7, 32, 14),
         "format[Microsoft ADPCM]: samplesPerBlock(244) incompatible with blockAlign(0)"},
        {"ms spb 1", ms(1, 128, 1, 7, 32, 14),
         "samplesPerBlock(1) incompatible with blockAlign(128)"},
        {"ms spb big", ms(1, 128, 246, 7, 32, 14),
         "samplesPerBlock(246) incompatible with blockAlign(128)"},
        {"ms ncoef", ms(1, 128, 244, 300, 32, 14), "ADPCM file nCoefs (012c) makes no sense\n"},
        {"ms coefs past chunk", ms(1, 128, 244, 200, 32, 14),
         "wave header error: wExtSize(32) too small for nCoefs(200)"},
        {"ms no channels", ms(0, 128, 244, 7, 32, 14), "WAVE header has invalid channel count 0"},
        {"gsm align",
         riff(riff_chunk("fmt ", fmt_body(0x31, 1, 8000, 64, 0, le16(2) + le16(320))) +
              riff_chunk("data", "")),
         "format[GSM 6.10]: expects blockAlign(64) = 65"},
        {"gsm spb",
         riff(riff_chunk("fmt ", fmt_body(0x31, 1, 8000, 65, 0, le16(2) + le16(160))) +
              riff_chunk("data", "")),
         "format[GSM 6.10]: expects samplesPerBlock(160) = 320"},
        {"chunk past end", riff(riff_chunk("LIST", "").substr(0, 4) + le32(0xFFFFFFFF) + "junk"),
         "WAVE chunk fmt not found"},
    };
    temp_dir dir;
    for (const refusal_case &c : cases) {
        std::string path = dir.file("bad.wav");
        write_file(path, c.file);
        std::string err = captured_open_error(path);
        // Both texts are required: the reason might also appear as a warning of an open that
        // succeeds, and "Failed reading" shows that it was refused.
        EXPECT_NE(err.find("Failed reading"), std::string::npos) << c.name << ": " << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    }
}

// A chunk length of 0xFFFFFFFF, as a piped writer leaves it, must not wrap
// when padded: on a pipe the skip runs to the end of the input and fails.
TEST(WavReader, HugeChunkLengthOnAPipeEnds)
{
    // The chunk claims 4 GiB less one byte but has 100 behind it, so skipping it meets the end of
    // the input.
    std::string file = riff(std::string("junk") + le32(0xFFFFFFFF) + std::string(100, 'x'));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // No other thread drains the pipe. The 120 bytes fit into its buffer, so this write does not
    // block.
    ASSERT_EQ(write(fds[1], file.data(), file.size()), static_cast<ssize_t>(file.size()));
    // The write end must be closed before the open below. While it stays open, a reader that has
    // used up the bytes waits instead of seeing the end.
    close(fds[1]);
    // The library opens by path, and on Linux this path leads to the pipe. The descriptor must
    // stay open until the open has returned.
    std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
    std::string err = captured_open_error(path);
    close(fds[0]);
    EXPECT_NE(err.find("WAVE chunk fmt not found"), std::string::npos) << err;
}

TEST(WavReader, WarningsOfTheHeader)
{
    temp_dir dir;
    std::string path = dir.file("float.wav");
    // An IEEE float file whose fmt chunk has no wExtSize.
    std::string data = std::string(8, '\0');
    write_file(path,
               riff(riff_chunk("fmt ", fmt_body(3, 1, 8000, 4, 32)) + riff_chunk("data", data)));
    testing::internal::CaptureStderr();
    tarnel_decoded d = tarnel_read(path);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(d.opened);
    // 8 bytes of data at 4 bytes per float give two samples: the warning does not keep the file
    // from being read.
    EXPECT_EQ(d.samples.size(), 2u);
    EXPECT_NE(err.find("wave header missing FmtExt chunk"), std::string::npos) << err;

    // MS ADPCM: the standard pairs warn nothing; one changed word is counted.
    std::string mspath = dir.file("ms.wav");
    // 500 frames need three blocks of 244, which is where the count at the end of the test comes
    // from.
    ASSERT_EQ(tarnel_write(mspath, signal(8000, 1, ENCODING_ADPCM, 1), test_signal(500, 1)), 0);
    testing::internal::CaptureStderr();
    d = tarnel_read(mspath);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("iCoefs"), std::string::npos) << err;
    std::string b = read_file(mspath);
    // The table starts at 42 with two bytes per coefficient, so 44 is the low byte of the second
    // one. The 14 positions of the warning are the two words of 7 pairs.
    b[44] = 1; // the first pair's second coefficient, 0 -> 1
    write_file(mspath, b);
    testing::internal::CaptureStderr();
    d = tarnel_read(mspath);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("base iCoefs differ in 1/14 positions"), std::string::npos) << err;
    EXPECT_EQ(d.samples.size(), 3u * 244);
}

TEST(WavReader, UserEncodingAgainstACodecIsRefused)
{
    temp_dir dir;
    std::string path = dir.file("ima.wav");
    ASSERT_EQ(tarnel_write(path, signal(8000, 1, ENCODING_IMA_ADPCM, 1), test_signal(600, 1)), 0);
    // Only the encoding is set, so a refusal can be put down to it and not to another option.
    signal_info options = SIGNAL_UNSET;
    options.encoding = ENCODING_ULAW;
    std::string err = captured_open_error(path, "wav", &options);
    EXPECT_NE(err.find("WAV file holds IMA ADPCM data, which cannot be read as u-law"),
              std::string::npos)
        << err;
    // Naming the encoding the file really has is accepted. 600 frames take two blocks, hence 1010
    // samples.
    options.encoding = ENCODING_IMA_ADPCM;
    EXPECT_EQ(tarnel_read(path, 8192, &options).samples.size(), 2u * 505);
}

TEST(WavReader, ListChunkCommentAndLoop)
{
    temp_dir dir;
    std::vector<int16_t> in = {1, 2, 3, 4, 5};
    // The texts are 11 and 3 bytes long, both odd, so the walk from one sub-chunk to the next has
    // to allow for padding. The first ends in a NUL and the second does not, yet both come out
    // without one, joined by a newline. The cue sub-chunk adds nothing to the comment.
    std::string list = "INFO" + riff_chunk("ICRD", std::string("2026-12-22", 10) + '\0') +
                       riff_chunk("ISFT", "kez") + riff_chunk("cue ", le32(1) + le32(7) + le32(40));
    std::string path = dir.file("list.wav");
    // The LIST chunk goes behind the data, so its text has to be collected without disturbing the
    // samples that come before it.
    write_file(path, pcm16_file(1, in, riff_chunk("LIST", list)));
    tarnel_decoded d = tarnel_read(path);
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(d.comment, "2026-12-22\nkez");
    EXPECT_EQ(upper16(d.samples), in); // the LIST chunk is not read as samples

    // A sub-chunk length past the end of everything ends the walk quietly;
    // an oversized text is refused with the hack warning.
    list = "INFO" + riff_chunk("ISFT", "ab") + "ICRD" + le32(300) + std::string(20, 'y');
    write_file(path, pcm16_file(1, in, riff_chunk("LIST", list)));
    testing::internal::CaptureStderr();
    d = tarnel_read(path);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.comment, "ab");
    EXPECT_NE(err.find("Possible buffer overflow hack attack (ICRD)!\n"), std::string::npos);
    EXPECT_EQ(upper16(d.samples), in);
    // Neither of the last two lengths has a body behind it, and the first is the largest a 32-bit
    // field can hold. The text and the samples found earlier must still come through.
    list =
        "INFO" + riff_chunk("ISFT", "ab") + "junk" + le32(0xFFFFFFFF) + "cue " + le32(0x7FFFFFF0);
    write_file(path, pcm16_file(1, in, riff_chunk("LIST", list)));
    d = tarnel_read(path);
    EXPECT_EQ(d.comment, "ab");
    EXPECT_EQ(upper16(d.samples), in);
}

TEST(WavReader, ChunksAroundTheData)
{
    temp_dir dir;
    std::vector<int16_t> in = {10, -20, 30, -40, 50, -60};
    std::string path = dir.file("around.wav");
    // An odd-length unknown chunk before the data is skipped with its pad
    // byte; an "id3 " chunk after the data is not read as samples.
    std::string data;
    for (int16_t s : in)
        data += le16(static_cast<uint16_t>(s));
    write_file(path,
               riff(riff_chunk("fmt ", fmt_body(1, 2, 8000, 4, 16)) + riff_chunk("odd ", "abc") +
                    riff_chunk("data", data) + riff_chunk("id3 ", std::string(64, 'z'))));
    tarnel_decoded d = tarnel_read(path);
    ASSERT_TRUE(d.opened);
    // The length counts samples over both channels, not the three frames.
    EXPECT_EQ(d.length, 6u);
    EXPECT_EQ(upper16(d.samples), in);

    // A data chunk longer than the file (a piped writer's placeholder) is
    // read to the end of the file.
    write_file(path, riff(riff_chunk("fmt ", fmt_body(1, 2, 8000, 4, 16))) + "data" +
                         le32(0x7FFFF000) + data);
    testing::internal::CaptureStderr();
    // Requests of 4 samples spread the 6 over more than one read, so the end of the file is met in
    // the middle of a request.
    d = tarnel_read(path, 4);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(upper16(d.samples), in);
}

TEST(WavReader, ThreeChannelsNeverRotate)
{
    temp_dir dir;
    std::vector<int16_t> in = test_signal(2000, 3);
    std::string path = dir.file("three.wav");
    for (int encoding : {ENCODING_IMA_ADPCM, ENCODING_ADPCM}) {
        ASSERT_EQ(tarnel_write(path, signal(8000, 2, encoding, 3), in), 0);
        // The baseline: 3 * 4096 is a whole number of frames, so the request size itself splits
        // nothing.
        tarnel_decoded whole = tarnel_read(path, 3 * 4096);
        // Not an equality, since the codecs fill their last block: 2000 frames become 2020 with
        // IMA and 2196 with MS ADPCM.
        ASSERT_GE(whole.samples.size(), in.size());
        for (long request : {1L, 2L, 4L, 7L, 8192L}) {
            tarnel_decoded d = tarnel_read(path, request);
            // One or two samples cannot hold a frame of three, so nothing may be delivered at all.
            // A request of 4 has room for one frame and 7 for two; the rest must go unused, or the
            // channels would shift from one read to the next.
            if (request < 3) {
                EXPECT_TRUE(d.samples.empty()) << request;
                continue;
            }
            EXPECT_EQ(d.samples, whole.samples) << request;
        }
    }
    // The same for PCM: 8191 is one more than a multiple of 3.
    ASSERT_TRUE(sf_write(path, SF_FORMAT_PCM_16, 3, 8000, in));
    EXPECT_EQ(upper16(tarnel_read(path, 8191).samples), in);
}

TEST(WavReader, SeekPcmAndRefuseCodecs)
{
    temp_dir dir;
    std::vector<int16_t> in = test_signal(100, 2);
    std::string path = dir.file("s.wav");
    ASSERT_TRUE(sf_write(path, SF_FORMAT_PCM_16, 2, 8000, in));
    sound_stream *s = open_read(path.c_str(), nullptr, "wav");
    ASSERT_NE(s, nullptr);
    // Offsets are in samples, not frames: 3 lies inside frame 1 of a stereo file, so the position
    // becomes sample 4.
    EXPECT_EQ(stream_seek(s, 3, 0), 0); // rounded up to frame 2
    audio_sample buf[400];
    // 200 samples less the 4 skipped leave 196, though the request asks for 400.
    EXPECT_EQ(stream_read(s, buf, 400), 196);
    EXPECT_EQ(buf[0] >> 16, in[4]);
    stream_close(s);
    stream_free(s);

    ASSERT_TRUE(sf_write(path, SF_FORMAT_GSM610, 1, 8000, test_signal(400, 1)));
    s = open_read(path.c_str(), nullptr, "wav");
    ASSERT_NE(s, nullptr);
    // Even going to the very start is refused for a codec, and the stream carries both a code and
    // a text for it.
    EXPECT_EQ(stream_seek(s, 0, 0), ERR_NOTSUP);
    EXPECT_STREQ(s->error_text, "Only PCM Supported");
    stream_close(s);
    stream_free(s);
}

// Truncated and damaged codec data ends cleanly with what decodes.
TEST(WavReader, TruncatedCodecData)
{
    temp_dir dir;
    for (int encoding : {ENCODING_IMA_ADPCM, ENCODING_ADPCM, ENCODING_GSM}) {
        std::string path = dir.file("t.wav");
        ASSERT_EQ(tarnel_write(path, signal(8000, 1, encoding, 1), test_signal(2000, 1)), 0);
        std::string b = read_file(path);
        // The length of the undamaged file is the upper bound for each cut below.
        size_t whole = tarnel_read(path).samples.size();
        for (size_t cut : {size_t{1}, size_t{7}, size_t{40}, size_t{100}}) {
            // Only the tail is removed, so the header still announces the full length and the
            // reader has to notice that the data run out.
            write_file(path, b.substr(0, b.size() - cut));
            testing::internal::CaptureStderr();
            tarnel_decoded d = tarnel_read(path);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(d.opened) << encoding;
            EXPECT_LE(d.samples.size(), whole) << encoding << " " << cut;
            // Short cuts may cost nothing. 2000 GSM frames make 7 blocks of 65 bytes, 455 in all,
            // so the last byte of the file is padding and losing it leaves the samples whole. From
            // 40 bytes on, codec data is certainly missing.
            if (cut >= 40) {
                EXPECT_LT(d.samples.size(), whole) << encoding << " " << cut;
            }
        }
    }
}

// Output to a pipe keeps its first header (placeholder lengths), records
// why it could not be fixed, and every sample still reaches the reader.
// A read error inside PCM data ends it: the samples before it come out,
// and the -1 after them carries the error, so that it is shown.
TEST(WavReader, ReadErrorInPcmDataIsReturnedWithTheEnd)
{
    temp_dir dir;
    const std::string path = dir.file("pcm.wav");
    write_file(path, pcm16_file(1, std::vector<int16_t>(1000, 0x1111)));
    sound_stream *s = open_read(path.c_str(), nullptr, "wav");
    ASSERT_NE(s, nullptr);
    // The file is swapped after the open, so the header has already been read and the 200 bytes
    // apply to sample data: 100 samples of two bytes.
    s->fp = failing_after(s->fp, 200);
    audio_sample buf[1000];
    // The first call returns the samples it got, not the error. The failure is left for the next
    // call.
    EXPECT_EQ(stream_read(s, buf, 1000), 100);
    // The capture starts after the first read, so the message checked below comes from the second
    // one.
    testing::internal::CaptureStderr();
    EXPECT_EQ(stream_read(s, buf, 1000), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarnel: Premature EOF on .wav input file\n");
    EXPECT_EQ(s->error_number, EIO);
    EXPECT_STREQ(s->error_text, strerror(EIO));
    stream_close(s);
    stream_free(s);
}

TEST(WavWriter, PipeKeepsFirstHeader)
{
    for (int encoding : {ENCODING_SIGNED, ENCODING_IMA_ADPCM, ENCODING_GSM}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Lets the read loop below stop when the pipe is empty rather than wait. It applies to the
        // read end and leaves the writer blocking.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        std::string path = "/proc/self/fd/" + std::to_string(fds[1]);
        signal_info info = signal(8000, 2, encoding, 1);
        testing::internal::CaptureStderr();
        sound_stream *s = open_write(path.c_str(), &info, "wav", nullptr, nullptr, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(s, nullptr);
        EXPECT_NE(err.find("Length in output .wav header will be wrong since can't seek to fix it"),
                  std::string::npos);
        std::vector<int16_t> in = test_signal(3000, 1);
        std::vector<audio_sample> v(in.size());
        // The shift is done unsigned, because left-shifting a negative value was undefined before
        // C++20. The sample ends up in the top 16 bits.
        for (size_t i = 0; i < in.size(); i++)
            v[i] = static_cast<audio_sample>(static_cast<uint32_t>(in[i]) << 16);
        // Nothing reads the pipe until the stream is closed, so the output must fit its buffer. At
        // two bytes each the 3000 samples take about 6000 bytes.
        EXPECT_EQ(stream_write(s, v.data(), static_cast<long>(v.size())), 3000);
        // The close reports that the header could not be rewritten, although the samples got
        // through. The error number is read before the stream is freed.
        EXPECT_NE(stream_close(s), 0);
        EXPECT_EQ(s->error_number, ERR_PERM);
        stream_free(s);
        // Closes the test's own write end. Once both it and the library's are gone, the read loop
        // can meet the end of the input.
        close(fds[1]);
        std::string bytes;
        char chunk_buf[4096];
        ssize_t n;
        while ((n = read(fds[0], chunk_buf, sizeof chunk_buf)) > 0)
            bytes.append(chunk_buf, static_cast<size_t>(n));
        close(fds[0]);
        temp_dir dir;
        std::string copy = dir.file("piped.wav");
        write_file(copy, bytes);
        EXPECT_GT(get32(bytes, 4), 0x70000000u) << encoding; // placeholder RIFF length
        sf_decoded ref = sf_read(copy);
        ASSERT_TRUE(ref.ok) << encoding;
        // At least, because the codecs pad to a block: GSM turns 3000 samples into 10 blocks, or
        // 3200. For PCM the samples must match exactly.
        EXPECT_GE(ref.samples.size(), 3000u) << encoding;
        if (encoding == ENCODING_SIGNED) {
            EXPECT_EQ(ref.samples, in);
        }
    }
}

TEST(WavWriter, FullDeviceFailsTheWrite)
{
    for (int encoding : {ENCODING_SIGNED, ENCODING_IMA_ADPCM, ENCODING_ADPCM, ENCODING_GSM}) {
        signal_info info = signal(8000, 2, encoding, 1);
        testing::internal::CaptureStderr();
        // On Linux /dev/full opens normally and fails writes with "no space left", so the open is
        // expected to succeed.
        sound_stream *s = open_write("/dev/full", &info, "wav", nullptr, nullptr, nullptr);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(s, nullptr);
        std::vector<audio_sample> v(100000, 1 << 20);
        long n = 0;
        // Buffering can delay the failure past the first call, so up to ten large writes are
        // tried. The loop ends once a call returns a negative count or the stream marks
        // buffer_eof.
        for (int i = 0; i < 10 && n >= 0 && !s->buffer_eof; i++)
            n = stream_write(s, v.data(), static_cast<long>(v.size()));
        EXPECT_TRUE(n < 0 || s->buffer_eof) << encoding;
        EXPECT_NE(stream_close(s), 0);
        // ERR_PERM is the code the pipe test sees when the header cannot be rewritten. Here the
        // write failure must remain as the recorded error.
        EXPECT_NE(s->error_number, ERR_PERM) << encoding;
        EXPECT_NE(s->error_number, 0) << encoding;
        stream_free(s);
    }
}
