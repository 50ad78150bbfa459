// The delay and modulation effects in-process: samples per second through
// one instance's flow, 8192-sample blocks of mono noise at 44.1 kHz held in
// cache, without the engine's reading, splitting and writing around them
// (bench/delay_effects.sh times whole runs beside ffmpeg).
#include "sound.h"
#include "stream.h"

#include <benchmark/benchmark.h>
#include <random>
#include <string>
#include <vector>

namespace
{

// Runs each listed effect setting as a benchmark of its own, calling the effect's handler
// directly. A table entry supplies the label, the effect name and its command-line style
// arguments. The shared routine looks the effect up, parses the arguments, sets the signal info
// and starts it, in that order, before timing only the flow calls. Registration happens during
// static initialisation.
struct effect_case {
    const char *label;
    const char *name;
    std::vector<std::string> args;
};

// Tap counts follow from the argument lists: echo takes two gains and then a delay and decay per
// tap, so 10 arguments mean 4 taps and 16 mean 7.
const std::vector<effect_case> cases = {
    {"echo 1 tap", "echo", {"0.8", "0.9", "100", "0.3"}},
    {"echo 4 taps", "echo", {"0.8", "0.7", "20", "0.4", "25", "0.3", "30", "0.2", "40", "0.1"}},
    {"echo 7 taps",
     "echo",
     {"0.6", "0.5", "1", "0.3", "2", "0.2", "3", "0.1", "50", "0.4", "51", "0.2", "70", "0.3",
      "100", "0.1"}},
    {"echos 2 lines", "echos", {"0.8", "0.7", "100", "0.3", "30", "0.25"}},
    {"reverb 4 delays", "reverb", {"0.9", "100", "20", "25", "30", "40"}},
    {"chorus 2 taps",
     "chorus",
     {"0.5", "0.9", "50", "0.4", "0.25", "2", "-t", "60", "0.32", "0.4", "2.3", "-s"}},
    {"flanger sine", "flanger", {"0.6", "0.87", "3", "0.9", "0.5", "-s"}},
    {"flanger triangle", "flanger", {"0.6", "0.87", "3", "0.9", "0.5", "-t"}},
    {"phaser triangle", "phaser", {"0.6", "0.66", "3", "0.6", "2", "-t"}},
    {"vibro", "vibro", {"5", "0.5"}},
};

void flow(benchmark::State &state, const effect_case &c)
{
    effect_instance e{};
    find_effect(&e, c.name);
    // getopts takes writable char pointers, so the const table entry is copied. The copy must
    // outlive argv, which points into its strings.
    std::vector<std::string> args = c.args;
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    e.handler->getopts(&e, static_cast<int>(argv.size()), argv.data());
    e.ininfo = e.outinfo = {44100, SIZE_WORD, ENCODING_SIGNED, 1, 0};
    if (e.handler->start(&e) != STATUS_SUCCESS) {
        state.SkipWithError("start failed");
        return;
    }
    std::mt19937 gen(1);
    std::vector<audio_sample> in(BUF_SAMPLES), out(BUF_SAMPLES);
    // Clearing the low 16 bits leaves values that a 16-bit source could have produced.
    for (audio_sample &s : in)
        s = static_cast<audio_sample>(gen() & 0xffff0000u);
    for (auto _ : state) {
        // Both counts are passed by address, so they are reset for each call. The effect isn't
        // restarted, and its delay lines keep their contents between iterations.
        size_t isamp = in.size(), osamp = out.size();
        e.handler->flow(&e, in.data(), out.data(), &isamp, &osamp);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
    e.handler->stop(&e);
}

// Relies on cases being defined above it, since initialisation within a source file follows
// definition order. The lambda keeps a reference to the entry, which is valid because the table is
// static and const.
const bool registered = [] {
    for (const effect_case &c : cases)
        benchmark::RegisterBenchmark(c.label, [&c](benchmark::State &s) { flow(s, c); });
    return true;
}();

} // namespace
