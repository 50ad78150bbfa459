// Throughput of the MS ADPCM and IMA ADPCM block codecs, and of whole WAV
// files in each codec kind (GSM 6.10 included) written and read through
// the stream library. Items are sample frames of one channel each.
#include "codecs/ima_adpcm.h"
#include "codecs/ms_adpcm.h"
#include "stream.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Times block encoding and decoding directly on memory, then the same kind of audio as complete
// WAV files passed through the stream calls. The block benchmarks share a synthetic signal of
// three summed sines, cut into 64 stereo blocks per iteration, and the decoders are fed blocks
// encoded before timing starts. The file benchmarks widen that signal to audio_sample and run once
// for each entry of a shared encoding list. Writing and reading use one path per process, and each
// benchmark removes the file after its loop. The sine amplitudes add up to 14500, which keeps the
// samples inside int16_t.
std::vector<int16_t> music(size_t samples)
{
    std::vector<int16_t> v(samples);
    for (size_t i = 0; i < samples; i++)
        v[i] = static_cast<int16_t>(9000 * std::sin(0.013 * i) + 4000 * std::sin(0.21 * i) +
                                    1500 * std::sin(1.7 * i));
    return v;
}

constexpr int CHANNELS = 2;
// Frames and bytes per block must agree: with 2 channels, 14 of the 256 bytes are header, the
// other 242 hold 484 four-bit codes, or 242 per channel, and the header itself carries 2 more
// frames, giving 244.
constexpr uint32_t MS_SPB = 244, MS_BLOCK = 256;
// An 8-byte stereo header leaves 504 bytes, so 1008 codes or 504 per channel, and the first frame
// held in the header makes 505.
constexpr uint32_t IMA_SPB = 505, IMA_BLOCK = 512;
constexpr int BLOCKS = 64;

void BM_MsAdpcmEncode(benchmark::State &state)
{
    std::vector<int16_t> in = music(MS_SPB * CHANNELS * BLOCKS);
    std::vector<uint8_t> block(MS_BLOCK);
    // One entry per channel, zeroed once and handed to each call, so anything the encoder stores
    // there carries over between blocks and iterations.
    int32_t deltas[CHANNELS] = {};
    for (auto _ : state) {
        // Input offsets count int16_t values, so block 1 starts at 244 * 2 = 488. The output is
        // the same 256 bytes each time.
        for (int b = 0; b < BLOCKS; b++)
            ms_adpcm_block_encode(CHANNELS, in.data() + b * MS_SPB * CHANNELS, MS_SPB, deltas,
                                  block.data(), MS_BLOCK);
        benchmark::DoNotOptimize(block.data());
    }
    // One iteration is 244 * 2 * 64 = 31232 samples.
    state.SetItemsProcessed(state.iterations() * int64_t{MS_SPB} * CHANNELS * BLOCKS);
}
BENCHMARK(BM_MsAdpcmEncode);

void BM_MsAdpcmDecode(benchmark::State &state)
{
    std::vector<int16_t> in = music(MS_SPB * CHANNELS * BLOCKS), out(in.size());
    std::vector<uint8_t> blocks(MS_BLOCK * BLOCKS);
    int32_t deltas[CHANNELS] = {};
    // Encoding here keeps its cost out of the timed loop and gives the decoder well-formed headers
    // and codes.
    for (int b = 0; b < BLOCKS; b++)
        ms_adpcm_block_encode(CHANNELS, in.data() + b * MS_SPB * CHANNELS, MS_SPB, deltas,
                              blocks.data() + b * MS_BLOCK, MS_BLOCK);
    for (auto _ : state) {
        for (int b = 0; b < BLOCKS; b++)
            ms_adpcm_block_decode(CHANNELS, MS_ADPCM_STANDARD_COEFS, ms_adpcm_coef,
                                  blocks.data() + b * MS_BLOCK, out.data() + b * MS_SPB * CHANNELS,
                                  MS_SPB);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t{MS_SPB} * CHANNELS * BLOCKS);
}
BENCHMARK(BM_MsAdpcmDecode);

void BM_ImaAdpcmEncode(benchmark::State &state)
{
    // Runs before the first block call and ahead of the timed loop, so the table set-up isn't
    // measured.
    ima_adpcm_init_state_table();
    std::vector<int16_t> in = music(IMA_SPB * CHANNELS * BLOCKS);
    std::vector<uint8_t> block(IMA_BLOCK);
    int32_t indexes[CHANNELS] = {};
    // Set by the registered Arg, so the same loop is timed once with 9 and once with 0.
    const int radius = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int b = 0; b < BLOCKS; b++)
            ima_adpcm_block_encode(CHANNELS, in.data() + b * IMA_SPB * CHANNELS, IMA_SPB, indexes,
                                   block.data(), radius);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t{IMA_SPB} * CHANNELS * BLOCKS);
}
BENCHMARK(BM_ImaAdpcmEncode)->Arg(9)->Arg(0);

void BM_ImaAdpcmDecode(benchmark::State &state)
{
    ima_adpcm_init_state_table();
    std::vector<int16_t> in = music(IMA_SPB * CHANNELS * BLOCKS), out(in.size());
    std::vector<uint8_t> blocks(IMA_BLOCK * BLOCKS);
    int32_t indexes[CHANNELS] = {};
    // The radius of 9 costs time only here, before the measured loop.
    for (int b = 0; b < BLOCKS; b++)
        ima_adpcm_block_encode(CHANNELS, in.data() + b * IMA_SPB * CHANNELS, IMA_SPB, indexes,
                               blocks.data() + b * IMA_BLOCK, 9);
    for (auto _ : state) {
        for (int b = 0; b < BLOCKS; b++)
            ima_adpcm_block_decode(CHANNELS, blocks.data() + b * IMA_BLOCK,
                                   out.data() + b * IMA_SPB * CHANNELS, IMA_SPB);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t{IMA_SPB} * CHANNELS * BLOCKS);
}
BENCHMARK(BM_ImaAdpcmDecode);

// Whole files: one second of 44.1 kHz (stereo, GSM mono) through the WAV
// handler, written to and read from a temporary file.
constexpr size_t FILE_FRAMES = 44100;

std::string bench_path()
{
    return "/tmp/tarnel-adpcm-bench-" + std::to_string(getpid()) + ".wav";
}

int channels_for(int encoding)
{
    return encoding == ENCODING_GSM ? 1 : CHANNELS;
}

void write_wav(const std::string &path, int encoding, const std::vector<audio_sample> &in)
{
    int8_t size = encoding == ENCODING_SIGNED ? SIZE_WORD : SIZE_BYTE;
    signal_info info = {44100, size, static_cast<int8_t>(encoding),
                        static_cast<int8_t>(channels_for(encoding)), 0};
    sound_stream *s = open_write(path.c_str(), &info, "wav", nullptr, nullptr, nullptr);
    if (!s)
        return;
    // The last chunk may be short: 88200 stereo samples make ten chunks of 8192 and one of 6280.
    for (size_t at = 0; at < in.size(); at += 8192)
        stream_write(s, in.data() + at, static_cast<long>(std::min<size_t>(8192, in.size() - at)));
    stream_close(s);
    stream_free(s);
}

std::vector<audio_sample> file_input(int encoding)
{
    std::vector<int16_t> m = music(FILE_FRAMES * static_cast<size_t>(channels_for(encoding)));
    std::vector<audio_sample> v(m.size());
    // The 16-bit value goes into the top half of the sample. Shifting as unsigned keeps negative
    // values well defined: -1 becomes 0xFFFF0000, which is -65536.
    for (size_t i = 0; i < m.size(); i++)
        v[i] = static_cast<audio_sample>(static_cast<uint32_t>(m[i]) << 16);
    return v;
}

void BM_WavWrite(benchmark::State &state)
{
    const int encoding = static_cast<int>(state.range(0));
    std::vector<audio_sample> in = file_input(encoding);
    std::string path = bench_path();
    for (auto _ : state)
        write_wav(path, encoding, in);
    remove(path.c_str());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void BM_WavRead(benchmark::State &state)
{
    const int encoding = static_cast<int>(state.range(0));
    std::vector<audio_sample> in = file_input(encoding);
    std::string path = bench_path();
    write_wav(path, encoding, in);
    std::vector<audio_sample> block(8192);
    for (auto _ : state) {
        sound_stream *s = open_read(path.c_str(), nullptr, "wav");
        if (!s)
            break;
        // A result of zero or below ends the file, so short reads are simply followed by another
        // call.
        while (stream_read(s, block.data(), 8192) > 0)
            benchmark::DoNotOptimize(block.data());
        stream_close(s);
        stream_free(s);
    }
    remove(path.c_str());
    // Counts samples over all channels, 88200 per iteration for stereo and 44100 for GSM.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void codings(benchmark::internal::Benchmark *b)
{
    b->ArgName("encoding");
    for (int e : {ENCODING_SIGNED, ENCODING_ADPCM, ENCODING_IMA_ADPCM, ENCODING_GSM})
        b->Arg(e);
}

BENCHMARK(BM_WavWrite)->Apply(codings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WavRead)->Apply(codings)->Unit(benchmark::kMillisecond);

} // namespace
