// Throughput of the G.721 / G.723 decoders alone, and of whole AIFF and AU
// files written and read through the stream library (G.721 AU included).
// Items are samples (all channels counted).
#include "codecs/g72x.h"
#include "stream.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Measures the G.72x decoders on pseudo-random codes held in memory, then whole files going
// through the stream library. The file benchmarks share one generated signal, a writer that
// reports failure, and a read loop that opens, drains and closes the file on each iteration. Read
// benchmarks create their file before timing starts, while write benchmarks time the complete
// open, write and close cycle. Paths carry the process id and a suffix, and are unlinked at the
// end of a completed run.
constexpr size_t CODES = 1 << 16;
// Must stay a multiple of 8192, because write_file_of always passes full chunks: 1048576 is
// exactly 128 of them.
constexpr long FILE_SAMPLES = 1 << 20; // 1 M samples, 2 MB of 16-bit data

std::vector<uint8_t> random_codes(size_t n)
{
    std::vector<uint8_t> v(n);
    uint32_t lcg = 1;
    for (uint8_t &c : v) {
        // The arithmetic wraps modulo 2^32, and the fixed start value gives the same codes on
        // every run. The top byte is taken because the low bits of such a generator repeat
        // quickly; the lowest one just alternates.
        lcg = lcg * 1664525u + 1013904223u;
        c = static_cast<uint8_t>(lcg >> 24);
    }
    return v;
}

// The decoder is a template argument, so each instantiation calls one fixed function rather than a
// pointer chosen at run time. The state is initialised once and then runs on through all
// iterations, so later passes don't begin from a fresh predictor.
template <int16_t (*Decode)(int, g72x_state *)> void BM_G72xDecode(benchmark::State &state)
{
    std::vector<uint8_t> codes = random_codes(CODES);
    g72x_state g;
    g72x_state_init(&g);
    for (auto _ : state) {
        // An int is wide enough: 65536 results of at most 32768 in magnitude can reach -2^31 but
        // not go below it. Passing the sum to DoNotOptimize keeps the decode calls from being
        // dropped.
        int sum = 0;
        for (uint8_t c : codes)
            sum += Decode(c, &g);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(CODES));
}
BENCHMARK(BM_G72xDecode<g721_decode>)->Name("BM_G721Decode");
BENCHMARK(BM_G72xDecode<g723_24_decode>)->Name("BM_G723_24Decode");
BENCHMARK(BM_G72xDecode<g723_40_decode>)->Name("BM_G723_40Decode");

std::string temp_path(const char *name)
{
    return std::string("/tmp/tarnel-bench-") + std::to_string(getpid()) + "-" + name;
}

std::vector<audio_sample> music(long n)
{
    std::vector<audio_sample> v(static_cast<size_t>(n));
    // The peak of 1.5e9 stays below the 32-bit limit of 2147483647, so the conversion can't
    // overflow.
    for (long i = 0; i < n; i++)
        v[static_cast<size_t>(i)] =
            static_cast<audio_sample>(1.5e9 * std::sin(0.013 * i) * std::cos(0.0007 * i));
    return v;
}

const std::vector<audio_sample> &file_data()
{
    // Built on the first call and shared afterwards by all the file benchmarks.
    static const std::vector<audio_sample> data = music(FILE_SAMPLES);
    return data;
}

// info is taken by value because open_write gets a non-const pointer to it; each call therefore
// starts from the caller's settings.
bool write_file_of(const std::string &path, const char *type, signal_info info)
{
    const std::vector<audio_sample> &data = file_data();
    sound_stream *s = open_write(path.c_str(), &info, type, "", nullptr, nullptr);
    if (!s)
        return false;
    for (long done = 0; done < FILE_SAMPLES; done += 8192)
        stream_write(s, data.data() + done, 8192);
    // The result of the close decides success, and the stream is freed either way.
    bool ok = stream_close(s) == 0;
    stream_free(s);
    return ok;
}

void read_whole(benchmark::State &state, const std::string &path, const char *type)
{
    std::vector<audio_sample> block(8192);
    int64_t samples = 0;
    for (auto _ : state) {
        sound_stream *s = open_read(path.c_str(), nullptr, type);
        if (!s) {
            state.SkipWithError("open failed");
            return;
        }
        long n;
        // Adds up what the reader really delivers, so the rate reported by read_whole rests on
        // decoded samples and not on the expected file length.
        while ((n = stream_read(s, block.data(), 8192)) > 0)
            samples += n;
        stream_close(s);
        stream_free(s);
    }
    state.SetItemsProcessed(samples);
}

void BM_ReadFile(benchmark::State &state, const char *type, signal_info info)
{
    std::string path = temp_path(type);
    if (!write_file_of(path, type, info)) {
        state.SkipWithError("write failed");
        return;
    }
    read_whole(state, path, type);
    unlink(path.c_str());
}
BENCHMARK_CAPTURE(BM_ReadFile, aiff_16bit_stereo, "aiff",
                  signal_info{44100, SIZE_WORD, ENCODING_SIGNED, 2, 0});
BENCHMARK_CAPTURE(BM_ReadFile, au_16bit_stereo, "au",
                  signal_info{44100, SIZE_WORD, ENCODING_SIGNED, 2, 0});
BENCHMARK_CAPTURE(BM_ReadFile, au_ulaw_mono, "au",
                  signal_info{8000, SIZE_BYTE, ENCODING_ULAW, 1, 0});

void BM_WriteFile(benchmark::State &state, const char *type, signal_info info)
{
    std::string path = temp_path(type);
    for (auto _ : state)
        if (!write_file_of(path, type, info))
            state.SkipWithError("write failed");
    state.SetItemsProcessed(state.iterations() * FILE_SAMPLES);
    unlink(path.c_str());
}
BENCHMARK_CAPTURE(BM_WriteFile, aiff_16bit_stereo, "aiff",
                  signal_info{44100, SIZE_WORD, ENCODING_SIGNED, 2, 0});
BENCHMARK_CAPTURE(BM_WriteFile, au_16bit_stereo, "au",
                  signal_info{44100, SIZE_WORD, ENCODING_SIGNED, 2, 0});

// A G.721 AU file of random codes: 2 samples per byte.
void BM_ReadG721File(benchmark::State &state)
{
    std::string path = temp_path("g721.au");
    // At 2 samples per byte, 524288 code bytes decode to the usual 1048576 samples.
    std::vector<uint8_t> codes = random_codes(FILE_SAMPLES / 2);
    FILE *f = fopen(path.c_str(), "wb");
    // Only 24 of the 28 bytes are listed. The language zeroes the other four, and sizeof writes
    // them too, so the codes start at byte 28.
    const unsigned char header[28] = {'.', 's', 'n', 'd', 0, 0, 0,    28,   0xFF, 0xFF, 0xFF, 0xFF,
                                      0,   0,   0,   23,  0, 0, 0x1F, 0x40, 0,    0,    0,    1};
    fwrite(header, 1, sizeof header, f);
    fwrite(codes.data(), 1, codes.size(), f);
    fclose(f);
    read_whole(state, path, "au");
    unlink(path.c_str());
}
BENCHMARK(BM_ReadG721File);

} // namespace
