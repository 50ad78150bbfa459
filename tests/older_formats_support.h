// Helpers of the tests of the older sample formats (AVR, IRCAM, SNDT, MAUD,
// TX16W): opening a file and keeping the messages, and decoding through
// ffmpeg for the cross-checks.
#pragma once

#include "stream.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace older_formats
{

// The messages an open of path as type printed, and whether it opened.
struct open_result {
    bool opened = false;
    std::string messages;
};

inline open_result try_open(const std::string &path, const char *type)
{
    open_result r;
    testing::internal::CaptureStderr();
    sound_stream *s = open_read(path.c_str(), nullptr, type);
    r.messages = testing::internal::GetCapturedStderr();
    r.opened = s != nullptr;
    if (s) {
        stream_close(s);
        stream_free(s);
    }
    return r;
}

// A damaged file and the message its open must fail with.
struct refusal {
    std::string bytes;
    const char *message;
};

// Each file, opened as type, is refused with its message.
inline void expect_refusals(const char *type, const std::vector<refusal> &cases)
{
    temp_dir dir;
    for (const refusal &c : cases) {
        std::string path = dir.file("bad");
        write_file(path, c.bytes);
        open_result r = try_open(path, type);
        EXPECT_FALSE(r.opened) << c.message;
        EXPECT_NE(r.messages.find(c.message), std::string::npos) << r.messages;
    }
}

// Every sample ffmpeg decodes from path, as 32-bit values (its own
// conversions from 8 and 16 bits are exact shifts). input_options go before
// "-i" (a demuxer, a byte offset); empty when ffmpeg fails.
inline std::vector<int32_t> ffmpeg_decode(const std::string &path,
                                          const std::vector<std::string> &input_options = {})
{
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error"};
    argv.insert(argv.end(), input_options.begin(), input_options.end());
    for (const char *a : {"-i", path.c_str(), "-f", "s32le", "-"})
        argv.push_back(a);
    run_result r = run_program(argv);
    if (r.status != 0)
        return {};
    return unpack_le32(r.out);
}

// Runs ffmpeg to make a file; true when it succeeded.
inline bool ffmpeg_make(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv).status == 0;
}

// Samples of a test signal in the top 16 bits, all channels.
inline std::vector<int16_t> tone(size_t samples, int seed = 1)
{
    std::vector<int16_t> v(samples);
    uint32_t noise = static_cast<uint32_t>(seed);
    for (size_t i = 0; i < samples; i++) {
        noise = noise * 1103515245u + 12345u;
        v[i] = static_cast<int16_t>(static_cast<int32_t>(noise >> 16) - 32768);
    }
    return v;
}

// Keeps the top bits of each sample that a store of the given bits keeps.
inline std::vector<int32_t> widened(const std::vector<int16_t> &v, int bits)
{
    std::vector<int32_t> out(v.size());
    for (size_t i = 0; i < v.size(); i++) {
        int32_t full = static_cast<int32_t>(static_cast<uint32_t>(v[i]) << 16);
        out[i] = static_cast<int32_t>(static_cast<uint32_t>(full) & ~((1u << (32 - bits)) - 1));
    }
    return out;
}

// Samples rounded to 16 bits: float data decodes to within one step of
// the 32-bit value.
inline std::vector<int16_t> nearest16(const std::vector<int32_t> &v)
{
    std::vector<int16_t> out(v.size());
    for (size_t i = 0; i < v.size(); i++)
        out[i] = static_cast<int16_t>((static_cast<int64_t>(v[i]) + 32768) >> 16);
    return out;
}

} // namespace older_formats
