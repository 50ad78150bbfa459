// AIFF and AU through the command line: header formats written to a pipe
// and to a full device, inputs of every detectable type given without
// "-t", and the outputs read back by libsndfile.
#include "stream.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>

namespace
{

// Builds n frames of interleaved samples in which value i is i * 7919 modulo 60000, less 30000:
// -30000, -22081, -14162 and so on. Results stay within -30000 to 29999, so the cast to short
// loses nothing. Since 7919 shares no factor with 60000, the first 60000 values all differ, and a
// dropped, shifted or swapped sample shows up in a comparison. The product is an int, so the
// vector must stay below about 271000 values.
std::vector<short> tone(size_t n, int channels)
{
    std::vector<short> v(n * static_cast<size_t>(channels));
    for (size_t i = 0; i < v.size(); i++)
        v[i] = static_cast<short>((static_cast<int>(i) * 7919) % 60000 - 30000);
    return v;
}

// libsndfile's decode of a file held in memory, as 16-bit words.
std::vector<short> sndfile_read(const temp_dir &dir, const std::string &bytes, SF_INFO *info_out)
{
    // The name is the same for each call, so a test that needs two decoded files at once has to
    // use two directories.
    std::string path = dir.file("decoded.bin");
    write_file(path, bytes);
    return sndfile_decode16(path, info_out);
}

} // namespace

// The two inputs hold the same samples in different containers. A pipe cannot be rewound to
// complete the header, yet that must still count as success, while a real write failure must end
// with status 2 and a message.
TEST(AiffCli, HeaderFormatsToAPipeSucceed)
{
    temp_dir dir;
    std::vector<short> a = tone(3000, 2);
    ASSERT_TRUE(sndfile_write(dir.file("a.aiff"), SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 8000, a));
    ASSERT_TRUE(sndfile_write(dir.file("b.au"), SF_FORMAT_AU | SF_FORMAT_PCM_16, 2, 8000, a));
    struct pipe_case {
        const char *type;
        int format;
    } cases[] = {
        {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
    };
    for (const pipe_case &c : cases) {
        run_result r = run_tarnel({dir.file("a.aiff"), dir.file("b.au"), "-t", c.type, "-"});
        EXPECT_EQ(r.status, 0) << c.type << r.err;
        SF_INFO info{};
        std::vector<short> decoded = sndfile_read(dir, r.out, &info);
        EXPECT_EQ(info.format, c.format) << c.type;
        EXPECT_EQ(info.channels, 2) << c.type;
        EXPECT_EQ(info.samplerate, 8000) << c.type;
        // Two equal inputs at half volume each give the input again.
        EXPECT_EQ(decoded, a) << c.type;

        // /dev/full can be opened like any file but refuses the data with a "no space" error, so
        // this reaches the failure path for writing, not the one for opening.
        r = run_tarnel({dir.file("a.aiff"), dir.file("b.au"), "-t", c.type, "/dev/full"});
        EXPECT_EQ(r.status, 2) << c.type;
        EXPECT_NE(r.err.find("Error writing"), std::string::npos) << c.type << r.err;
    }
}

TEST(AiffCli, InputsWithoutTypeAreDetected)
{
    temp_dir dir;
    std::vector<short> a = tone(2000, 1);
    struct input_case {
        const char *name;
        int format;
    } cases[] = {
        {"plain.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"sowt.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
        {"big.au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
        {"little.snd", SF_FORMAT_AU | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
        {"misnamed.dat", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"wave.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"headerless.sw", SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
    };
    // Each file is given twice because two half-volume copies add up to the original, which lets
    // the raw output be compared directly with the tone.
    for (const input_case &c : cases) {
        std::string path = dir.file(c.name);
        ASSERT_TRUE(sndfile_write(path, c.format, 1, 8000, a)) << c.name;
        run_result r = run_tarnel({"-V", path, path, "-t", "sw", dir.file("out.sw")});
        // This has to come before the status check, since a refused WAV type makes the run fail
        // and would end the whole test instead of skipping one case.
        if (strstr(c.name, ".wav") &&
            r.err.find("Do not understand format type: wav") != std::string::npos)
            continue; // WAV not registered in this build
        ASSERT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_EQ(unpack_le16(read_file(dir.file("out.sw"))),
                  std::vector<int16_t>(a.begin(), a.end()))
            << c.name;
        // The headerless file has no contents to recognise, so the detection message is not
        // required for it.
        if (!strstr(c.name, ".sw")) {
            EXPECT_NE(r.err.find("Detected file format type: "), std::string::npos) << c.name;
        }
    }

    // Neither the contents nor the name, which has no extension, points to a type, so the run must
    // stop with status 2.
    write_file(dir.file("noise"), std::string(100, 'x'));
    run_result r = run_tarnel({dir.file("noise"), dir.file("noise"), "-t", "sw", dir.file("o.sw")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(
        r.err.find("Failed reading " + dir.file("noise") + ": Could not determine file type.\n"),
        std::string::npos)
        << r.err;
}

TEST(AiffCli, LoopsAndCommentTravelFromInputToOutput)
{
    temp_dir dir;
    std::vector<short> a = tone(1000, 1);
    std::vector<audio_sample> samples;
    // A 16-bit value belongs in the upper half of a 32-bit sample, so 1 becomes 65536.
    for (short v : a)
        samples.push_back(static_cast<audio_sample>(v) * 65536);
    std::string path = dir.file("in.aiff");
    signal_info info = {8000, SIZE_WORD, ENCODING_SIGNED, 1, 0};
    instrument_info instr = {60, 10, 100, 0x41, 1};
    // The loop starts at 100 and is 200 long, which libsndfile reports further down as start 100
    // and end 300. The remaining entries are zeroed by the initializer.
    loop_info loops[MAX_LOOPS] = {{100, 200, 1, 1}};
    sound_stream *s = open_write(path.c_str(), &info, "aiff", "looped", &instr, loops);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(stream_write(s, samples.data(), static_cast<long>(samples.size())), 1000);
    ASSERT_EQ(stream_close(s), 0);
    stream_free(s);

    run_result r = run_tarnel({path, path, dir.file("out.aiff")});
    ASSERT_EQ(r.status, 0) << r.err;
    SF_INFO sinfo{};
    SNDFILE *f = sf_open(dir.file("out.aiff").c_str(), SFM_READ, &sinfo);
    ASSERT_NE(f, nullptr);
    SF_INSTRUMENT back{};
    ASSERT_EQ(sf_command(f, SFC_GET_INSTRUMENT, &back, sizeof back), SF_TRUE);
    EXPECT_EQ(back.basenote, 60);
    EXPECT_EQ(back.key_lo, 10);
    EXPECT_EQ(back.key_hi, 100);
    ASSERT_EQ(back.loop_count, 1);
    EXPECT_EQ(back.loops[0].mode, SF_LOOP_FORWARD);
    EXPECT_EQ(back.loops[0].start, 100u);
    EXPECT_EQ(back.loops[0].end, 300u);
    // The ten spare places let a file with too many samples show itself: sf_read_short returns the
    // number of items read, and the vector is cut to that number before the comparison.
    std::vector<short> decoded(a.size() + 10);
    decoded.resize(static_cast<size_t>(
        sf_read_short(f, decoded.data(), static_cast<sf_count_t>(decoded.size()))));
    sf_close(f);
    EXPECT_EQ(decoded, a);

    // The comment goes into "COMT", which libsndfile does not report.
    s = open_read(dir.file("out.aiff").c_str(), nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    // "looped" has an even length, so it comes back unchanged; an odd one would gain a trailing
    // blank.
    EXPECT_STREQ(s->comment, "looped");
    stream_close(s);
    stream_free(s);
}

// Loops are scaled to the output's rate; a start beyond 32 bits after
// scaling saturates instead of wrapping to a small position.
TEST(AiffCli, LoopPositionsScaledToTheOutputRateSaturate)
{
    temp_dir dir;
    std::vector<audio_sample> samples(1000, 1 << 20);
    std::string path = dir.file("in.aiff");
    signal_info info = {8000, SIZE_WORD, ENCODING_SIGNED, 1, 0};
    instrument_info instr = {60, 10, 100, 0x41, 1};
    // The start is close to the top of the 32-bit range, far past the 1000 samples in the file.
    // Only the position arithmetic matters here, not the sound.
    loop_info loops[MAX_LOOPS] = {{3000000000u, 100, 1, 1}};
    sound_stream *s = open_write(path.c_str(), &info, "aiff", nullptr, &instr, loops);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(stream_write(s, samples.data(), 1000), 1000);
    ASSERT_EQ(stream_close(s), 0);
    stream_free(s);

    // From 8000 to 4000 the start halves to 1500000000. At 16000 it would be 6000000000, which
    // wrapped to 32 bits would give 1705032704, so 4294967295 is expected instead. The first
    // element settles the pair type, which is why the second can be a bare list.
    for (auto [rate, start] : {std::pair{"4000", 1500000000u}, {"16000", 4294967295u}}) {
        run_result r = run_tarnel({path, path, "-r", rate, dir.file("out.aiff")});
        ASSERT_EQ(r.status, 0) << r.err;
        s = open_read(dir.file("out.aiff").c_str(), nullptr, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->loops[0].start, start) << rate;
        stream_close(s);
        stream_free(s);
    }
}

// AIFF has no byte-swapped form: "-x" swaps the samples, never the header.
// The output is AIFC "sowt" (big-endian header, little-endian samples),
// which libsndfile, ffmpeg and tarnel without "-x" read exactly; an AIFF
// input read with "-x" yields its samples byte-swapped.
TEST(AiffCli, SwapOptionSwapsOnlyTheSamples)
{
    temp_dir dir;
    std::vector<short> a = tone(3000, 2);
    std::string in = dir.file("in.aiff");
    ASSERT_TRUE(sndfile_write(in, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 8000, a));

    std::string out = dir.file("x.aiff");
    run_result r = run_tarnel({in, in, "-x", out});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string bytes = read_file(out);
    // The form type sits at offset 8 and the first chunk name follows at 12, so eight bytes check
    // both.
    EXPECT_EQ(bytes.substr(8, 8), "AIFCFVER");
    // The chunk length of 24 is the usual 18 bytes, 4 for the compression type and 2 for an empty
    // name with its pad byte. The count 3000 is in frames, not in the 6000 samples.
    EXPECT_NE(bytes.find("COMM" + be32(24) + be16(2) + be32(3000) + be16(16) + extended80(8000) +
                         "sowt" + std::string(2, '\0')),
              std::string::npos);
    SF_INFO info{};
    EXPECT_EQ(sndfile_decode16(out, &info), a);
    EXPECT_EQ(info.format, SF_FORMAT_AIFF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE);
    run_result ff = run_program({"/usr/bin/ffmpeg", "-v", "error", "-i", out, "-f", "s16le", "-"});
    EXPECT_EQ(ff.status, 0) << ff.err;
    EXPECT_EQ(ff.out, pack_le16(a));
    r = run_tarnel({out, out, "-t", "sw", dir.file("plain.sw")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("plain.sw")), pack_le16(a));

    // On a pipe the placeholder header is already AIFC "sowt".
    r = run_tarnel({in, in, "-x", "-t", "aiff", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sndfile_read(dir, r.out, &info), a);

    // The expected result of reading in the wrong byte order: the first sample, -30000 or 0x8AD0,
    // turns into 0xD08A, which is -12150.
    std::vector<short> swapped;
    for (short v : a)
        swapped.push_back(static_cast<short>(__builtin_bswap16(static_cast<uint16_t>(v))));
    r = run_tarnel({"-x", in, "-x", in, "-t", "sw", dir.file("swapped.sw")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("swapped.sw")), pack_le16(swapped));
    // "-x" reverses whatever order the file declares, so the little-endian "sowt" file gives the
    // same swapped words as the big-endian one.
    r = run_tarnel({"-x", out, "-x", out, "-t", "sw", dir.file("sowt_swapped.sw")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("sowt_swapped.sw")), pack_le16(swapped));
}
