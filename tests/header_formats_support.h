// Helpers of the tests of the older header formats (VOC, Sphere, SMP,
// 8SVX, HCOM): opening a file through the library with its messages kept,
// and ffmpeg's decode of a file for cross-checks.
#pragma once

#include "messages.h"
#include "stream.h"
#include "support.h"
#include "wav_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace header_formats
{

struct opened {
    bool ok = false;
    std::string messages; // standard error of the open and the reads
    wav_test::tarnel_decoded data;
};

// Reads a whole file through the library, keeping what it printed.
inline opened read_capturing(const std::string &path, const char *type,
                             const signal_info *options = nullptr, long request = 8192)
{
    opened r;
    testing::internal::CaptureStderr();
    r.data = wav_test::tarnel_read(path, request, options, type);
    r.messages = testing::internal::GetCapturedStderr();
    r.ok = r.data.opened;
    return r;
}

// A file of the given bytes, read through the library as type.
inline opened read_bytes(const temp_dir &dir, const char *type, const std::string &bytes,
                         const signal_info *options = nullptr, long request = 8192)
{
    std::string path = dir.file(std::string("in.") + type);
    write_file(path, bytes);
    return read_capturing(path, type, options, request);
}

struct bad_file {
    const char *name;
    std::string bytes;
    const char *message;
};

// Every file must fail to open, with its message.
inline void expect_refused(const temp_dir &dir, const char *type,
                           const std::vector<bad_file> &files)
{
    for (const bad_file &f : files) {
        opened r = read_bytes(dir, type, f.bytes);
        EXPECT_FALSE(r.ok) << f.name;
        EXPECT_NE(r.messages.find(f.message), std::string::npos) << f.name << ": " << r.messages;
    }
}

// A run that mixes two short raw inputs into the standard output as type.
inline run_result write_to_pipe(const temp_dir &dir, const char *type)
{
    write_file(dir.file("a.sw"), pack_le16({1, 2, 3}));
    return run_tarnel({"-t", "sw", "-r", "8000", dir.file("a.sw"), "-t", "sw", "-r", "8000",
                       dir.file("a.sw"), "-t", type, "-"});
}

// A run that reads the bytes as type from the standard input (twice).
inline run_result read_from_pipe(const char *type, const std::string &bytes)
{
    return run_tarnel({"-t", type, "-", "-t", type, "-", "-t", "sw", "-"}, bytes);
}

// Samples that differ in every bit the mask keeps.
inline std::vector<audio_sample> ramp(size_t n, uint32_t mask = 0xFFFFFFFF)
{
    std::vector<audio_sample> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<audio_sample>(static_cast<uint32_t>(i * 2654435761u) & mask);
    return v;
}

// Every sample ffmpeg decodes from a file as 16-bit words; extra_input
// options go before the input (a forced format, say).
inline std::vector<int16_t> ffmpeg_decode(const std::string &path,
                                          const std::vector<std::string> &extra_input = {})
{
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-v", "error"};
    argv.insert(argv.end(), extra_input.begin(), extra_input.end());
    argv.insert(argv.end(), {"-i", path, "-f", "s16le", "-c:a", "pcm_s16le", "-"});
    run_result r = run_program(argv);
    if (r.status != 0)
        return {};
    return unpack_le16(r.out);
}

// Samples in the top 16 bits, as the library stores them.
inline std::vector<audio_sample> widen16(const std::vector<int16_t> &v)
{
    std::vector<audio_sample> out(v.size());
    for (size_t i = 0; i < v.size(); i++)
        out[i] =
            static_cast<audio_sample>(static_cast<uint32_t>(static_cast<uint16_t>(v[i])) << 16);
    return out;
}

// Writes samples through the library; returns the result of the close, or
// -2 when the open failed (its messages in *messages when given).
inline int write_samples(const std::string &path, const char *type, const signal_info &info,
                         const std::vector<audio_sample> &samples, const char *comment = nullptr,
                         std::string *messages = nullptr)
{
    testing::internal::CaptureStderr();
    sound_stream *s = open_write(path.c_str(), &info, type, comment, nullptr, nullptr);
    int result = -2;
    if (s) {
        for (size_t at = 0; at < samples.size();) {
            long n = stream_write(s, samples.data() + at,
                                  static_cast<long>(std::min<size_t>(1001, samples.size() - at)));
            if (n <= 0)
                break;
            at += static_cast<size_t>(n);
        }
        result = stream_close(s);
        stream_free(s);
    }
    std::string text = testing::internal::GetCapturedStderr();
    if (messages)
        *messages = text;
    return result;
}

} // namespace header_formats
