// "cvs" and "vms": the CVSD decoder against a numpy float32 model of the
// coder, encode-and-decode of a tone, bit counts and bit order, the DVMS
// header (checksum, rate field, the rewrite at stop, pipes) and write
// failures. No other program reads these formats.
#include "python_model.h"
#include "support.h"
#include "wav_support.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace wav_test;

namespace
{

// The decoder by its rules in single precision; the 48-term sum is numpy's,
// so it may round differently in the last place.
const char *const CVSD_DECODER_MODEL = R"(
import numpy as np, struct, sys
f = np.float32
H16 = [0.001102, 0.001159, 0.000187, -0.000175, 0.002097, 0.006543, 0.009384, 0.008004,
       0.006562, 0.013569, 0.030745, 0.047053, 0.050491, 0.047388, 0.062171, 0.109115,
       0.16712, 0.197144, 0.195471, 0.222098, 0.354745, 0.599184, 0.849632, 0.956536]
H32 = [0.00195, 0.00418, 0.006331, 0.007907, 0.00851, 0.008342, 0.008678, 0.011827,
       0.020282, 0.035231, 0.0552, 0.075849, 0.091585, 0.098745, 0.099031, 0.101287,
       0.120058, 0.170672, 0.262333, 0.392047, 0.542347, 0.684488, 0.786557, 0.823702]
rate, msb = int(sys.argv[1]), sys.argv[2] == 'msb'
taps = np.zeros(48, np.float32)
for i, t in enumerate(H16 if rate == 16000 else H32):
    taps[i] = taps[46 - i] = t
decay = f(np.exp(-200.0 / rate))
step = f((f(1) - decay) * f(0.1))
history = np.zeros(48, np.float32)
slope, reg, phase, out = f(0), 5, 0, []
for byte in sys.stdin.buffer.read():
    for k in range(8):
        bit = (byte >> (7 - k if msb else k)) & 1
        reg = ((reg << 1) | bit) & 7
        slope = f(slope * decay)
        if reg in (0, 7):
            slope = f(slope + step)
        history = np.roll(history, 1)
        history[0] = slope if bit else -slope
        phase += 32000 // rate
        if phase > 3:
            v = float(np.dot(history, taps))
            out.append(max(-2**31, min(2**31 - 1, int(v * 2**31))))
            phase &= 3
sys.stdout.buffer.write(struct.pack('<%di' % len(out), *out))
)";

// Test data of 730 bytes: 400 pseudo-random ones, then runs that drive the model's three-bit
// register in different ways. In 0xFF and 0x00 three bits in a row agree, so the slope climbs
// towards its limit; inside the 0x55 run they never do, so it decays; 0x0F, 0xF0 and 0xDB mix the
// two within a few bits.
std::string bit_patterns()
{
    std::string bytes;
    uint32_t x = 12345;
    for (int i = 0; i < 400; i++) {
        // The product wraps modulo 2^32, which unsigned arithmetic allows. The byte is taken from
        // the top because the low bits of such a generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        bytes.push_back(static_cast<char>(x >> 24));
    }
    // The count-and-character constructor keeps the zero bytes, which a plain string literal would
    // cut off at the first one.
    bytes += std::string(60, '\xFF') + std::string(60, '\0') + std::string(100, '\x55');
    bytes += std::string(40, '\x0F') + std::string(40, '\xF0') + std::string(30, '\xDB');
    return bytes;
}

// The rate is the coder's bit rate, not the sample rate: decode() expects 8000 samples a second
// for both bit rates. A rate of 0 is passed on as it is, and the tests rely on it giving 16000
// bit/s for "cvs".
signal_info cvsd_options(uint32_t rate, bool reversed = false)
{
    signal_info info = SIGNAL_UNSET;
    info.rate = rate;
    info.reverse_bytes = reversed ? 1 : 0;
    return info;
}

std::vector<audio_sample> decode(const std::string &path, const signal_info &options,
                                 const char *type = "cvs")
{
    tarnel_decoded d = tarnel_read(path, 1001, &options, type);
    // These checks are EXPECT and not ASSERT because an ASSERT can only leave a void function.
    // After a failed open the function therefore goes on and returns whatever samples there are.
    EXPECT_TRUE(d.opened);
    EXPECT_EQ(d.info.rate, 8000u);
    EXPECT_EQ(d.info.size, SIZE_WORD);
    EXPECT_EQ(d.info.channels, 1);
    return d.samples;
}

// The peak of 16000 is about half of full scale, so the cast can't overflow. The sample rate is
// fixed at 8000; at 300 Hz a period is 26.7 samples.
std::vector<int16_t> tone(size_t n, double hz)
{
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] =
            static_cast<int16_t>(16000 * std::sin(2 * M_PI * hz / 8000 * static_cast<double>(i)));
    return v;
}

// The best correlation of the decoded shape with the input over lags
// below 40 samples (the coder delays and changes the level).
double best_correlation(const std::vector<int16_t> &in, const std::vector<int16_t> &out)
{
    // -1 is the lowest value a correlation can take. It is returned when no lag has energy in both
    // signals, for instance when the output is silent or shorter than 400 samples, and then fails
    // a test for a high value.
    double best = -1;
    // Forty lags cover more than one period of the 300 Hz tone (26.7 samples), so a matching phase
    // is found whatever the coder's delay.
    for (size_t lag = 0; lag < 40; lag++) {
        double ab = 0, aa = 0, bb = 0;
        // The first 400 samples are left out while the coder settles: the model's slope decays by
        // exp(-200 / rate) per bit, a time constant of 5 ms or 40 samples. Both ends are tested
        // because the two signals may differ in length.
        for (size_t i = 400; i + lag < out.size() && i < in.size(); i++) {
            ab += double(in[i]) * out[i + lag];
            aa += double(in[i]) * in[i];
            bb += double(out[i + lag]) * out[i + lag];
        }
        // The guard keeps a silent stretch from dividing by zero. Dividing by both energies makes
        // the result independent of the level.
        if (aa > 0 && bb > 0)
            best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best;
}

// The string is taken by value, so the loop edits a copy and the caller's bytes stay as they were.
// Bit k moves to bit 7 - k: 0x0F becomes 0xF0, and applying it twice gives the input back.
std::string bit_reversed(std::string bytes)
{
    for (char &c : bytes) {
        uint8_t b = static_cast<uint8_t>(c), r = 0;
        for (int k = 0; k < 8; k++)
            r = static_cast<uint8_t>(r | ((b >> k) & 1) << (7 - k));
        c = static_cast<char>(r);
    }
    return bytes;
}

// Builds the 120 header bytes: name at 0, data length at 26, rate field at 30, comment at 38 and
// the checksum at 118. The explicit string lengths keep the padding zeros. With good_sum false the
// stored sum is one too high and nothing else changes.
std::string dvms_header(uint16_t rate_field, uint32_t length, bool good_sum = true)
{
    std::string h("test.vms\0\0\0\0\0\0", 14);
    h += le16(0) + le16(0) + le32(1700000000) + le16(0) + le16(0) + le32(length) +
         le16(rate_field) + le16(0) + le16(0) + le16(0);
    h += std::string("made by hand\0\0\0\0", 16) + std::string(64, '\0');
    unsigned sum = 0;
    // The sum runs over bytes 0 to 116, so byte 117, a zero here, is not part of it. It is at most
    // 117 * 255 = 29835 and fits the 16-bit field. The cast to unsigned keeps bytes above 127 from
    // being subtracted.
    for (size_t i = 0; i < 117; i++)
        sum += static_cast<uint8_t>(h[i]);
    return h + le16(static_cast<uint16_t>(good_sum ? sum : sum + 1));
}

} // namespace

TEST(Cvsd, DecoderMatchesTheFloatModel)
{
    SKIP_WITHOUT_PYTHON();
    temp_dir dir;
    std::string bits = bit_patterns();
    std::string path = dir.file("p.cvs");
    write_file(path, bits);
    for (uint32_t rate : {16000u, 32000u}) {
        for (bool msb : {false, true}) {
            // The model gets the same bytes on its standard input and the same rate and bit order
            // as arguments. Its phase grows by 2 a bit at 16000 and by 1 at 32000, and a sample
            // leaves when it reaches 4: one for 2 or 4 bits.
            run_result m =
                run_python(CVSD_DECODER_MODEL, {std::to_string(rate), msb ? "msb" : "lsb"}, bits);
            ASSERT_EQ(m.status, 0) << m.err;
            std::vector<int32_t> expected = unpack_le32(m.out);
            // reverse_bytes set means most significant bit first, so the msb flag goes straight
            // into the options.
            std::vector<audio_sample> got = decode(path, cvsd_options(rate, msb));
            // Eight bits a byte at 2 or 4 bits a sample: the 730 bytes give 2920 samples at 16000
            // and 1460 at 32000. Both sizes must hold before the loop indexes the two vectors
            // together.
            ASSERT_EQ(got.size(), bits.size() * (rate == 16000 ? 4 : 2)) << rate;
            ASSERT_EQ(got.size(), expected.size());
            size_t worst = 0;
            // Compared on the 16-bit scale. One step of difference is allowed because the shift
            // rounds down: 65535 and 65536 are neighbours, yet they become 0 and 1.
            for (size_t i = 0; i < got.size(); i++)
                worst = std::max<size_t>(worst, std::abs((got[i] >> 16) - (expected[i] >> 16)));
            EXPECT_LE(worst, 1u) << rate << (msb ? " msb" : " lsb");
        }
    }
}

// The byte-order option reverses the bits of each byte for "cvs" only.
TEST(Cvsd, BitOrderOption)
{
    temp_dir dir;
    std::string bits = bit_patterns();
    std::string plain = dir.file("plain.cvs"), reversed = dir.file("reversed.cvs");
    write_file(plain, bits);
    write_file(reversed, bit_reversed(bits));
    // Reversed bits read with the option must give what plain bits give without it. The rate is 0
    // on both sides, so only the bit order differs.
    EXPECT_EQ(decode(plain, cvsd_options(0)), decode(reversed, cvsd_options(0, true)));

    // 1001 samples make 2002 bits, so the last of the 251 bytes holds two bits. The comparison
    // below thus covers a partly filled byte, whose used bits move to the other end.
    std::vector<int16_t> in = tone(1001, 300);
    std::string a = dir.file("a.cvs"), b = dir.file("b.cvs");
    ASSERT_EQ(tarnel_write(a, cvsd_options(16000), in, "cvs"), 0);
    ASSERT_EQ(tarnel_write(b, cvsd_options(16000, true), in, "cvs"), 0);
    EXPECT_EQ(read_file(b), bit_reversed(read_file(a)));

    // "vms" always runs from the least significant bit: the option changes
    // nothing, on writing (where the first byte's bits used to be lost) or
    // on reading.
    a = dir.file("a.vms");
    b = dir.file("b.vms");
    ASSERT_EQ(tarnel_write(a, cvsd_options(16000), in, "vms"), 0);
    ASSERT_EQ(tarnel_write(b, cvsd_options(16000, true), in, "vms"), 0);
    // The first 120 bytes are the header, which holds the file's name and so differs between the
    // two; only the coded bits are compared.
    EXPECT_EQ(read_file(a).substr(120), read_file(b).substr(120));
    // The variable a now names the "vms" file, so the unreversed "cvs" file is named afresh. Equal
    // bytes show that both formats share the same coder and bit order.
    EXPECT_EQ(read_file(a).substr(120), read_file(dir.file("a.cvs")));
    EXPECT_EQ(decode(b, cvsd_options(0, true), "vms"), decode(a, cvsd_options(0), "vms"));
}

TEST(Cvsd, ToneSurvivesCoding)
{
    temp_dir dir;
    std::vector<int16_t> in = tone(4000, 300);
    for (uint32_t rate : {16000u, 32000u}) {
        std::string path = dir.file("tone.cvs");
        // The file has no header, so its size is the coded bits alone: 4000 samples give 1000
        // bytes at 16000 and 2000 at 32000.
        ASSERT_EQ(tarnel_write(path, cvsd_options(rate), in, "cvs"), 0);
        // 2 or 4 bits per sample.
        EXPECT_EQ(read_file(path).size(), in.size() * (rate == 16000 ? 2 : 4) / 8);
        std::vector<int16_t> out = upper16(decode(path, cvsd_options(rate)));
        EXPECT_GT(best_correlation(in, out), 0.95) << rate;
    }
}

// n samples give 2n bits at 16000 bit/s; the last byte's unused bits are 0.
TEST(Cvsd, PartialLastByte)
{
    temp_dir dir;
    std::string path = dir.file("p.cvs");
    // Five samples are 10 bits: one full byte and two bits in the second.
    ASSERT_EQ(tarnel_write(path, cvsd_options(0), std::vector<int16_t>(5, 30000), "cvs"), 0);
    std::string bytes = read_file(path);
    ASSERT_EQ(bytes.size(), 2u);
    // The coder fills a byte from its lowest bit, so the two used bits are bits 0 and 1, and the
    // mask 0xFC covers the six unused ones.
    EXPECT_EQ(static_cast<uint8_t>(bytes[1]) & 0xFC, 0);
    // The step up to the input gives 1 bits in the first byte.
    EXPECT_NE(bytes[0], 0);
}

TEST(Dvms, HeaderWrittenTwice)
{
    temp_dir dir;
    std::vector<int16_t> in = tone(1001, 300);
    for (uint32_t rate : {16000u, 32000u}) {
        std::string path = dir.file("a-rather-long-name.vms");
        signal_info options = cvsd_options(rate);
        // The stream is opened directly in order to pass a comment. Both the comment and the file
        // name are longer than their fields, so the checks below see them cut.
        sound_stream *s = open_write(path.c_str(), &options, "vms", "a comment longer than fifteen",
                                     nullptr, nullptr);
        ASSERT_NE(s, nullptr);
        std::vector<audio_sample> v(in.size());
        // Multiplying by 65536 puts the 16-bit value in the upper half of the sample and, unlike a
        // left shift, is plainly defined for negative values.
        for (size_t i = 0; i < in.size(); i++)
            v[i] = in[i] * 65536;
        ASSERT_EQ(stream_write(s, v.data(), static_cast<long>(v.size())), 1001);
        // The close result counts as much as the writes do, since the final header is written when
        // the stream stops.
        ASSERT_EQ(stream_close(s), 0);
        stream_free(s);
        std::string file = read_file(path);
        uint32_t data = static_cast<uint32_t>(file.size() - 120);
        // The bits are rounded up to whole bytes: (2002 + 7) / 8 = 251 at 16000 and (4004 + 7) / 8
        // = 501 at 32000.
        EXPECT_EQ(data, (1001u * (rate / 8000) + 7) / 8);
        // The name keeps 13 characters and a closing zero of its 14 bytes; the comment below keeps
        // 15 of its 16.
        EXPECT_EQ(file.substr(0, 14), std::string("a-rather-long\0", 14));
        // The length is known only at the end. A header left from the start would hold 0 here, as
        // the pipe test shows.
        EXPECT_EQ(get32(file, 26), data);
        EXPECT_EQ(get16(file, 30), rate / 100);
        EXPECT_EQ(file.substr(38, 16), std::string("a comment longe\0", 16));
        unsigned sum = 0;
        for (size_t i = 0; i < 117; i++)
            sum += static_cast<uint8_t>(file[i]);
        EXPECT_EQ(get16(file, 118), sum);
        // Read back at the header's rate, whatever the options say.
        std::vector<int16_t> out =
            upper16(decode(path, cvsd_options(rate == 16000 ? 32000 : 0), "vms"));
        // The padding bits of the last byte decode too: 251 bytes give 1004 samples and 501 bytes
        // give 1002, a few more than the 1001 written.
        EXPECT_EQ(out.size(), data * 8 / (rate / 8000));
    }
}

TEST(Dvms, HandMadeHeaders)
{
    temp_dir dir;
    std::string bits = bit_patterns();
    std::string bare = dir.file("bare.cvs");
    write_file(bare, bits);
    for (uint16_t field : {160, 320}) {
        std::string path = dir.file("h.vms");
        write_file(path, dvms_header(field, static_cast<uint32_t>(bits.size())) + bits);
        uint32_t rate = field == 160 ? 16000 : 32000;
        // The field is the bit rate divided by 100. The bare file has no header, so its rate must
        // come from the options, while the "vms" side gets none and has to take it from the
        // header.
        EXPECT_EQ(decode(path, cvsd_options(0), "vms"), decode(bare, cvsd_options(rate))) << field;
    }
    struct refusal {
        std::string bytes;
        const char *what;
    } cases[] = {
        {dvms_header(160, 10, false) + bits, "bad checksum"},
        {dvms_header(160, 10).substr(0, 100), "cut inside the header"},
        {"", "empty"},
    };
    for (const refusal &c : cases) {
        std::string path = dir.file("bad.vms");
        write_file(path, c.bytes);
        for (bool piped : {false, true}) {
            // The program is given two inputs. The second is the file in both rounds; the first is
            // either the file or the same bytes on standard input, where the reader can't seek.
            run_result r = run_tarnel({"-V", "-t", "vms", piped ? "-" : path, "-t", "vms", path,
                                       "-t", "sw", dir.file("o.sw")},
                                      piped ? c.bytes : "");
            EXPECT_EQ(r.status, 2) << c.what;
            EXPECT_NE(r.err.find("unable to read DVMS header"), std::string::npos)
                << c.what << r.err;
            // A cut or empty header has no checksum to compare, so the extra message is expected
            // for this case alone. The std::string makes this a comparison of text and not of
            // pointers.
            if (std::string(c.what) == "bad checksum") {
                EXPECT_NE(r.err.find("DVMS header checksum error"), std::string::npos) << r.err;
            }
        }
    }
}

// On a pipe the first header stays (length 0): a warning at start and at
// stop, and a normal end.
TEST(Dvms, PipeKeepsTheFirstHeader)
{
    temp_dir dir;
    std::string in = dir.file("in.sw");
    write_file(in, pack_le16(tone(800, 300)));
    run_result r = run_tarnel({"-r", "8000", in, "-r", "8000", in, "-t", "vms", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Length in output .DVMS header will wrong since can't seek to fix it"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("File not seekable"), std::string::npos) << r.err;
    // 800 samples at 2 bits make 1600 bits, or 200 bytes, after the 120 of the header.
    ASSERT_EQ(r.out.size(), 120u + 200u);
    EXPECT_EQ(get32(r.out, 26), 0u);
}

TEST(Cvsd, FailedWritesAreReported)
{
    for (const char *type : {"cvs", "vms"}) {
        signal_info info = cvsd_options(0);
        // /dev/full can be opened, but writing to it fails as on a full disk.
        sound_stream *s = open_write("/dev/full", &info, type, nullptr, nullptr, nullptr);
        ASSERT_NE(s, nullptr);
        // 80000 samples make about 20000 coded bytes, more than a usual output buffer holds, so
        // the failure shows during the write and not first at the close.
        std::vector<audio_sample> v(80000, 1 << 28);
        EXPECT_EQ(stream_write(s, v.data(), static_cast<long>(v.size())), -1) << type;
        EXPECT_STREQ(s->error_text,
                     "Error writing sample file.  You are probably out of disk space.");
        // The error stays with the stream: a write of ten samples, which would hardly fill a
        // buffer, fails as well, and so does the close. The stream still has to be freed.
        EXPECT_EQ(stream_write(s, v.data(), 10), -1);
        EXPECT_EQ(stream_close(s), -1);
        stream_free(s);
    }
    temp_dir dir;
    std::string in = dir.file("in.sw");
    write_file(in, pack_le16(tone(40000, 300)));
    // The same failure through the program: it must end with status 2 and name the error, not
    // report success for a file that was not written.
    run_result r = run_tarnel({"-r", "8000", in, "-r", "8000", in, "-t", "cvs", "/dev/full"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Error writing"), std::string::npos) << r.err;
}
