// Helpers of the WAV tests: files written and read by libsndfile, files
// written and read through tarnel's stream library, and hand-built RIFF
// chunks.
#pragma once

#include "stream.h"
#include "support.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace wav_test
{

// Interleaved sum of two sines with a peak below 15000, so it does not clip. The first sine runs c
// + 1 times as fast in channel c, which makes swapped or shifted channels differ. The same
// arguments give the same samples, so tests can call it again for the expected values.
inline std::vector<int16_t> test_signal(size_t frames, int channels)
{
    std::vector<int16_t> v(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++)
            v[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                static_cast<int16_t>(12000 * std::sin(0.031 * static_cast<double>(i) * (c + 1)) +
                                     3000 * std::sin(0.17 * static_cast<double>(i)));
    return v;
}

// Writes 16-bit samples through libsndfile in the given WAV subtype.
inline bool sf_write(const std::string &path, int subtype, int channels, int rate,
                     const std::vector<int16_t> &samples, int container = SF_FORMAT_WAV)
{
    return sndfile_write(path, container | subtype, channels, rate, samples);
}

// When ok is false the samples are empty. Otherwise they hold the frames really read, which can be
// fewer than info.frames.
struct sf_decoded {
    bool ok = false;
    SF_INFO info{};
    std::vector<int16_t> samples;
};

inline sf_decoded sf_read(const std::string &path)
{
    sf_decoded d;
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &d.info);
    // Returns with ok still false. A caller can then ask sf_strerror(nullptr) for the reason, as
    // the write test does.
    if (!f)
        return d;
    d.samples.resize(static_cast<size_t>(d.info.frames) * static_cast<size_t>(d.info.channels));
    sf_count_t got;
    // libsndfile does not scale float data by default when it reads it as integers, so values
    // below 1 would be lost. They are read as floats and scaled here.
    if ((d.info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
        // Float data in [-1, 1) is scaled to 16 bits and rounded.
        std::vector<float> f32(d.samples.size());
        got = sf_readf_float(f, f32.data(), d.info.frames);
        // 0.5 becomes 16384. A value of 1.0 would give 32768, so the result is clamped to 32767
        // before the cast.
        for (size_t i = 0; i < f32.size(); i++)
            d.samples[i] = static_cast<int16_t>(
                std::max(-32768.0, std::min(32767.0, std::nearbyint(f32[i] * 32768.0))));
    } else {
        got = sf_readf_short(f, d.samples.data(), d.info.frames);
    }
    // Trims to the frames delivered, since the buffer was sized by the count in the header.
    d.samples.resize(static_cast<size_t>(got) * static_cast<size_t>(d.info.channels));
    sf_close(f);
    d.ok = true;
    return d;
}

// The stored float values of a float file, as libsndfile reads them.
inline std::vector<float> sf_read_floats(const std::string &path)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return {};
    sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
    std::vector<float> v(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    // sf_read_float counts single values, not frames, so the vector's size is passed as it stands
    // and the result is its new size.
    v.resize(static_cast<size_t>(sf_read_float(f, v.data(), static_cast<sf_count_t>(v.size()))));
    sf_close(f);
    return v;
}

using tarnel_decoded = stream_readback;

// Reads a whole file through the library in requests of `request`
// samples (odd sizes show frame rotation).
inline tarnel_decoded tarnel_read(const std::string &path, long request = 8192,
                                  const signal_info *options = nullptr, const char *type = "wav")
{
    // C++ requires designated fields in the order in which their struct declares them.
    return read_back(path, type, {.options = options, .request = request, .capture = false});
}

// Drops the low 16 bits without rounding and keeps the sign: 0x12348000 gives 0x1234, and -1 stays
// -1. It undoes the shift in tarnel_write.
inline std::vector<int16_t> upper16(const std::vector<audio_sample> &v)
{
    std::vector<int16_t> out(v.size());
    for (size_t i = 0; i < v.size(); i++)
        out[i] = static_cast<int16_t>(v[i] >> 16);
    return out;
}

// Fields not named here keep their SIGNAL_UNSET values. Size, encoding and channels are narrowed
// to int8_t, so they must not exceed 127.
inline signal_info signal(uint32_t rate, int size, int encoding, int channels)
{
    signal_info i = SIGNAL_UNSET;
    i.rate = rate;
    i.size = static_cast<int8_t>(size);
    i.encoding = static_cast<int8_t>(encoding);
    i.channels = static_cast<int8_t>(channels);
    return i;
}

// Writes 16-bit samples (in the top bits) through the library; returns
// stopwrite's result through stream_close, or -2 when the open failed.
inline int tarnel_write(const std::string &path, const signal_info &info,
                        const std::vector<int16_t> &samples, const char *type = "wav")
{
    sound_stream *s = open_write(path.c_str(), &info, type, nullptr, nullptr, nullptr);
    if (!s)
        return -2;
    std::vector<audio_sample> v(samples.size());
    for (size_t i = 0; i < samples.size(); i++)
        v[i] = static_cast<audio_sample>(static_cast<uint32_t>(samples[i]) << 16);
    // Writes pieces of at most 1000 samples and advances by the number accepted, so a short write
    // resumes where it stopped.
    for (size_t at = 0; at < v.size();) {
        long n = stream_write(s, v.data() + at,
                              static_cast<long>(std::min<size_t>(1000, v.size() - at)));
        // Stops on an error or when nothing is accepted. The caller learns of it only through the
        // result of stream_close.
        if (n <= 0)
            break;
        at += static_cast<size_t>(n);
    }
    int result = stream_close(s);
    stream_free(s);
    return result;
}

inline uint16_t get16(const std::string &b, size_t at)
{
    // The casts to uint8_t keep bytes above 0x7F from being sign-extended. Bytes are taken as
    // little-endian, and the caller must make sure that both exist.
    return static_cast<uint16_t>(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}
inline uint32_t get32(const std::string &b, size_t at)
{
    return get16(b, at) | static_cast<uint32_t>(get16(b, at + 2)) << 16;
}

// The extension must start with its own size word. Left empty, it gives the plain 16-byte body.
inline std::string fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t align,
                            uint16_t bits, const std::string &extension = "")
{
    return le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits) +
           extension;
}

// The length counts "WAVE" and the chunks, so a single chunk with two bytes of data gives 4 + 8 +
// 2 = 14. Anything a caller appends to the result lies outside it.
inline std::string riff(const std::string &chunks)
{
    return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

// A 16-bit PCM file of the given frames.
inline std::string pcm16_file(int channels, const std::vector<int16_t> &samples,
                              const std::string &after_data = "")
{
    // Samples are already interleaved. after_data must consist of complete chunks, and the RIFF
    // length includes them.
    std::string data;
    for (int16_t s : samples)
        data += le16(static_cast<uint16_t>(s));
    return riff(riff_chunk("fmt ", fmt_body(1, static_cast<uint16_t>(channels), 8000,
                                            static_cast<uint16_t>(2 * channels), 16)) +
                riff_chunk("data", data) + after_data);
}

} // namespace wav_test
