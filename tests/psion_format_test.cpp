// "prc" and "wve": headers checked field by field, the A-law data against
// the reference encoder (Python's audioop) and ffmpeg, WVE both ways with
// libsndfile and ffmpeg, the reversed version word, the length rewrite,
// pipes, seeking and refusals.
#include "python_model.h"
#include "support.h"
#include "wav_support.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>

using namespace wav_test;

namespace
{

// Checks the "prc" and "wve" file types by comparing the bytes written and the samples read with
// hand-built headers and with outside decoders. The helpers make samples, write them as A-law at
// 8000 Hz, one byte per sample, and build a WVE header in either byte order; the tests then look
// at the raw file and decode it again. Sample data starts at byte 72 in a PRC file and at byte 32
// in a WVE file, which the size checks and skips rely on. The signature is given its length of 52
// because the literal holds zero bytes, at which a plain conversion would stop.
const std::string PRC_SIGNATURE("\x37\x00\x00\x10\x6D\x00\x00\x10\x7E\x00\x00\x10\xCF\xAC\x08\x55"
                                "\x14\x00\x00\x00\x04\x52\x00\x00\x10\x34\x00\x00\x00\x89\x00\x00"
                                "\x10\x25\x00\x00\x00\x7E\x00\x00\x10\x2A"
                                "Record.app",
                                52);

// Every 16-bit value once, then a tone: all A-law codes and their edges.
std::vector<int16_t> test_samples()
{
    std::vector<int16_t> v;
    // The step of 3 lands on both ends of the range, as 65535 = 3 x 21845, and gives 21846 values.
    // The counter is an int because a 16-bit one could not go past 32767 to end the loop.
    for (int x = -32768; x <= 32767; x += 3)
        v.push_back(static_cast<int16_t>(x));
    // The 4000 tone samples bring the total to 25846. Their peak of 20000 fits in 16 bits, so the
    // cast merely drops the fraction.
    for (int i = 0; i < 4000; i++)
        v.push_back(static_cast<int16_t>(20000 * std::sin(0.07 * i)));
    return v;
}

std::string write_with_tarnel(const temp_dir &dir, const char *type,
                              const std::vector<int16_t> &samples)
{
    std::string path = dir.file(std::string("out.") + type);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so compile
    // only in void functions. After a failed write the test goes on to the caller's own checks.
    EXPECT_EQ(tarnel_write(path, signal(8000, 1, ENCODING_ALAW, 1), samples, type), 0);
    return read_file(path);
}

std::string wve_header(const std::string &version, uint32_t length, bool reversed)
{
    // The count of 16 keeps the closing zero byte of the literal. The fields add up to 16 + 2 + 4
    // + 2 + 2 + 6 = 32 bytes, with the length at offset 18. The version comes as raw bytes and is
    // not derived from reversed, so the caller has to pass a matching pair.
    return std::string("ALawSoundFile**\0", 16) + version +
           (reversed ? le32(length) + le16(0) + le16(1) : be32(length) + be16(0) + be16(1)) +
           std::string(6, '\0');
}

// The data part as ffmpeg's A-law decoder reads it.
std::vector<int16_t> ffmpeg_alaw(const std::string &path, int skip)
{
    // Read as raw "alaw", the file tells ffmpeg nothing about itself: rate and channels are given
    // by hand, and skip must be the exact header size, or header bytes would be decoded as
    // samples.
    run_result r = run_program({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "alaw", "-ar",
                                "8000", "-ac", "1", "-skip_initial_bytes", std::to_string(skip),
                                "-i", path, "-f", "s16le", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    return unpack_le16(r.out);
}

} // namespace

TEST(Psion, PrcHeaderAndReferenceALaw)
{
    SKIP_WITHOUT_PYTHON();
    temp_dir dir;
    std::vector<int16_t> in = test_samples();
    // Zeros pad the 25846 samples to a count that no longer fits the 16-bit length fields: 70000 -
    // 65536 = 4464.
    in.resize(70000, 0);
    std::string file = write_with_tarnel(dir, "prc", in);
    ASSERT_EQ(file.size(), 72u + 70000u);
    EXPECT_EQ(file.substr(0, 52), PRC_SIGNATURE);
    EXPECT_EQ(get16(file, 52), 4464u); // 70000 in 16 bits
    EXPECT_EQ(get16(file, 68), 4464u);
    EXPECT_EQ(file.substr(54, 14), std::string(14, '\0'));
    EXPECT_EQ(file.substr(70, 2), std::string(2, '\0'));

    // The script goes through the binary buffers of its standard streams, since text mode would
    // try to decode the sample bytes. The 2 is the sample width in bytes.
    run_result ref = run_python("import audioop, sys\n"
                                "sys.stdout.buffer.write(audioop.lin2alaw("
                                "sys.stdin.buffer.read(), 2))\n",
                                {}, pack_le16(in));
    ASSERT_EQ(ref.status, 0) << ref.err;
    // Compared inside EXPECT_TRUE so that a mismatch prints this message and not two strings of
    // 70000 bytes.
    EXPECT_TRUE(file.substr(72) == ref.out) << "A-law bytes differ from the reference encoder";

    std::string path = dir.file("out.prc");
    tarnel_decoded d = tarnel_read(path, 8192, nullptr, "prc");
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(d.info.rate, 8000u);
    EXPECT_EQ(d.info.encoding, ENCODING_ALAW);
    // The reported length is the wrapped header value, yet the last check wants the samples up to
    // the end of the file, as ffmpeg decodes whatever follows byte 72. A reader that stopped at
    // 4464 samples would fail there.
    EXPECT_EQ(d.length, 4464u);
    EXPECT_EQ(upper16(d.samples), ffmpeg_alaw(path, 72));
}

TEST(Psion, LengthFieldsAfterStop)
{
    temp_dir dir;
    std::vector<int16_t> in(1000, 1234);
    std::string prc = write_with_tarnel(dir, "prc", in);
    ASSERT_EQ(prc.size(), 1072u);
    EXPECT_EQ(get16(prc, 52), 1000u);
    EXPECT_EQ(get16(prc, 68), 1000u);

    // resize keeps the first 1000 samples and appends -77 after them. The WVE length has 32 bits,
    // so 70000 must be stored whole where the PRC fields would wrap.
    in.resize(70000, -77);
    std::string wve = write_with_tarnel(dir, "wve", in);
    ASSERT_EQ(wve.size(), 32u + 70000u);
    EXPECT_EQ(wve.substr(0, 32), wve_header("\x0F\x10", 70000, false));
}

// Stereo is averaged to the one channel the formats hold; a read reports
// a rate option as overridden.
TEST(Psion, StereoInputIsAveraged)
{
    temp_dir dir;
    std::vector<int16_t> stereo;
    // Each frame averages to (8000 - 4000) / 2 = 2000, the value looked for at the end.
    for (int i = 0; i < 500; i++) {
        stereo.push_back(8000);
        stereo.push_back(-4000);
    }
    std::string in = dir.file("in.sw");
    write_file(in, pack_le16(stereo));
    for (const char *type : {"prc", "wve"}) {
        std::string out = dir.file(std::string("o.") + type);
        // The ".sw" data has no header, so rate and channels are repeated before each input.
        // Mixing the file with itself at half level each leaves 2000 unchanged.
        run_result r = run_tarnel({"-r", "8000", "-c", "2", in, "-r", "8000", "-c", "2", in, out});
        ASSERT_EQ(r.status, 0) << type << r.err;
        size_t header = std::string(type) == "prc" ? 72 : 32;
        std::string file = read_file(out);
        ASSERT_EQ(file.size(), header + 500) << type;
        // The rate option stands before the first input and provokes the message. The 500 samples
        // expected below are one for each byte stored.
        r = run_tarnel(
            {"-V", "-r", "11025", "-t", type, out, "-t", type, out, "-t", "sw", dir.file("b.sw")});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string label = std::string(type) == "prc" ? "PRC" : "WVE";
        EXPECT_NE(r.err.find(label + " must use 8000 sample rate.  Overriding"), std::string::npos)
            << r.err;
        std::vector<int16_t> back = unpack_le16(read_file(dir.file("b.sw")));
        ASSERT_EQ(back.size(), 500u);
        // A-law values between 1024 and 2047 lie 64 apart, so 2000 comes back within 32 of itself;
        // the tolerance is one full step.
        EXPECT_NEAR(back[100], 2000, 64) << type;
    }
}

TEST(Psion, PipeKeepsTheFirstHeader)
{
    temp_dir dir;
    std::string in = dir.file("in.sw");
    write_file(in, pack_le16(std::vector<int16_t>(300, 500)));
    for (const char *type : {"prc", "wve"}) {
        run_result r = run_tarnel({"-r", "8000", in, "-r", "8000", in, "-t", type, "-"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Header will be have invalid file length since file is not seekable"),
                  std::string::npos)
            << r.err;
        size_t header = std::string(type) == "prc" ? 72 : 32;
        ASSERT_EQ(r.out.size(), header + 300);
        // Zero is what the header held before the sample count was known, and on a pipe it cannot
        // be rewritten. The length is at byte 52 in a PRC header and at byte 18 in a WVE header.
        EXPECT_EQ(std::string(type) == "prc" ? get16(r.out, 52) : get32(r.out, 18), 0u);
    }
}

TEST(Psion, HeaderRefusals)
{
    temp_dir dir;
    std::string data(100, '\xD5');
    // Each case breaks one thing: a changed first byte, a signature cut at 30 bytes, an end one
    // byte after the signature, a changed last star, an unknown version, and an end two bytes into
    // the length at offset 18. A cut signature counts as a wrong one, while an end in the later
    // fields is a premature EOF.
    struct refusal {
        const char *type;
        std::string bytes;
        const char *message;
    } cases[] = {
        {"prc", std::string(1, '\x38') + PRC_SIGNATURE.substr(1) + std::string(20, '\0') + data,
         "Psion header doesn't start with the correct bytes\nTry the '.al' (A-law raw) file "
         "type with '-t al -r 8000 filename'"},
        {"prc", PRC_SIGNATURE.substr(0, 30), "Psion header doesn't start with the correct bytes"},
        {"prc", PRC_SIGNATURE + "\x10", "Premature EOF while reading sample file."},
        {"wve", "ALawSoundFile*!" + wve_header("\x0F\x10", 100, false).substr(15) + data,
         "Psion header doesn't start with magic word\nTry the '.al' file type with '-t al -r "
         "8000 filename'"},
        {"wve", wve_header("\x12\x34", 100, false) + data, "Wrong version in Psion header"},
        {"wve", wve_header("\x0F\x10", 100, false).substr(0, 20),
         "Premature EOF while reading sample file."},
    };
    for (const refusal &c : cases) {
        std::string path = dir.file("bad");
        write_file(path, c.bytes);
        // The same header is tried by name and on standard input, where a reader cannot seek back.
        for (bool piped : {false, true}) {
            run_result r = run_tarnel({"-t", c.type, piped ? "-" : path, "-t", c.type, path, "-t",
                                       "sw", dir.file("o.sw")},
                                      piped ? c.bytes : "");
            EXPECT_EQ(r.status, 2) << c.message;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
    }
}

// Version bytes 10 0F: every later word is little-endian.
TEST(Psion, WveReversedVersionAndSeek)
{
    temp_dir dir;
    std::string data;
    // Byte i has the value i, so the data holds each of the 256 A-law codes once and a sample's
    // position tells which code it came from.
    for (int i = 0; i < 256; i++)
        data.push_back(static_cast<char>(i));
    std::string path = dir.file("r.wve");
    write_file(path, wve_header("\x10\x0F", 256, true) + data);
    sound_stream *s = open_read(path.c_str(), nullptr, "wve");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->length, 256u);
    audio_sample first[4];
    ASSERT_EQ(stream_read(s, first, 4), 4);
    // Sample 200 is at byte 32 + 200 = 232, which leaves 56 samples to read. The read after those
    // must return -1 for the end of the data.
    ASSERT_EQ(stream_seek(s, 200, 0), 0);
    audio_sample later[56];
    ASSERT_EQ(stream_read(s, later, 56), 56);
    EXPECT_EQ(stream_read(s, later, 56), -1);
    stream_close(s);
    stream_free(s);
    // A second decode, front to back without a seek, is the reference for both pieces read above.
    tarnel_decoded d = tarnel_read(path, 8192, nullptr, "wve");
    ASSERT_EQ(d.samples.size(), 256u);
    EXPECT_EQ(std::vector<audio_sample>(d.samples.begin(), d.samples.begin() + 4),
              std::vector<audio_sample>(first, first + 4));
    EXPECT_EQ(std::vector<audio_sample>(d.samples.begin() + 200, d.samples.end()),
              std::vector<audio_sample>(later, later + 56));
}

TEST(Psion, WveAgainstLibsndfileAndFfmpeg)
{
    temp_dir dir;
    std::vector<int16_t> in = test_samples();
    std::string ours = dir.file("out.wve");
    write_with_tarnel(dir, "wve", in);
    sf_decoded theirs = sf_read(ours);
    ASSERT_TRUE(theirs.ok);
    EXPECT_EQ(theirs.info.format, SF_FORMAT_WVE | SF_FORMAT_ALAW);
    tarnel_decoded own = tarnel_read(ours, 8192, nullptr, "wve");
    EXPECT_EQ(theirs.samples, upper16(own.samples));
    // The input has no "-f" here, so ffmpeg must recognise the header on its own; the later call
    // names the format to get past the probe.
    run_result r =
        run_program({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", ours, "-f", "s16le", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(unpack_le16(r.out), upper16(own.samples));

    // libsndfile's own file (repeats 0, which ffmpeg's probe refuses).
    std::string written = dir.file("sf.wve");
    ASSERT_TRUE(sf_write(written, SF_FORMAT_ALAW, 1, 8000, in, SF_FORMAT_WVE));
    tarnel_decoded d = tarnel_read(written, 8192, nullptr, "wve");
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(upper16(d.samples), sf_read(written).samples);
    r = run_program({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "wve", "-i", written, "-f",
                     "s16le", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(unpack_le16(r.out), upper16(d.samples));
}

TEST(Psion, FailedWritesAreReported)
{
    temp_dir dir;
    std::string in = dir.file("in.sw");
    write_file(in, pack_le16(test_samples()));
    for (const char *type : {"prc", "wve"}) {
        // Linux's /dev/full can be opened, but writes to it fail for lack of space, so the failure
        // has to be carried through to the exit status. The name has no extension, hence the "-t".
        run_result r = run_tarnel({"-r", "8000", in, "-r", "8000", in, "-t", type, "/dev/full"});
        EXPECT_EQ(r.status, 2) << type;
        EXPECT_NE(r.err.find("Error writing"), std::string::npos) << r.err;
    }
}
