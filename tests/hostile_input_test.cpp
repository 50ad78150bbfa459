// Damaged and hostile sound files through the built program, each given
// both as a regular file and on the standard input: a clear message and
// status 2 for a header that cannot be read, a bounded run for data that
// ends early, and no message repeated for every block of a longer mix.
#include "stream.h"
#include "support.h"
#include "wav_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace
{

std::string wav_fmt(uint16_t tag, uint16_t channels, uint16_t block_align, uint16_t bits,
                    const std::string &extension = "")
{
    return riff_chunk("fmt ", le16(tag) + le16(channels) + le32(8000) + le32(16000) +
                                  le16(block_align) + le16(bits) + extension);
}

// 8000 Hz as an 80-bit extended number.
const std::string RATE_8000 = be16(0x400B) + be32(0xFA000000) + be32(0);

std::string aiff_comm(uint16_t channels, const std::string &rate, uint16_t bits = 16)
{
    return iff_chunk("COMM", be16(channels) + be32(8) + be16(bits) + rate);
}

std::string aiff_ssnd(const std::string &data)
{
    return iff_chunk("SSND", be32(0) + be32(0) + data);
}

std::string au(uint32_t header_size, uint32_t encoding, uint32_t channels, const std::string &rest)
{
    return sun_header(encoding, 8000, channels, 16, "", header_size) + rest;
}

const std::string PCM = std::string(16, '\1');

struct hostile_file {
    const char *what;
    const char *type;
    std::string bytes;
    const char *message; // what follows "Failed reading <name>: "
};

std::vector<hostile_file> hostile_files()
{
    const std::string ms_ext = le16(32) + le16(500) + le16(7) + std::string(28, '\0');
    return {
        {"WAV chunk length 0xFFFFFFFF before the data", "wav",
         wav_test::riff(wav_fmt(1, 1, 2, 16) + "junk" + le32(0xFFFFFFFF) + riff_chunk("data", PCM)),
         "Could not find data chunk."},
        {"WAV fmt chunk length near 2^32", "wav",
         wav_test::riff(
             riff_chunk("fmt ", le16(1) + le16(1) + le32(8000) + le32(16000) + le16(2) + le16(16),
                        0xFFFFFFF0) +
             riff_chunk("data", PCM)),
         "Could not find data chunk."},
        {"WAV with 128 channels", "wav",
         wav_test::riff(wav_fmt(1, 128, 256, 16) + riff_chunk("data", PCM)),
         "WAVE header has invalid channel count 128"},
        {"WAV with 0 channels", "wav",
         wav_test::riff(wav_fmt(1, 0, 2, 16) + riff_chunk("data", PCM)),
         "WAVE header has invalid channel count 0"},
        {"MS ADPCM with wBlockAlign 0", "wav",
         wav_test::riff(
             wav_fmt(2, 1, 0, 4, le16(32) + le16(500) + le16(7) + std::string(28, '\0')) +
             riff_chunk("data", PCM)),
         "format[Microsoft ADPCM]: samplesPerBlock(500) incompatible with blockAlign(0)"},
        {"MS ADPCM with 17 channels", "wav",
         wav_test::riff(wav_fmt(2, 17, 4096, 4, ms_ext) + riff_chunk("data", PCM)),
         "format[Microsoft ADPCM]: channels(17) must be in 1-16"},
        {"MS ADPCM with more coefficients than the chunk holds", "wav",
         wav_test::riff(
             wav_fmt(2, 1, 256, 4, le16(32) + le16(500) + le16(200) + std::string(28, '\0')) +
             riff_chunk("data", PCM)),
         "wave header error: wExtSize(32) too small for nCoefs(200)"},
        {"IMA ADPCM with samplesPerBlock beyond wBlockAlign 65535", "wav",
         wav_test::riff(wav_fmt(0x11, 16, 65535, 4, le16(2) + le16(65529)) +
                        riff_chunk("data", PCM)),
         "format[IMA ADPCM]: samplesPerBlock(65529) incompatible with blockAlign(65535)"},
        {"GSM with wBlockAlign 65535", "wav",
         wav_test::riff(wav_fmt(0x31, 1, 65535, 0, le16(2) + le16(320)) + riff_chunk("data", PCM)),
         "format[GSM 6.10]: expects blockAlign(65535) = 65"},
        {"WAV float tag with 16 bits", "wav",
         wav_test::riff(wav_fmt(3, 1, 2, 16, le16(0)) + riff_chunk("data", PCM)),
         "Do not support this encoding for this data size"},
        {"WAV u-law tag with 16 bits", "wav",
         wav_test::riff(wav_fmt(7, 1, 2, 16) + riff_chunk("data", PCM)),
         "Do not support this encoding for this data size"},
        {"AIFF rate NaN", "aiff",
         iff_form("AIFF", aiff_comm(1, be16(0x7FFF) + be32(0xC0000000) + be32(0)) + aiff_ssnd(PCM)),
         "AIFF header has an invalid sample rate"},
        {"AIFF rate 0", "aiff",
         iff_form("AIFF", aiff_comm(1, std::string(10, '\0')) + aiff_ssnd(PCM)),
         "AIFF header has an invalid sample rate"},
        {"AIFF rate a denormal", "aiff",
         iff_form("AIFF", aiff_comm(1, be16(0) + be32(0) + be32(1)) + aiff_ssnd(PCM)),
         "AIFF header has an invalid sample rate"},
        {"AIFF rate 2^32", "aiff",
         iff_form("AIFF", aiff_comm(1, be16(0x401F) + be32(0x80000000) + be32(0)) + aiff_ssnd(PCM)),
         "AIFF header has an invalid sample rate"},
        {"AIFF with 65535 channels", "aiff",
         iff_form("AIFF", aiff_comm(65535, RATE_8000) + aiff_ssnd(PCM)),
         "AIFF header has an invalid channel count: 65535"},
        {"AIFF COMT text length near 2^32", "aiff",
         iff_form("AIFF",
                  aiff_comm(1, RATE_8000) +
                      iff_chunk("COMT", be16(65535) + be32(0) + be16(0) + be16(0xFFFF) + "hello",
                                0xFFFFFFFF) +
                      aiff_ssnd(PCM)),
         "AIFF: Unexpected EOF in Comment: header"},
        {"AIFF annotation beyond the file", "aiff",
         iff_form("AIFF", aiff_comm(1, RATE_8000) + iff_chunk("ANNO", "hello", 0xFFFFFFFE) +
                              aiff_ssnd(PCM)),
         "AIFF: Unexpected EOF in Annotation: header"},
        {"AIFF SSND offset beyond its chunk", "aiff",
         iff_form("AIFF",
                  aiff_comm(1, RATE_8000) + iff_chunk("SSND", be32(0xFFFFFFF0) + be32(0) + PCM)),
         "AIFF SSND offset 4294967280 is beyond the end of its chunk"},
        {"AU header size below 24", "au", au(23, 3, 1, PCM), "Sun/NeXT header size too small."},
        {"AU info size near 2^32", "au", au(0xFFFFFFFF, 3, 1, "info" + PCM),
         "Unexpected EOF in Sun/NeXT header info."},
        {"AU header size beyond the file", "au", au(1000, 3, 1, "info" + PCM),
         "Unexpected EOF in Sun/NeXT header info."},
        {"AU with 255 channels", "au", au(24, 3, 255, PCM),
         "Sun/NeXT header has an invalid channel count: 255"},
    };
}

TEST(HostileInput, BadHeadersFailWithTheirMessageFromFilesAndPipes)
{
    temp_dir dir;
    const std::string other = dir.file("other.raw");
    write_file(other, PCM);
    for (const hostile_file &h : hostile_files()) {
        const std::string path = dir.file(std::string("hostile.") + h.type);
        write_file(path, h.bytes);
        for (bool piped : {false, true}) {
            const std::string name = piped ? "-" : path;
            run_result r = run_tarnel({"-t", h.type, name, "-t", "sw", other, "-t", "nul", "x"},
                                      piped ? h.bytes : "");
            EXPECT_EQ(r.status, 2) << h.what << (piped ? " (pipe)" : "");
            EXPECT_EQ(r.err, "tarnel: Failed reading " + name + ": " + h.message + "\n")
                << h.what << (piped ? " (pipe)" : "");
        }
    }
}

// An AIFF whose sound data chunk claims more than the file holds, mixed
// with an input 50 blocks longer: the early end is told once.
TEST(HostileInput, TruncatedAiffWarnsOnceInALongerMix)
{
    temp_dir dir;
    const uint32_t samples = 50 * 8192;
    const std::string longer = dir.file("long.raw");
    write_file(longer, std::string(2 * samples, '\1'));
    const std::string truncated =
        iff_form("AIFF", aiff_comm(1, RATE_8000) +
                             iff_chunk("SSND", be32(0) + be32(0) + PCM, 8 + 2 * samples));
    const std::string path = dir.file("truncated.aiff");
    write_file(path, truncated);
    const std::string out = dir.file("out.raw");
    for (bool piped : {false, true}) {
        run_result r = run_tarnel(
            {"-t", "aiff", piped ? "-" : path, "-t", "sw", "-r", "8000", longer, "-t", "sw", out},
            piped ? truncated : "");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "tarnel: Premature EOF on AIFF input file\n") << (piped ? "pipe" : "file");
        EXPECT_EQ(read_file(out).size(), 2u * samples);
    }
}

// "-" as the output while the standard output is appended to an input: the
// input would never end, as each block written lengthens it. Refused as a
// named output that is an input is. (A shell runs the program so that the
// redirection is real; a file-size limit and a timeout bound a regression.)
TEST(HostileInput, StandardOutputAppendedToAnInputIsRefused)
{
    temp_dir dir;
    const std::string input = dir.file("in.raw"), other = dir.file("other.raw");
    write_file(input, std::string(4000, '\1'));
    write_file(other, std::string(4000, '\2'));
    const std::string script = "ulimit -f 200; exec timeout 20 \"$0\" -t sw -r 8000 \"$1\" -t sw "
                               "-r 8000 \"$2\" -t sw - >> \"$1\"";
    run_result r = run_program({"/bin/sh", "-c", script, TARNEL_BINARY, input, other});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(
        r.err.find("Can't open output file '-': it is the same file as input '" + input + "'"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(input).size(), 4000u);
    // The standard output as a regular file of its own is a plain output.
    const std::string out = dir.file("out.raw");
    r = run_program({"/bin/sh", "-c",
                     "exec \"$0\" -t sw -r 8000 \"$1\" -t sw -r 8000 \"$2\" -t sw - > \"$3\"",
                     TARNEL_BINARY, input, other, out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out).size(), 4000u);
}

// A directory opens for reading, and only its reads fail: the headerless
// readers took that for an empty file and the run ended with status 0.
TEST(HostileInput, DirectoryAsAnInputIsRefused)
{
    temp_dir dir;
    const std::string other = dir.file("other.raw");
    write_file(other, PCM);
    for (const char *type : {"sw", "gsm", "wav"}) {
        run_result r = run_tarnel({"-t", type, dir.path(), "-t", "sw", other, "-t", "nul", "x"});
        EXPECT_EQ(r.status, 2) << type;
        EXPECT_EQ(r.err, "tarnel: Can't open input file '" + dir.path() + "': Is a directory\n")
            << type;
    }
}

// Two inputs on the standard input share it; closing it twice at the end
// was undefined and showed as "close failed".
TEST(HostileInput, StandardInputGivenTwiceIsClosedOnce)
{
    temp_dir dir;
    const std::string out = dir.file("out.raw");
    run_result r =
        run_tarnel({"-t", "sw", "-r", "8000", "-", "-t", "sw", "-r", "8000", "-", "-t", "sw", out},
                   std::string(4000, '\1'));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(out).size(), 4000u);
}

// Run with the standard error closed, the output took its descriptor and
// every message went into the sound file.
TEST(HostileInput, ClosedStandardErrorKeepsMessagesOutOfTheOutput)
{
    temp_dir dir;
    const std::string input = dir.file("in.raw"), out = dir.file("out.raw");
    write_file(input, std::string(4000, '\1'));
    run_result r = run_program({"/bin/sh", "-c",
                                "exec \"$0\" -V -t sw -r 8000 - -t sw -r 8000 - -t sw \"$1\" "
                                "< \"$2\" 2>&-",
                                TARNEL_BINARY, out, input});
    EXPECT_EQ(r.status, 0);
    const std::string written = read_file(out);
    EXPECT_EQ(written.size(), 4000u);
    EXPECT_EQ(written.find("tarnel"), std::string::npos);
}

} // namespace

// Readers that stage bytes one at a time (VOX codes, CVSD bits, DAT text):
// a read error is shown once with the -1 that ends the data, instead of
// passing for the end of the file.
TEST(HostileInput, ReadErrorsOfByteStagedReadersAreReturnedOnce)
{
    temp_dir dir;
    std::vector<int16_t> tone(16000);
    for (size_t i = 0; i < tone.size(); i++)
        tone[i] = static_cast<int16_t>((i * 37) % 20000 - 10000);
    write_file(dir.file("in.sw"), pack_le16(tone));
    for (const char *type : {"vox", "cvs", "dat"}) {
        std::string path = dir.file(std::string("a.") + type);
        run_result w =
            run_tarnel({"-v", "1",  "-t", "sw", "-r", "8000", "-c", "1", dir.file("in.sw"),
                        "-v", "0",  "-t", "sw", "-r", "8000", "-c", "1", dir.file("in.sw"),
                        "-t", type, path});
        ASSERT_EQ(w.status, 0) << type << w.err;
        signal_info info = {8000, -1, -1, 1, 0};
        sound_stream *s = open_read(path.c_str(), &info, type);
        ASSERT_NE(s, nullptr) << type;
        s->fp = failing_after(s->fp, 3000);
        std::vector<audio_sample> buf(4000);
        long n, total = 0;
        while ((n = stream_read(s, buf.data(), 4000)) > 0)
            total += n;
        EXPECT_EQ(n, -1) << type;
        EXPECT_GT(total, 0) << type;
        EXPECT_EQ(s->error_number, EIO) << type;
        EXPECT_EQ(stream_read(s, buf.data(), 4000), 0) << type; // ended quietly after that
        stream_close(s);
        stream_free(s);
    }
}
