// The rate converters against ffmpeg's default resampler, 44100 -> 48000 and
// 48000 -> 44100:
//  - throughput/...: frames per second converting 10 s of stereo noise,
//    each channel through its own instance as the mixing engine splits
//    them; ffmpeg converts the same samples as raw 32-bit stereo, timed as
//    its conversion run less a plain copy run of the same file;
//  - quality/...: one pass each; the counters are the passband ripple (the
//    largest level error of tones from 100 Hz to 0.75 of the lower Nyquist
//    frequency, dB), the gain at 0.9 of it (dB), how far (as a fraction of
//    it) the level stays within 0.1 dB, where it falls by 3 dB, the stopband rejection
//    (downsampling: the strongest residue of tones between 1.05 and 1.1 of
//    the new Nyquist frequency, dB below the tone) and the image/alias
//    rejection (all output but the tone itself, for a 10 kHz tone, dB).
#include "sound.h"
#include "stream.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using samples = std::vector<audio_sample>;

struct ratio {
    uint32_t in, out;
};

// One channel through a named converter, blocks of 4096 against 4096 of
// room (the room a split channel gets), then the drain.
samples convert(const char *name, ratio r, const samples &in)
{
    effect_instance e{};
    find_effect(&e, name);
    e.handler->getopts(&e, 0, nullptr);
    e.ininfo = {r.in, SIZE_WORD, ENCODING_SIGNED, 1, 0};
    e.outinfo = {r.out, SIZE_WORD, ENCODING_SIGNED, 1, 0};
    samples out;
    if (e.handler->start(&e) != 0)
        return out;
    out.reserve(in.size() * r.out / r.in + 8192);
    std::vector<audio_sample> buf(4096);
    size_t pos = 0;
    while (pos < in.size()) {
        size_t isamp = std::min<size_t>(4096, in.size() - pos), osamp = buf.size();
        e.handler->flow(&e, in.data() + pos, buf.data(), &isamp, &osamp);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(osamp));
        pos += isamp;
        if (isamp == 0 && osamp == 0)
            break;
    }
    for (;;) {
        size_t osamp = buf.size();
        int result = e.handler->drain(&e, buf.data(), &osamp);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(osamp));
        if (osamp == 0 || result != 0)
            break;
    }
    e.handler->stop(&e);
    return out;
}

std::string temp_path(const char *name)
{
    return std::string("/tmp/tarnel_rate_bench_") + std::to_string(getpid()) + "_" + name;
}

void write_raw(const std::string &path, const samples &v)
{
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(v.data(), sizeof(audio_sample), v.size(), f);
    fclose(f);
}

samples read_raw(const std::string &path)
{
    samples v;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return v;
    audio_sample buf[4096];
    size_t n;
    while ((n = fread(buf, sizeof *buf, 4096, f)) > 0)
        v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
}

// Runs ffmpeg on raw signed 32-bit samples; out_rate 0 copies. Returns the
// wall time in seconds.
double run_ffmpeg(const std::string &in, const std::string &out, uint32_t in_rate,
                  uint32_t out_rate, int channels)
{
    std::string cmd = "ffmpeg -nostdin -v error -f s32le -ar " + std::to_string(in_rate) + " -ac " +
                      std::to_string(channels) + " -i " + in;
    if (out_rate)
        cmd += " -ar " + std::to_string(out_rate);
    cmd += " -f s32le -y " + out;
    auto t0 = std::chrono::steady_clock::now();
    int status = system(cmd.c_str());
    auto t1 = std::chrono::steady_clock::now();
    if (status != 0)
        return -1;
    return std::chrono::duration<double>(t1 - t0).count();
}

samples convert_ffmpeg(ratio r, const samples &in)
{
    std::string src = temp_path("in.raw"), dst = temp_path("out.raw");
    write_raw(src, in);
    run_ffmpeg(src, dst, r.in, r.out, 1);
    samples out = read_raw(dst);
    remove(src.c_str());
    remove(dst.c_str());
    return out;
}

samples noise(size_t n, unsigned seed)
{
    samples v(n);
    for (audio_sample &x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<audio_sample>(seed) / 4;
    }
    return v;
}

samples sine(double freq, double rate, double amplitude, size_t n)
{
    samples v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<audio_sample>(amplitude * std::sin(2 * M_PI * freq * i / rate));
    return v;
}

// Least-squares fit of a tone at freq over the middle of y: its amplitude
// and the RMS of everything else.
void fit_tone(const samples &y, double freq, double rate, double *amplitude, double *residue)
{
    size_t from = y.size() / 10, to = y.size() - from;
    double c = 0, s = 0;
    for (size_t i = from; i < to; i++) {
        double w = 2 * M_PI * freq * i / rate;
        c += y[i] * std::cos(w);
        s += y[i] * std::sin(w);
    }
    double n = static_cast<double>(to - from);
    double ac = 2 * c / n, as = 2 * s / n, rest = 0;
    for (size_t i = from; i < to; i++) {
        double w = 2 * M_PI * freq * i / rate;
        double e = y[i] - ac * std::cos(w) - as * std::sin(w);
        rest += e * e;
    }
    *amplitude = std::sqrt(ac * ac + as * as);
    *residue = std::sqrt(2 * rest / n); // as the amplitude of a tone
}

samples run_named(const char *name, ratio r, const samples &in)
{
    if (std::string(name) == "ffmpeg")
        return convert_ffmpeg(r, in);
    return convert(name, r, in);
}

void quality(benchmark::State &state, const char *name, ratio r)
{
    const double amplitude = 1 << 30;
    double nyquist = std::min(r.in, r.out) / 2.0;
    double ripple = 0, knee = 0, stop = -300, image = 0, flat_to = 0, minus_3db = 0;
    for (auto _ : state) {
        bool flat = true;
        for (double f = 100; f < 0.99 * nyquist; f += nyquist / 50) {
            double a, rest;
            fit_tone(run_named(name, r, sine(f, r.in, amplitude, r.in)), f, r.out, &a, &rest);
            double gain = 20 * std::log10(a / amplitude);
            if (f <= 0.75 * nyquist)
                ripple = std::max(ripple, std::fabs(gain));
            flat = flat && std::fabs(gain) <= 0.1;
            if (flat)
                flat_to = f / nyquist;
            if (gain < -3 && minus_3db == 0)
                minus_3db = f / nyquist;
        }
        double a, rest;
        fit_tone(run_named(name, r, sine(0.9 * nyquist, r.in, amplitude, r.in)), 0.9 * nyquist,
                 r.out, &a, &rest);
        knee = 20 * std::log10(a / amplitude);
        fit_tone(run_named(name, r, sine(10000, r.in, amplitude, r.in)), 10000, r.out, &a, &rest);
        image = 20 * std::log10(rest / amplitude);
        if (r.out < r.in) {
            for (double f = 1.05 * nyquist; f <= 1.1 * nyquist && f < r.in / 2.0;
                 f += 0.01 * nyquist) {
                samples y = run_named(name, r, sine(f, r.in, amplitude, r.in));
                double sum = 0;
                for (size_t i = y.size() / 10; i < y.size() - y.size() / 10; i++)
                    sum += static_cast<double>(y[i]) * y[i];
                double level = std::sqrt(2 * sum / (0.8 * static_cast<double>(y.size())));
                stop = std::max(stop, 20 * std::log10(level / amplitude + 1e-30));
            }
        }
    }
    state.counters["ripple_dB"] = ripple;
    state.counters["gain_at_0.9_dB"] = knee;
    state.counters["flat_0.1dB_to"] = flat_to;
    state.counters["minus_3dB_at"] = minus_3db;
    state.counters["image_dB"] = image;
    if (r.out < r.in)
        state.counters["stopband_dB"] = stop;
}

constexpr size_t SECONDS = 10;

void throughput(benchmark::State &state, const char *name, ratio r)
{
    samples left = noise(r.in * SECONDS, 1), right = noise(r.in * SECONDS, 2);
    for (auto _ : state) {
        samples l = convert(name, r, left), rr = convert(name, r, right);
        benchmark::DoNotOptimize(l.data());
        benchmark::DoNotOptimize(rr.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * left.size()));
}

// ffmpeg on the same stereo samples; the time of a copy run (file input,
// output and process start) is taken off.
void throughput_ffmpeg(benchmark::State &state, ratio r)
{
    samples left = noise(r.in * SECONDS, 1), right = noise(r.in * SECONDS, 2);
    samples stereo(left.size() * 2);
    for (size_t i = 0; i < left.size(); i++) {
        stereo[2 * i] = left[i];
        stereo[2 * i + 1] = right[i];
    }
    std::string src = temp_path("st.raw"), dst = temp_path("st_out.raw");
    write_raw(src, stereo);
    for (auto _ : state) {
        double convert_time = run_ffmpeg(src, dst, r.in, r.out, 2);
        double copy_time = run_ffmpeg(src, dst, r.in, 0, 2);
        state.SetIterationTime(std::max(convert_time - copy_time, 1e-6));
    }
    remove(src.c_str());
    remove(dst.c_str());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * left.size()));
}

int register_all()
{
    const ratio ratios[] = {{44100, 48000}, {48000, 44100}};
    for (const ratio &r : ratios) {
        std::string pair = std::to_string(r.in) + "->" + std::to_string(r.out);
        for (const char *name : {"rate", "resample", "polyphase"})
            benchmark::RegisterBenchmark(("throughput/" + std::string(name) + "/" + pair).c_str(),
                                         throughput, name, r)
                ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("throughput/ffmpeg/" + pair).c_str(), throughput_ffmpeg, r)
            ->UseManualTime()
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
        for (const char *name : {"rate", "resample", "polyphase", "ffmpeg"})
            benchmark::RegisterBenchmark(("quality/" + std::string(name) + "/" + pair).c_str(),
                                         quality, name, r)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
    }
    return 0;
}

const int registered = register_all();

} // namespace
