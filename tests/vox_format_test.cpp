// "vox": OKI/Dialogic ADPCM checked exactly against a Python replica of the
// coder's rules, and by correlation against libsndfile and ffmpeg, whose
// decoders round the step difference differently.
#include "python_model.h"
#include "support.h"
#include "wav_support.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>

using namespace wav_test;

namespace
{

// The rules of the coder, written independently of the library: the
// decoder's difference is the sum of truncated parts of the step.
const char *const VOX_MODEL = R"(
import struct, sys
STEPS = [16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80, 88, 97,
         107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494,
         544, 598, 658, 724, 796, 876, 963, 1060, 1166, 1282, 1411, 1552]
ADJUST = [-1, -1, -1, -1, 2, 4, 6, 8]
state = [0, 0]
def decode(c):
    s = STEPS[state[1]]
    d = s // 8
    if c & 1: d += s // 4
    if c & 2: d += s // 2
    if c & 4: d += s
    if c & 8: d = -d
    state[0] = max(-2048, min(2047, state[0] + d))
    state[1] = max(0, min(48, state[1] + ADJUST[c & 7]))
    return state[0]
def encode(v):
    s = STEPS[state[1]]
    e = v - state[0]
    c = 0
    if e < 0:
        c, e = 8, -e
    if e >= s:
        c |= 4; e -= s
    if e >= s // 2:
        c |= 2; e -= s // 2
    if e >= s // 4:
        c |= 1
    decode(c)
    return c
data = sys.stdin.buffer.read()
if sys.argv[1] == 'decode':
    out = []
    for b in data:
        out += [decode(b >> 4), decode(b & 15)]
    sys.stdout.buffer.write(struct.pack('<%di' % len(out), *[v << 20 for v in out]))
else:
    samples = struct.unpack('<%dh' % (len(data) // 2), data)
    codes = [encode(int(x / 16)) for x in samples]
    if len(codes) % 2:
        codes.append(encode(0))
    sys.stdout.buffer.write(bytes(codes[i] << 4 | codes[i + 1] for i in range(0, len(codes), 2)))
)";

// The script takes any mode other than "decode" as encoding. Its predictor and step index start at
// zero on each run, so every call models a fresh file. Bytes pass through stdin and stdout in
// binary. EXPECT is used because ASSERT cannot return from a function with a value; after a
// failure the caller compares whatever output there was.
std::string model(const char *mode, const std::string &input)
{
    run_result r = run_python(VOX_MODEL, {mode}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// A loud two-tone signal that drives the step to its top and the value to
// its limits, then a quiet passage.
std::vector<int16_t> loud_signal(size_t n)
{
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; i++) {
        double t = static_cast<double>(i);
        double level = i < n / 2 ? 32767 : 900;
        // The weights 0.7 and 0.3 add up to 1, so even at level 32767 the sum stays within int16_t
        // and the cast cannot overflow.
        v[i] = static_cast<int16_t>(level * (0.7 * std::sin(0.05 * t) + 0.3 * std::sin(0.9 * t)));
    }
    return v;
}

// Normalized product sum without removing the mean. It measures shape only: a copy at half the
// volume still gives 1.
double correlation(const std::vector<int16_t> &a, const std::vector<int16_t> &b)
{
    // Comparing the common length lets a decode carry the extra sample of a completing code.
    size_t n = std::min(a.size(), b.size());
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; i++) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    // Silent or empty input gives 0 instead of a division by zero, so a decode that produced
    // nothing fails the thresholds.
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// Vox data has no header, so the rate must come from the caller; the other fields stay unset.
signal_info vox_options(uint32_t rate = 8000)
{
    signal_info info = SIGNAL_UNSET;
    info.rate = rate;
    return info;
}

// The options before -i describe the input: raw bytes with no header, with the decoder forced to
// OKI ADPCM. Placed after -i they would apply to the output instead.
std::vector<int16_t> ffmpeg_decode(const std::string &path)
{
    run_result r =
        run_program({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "u8", "-ar", "8000", "-ac",
                     "1", "-c:a", "adpcm_ima_oki", "-i", path, "-f", "s16le", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    return unpack_le16(r.out);
}

std::vector<int16_t> sndfile_vox_decode(const std::string &path)
{
    SF_INFO info{};
    // For SF_FORMAT_RAW libsndfile has nothing to read these from, so rate, channels and format
    // must be filled in before sf_open.
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_RAW | SF_FORMAT_VOX_ADPCM;
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (!f)
        return {};
    std::vector<int16_t> v(static_cast<size_t>(info.frames));
    // Shrinks the vector to the samples really read. The item count equals the frame count because
    // the file is mono.
    v.resize(static_cast<size_t>(sf_read_short(f, v.data(), info.frames)));
    sf_close(f);
    return v;
}

} // namespace

TEST(Vox, CodesExactlyByTheRules)
{
    SKIP_WITHOUT_PYTHON();
    temp_dir dir;
    // The odd count forces a completing code: 20001 codes plus one make 10001 bytes.
    std::vector<int16_t> in = loud_signal(20001);
    std::string path = dir.file("a.vox");
    signal_info info = vox_options();
    ASSERT_EQ(tarnel_write(path, info, in, "vox"), 0);
    std::string coded = read_file(path);
    EXPECT_EQ(coded.size(), 10001u);
    // The model reduces samples to 12 bits by truncating toward zero, so -17 becomes -1 where an
    // arithmetic shift would give -2. The bytes match only if the writer does the same.
    EXPECT_EQ(coded, model("encode", pack_le16(in)));

    tarnel_decoded d = tarnel_read(path, 8191, &info, "vox");
    ASSERT_TRUE(d.opened);
    // The model shifts its 12-bit values up by 20 bits, to the full scale of a 32-bit sample.
    std::vector<int32_t> expected = unpack_le32(model("decode", coded));
    EXPECT_EQ(d.samples, std::vector<audio_sample>(expected.begin(), expected.end()));
    // Agreement with the model does not show that the sound survives, so the decode is also held
    // against the input.
    EXPECT_GT(correlation(upper16(d.samples), in), 0.99);
}

// A request for an odd count decodes whole bytes only; 0 is the end.
TEST(Vox, ReadsTwoSamplesPerByte)
{
    temp_dir dir;
    std::string path = dir.file("b.vox");
    std::string bytes(100, '\0');
    // 37 is odd, so the products modulo 256 are 100 different bytes and the codes vary.
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>(i * 37);
    write_file(path, bytes);
    signal_info options = vox_options(6000);
    // Size and channels are set to values that do not fit the format; the checks below expect them
    // to be replaced, while the rate is kept.
    options.size = SIZE_BYTE;
    options.channels = 2;
    sound_stream *s = open_read(path.c_str(), &options, "vox");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->info.size, SIZE_WORD);
    EXPECT_EQ(s->info.encoding, ENCODING_SIGNED);
    EXPECT_EQ(s->info.channels, 1);
    EXPECT_EQ(s->info.rate, 6000u);
    audio_sample buf[300];
    // Seven samples would need half a byte, so three bytes give 6. The 97 bytes left give 194.
    EXPECT_EQ(stream_read(s, buf, 7), 6);
    EXPECT_EQ(stream_read(s, buf, 300), 194);
    EXPECT_EQ(stream_read(s, buf, 300), 0);
    for (long i = 0; i < 194; i++) {
        EXPECT_EQ(buf[i] & 0xFFFFF, 0) << i;
        // The limit is 2047 << 20, the largest 12-bit value at full scale.
        EXPECT_LE(buf[i], 2146435072) << i;
    }
    stream_close(s);
    stream_free(s);
}

TEST(Vox, SilenceAndTheCompletingCode)
{
    temp_dir dir;
    std::string path = dir.file("c.vox");
    signal_info info = vox_options();
    ASSERT_EQ(tarnel_write(path, info, std::vector<int16_t>(9), "vox"), 0);
    // 0 and 8 alternately: the value moves between 2 and 0 at the smallest
    // step; the tenth code is that of a 0 value after the ninth (code 0).
    EXPECT_EQ(read_file(path), std::string(4, '\x08') + "\x08");

    // 20000 becomes 1250 in 12 bits. From step 16 the codes 7, 7, 7 raise the value to 30, 93 and
    // 229, with the step then at 157. The completing code aims at 0: the difference -229 sets the
    // sign bit 8, then 4 and 1, giving 0x7D as the second byte.
    std::vector<int16_t> rising = {20000, 20000, 20000};
    ASSERT_EQ(tarnel_write(path, info, rising, "vox"), 0);
    std::string coded = read_file(path);
    ASSERT_EQ(coded.size(), 2u);
    EXPECT_EQ(coded[0], '\x77'); // two codes of a large rise
    EXPECT_EQ(static_cast<uint8_t>(coded[1]) & 0x08, 0x08) << "a fall back toward 0";
}

TEST(Vox, EmptyFileAndMissingRate)
{
    temp_dir dir;
    std::string path = dir.file("empty.vox");
    write_file(path, "");
    run_result r = run_tarnel({"-r", "8000", "-t", "vox", path, "-r", "8000", "-t", "vox", path,
                               "-t", "sw", dir.file("out.sw")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("out.sw")), "");

    // Without -r nothing supplies a rate, and the run must end with status 2 even though there is
    // no data.
    r = run_tarnel({"-t", "vox", path, "-t", "vox", path, "-t", "sw", dir.file("out.sw")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("sampling rate was not specified"), std::string::npos) << r.err;
}

TEST(Vox, FailedWritesAreReported)
{
    signal_info info = vox_options();
    // Opening /dev/full succeeds and writes to it fail with "no space", so the error can only
    // appear once buffered data is flushed.
    sound_stream *s = open_write("/dev/full", &info, "vox", nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    // 20000 samples make 10000 bytes, enough for the failure to show during the write itself.
    std::vector<audio_sample> v(20000, 1 << 28);
    EXPECT_EQ(stream_write(s, v.data(), static_cast<long>(v.size())), -1);
    EXPECT_STREQ(s->error_text, "Error writing sample file.  You are probably out of disk space.");
    // The error is expected to persist: a later small write fails too, and so does the close. The
    // stream is still freed afterwards.
    EXPECT_EQ(stream_write(s, v.data(), 10), -1);
    EXPECT_EQ(stream_close(s), -1);
    stream_free(s);

    // Too little for one buffer: the failure comes at stop.
    s = open_write("/dev/full", &info, "vox", nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(stream_write(s, v.data(), 3), 3);
    EXPECT_EQ(stream_close(s), -1);
    stream_free(s);

    temp_dir dir;
    std::string in = dir.file("in.sw");
    write_file(in, pack_le16(loud_signal(40000)));
    run_result r = run_tarnel({"-r", "8000", in, "-r", "8000", in, "-t", "vox", "/dev/full"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Error writing"), std::string::npos) << r.err;
}

// libsndfile and ffmpeg in both directions: their coders round the step
// difference, so files agree in shape, not bit for bit.
TEST(Vox, CrossChecksWithLibsndfileAndFfmpeg)
{
    temp_dir dir;
    std::vector<int16_t> in(16000);
    // A peak of 30000 is 1875 in 12 bits, below the limit of 2047, so clamping at the limits does
    // not add to the differences between coders.
    for (size_t i = 0; i < in.size(); i++)
        in[i] =
            static_cast<int16_t>(30000 * std::sin(2 * M_PI * 440 / 8000 * static_cast<double>(i)));
    std::string ours = dir.file("ours.vox"), theirs = dir.file("theirs.vox");
    signal_info info = vox_options();
    ASSERT_EQ(tarnel_write(ours, info, in, "vox"), 0);
    tarnel_decoded own = tarnel_read(ours, 8192, &info, "vox");
    EXPECT_GT(correlation(upper16(own.samples), in), 0.999);
    // The other decoders are compared with our decode of the same file, not with the input, so
    // coding loss is left out and only the decoders' rounding counts.
    EXPECT_GT(correlation(sndfile_vox_decode(ours), upper16(own.samples)), 0.999);
    EXPECT_GT(correlation(ffmpeg_decode(ours), upper16(own.samples)), 0.999);

    // The other direction: libsndfile encodes, and all three decoders read its file.
    ASSERT_TRUE(sndfile_write(theirs, SF_FORMAT_RAW | SF_FORMAT_VOX_ADPCM, 1, 8000, in));
    tarnel_decoded d = tarnel_read(theirs, 8192, &info, "vox");
    ASSERT_TRUE(d.opened);
    std::vector<int16_t> decoded = upper16(d.samples);
    EXPECT_GT(correlation(decoded, in), 0.999);
    EXPECT_GT(correlation(decoded, sndfile_vox_decode(theirs)), 0.999);
    EXPECT_GT(correlation(decoded, ffmpeg_decode(theirs)), 0.999);
}
