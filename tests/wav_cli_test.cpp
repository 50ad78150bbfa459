// WAV and GSM through the built program, and the codec decoders against
// ffmpeg's: mixes to files, pipes and a full device, piped input, damaged
// files, and the samples both programs decode from the same files.
#include "support.h"
#include "wav_support.h"

#include <gtest/gtest.h>

using namespace wav_test;

namespace
{

const char *const FFMPEG = "/usr/bin/ffmpeg";

std::vector<int16_t> ffmpeg_decode(const std::string &path)
{
    run_result r = run_program({FFMPEG, "-v", "quiet", "-i", path, "-f", "s16le", "-"});
    std::vector<int16_t> v(r.out.size() / 2);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = static_cast<int16_t>(get16(r.out, 2 * i));
    return v;
}

struct mix_inputs {
    temp_dir dir;
    std::string a, b;
    std::vector<int16_t> sum; // what the default volumes (1/2 each) give
    mix_inputs()
    {
        a = dir.file("a.wav");
        b = dir.file("b.wav");
        std::vector<int16_t> x = test_signal(5000, 2), y = test_signal(5000, 2);
        for (size_t i = 0; i < y.size(); i++)
            y[i] = static_cast<int16_t>(y[i] / 3 * 2);
        sf_write(a, SF_FORMAT_PCM_16, 2, 8000, x);
        sf_write(b, SF_FORMAT_PCM_16, 2, 8000, y);
    }
};

} // namespace

TEST(WavCli, MixesIntoEveryCoding)
{
    mix_inputs in;
    struct {
        std::vector<std::string> options;
        int subtype;
        int channels;
    } outputs[] = {{{"-w"}, SF_FORMAT_PCM_16, 2},    {{"-b"}, SF_FORMAT_PCM_U8, 2},
                   {{"-l"}, SF_FORMAT_PCM_32, 2},    {{"-f", "-l"}, SF_FORMAT_FLOAT, 2},
                   {{"-U"}, SF_FORMAT_ULAW, 2},      {{"-A"}, SF_FORMAT_ALAW, 2},
                   {{"-i"}, SF_FORMAT_IMA_ADPCM, 2}, {{"-a"}, SF_FORMAT_MS_ADPCM, 2},
                   {{"-g"}, SF_FORMAT_GSM610, 1},    {{"-f"}, SF_FORMAT_PCM_16, 2}};
    for (const auto &o : outputs) {
        std::string out = in.dir.file("out.wav");
        std::vector<std::string> args{in.a, in.b};
        args.insert(args.end(), o.options.begin(), o.options.end());
        args.push_back(out);
        const std::string &option = o.options[0];
        run_result r = run_tarnel(args);
        ASSERT_EQ(r.status, 0) << option << r.err;
        sf_decoded ref = sf_read(out);
        ASSERT_TRUE(ref.ok) << option;
        EXPECT_EQ(ref.info.format & SF_FORMAT_SUBMASK, o.subtype) << option;
        EXPECT_EQ(ref.info.channels, o.channels) << option;
        EXPECT_EQ(ref.info.samplerate, 8000) << option;
        EXPECT_GE(ref.info.frames, 5000) << option;
        tarnel_decoded mine = tarnel_read(out);
        ASSERT_GE(ref.samples.size(), mine.samples.size()) << option;
        ref.samples.resize(mine.samples.size());
        if (o.subtype != SF_FORMAT_FLOAT) {
            EXPECT_EQ(upper16(mine.samples), ref.samples) << option;
        }
    }
}

// A WAV written to a pipe is normal use: exit 0, placeholder lengths, and a
// reader that accepts them gets every sample. A full device is a failure.
TEST(WavCli, PipeSucceedsAndFullDeviceFails)
{
    mix_inputs in;
    run_result r = run_tarnel({in.a, in.b, "-t", "wav", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Length in output .wav header will be wrong since can't seek to fix it"),
              std::string::npos)
        << r.err;
    ASSERT_GT(r.out.size(), 44u);
    EXPECT_EQ(get32(r.out, 40), 0x7FFFF000u);
    std::string copy = in.dir.file("piped.wav");
    write_file(copy, r.out);
    sf_decoded piped = sf_read(copy);
    ASSERT_TRUE(piped.ok);
    EXPECT_EQ(piped.samples.size(), 10000u);

    std::string file = in.dir.file("file.wav");
    ASSERT_EQ(run_tarnel({in.a, in.b, file}).status, 0);
    EXPECT_EQ(sf_read(file).samples, piped.samples);
    EXPECT_EQ(read_file(file).substr(44), r.out.substr(44));

    for (const char *coding : {"-w", "-i", "-a", "-g"}) {
        run_result full = run_tarnel({in.a, in.b, "-t", "wav", coding, "/dev/full"});
        EXPECT_EQ(full.status, 2) << coding << full.err;
        EXPECT_NE(full.err.find("Error writing"), std::string::npos) << coding << full.err;
    }
}

// Input from a pipe: no seeking, so the data is read to the end of the
// input whatever its length says.
TEST(WavCli, ReadsPipedInput)
{
    mix_inputs in;
    std::string out = in.dir.file("out.wav");
    std::string piped = read_file(in.a);
    piped.replace(40, 4, le32(0xFFFFFFFF));
    run_result r = run_tarnel({"-t", "wav", "-", in.b, out}, piped);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string direct = in.dir.file("direct.wav");
    ASSERT_EQ(run_tarnel({in.a, in.b, direct}).status, 0);
    EXPECT_EQ(read_file(out), read_file(direct));
}

TEST(WavCli, DamagedInputsFailCleanly)
{
    mix_inputs in;
    std::string bad = in.dir.file("bad.wav");
    struct {
        std::string bytes;
        const char *message;
    } cases[] = {
        {riff(riff_chunk("fmt ", fmt_body(0x55, 2, 8000, 4, 16)) + riff_chunk("data", "")),
         "Sorry, this WAV file is in MPEG Layer 3 format."},
        {riff(riff_chunk("fmt ", fmt_body(0x11, 2, 8000, 0, 4, le16(2) + le16(505))) +
              riff_chunk("data", "")),
         "incompatible with blockAlign(0)"},
        {riff(riff_chunk("fmt ",
                         fmt_body(2, 2, 8000, 65535, 4, le16(4) + le16(2000) + le16(65535))) +
              riff_chunk("data", "")),
         "nCoefs (ffff) makes no sense"},
        {riff(std::string("junk") + le32(0xFFFFFFFF)), "WAVE chunk fmt not found"},
    };
    for (const auto &c : cases) {
        write_file(bad, c.bytes);
        run_result r = run_tarnel({bad, in.b, in.dir.file("out.wav")});
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

double agreement_db(const std::vector<int16_t> &a, const std::vector<int16_t> &b)
{
    double signal = 0, noise = 0;
    for (size_t i = 0; i < a.size(); i++) {
        signal += double(a[i]) * a[i];
        noise += double(a[i] - b[i]) * (a[i] - b[i]);
    }
    return 10 * std::log10(signal / (noise + 1e-9));
}

// Files of each codec written by ffmpeg decode in tarnel exactly as in
// libsndfile. ffmpeg's own decoders agree exactly on GSM; on the ADPCM
// kinds they round differently (IMA by an exact product instead of the
// shifted sum, MS by division instead of an arithmetic shift), so there
// they must agree closely.
TEST(WavCrossCheck, CodecsAgainstFfmpeg)
{
    temp_dir dir;
    std::vector<int16_t> in = test_signal(6000, 1);
    std::string source = dir.file("source.wav");
    ASSERT_TRUE(sf_write(source, SF_FORMAT_PCM_16, 1, 8000, in));
    struct {
        int encoding;
        const char *ffmpeg_codec;
        bool exact;
    } kinds[] = {{ENCODING_IMA_ADPCM, "adpcm_ima_wav", false},
                 {ENCODING_ADPCM, "adpcm_ms", false},
                 {ENCODING_GSM, "gsm_ms", true}};
    for (const auto &k : kinds) {
        std::string mine = dir.file("mine.wav");
        ASSERT_EQ(tarnel_write(mine, signal(8000, 1, k.encoding, 1), in), 0);
        std::vector<int16_t> theirs = ffmpeg_decode(mine);
        std::vector<int16_t> ours = upper16(tarnel_read(mine).samples);
        ASSERT_GE(theirs.size(), 6000u) << k.ffmpeg_codec;
        ours.resize(6000);
        theirs.resize(6000);
        if (k.exact) {
            EXPECT_EQ(ours, theirs) << k.ffmpeg_codec;
        } else {
            EXPECT_GT(agreement_db(ours, theirs), 40.0) << k.ffmpeg_codec;
        }

        std::string ff = dir.file("ff.wav");
        run_result r =
            run_program({FFMPEG, "-v", "error", "-y", "-i", source, "-c:a", k.ffmpeg_codec, ff});
        ASSERT_EQ(r.status, 0) << r.err;
        sf_decoded ref = sf_read(ff);
        ours = upper16(tarnel_read(ff).samples);
        ASSERT_GE(ours.size(), 6000u) << k.ffmpeg_codec;
        ASSERT_GE(ref.samples.size(), ours.size()) << k.ffmpeg_codec;
        ref.samples.resize(ours.size());
        EXPECT_EQ(ours, ref.samples) << k.ffmpeg_codec;
        ours.resize(6000);
        EXPECT_GT(agreement_db(in, ours), 8.0) << k.ffmpeg_codec;
    }
}
