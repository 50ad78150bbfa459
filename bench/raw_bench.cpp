// Throughput of the raw sample conversions: samples per second for every
// stored size and encoding, reading (stored -> sample) and writing, in the
// file's own byte order and swapped.
#include "codecs/raw.h"

#include <benchmark/benchmark.h>
#include <random>
#include <vector>

namespace
{

// Times each stored format in both directions and both byte orders on one block of 8192 samples.
// Every table entry is registered four times, as read and write, plain and swapped, with the
// conversion function looked up by size, encoding and swap flag before the timed loop. The read
// side first encodes noise with the matching encoder, so the decoder gets bytes in its own format.
struct pair_spec {
    int size;
    int encoding;
    const char *name;
};

const pair_spec pairs[] = {
    {1, ENCODING_UNSIGNED, "u8"},       {1, ENCODING_SIGNED, "s8"},
    {1, ENCODING_ULAW, "ulaw"},         {1, ENCODING_ALAW, "alaw"},
    {1, ENCODING_INV_ULAW, "inv-ulaw"}, {1, ENCODING_INV_ALAW, "inv-alaw"},
    {2, ENCODING_UNSIGNED, "u16"},      {2, ENCODING_SIGNED, "s16"},
    {4, ENCODING_UNSIGNED, "u32"},      {4, ENCODING_SIGNED, "s32"},
    {4, ENCODING_FLOAT, "f32"},         {8, ENCODING_FLOAT, "f64"},
};

// Counts samples, not bytes: the stored block takes 8192 bytes for u8 and 65536 for f64.
constexpr size_t BLOCK = 8192;

std::vector<audio_sample> noise_samples()
{
    // The fixed seed gives every format the same full-range 32-bit input.
    std::mt19937 rng(1);
    std::vector<audio_sample> v(BLOCK);
    for (audio_sample &x : v)
        x = static_cast<audio_sample>(rng());
    return v;
}

void decode_bench(benchmark::State &state, pair_spec p, bool swap)
{
    raw_encoder enc = raw_encoder_for(p.size, p.encoding, swap);
    raw_decoder dec = raw_decoder_for(p.size, p.encoding, swap);
    std::vector<uint8_t> stored(BLOCK * static_cast<size_t>(p.size));
    std::vector<audio_sample> samples = noise_samples();
    // One untimed encode fills the buffer; the timed loop then overwrites samples and leaves
    // stored unchanged.
    enc(stored.data(), samples.data(), BLOCK);
    for (auto _ : state) {
        dec(samples.data(), stored.data(), BLOCK);
        benchmark::DoNotOptimize(samples.data());
        // Makes the compiler treat memory as read here, so the writes of one pass can't be skipped
        // because the next repeats them.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BLOCK));
}

void encode_bench(benchmark::State &state, pair_spec p, bool swap)
{
    raw_encoder enc = raw_encoder_for(p.size, p.encoding, swap);
    std::vector<uint8_t> stored(BLOCK * static_cast<size_t>(p.size));
    std::vector<audio_sample> samples = noise_samples();
    for (auto _ : state) {
        enc(stored.data(), samples.data(), BLOCK);
        benchmark::DoNotOptimize(stored.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BLOCK));
}

int register_all()
{
    // The 12 formats, 2 byte orders and 2 directions give 48 benchmarks. Each receives its own
    // copy of the table entry.
    for (const pair_spec &p : pairs)
        for (bool swap : {false, true}) {
            std::string suffix = std::string(p.name) + (swap ? "/swapped" : "");
            benchmark::RegisterBenchmark(("read/" + suffix).c_str(), decode_bench, p, swap);
            benchmark::RegisterBenchmark(("write/" + suffix).c_str(), encode_bench, p, swap);
        }
    return 0;
}

// The initialiser performs the registration before main runs, and must stay below pairs.
const int registered = register_all();

} // namespace
