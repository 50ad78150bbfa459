// The filter effects in-process: one channel of 10 s of 44.1 kHz noise
// through each effect in blocks of 4096 against 4096 of room (the room a
// split channel gets), then the drain. Items per second are samples.
#include "sound.h"
#include "stream.h"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace
{

// Pushes the same ten seconds of repeatable noise through one filter effect per benchmark. Each
// iteration covers the effect's whole life, from lookup and argument parsing through start, flow
// and drain to stop, so set-up and coefficient design count in the time. The noise is divided by
// 4, which bounds it at 2^29 and leaves the filters headroom.
std::vector<audio_sample> noise(size_t n)
{
    std::vector<audio_sample> v(n);
    uint32_t seed = 1;
    for (audio_sample &s : v) {
        seed = seed * 1103515245u + 12345u;
        s = static_cast<audio_sample>(seed & 0xffff0000u) / 4;
    }
    return v;
}

void run_effect(benchmark::State &state, std::vector<std::string> args, int channels)
{
    const std::vector<audio_sample> in = noise(441000);
    std::vector<audio_sample> out(4096);
    for (auto _ : state) {
        effect_instance e{};
        find_effect(&e, args[0].c_str());
        std::vector<char *> argv;
        // args[0] is the effect name, so only the words after it go to getopts. The pointers refer
        // to this function's own copy of args.
        for (size_t i = 1; i < args.size(); i++)
            argv.push_back(args[i].data());
        e.handler->getopts(&e, static_cast<int>(argv.size()), argv.data());
        // With 2 channels the same 441000 values are taken as interleaved, so they make 220500
        // stereo frames.
        e.ininfo =
            e.outinfo = {44100, SIZE_WORD, ENCODING_SIGNED, static_cast<int8_t>(channels), 0};
        if (e.handler->start(&e) != STATUS_SUCCESS) {
            state.SkipWithError("start failed");
            return;
        }
        size_t pos = 0;
        while (pos < in.size()) {
            size_t isamp = std::min<size_t>(4096, in.size() - pos), osamp = out.size();
            e.handler->flow(&e, in.data() + pos, out.data(), &isamp, &osamp);
            // Advances by what the effect consumed, which may be less than the amount offered; the
            // remainder is offered again.
            pos += isamp;
        }
        // osamp is room on entry and output on return, so it is refilled before each call. The
        // loop runs until drain returns a nonzero status.
        for (size_t osamp = out.size(); e.handler->drain(&e, out.data(), &osamp) == 0;)
            osamp = out.size();
        e.handler->stop(&e);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

} // namespace

BENCHMARK_CAPTURE(run_effect, lowpass, {"lowpass", "1000"}, 1);
BENCHMARK_CAPTURE(run_effect, bandpass, {"bandpass", "1000", "200"}, 1);
BENCHMARK_CAPTURE(run_effect, band, {"band", "1000"}, 1);
BENCHMARK_CAPTURE(run_effect, highp, {"highp", "500"}, 1);
BENCHMARK_CAPTURE(run_effect, deemph, {"deemph"}, 1);
BENCHMARK_CAPTURE(run_effect, earwax_stereo, {"earwax"}, 2);
BENCHMARK_CAPTURE(run_effect, filter_129_taps, {"filter", "3000", "128"}, 1);
BENCHMARK_CAPTURE(run_effect, filter_1023_taps, {"filter", "300-3000", "1024"}, 1);
