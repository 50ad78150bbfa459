// "stat": passes its input through unchanged and reports, at the end,
// statistics of the interleaved samples of all channels taken as one
// series: extremes, means, RMS, the differences between neighbouring
// samples, a rough frequency, the volume that would reach full scale and a
// guess at the raw encoding. "-d" dumps every sample in hexadecimal, "-freq"
// prints a magnitude spectrum of every 4096 samples.
#include "../effect_util.h"
#include "../messages.h"
#include "../sound.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace
{

constexpr unsigned STAT_FFT_SIZE = 4096;
constexpr double FULL_SCALE = 2147483647.0;

enum volume_mode_t : int { REPORT = 0, VOLUME_ONLY = 1, DUMP = 2 };

// The spectrum work area, allocated at start: the samples being collected
// and the transform's tables, built once.
struct fft_area {
    double re[STAT_FFT_SIZE];
    double im[STAT_FFT_SIZE];
    unsigned reversed[STAT_FFT_SIZE]; // bit-reversed index of each position
    double twiddle_re[STAT_FFT_SIZE]; // per stage, the recurrence's factors
    double twiddle_im[STAT_FFT_SIZE];
};

struct stat_state {
    double min_amp, max_amp, mid_amp;
    double abs_sum, sum, sum_sq;
    double min_delta, max_delta, delta_sum, delta_sum_sq;
    double scale;
    double last;
    uint64_t count;
    int volume_mode;
    int rms_scaled;
    int do_spectrum;
    uint64_t top_bits[4];
    fft_area *fft;
    int fft_bits;
    unsigned fft_size;
    unsigned fft_fill;
};

stat_state &state(effect_instance *e)
{
    return private_area<stat_state>(e);
}

int stat_getopts(effect_instance *e, int argc, char **argv)
{
    stat_state &st = state(e);
    st = {};
    st.scale = FULL_SCALE;
    for (int i = 0; i < argc; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "-v") == 0) {
            st.volume_mode = VOLUME_ONLY;
        } else if (strcmp(arg, "-s") == 0) {
            // A scale of 0 divides every sample by zero.
            if (i + 1 >= argc || !arg_double(argv[i + 1], &st.scale) || st.scale == 0) {
                fail("-s option: invalid argument");
                return STATUS_EOF;
            }
            i++;
        } else if (strcmp(arg, "-rms") == 0) {
            st.rms_scaled = 1;
        } else if (strcmp(arg, "-freq") == 0) {
            st.do_spectrum = 1;
        } else if (strcmp(arg, "-d") == 0) {
            st.volume_mode = DUMP;
        } else {
            fail("Summary effect: unknown option");
            return STATUS_EOF;
        }
    }
    return STATUS_SUCCESS;
}

// The bit-reversal permutation and, stage by stage, the twiddle factors
// that the half-angle recurrence gives (w advanced by e^(-2 pi i / mmax)).
void build_fft_tables(fft_area &f, int bits)
{
    unsigned n = 1u << bits;
    for (unsigned i = 0; i < n; i++) {
        unsigned r = 0;
        for (int b = 0; b < bits; b++)
            r |= ((i >> b) & 1u) << (bits - 1 - b);
        f.reversed[i] = r;
    }
    // Stage with span mmax keeps its mmax / 2 factors at [mmax / 2, mmax).
    for (unsigned mmax = 2; mmax <= n; mmax <<= 1) {
        double theta = -2.0 * M_PI / mmax;
        double wtemp = sin(0.5 * theta);
        double wpr = -2.0 * wtemp * wtemp, wpi = sin(theta);
        double wr = 1.0, wi = 0.0;
        for (unsigned m = 0; m < mmax / 2; m++) {
            f.twiddle_re[mmax / 2 + m] = wr;
            f.twiddle_im[mmax / 2 + m] = wi;
            wtemp = wr;
            wr = wtemp * wpr - wi * wpi + wr;
            wi = wi * wpr + wtemp * wpi + wi;
        }
    }
}

int stat_start(effect_instance *e)
{
    stat_state &st = state(e);
    st.min_amp = st.max_amp = st.mid_amp = 0;
    st.abs_sum = st.sum = st.sum_sq = 0;
    st.min_delta = st.max_delta = st.delta_sum = st.delta_sum_sq = 0;
    st.last = 0;
    st.count = 0;
    memset(st.top_bits, 0, sizeof st.top_bits);
    st.fft_size = STAT_FFT_SIZE;
    st.fft = nullptr;
    if (!st.do_spectrum)
        return STATUS_SUCCESS;
    st.fft_fill = 0;
    st.fft_bits = 0;
    while ((1u << (st.fft_bits + 1)) <= st.fft_size)
        st.fft_bits++;
    if (st.fft_size != 1u << st.fft_bits) {
        fail("FFT can only use sample buffers of 2^n. Buffer size used is %ld\n",
             static_cast<long>(st.fft_size));
        return STATUS_EOF;
    }
    st.fft = static_cast<fft_area *>(malloc(sizeof(fft_area)));
    if (!st.fft) {
        fail("Unable to allocate memory for FFT buffers.\n");
        return STATUS_EOF;
    }
    build_fft_tables(*st.fft, st.fft_bits);
    return STATUS_SUCCESS;
}

// The forward transform in place, divided by N: bit-reversal swaps, then
// the butterflies of every stage with the tabled twiddle factors.
void transform(fft_area &f, unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        unsigned j = f.reversed[i];
        if (j > i) {
            double t = f.re[i];
            f.re[i] = f.re[j];
            f.re[j] = t;
            t = f.im[i];
            f.im[i] = f.im[j];
            f.im[j] = t;
        }
    }
    for (unsigned mmax = 2; mmax <= n; mmax <<= 1) {
        unsigned half = mmax / 2;
        for (unsigned m = 0; m < half; m++) {
            double wr = f.twiddle_re[half + m], wi = f.twiddle_im[half + m];
            for (unsigned i = m; i < n; i += mmax) {
                unsigned j = i + half;
                double tr = wr * f.re[j] - wi * f.im[j];
                double ti = wr * f.im[j] + wi * f.re[j];
                f.re[j] = f.re[i] - tr;
                f.im[j] = f.im[i] - ti;
                f.re[i] += tr;
                f.im[i] += ti;
            }
        }
    }
    for (unsigned i = 0; i < n; i++) {
        f.re[i] /= n;
        f.im[i] /= n;
    }
}

// One listing of N / 2 lines, formatted in memory and written at once:
// standard error is unbuffered.
void print_spectrum(stat_state &st, uint32_t rate)
{
    fft_area &f = *st.fft;
    unsigned n = st.fft_size;
    transform(f, n);
    float step = static_cast<float>(rate) / static_cast<float>(n);
    static char text[STAT_FFT_SIZE / 2 * 64];
    size_t used = 0;
    for (unsigned k = 0; k < n / 2; k++) {
        float magnitude = 0;
        if (k > 1) {
            double m = sqrt(f.re[k] * f.re[k] + f.im[k] * f.im[k]);
            magnitude = static_cast<float>(k == n / 2 - 1 ? m : 2 * m);
        }
        float frequency = static_cast<float>(k) * step;
        int w = snprintf(text + used, sizeof text - used, "%f  %f\n",
                         static_cast<double>(frequency), static_cast<double>(magnitude));
        if (w > 0)
            used += static_cast<size_t>(w) < sizeof text - used ? static_cast<size_t>(w)
                                                                : sizeof text - used - 1;
    }
    fwrite(text, 1, used, stderr);
}

void collect_spectrum(stat_state &st, const audio_sample *in, size_t n, uint32_t rate)
{
    for (size_t i = 0; i < n; i++) {
        st.fft->re[st.fft_fill] = in[i];
        st.fft->im[st.fft_fill] = 0;
        if (++st.fft_fill == st.fft_size) {
            st.fft_fill = 0;
            print_spectrum(st, rate);
        }
    }
}

// "-d": each sample's 32-bit pattern, six to a line within one call.
void dump_samples(const audio_sample *in, size_t n)
{
    char text[6 * 9 + 2];
    size_t used = 0;
    for (size_t i = 0; i < n; i++) {
        used +=
            static_cast<size_t>(snprintf(text + used, sizeof text - used, "%08lx ",
                                         static_cast<unsigned long>(static_cast<uint32_t>(in[i]))));
        if ((i + 1) % 6 == 0) {
            text[used++] = '\n';
            fwrite(text, 1, used, stderr);
            used = 0;
        }
    }
    fwrite(text, 1, used, stderr);
}

int stat_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
              size_t *osamp)
{
    stat_state &st = state(e);
    size_t n = take_block(isamp, osamp);
    if (n == 0)
        return STATUS_SUCCESS;
    if (st.count == 0)
        st.last = st.min_amp = st.max_amp = st.mid_amp = ibuf[0] / st.scale;
    if (st.do_spectrum)
        collect_spectrum(st, ibuf, n, e->ininfo.rate);
    if (st.volume_mode == DUMP)
        dump_samples(ibuf, n);
    memcpy(obuf, ibuf, n * sizeof *obuf);
    double min_amp = st.min_amp, max_amp = st.max_amp;
    double sum = st.sum, sum_sq = st.sum_sq, abs_sum = st.abs_sum;
    double min_delta = st.min_delta, max_delta = st.max_delta;
    double delta_sum = st.delta_sum, delta_sum_sq = st.delta_sum_sq, last = st.last;
    const double scale = st.scale;
    for (size_t i = 0; i < n; i++) {
        audio_sample x = ibuf[i];
        st.top_bits[(x >> 30) + 2]++;
        double v = x / scale;
        if (v < min_amp)
            min_amp = v;
        else if (v > max_amp)
            max_amp = v;
        sum += v;
        sum_sq += v * v;
        abs_sum += fabs(v);
        double d = fabs(v - last);
        if (d < min_delta)
            min_delta = d;
        else if (d > max_delta)
            max_delta = d;
        delta_sum += d;
        delta_sum_sq += d * d;
        last = v;
    }
    st.min_amp = min_amp;
    st.max_amp = max_amp;
    st.mid_amp = 0.5 * min_amp + 0.5 * max_amp;
    st.sum = sum;
    st.sum_sq = sum_sq;
    st.abs_sum = abs_sum;
    st.min_delta = min_delta;
    st.max_delta = max_delta;
    st.delta_sum = delta_sum;
    st.delta_sum_sq = delta_sum_sq;
    st.last = last;
    st.count += n;
    return STATUS_SUCCESS;
}

// The last, partial spectrum, padded with zeros.
int stat_drain(effect_instance *e, audio_sample *, size_t *osamp)
{
    stat_state &st = state(e);
    *osamp = 0;
    if (st.do_spectrum && st.fft && st.fft_fill > 0) {
        for (unsigned i = st.fft_fill; i < st.fft_size; i++)
            st.fft->re[i] = st.fft->im[i] = 0;
        st.fft_fill = 0;
        print_spectrum(st, e->ininfo.rate);
    }
    return STATUS_EOF;
}

// Expresses every result in units of the RMS amplitude; digital silence
// has none, and keeps its values.
double scale_by_rms(stat_state &st)
{
    double r = st.count ? sqrt(st.sum_sq / static_cast<double>(st.count)) : 0;
    if (r == 0)
        return r;
    double inverse = 1.0 / r;
    for (double *v : {&st.max_amp, &st.min_amp, &st.mid_amp, &st.abs_sum, &st.sum, &st.max_delta,
                      &st.delta_sum, &st.min_delta})
        *v *= inverse;
    st.sum_sq *= inverse * inverse;
    st.delta_sum_sq *= inverse * inverse;
    st.scale *= r;
    return r;
}

// A mean over count values; 0 when there are none to average.
double mean(double total, double count)
{
    return count > 0 ? total / count : 0;
}

// The frequency of a sine with the same ratio of RMS delta to RMS: 0 for
// digital silence, and for sums that overflowed (a tiny "-s" scale), whose
// ratio is no number.
int rough_frequency(const stat_state &st, uint32_t rate)
{
    if (!(st.sum_sq > 0))
        return 0;
    double f = static_cast<double>(rate) * sqrt(st.delta_sum_sq / st.sum_sq) / (2 * M_PI);
    return f >= 0 && f <= INT_MAX ? static_cast<int>(f) : 0;
}

void print_report(const stat_state &st, const signal_info &in, double rms_scale, double peak)
{
    double c = static_cast<double>(st.count);
    fprintf(stderr, "Samples read:      %12llu\n", static_cast<unsigned long long>(st.count));
    fprintf(stderr, "Length (seconds):  %12.6f\n",
            c / static_cast<double>(in.rate) / static_cast<double>(in.channels));
    if (st.rms_scaled)
        fprintf(stderr, "Scaled by rms:     %12.6f\n", rms_scale);
    else
        fprintf(stderr, "Scaled by:         %12.1f\n", st.scale);
    fprintf(stderr, "Maximum amplitude: %12.6f\n", st.max_amp);
    fprintf(stderr, "Minimum amplitude: %12.6f\n", st.min_amp);
    fprintf(stderr, "Midline amplitude: %12.6f\n", st.mid_amp);
    fprintf(stderr, "Mean    norm:      %12.6f\n", mean(st.abs_sum, c));
    fprintf(stderr, "Mean    amplitude: %12.6f\n", mean(st.sum, c));
    fprintf(stderr, "RMS     amplitude: %12.6f\n", sqrt(mean(st.sum_sq, c)));
    fprintf(stderr, "Maximum delta:     %12.6f\n", st.max_delta);
    fprintf(stderr, "Minimum delta:     %12.6f\n", st.min_delta);
    fprintf(stderr, "Mean    delta:     %12.6f\n", mean(st.delta_sum, c - 1));
    fprintf(stderr, "RMS     delta:     %12.6f\n", sqrt(mean(st.delta_sum_sq, c - 1)));
    fprintf(stderr, "Rough   frequency: %12d\n", rough_frequency(st, in.rate));
    if (peak > 0)
        fprintf(stderr, "Volume adjustment: %12.3f\n", FULL_SCALE / (peak * st.scale));
}

// From the share of samples in the outer quarters of the range against the
// inner quarters: data of another encoding read as this one shows there.
void print_encoding_guess(const stat_state &st, int encoding)
{
    const uint64_t *q = st.top_bits;
    if (q[2] == 0 && q[3] == 0) {
        fputs("\nProbably text, not sound\n", stderr);
        return;
    }
    double inner = static_cast<double>(q[2] + q[1]);
    double ratio = inner > 0 ? static_cast<double>(q[3] + q[0]) / inner : INFINITY;
    if (ratio >= 3.0)
        fputs(encoding == ENCODING_UNSIGNED ? "\nTry: -t raw -b -s \n" : "\nTry: -t raw -b -u \n",
              stderr);
    else if (ratio <= 1.0 / 3.0)
        return;
    else if (ratio >= 0.5 && ratio <= 2.0)
        fputs(encoding == ENCODING_ULAW ? "\nTry: -t raw -b -u \n" : "\nTry: -t raw -b -U \n",
              stderr);
    else
        fputs("\nCan't guess the type\n", stderr);
}

int stat_stop(effect_instance *e)
{
    stat_state &st = state(e);
    double r = st.rms_scaled ? scale_by_rms(st) : 0;
    double peak = -st.min_amp < st.max_amp ? st.max_amp : -st.min_amp;
    if (st.volume_mode == VOLUME_ONLY && peak > 0) {
        fprintf(stderr, "%.3f\n", FULL_SCALE / (peak * st.scale));
    } else {
        if (st.volume_mode == DUMP)
            fputs("\n\n", stderr);
        print_report(st, e->ininfo, r, peak);
        print_encoding_guess(st, e->ininfo.encoding);
    }
    release(st.fft);
    return STATUS_SUCCESS;
}

} // namespace

extern const effect_handler stat_effect = {
    .name = "stat",
    .usage = "Usage: [ -s n ] [ -rms ] [ -v ] [ -d ]",
    .flags = EFFECT_MCHAN,
    .getopts = stat_getopts,
    .start = stat_start,
    .flow = stat_flow,
    .drain = stat_drain,
    .stop = stat_stop,
};
