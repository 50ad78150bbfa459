// The raw sample engine against libsndfile: every 16-bit value encoded by
// both must give the same stored bytes, and stored bytes written by
// libsndfile must decode to the same values.
#include "codecs/raw.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sndfile.h>

namespace
{

struct sndfile_raw {
    int size;
    int encoding;
    int sf_subtype;
    const char *name;
    int step; // the encoder's input unit in 16-bit steps: 4 for u-law, 8 for A-law
};

const sndfile_raw kinds[] = {
    {1, ENCODING_SIGNED, SF_FORMAT_PCM_S8, "8-bit signed", 1},
    {1, ENCODING_UNSIGNED, SF_FORMAT_PCM_U8, "8-bit unsigned", 1},
    {1, ENCODING_ULAW, SF_FORMAT_ULAW, "u-law", 4},
    {1, ENCODING_ALAW, SF_FORMAT_ALAW, "A-law", 8},
    {2, ENCODING_SIGNED, SF_FORMAT_PCM_16, "16-bit signed", 1},
    {4, ENCODING_SIGNED, SF_FORMAT_PCM_32, "32-bit signed", 1},
};

std::vector<int16_t> every_16bit_value()
{
    std::vector<int16_t> v;
    for (int x = -32768; x <= 32767; x++)
        v.push_back(static_cast<int16_t>(x));
    return v;
}

// Writes the values with libsndfile as a headerless little-endian file.
std::string sndfile_encode(const std::string &path, int subtype, const std::vector<int16_t> &v)
{
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_RAW | subtype | SF_ENDIAN_LITTLE;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_command(f, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
    sf_write_short(f, v.data(), static_cast<sf_count_t>(v.size()));
    sf_close(f);
    return read_file(path);
}

} // namespace

// The G.711 encoders take the upper 14 (u-law) or 13 (A-law) bits, rounding
// toward minus infinity like the reference coder's shift; libsndfile divides
// toward zero. Given values already on the encoder's grid both must agree.
// For negative A-law values the reference coder takes the one's complement
// of the magnitude and libsndfile the two's, so they part on the 127 segment
// and step boundaries; only the non-negative half is compared there (the
// G.711 tests check the negative half against the reference values).
TEST(RawCrosscheck, EncodingMatchesLibsndfile)
{
    temp_dir dir;
    std::vector<int16_t> values = every_16bit_value();
    std::vector<audio_sample> samples;
    for (int16_t x : values)
        samples.push_back(static_cast<audio_sample>(static_cast<uint32_t>(x) << 16));
    for (const sndfile_raw &k : kinds) {
        std::vector<int16_t> on_grid;
        for (int16_t x : values)
            on_grid.push_back(static_cast<int16_t>(x < 0 ? -((-x + k.step - 1) / k.step) * k.step
                                                         : x / k.step * k.step));
        std::string theirs = sndfile_encode(dir.file("x.raw"), k.sf_subtype, on_grid);
        std::string ours(samples.size() * static_cast<size_t>(k.size), '\0');
        raw_encoder_for(k.size, k.encoding, false)(reinterpret_cast<uint8_t *>(ours.data()),
                                                   samples.data(), samples.size());
        ASSERT_EQ(ours.size(), theirs.size()) << k.name;
        size_t first = k.encoding == ENCODING_ALAW ? 32768 : 0;
        size_t mismatches = 0;
        for (size_t i = first; i < ours.size(); i++)
            mismatches += ours[i] != theirs[i];
        EXPECT_EQ(mismatches, 0u) << k.name;
    }
}

TEST(RawCrosscheck, DecodingMatchesLibsndfile)
{
    temp_dir dir;
    std::vector<int16_t> values = every_16bit_value();
    for (const sndfile_raw &k : kinds) {
        std::string stored = sndfile_encode(dir.file("x.raw"), k.sf_subtype, values);
        SF_INFO info{};
        info.samplerate = 8000;
        info.channels = 1;
        info.format = SF_FORMAT_RAW | k.sf_subtype | SF_ENDIAN_LITTLE;
        SNDFILE *f = sf_open(dir.file("x.raw").c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        std::vector<int> theirs(values.size());
        sf_read_int(f, theirs.data(), static_cast<sf_count_t>(theirs.size()));
        sf_close(f);
        std::vector<audio_sample> ours(values.size());
        raw_decoder_for(k.size, k.encoding, false)(
            ours.data(), reinterpret_cast<const uint8_t *>(stored.data()), ours.size());
        size_t mismatches = 0;
        for (size_t i = 0; i < ours.size(); i++)
            mismatches += ours[i] != theirs[i];
        EXPECT_EQ(mismatches, 0u) << k.name;
    }
}
