// "compand" and "mcompand": compressors/expanders. Each tracks a volume per
// channel (or one for all) with separate attack and decay speeds, maps it
// through a piecewise-linear transfer function given in dB, and scales the
// samples by output / input volume and a post gain, optionally acting on
// samples that arrive a delay later. "mcompand" splits the signal into
// bands with Butterworth crossovers and companders each band on its own.
//
// The arguments live for the whole run, so getopts checks them and start
// parses them again into the tables it allocates.
#include "../effect_util.h"
#include "../messages.h"
#include "../sound.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr double FULL_SCALE = 2147483647.0;

// One compander: the parameters of "compand" and of every "mcompand" band.
struct compand_params {
    int pair_count;  // attack/decay pairs given
    int point_count; // transfer points in use
    double *attack_rate, *decay_rate, *volume;
    double *transfer_in, *transfer_out; // linear, inputs strictly ascending
    double out_gain;
    double delay; // seconds
};

void free_params(compand_params &p)
{
    for (double **a : {&p.attack_rate, &p.decay_rate, &p.volume, &p.transfer_in, &p.transfer_out}) {
        free(*a);
        *a = nullptr;
    }
}

// The fields of a comma-separated list; false when one is empty.
bool split_list(const char *list, std::vector<std::string> &fields)
{
    fields.clear();
    std::string field;
    for (const char *c = list;; c++) {
        if (*c == ',' || *c == '\0') {
            if (field.empty())
                return false;
            fields.push_back(field);
            field.clear();
            if (*c == '\0')
                return true;
        } else {
            field += *c;
        }
    }
}

// A number as the C library's conversion reads it: 0 when there is none.
double number(const std::string &word)
{
    return strtod(word.c_str(), nullptr);
}
double linear(double db)
{
    return pow(10.0, db / 20);
}

int fail_with(const char *message)
{
    fail("%s", message);
    return STATUS_EOF;
}

double *allocate(int n)
{
    return static_cast<double *>(calloc(static_cast<size_t>(n), sizeof(double)));
}

int parse_rates(effect_instance *e, const char *list, compand_params &p)
{
    std::vector<std::string> fields;
    if (!split_list(list, fields))
        return usage_refusal(e);
    if (fields.size() % 2 != 0)
        return fail_with("compander: Odd number of attack & decay rate parameters");
    p.pair_count = static_cast<int>(fields.size() / 2);
    p.attack_rate = allocate(p.pair_count);
    p.decay_rate = allocate(p.pair_count);
    p.volume = allocate(p.pair_count);
    if (!p.attack_rate || !p.decay_rate || !p.volume)
        return fail_with("Out of memory");
    for (int i = 0; i < p.pair_count; i++) {
        p.attack_rate[i] = number(fields[2 * static_cast<size_t>(i)]);
        p.decay_rate[i] = number(fields[2 * static_cast<size_t>(i) + 1]);
        if (!(p.attack_rate[i] < INFINITY) || !(p.decay_rate[i] < INFINITY))
            return usage_refusal(e);
    }
    return STATUS_SUCCESS;
}

int parse_transfer(effect_instance *e, const char *list, compand_params &p)
{
    std::vector<std::string> fields;
    if (!split_list(list, fields))
        return usage_refusal(e);
    if (fields.size() % 2 != 0)
        return fail_with("compander: Odd number of transfer function parameters\nEach input value "
                         "in dB must have a corresponding output value");
    int given = static_cast<int>(fields.size() / 2);
    p.point_count = given + 2;
    p.transfer_in = allocate(p.point_count);
    p.transfer_out = allocate(p.point_count);
    if (!p.transfer_in || !p.transfer_out)
        return fail_with("Out of memory");
    p.transfer_in[p.point_count - 1] = p.transfer_out[p.point_count - 1] = 1;
    for (int i = 1; i <= given; i++) {
        const std::string &in = fields[2 * static_cast<size_t>(i) - 2];
        const std::string &out = fields[2 * static_cast<size_t>(i) - 1];
        if (in == "-inf")
            return fail_with("Input signals of zero level must always generate zero output");
        double in_db = number(in), out_db = number(out);
        if (std::isnan(in_db) || std::isnan(out_db))
            return usage_refusal(e);
        double v = linear(in_db);
        if (v > 1)
            return fail_with("dB values are relative to maximum input, and, ipso facto, cannot "
                             "exceed 0");
        if (v == 1)
            p.point_count--; // the given 0 dB point takes the closing point's place
        if (!(v > p.transfer_in[i - 1]))
            return fail_with("Transfer function points don't have strictly ascending input "
                             "amplitude");
        p.transfer_in[i] = v;
        p.transfer_out[i] = out == "-inf" ? 0 : linear(out_db);
    }
    return STATUS_SUCCESS;
}

// The words of one compander: rates, transfer points, then the optional
// post gain, initial volume (dB) and delay (seconds).
int parse_params(effect_instance *e, const char *const *words, int count, compand_params &p)
{
    p = {};
    p.out_gain = 1;
    if (parse_rates(e, words[0], p) != STATUS_SUCCESS ||
        parse_transfer(e, words[1], p) != STATUS_SUCCESS) {
        free_params(p);
        return STATUS_EOF;
    }
    double gain_db = count > 2 ? number(words[2]) : 0;
    double volume_db = count > 3 ? number(words[3]) : 0;
    p.delay = count > 4 ? number(words[4]) : 0;
    // "-inf" dB is a gain or volume of 0; NaN and +inf mean nothing here.
    if (!(gain_db < INFINITY) || !(volume_db < INFINITY) || !(p.delay >= 0 && p.delay < INFINITY)) {
        free_params(p);
        return usage_refusal(e);
    }
    p.out_gain = linear(gain_db);
    for (int i = 0; i < p.pair_count; i++)
        p.volume[i] = linear(volume_db);
    return STATUS_SUCCESS;
}

// Attack and decay times become the share of the distance to the level
// that the volume covers per sample.
void settle_rates(compand_params &p, uint32_t rate)
{
    for (int i = 0; i < p.pair_count; i++)
        for (double *r : {&p.attack_rate[i], &p.decay_rate[i]})
            *r = *r > 1.0 / rate ? 1.0 - exp(-1.0 / (*r * rate)) : 1.0;
}

int check_pairs(const compand_params &p, int channels)
{
    if (p.pair_count > 1 && p.pair_count < channels) {
        fail("compander: Fewer attack & decay rate pairs (%d) than channels (%d)", p.pair_count,
             channels);
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

// Samples of delay, whole frames: 0 when there is none, -1 when the line
// could not be held in memory.
int64_t delay_samples(const compand_params &p, uint32_t rate, int channels)
{
    double frames = trunc(rate * p.delay);
    if (frames * channels > static_cast<double>(INT32_MAX) / sizeof(audio_sample))
        return -1;
    return static_cast<int64_t>(frames) * channels;
}

void track(compand_params &p, int pair, int64_t level)
{
    double d = static_cast<double>(level) / FULL_SCALE - p.volume[pair];
    p.volume[pair] += d * (d > 0 ? p.attack_rate[pair] : p.decay_rate[pair]);
}

// The gain for a tracked volume: transfer output over input, times the
// post gain. At or beyond the last input point the last segment goes on;
// at a volume of 0, the limit of the ratio.
double gain_for(const compand_params &p, double v)
{
    if (v == 0)
        return p.transfer_out[1] / p.transfer_in[1] * p.out_gain;
    // The first point above v (the inputs ascend from 0 < v), by bisection:
    // a transfer function may have thousands of points.
    const double *first = p.transfer_in + 1, *last = p.transfer_in + p.point_count - 1;
    auto k = static_cast<int>(std::upper_bound(first, last, v) - p.transfer_in);
    double o = p.transfer_out[k - 1] + (p.transfer_out[k] - p.transfer_out[k - 1]) *
                                           (v - p.transfer_in[k - 1]) /
                                           (p.transfer_in[k] - p.transfer_in[k - 1]);
    return o / v * p.out_gain;
}

// Updates the volumes from one frame and writes each channel's gain.
void frame_gains(compand_params &p, const audio_sample *frame, int channels, double *gains)
{
    if (p.pair_count == 1 && channels > 1) {
        int64_t loudest = 0;
        for (int c = 0; c < channels; c++)
            loudest = std::max<int64_t>(loudest, llabs(static_cast<int64_t>(frame[c])));
        track(p, 0, loudest);
    } else {
        for (int c = 0; c < channels; c++)
            track(p, c, llabs(static_cast<int64_t>(frame[c])));
    }
    for (int c = 0; c < channels; c++)
        gains[c] = gain_for(p, p.volume[p.pair_count > 1 ? c : 0]);
}

// ---- "compand"

struct compand_state {
    char **argv;
    int argc;
    compand_params params;
    audio_sample *delay_buf;
    int64_t delay_size, delay_pos, delay_count;
    bool delay_full; // delay_pos is at the oldest sample
};

compand_state &compand(effect_instance *e)
{
    return private_area<compand_state>(e);
}

int compand_getopts(effect_instance *e, int argc, char **argv)
{
    compand_state &st = compand(e);
    st = {};
    if (argc < 2 || argc > 5)
        return usage_refusal(e);
    compand_params check;
    if (parse_params(e, argv, argc, check) != STATUS_SUCCESS)
        return STATUS_EOF;
    free_params(check);
    st.argv = argv;
    st.argc = argc;
    return STATUS_SUCCESS;
}

int compand_setup(effect_instance *e)
{
    compand_state &st = compand(e);
    compand_params &p = st.params;
    st.delay_buf = nullptr;
    if (parse_params(e, st.argv, st.argc, p) != STATUS_SUCCESS)
        return STATUS_EOF;
    if (check_pairs(p, e->outinfo.channels) != STATUS_SUCCESS)
        return STATUS_EOF;
    settle_rates(p, e->outinfo.rate);
    st.delay_size = delay_samples(p, e->outinfo.rate, e->outinfo.channels);
    if (st.delay_size > 0)
        st.delay_buf = static_cast<audio_sample *>(
            calloc(static_cast<size_t>(st.delay_size), sizeof(audio_sample)));
    if (st.delay_size < 0 || (st.delay_size > 0 && !st.delay_buf))
        return fail_with("Out of memory");
    st.delay_pos = st.delay_count = 0;
    st.delay_full = false;
    return STATUS_SUCCESS;
}

void release(compand_state &st)
{
    free_params(st.params);
    ::release(st.delay_buf);
}

// A failed start releases what it took: no stop follows it.
int compand_start(effect_instance *e)
{
    if (compand_setup(e) == STATUS_SUCCESS)
        return STATUS_SUCCESS;
    release(compand(e));
    return STATUS_EOF;
}

int compand_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
                 size_t *osamp)
{
    compand_state &st = compand(e);
    int channels = e->outinfo.channels;
    size_t n = std::min(*isamp, *osamp);
    n -= n % static_cast<size_t>(channels);
    double gains[128];
    size_t written = 0;
    for (size_t f = 0; f < n; f += static_cast<size_t>(channels)) {
        frame_gains(st.params, ibuf + f, channels, gains);
        for (int c = 0; c < channels; c++) {
            audio_sample x = ibuf[f + static_cast<size_t>(c)];
            if (st.delay_size == 0) {
                obuf[written++] = to_sample(x * gains[c]);
                continue;
            }
            if (st.delay_count < st.delay_size) {
                st.delay_count++;
            } else {
                st.delay_full = true;
                obuf[written++] = to_sample(st.delay_buf[st.delay_pos] * gains[c]);
            }
            st.delay_buf[st.delay_pos] = x;
            if (++st.delay_pos == st.delay_size)
                st.delay_pos = 0;
        }
    }
    *isamp = n;
    *osamp = written;
    return STATUS_SUCCESS;
}

// The samples still in the delay line, without gain.
int compand_drain(effect_instance *e, audio_sample *obuf, size_t *osamp)
{
    compand_state &st = compand(e);
    // A line that never filled holds its samples from the start; once the
    // position is there it goes on, as a tail longer than the room takes
    // several calls.
    if (!st.delay_full) {
        st.delay_pos = 0;
        st.delay_full = true;
    }
    size_t written = 0;
    while (written < *osamp && st.delay_count > 0) {
        obuf[written++] = st.delay_buf[st.delay_pos];
        if (++st.delay_pos == st.delay_size)
            st.delay_pos = 0;
        st.delay_count--;
    }
    *osamp = written;
    return st.delay_count == 0 ? STATUS_EOF : STATUS_SUCCESS;
}

int compand_stop(effect_instance *e)
{
    release(compand(e));
    return STATUS_SUCCESS;
}

// ---- "mcompand"

struct crossover {
    double *low_hist, *high_hist; // per channel: x1, x2, y1, y2
    double low_a0, low_a1, low_a2, high_a0, high_a1, high_a2;
    double low_b1, low_b2, high_b1, high_b2;
    double low_freq, high_freq;
};

struct band {
    compand_params params;
    double top_freq; // crossover frequency; 0 for the last band
    crossover xover;
    audio_sample *delay_buf;
    int64_t delay_size, delay_pos, delay_count;
};

struct mcompand_state {
    char **argv;
    int argc;
    int band_count;
    band *bands;
    audio_sample *band_buf[3]; // the low band and the two alternating high parts
    int64_t max_delay;
    bool draining; // the drain has begun: its lines are read from where it left off
};

mcompand_state &mcompand(effect_instance *e)
{
    return private_area<mcompand_state>(e);
}

const char *const WRONG_COUNT =
    "Wrong number of arguments for the compander effect within mcompand\nUse: "
    "{<attack_time>,<decay_time>}+ {<dB_in>,<db_out>}+ [<dB_postamp> [<initial-volume> "
    "[<delay_time]]]\nwhere {}+ means `one or more in a comma-separated, white-space-free "
    "list'\nand [] indications possible omission.  dB values are floating\npoint or `-inf'; "
    "times are in seconds.";

// The words of a quoted compander argument, split at blanks and tabs.
std::vector<std::string> words_of(const char *text)
{
    std::vector<std::string> words;
    std::string word;
    for (const char *c = text;; c++) {
        if (*c == ' ' || *c == '\t' || *c == '\0') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
            if (*c == '\0')
                return words;
        } else {
            word += *c;
        }
    }
}

int parse_band(effect_instance *e, const char *text, compand_params &p)
{
    std::vector<std::string> words = words_of(text);
    if (words.size() < 2 || words.size() > 5)
        return fail_with(WRONG_COUNT);
    std::vector<const char *> pointers;
    for (const std::string &w : words)
        pointers.push_back(w.c_str());
    return parse_params(e, pointers.data(), static_cast<int>(pointers.size()), p);
}

// A crossover frequency must be the whole word.
bool read_crossover(const char *text, double *hz)
{
    char *end;
    *hz = strtod(text, &end);
    return end != text && *end == '\0';
}

void free_bands(mcompand_state &st)
{
    for (int b = 0; st.bands && b < st.band_count; b++) {
        band &bd = st.bands[b];
        free_params(bd.params);
        free(bd.delay_buf);
        free(bd.xover.low_hist);
        free(bd.xover.high_hist);
    }
    ::release(st.bands);
    for (audio_sample *&buf : st.band_buf) {
        free(buf);
        buf = nullptr;
    }
}

// Parses every band into bands (band_count entries); frequencies ascend.
int parse_bands(effect_instance *e, mcompand_state &st)
{
    double previous = 0;
    for (int b = 0; b < st.band_count; b++) {
        band &bd = st.bands[b];
        if (parse_band(e, st.argv[2 * b], bd.params) != STATUS_SUCCESS)
            return STATUS_EOF;
        bd.top_freq = 0;
        if (b + 1 < st.band_count) {
            if (!read_crossover(st.argv[2 * b + 1], &bd.top_freq))
                return fail_with("bad frequency in args to mcompand");
            if (bd.top_freq < previous)
                return fail_with("mcompand crossover frequencies must be in ascending order.");
            previous = bd.top_freq;
        }
    }
    return STATUS_SUCCESS;
}

int mcompand_getopts(effect_instance *e, int argc, char **argv)
{
    mcompand_state &st = mcompand(e);
    st = {};
    if (argc % 2 == 0)
        return fail_with("mcompand accepts only an odd number of arguments:\n  mcompand "
                         "quoted_compand_args [xover_freq quoted_compand_args [...]");
    st.argv = argv;
    st.argc = argc;
    st.band_count = (argc + 1) / 2;
    st.bands = static_cast<band *>(calloc(static_cast<size_t>(st.band_count), sizeof(band)));
    if (!st.bands)
        return fail_with("Out of memory");
    int result = parse_bands(e, st);
    free_bands(st);
    return result;
}

// Second-order Butterworth low-pass at f / 1.3 and high-pass at 1.3 f.
void design_crossover(crossover &x, double f, uint32_t rate)
{
    x.low_freq = f / 1.3;
    double c = 1 / tan(M_PI * x.low_freq / rate);
    x.low_a0 = 1 / (1 + sqrt(2.0) * c + c * c);
    x.low_a1 = 2 * x.low_a0;
    x.low_a2 = x.low_a0;
    x.low_b1 = 2 * (1 - c * c) * x.low_a0;
    x.low_b2 = (1 - sqrt(2.0) * c + c * c) * x.low_a0;
    x.high_freq = f * 1.3;
    c = tan(M_PI * x.high_freq / rate);
    x.high_a0 = 1 / (1 + sqrt(2.0) * c + c * c);
    x.high_a1 = -2 * x.high_a0;
    x.high_a2 = x.high_a0;
    x.high_b1 = 2 * (c * c - 1) * x.high_a0;
    x.high_b2 = (1 - sqrt(2.0) * c + c * c) * x.high_a0;
}

int start_band(band &bd, const mcompand_state &st, bool last, int channels, uint32_t rate)
{
    settle_rates(bd.params, rate);
    if (st.max_delay > 0) {
        bd.delay_buf = static_cast<audio_sample *>(
            calloc(static_cast<size_t>(st.max_delay), sizeof(audio_sample)));
        if (!bd.delay_buf)
            return fail_with("Out of memory");
    }
    bd.delay_pos = bd.delay_count = 0;
    if (last)
        return STATUS_SUCCESS;
    // Beyond these the crossover's sections are unstable or undefined.
    if (!(bd.top_freq > 0) || !(1.3 * bd.top_freq < rate / 2.0))
        return fail_with("bad frequency in args to mcompand");
    bd.xover.low_hist = allocate(4 * channels);
    bd.xover.high_hist = allocate(4 * channels);
    if (!bd.xover.low_hist || !bd.xover.high_hist)
        return fail_with("Out of memory");
    design_crossover(bd.xover, bd.top_freq, rate);
    return STATUS_SUCCESS;
}

int mcompand_setup(effect_instance *e)
{
    mcompand_state &st = mcompand(e);
    int channels = e->outinfo.channels;
    uint32_t rate = e->outinfo.rate;
    st.bands = static_cast<band *>(calloc(static_cast<size_t>(st.band_count), sizeof(band)));
    if (!st.bands)
        return fail_with("Out of memory");
    if (parse_bands(e, st) != STATUS_SUCCESS)
        return STATUS_EOF;
    st.max_delay = 0;
    st.draining = false;
    for (int b = 0; b < st.band_count; b++) {
        band &bd = st.bands[b];
        if (check_pairs(bd.params, channels) != STATUS_SUCCESS)
            return STATUS_EOF;
        bd.delay_size = delay_samples(bd.params, rate, channels);
        if (bd.delay_size < 0)
            return fail_with("Out of memory");
        st.max_delay = std::max(st.max_delay, bd.delay_size);
    }
    for (int b = 0; b < st.band_count; b++)
        if (start_band(st.bands[b], st, b + 1 == st.band_count, channels, rate) != STATUS_SUCCESS)
            return STATUS_EOF;
    for (audio_sample *&buf : st.band_buf) {
        buf = static_cast<audio_sample *>(malloc(BUF_SAMPLES * sizeof(audio_sample)));
        if (!buf)
            return fail_with("Out of memory");
    }
    return STATUS_SUCCESS;
}

// A failed start releases what it took: no stop follows it.
int mcompand_start(effect_instance *e)
{
    if (mcompand_setup(e) == STATUS_SUCCESS)
        return STATUS_SUCCESS;
    free_bands(mcompand(e));
    return STATUS_EOF;
}

// Splits n interleaved samples into the low band and the negated high band.
void split(crossover &x, const audio_sample *in, audio_sample *low, audio_sample *high, size_t n,
           int channels)
{
    for (size_t i = 0; i < n; i++) {
        size_t c = i % static_cast<size_t>(channels);
        double v = in[i];
        double *lh = x.low_hist + 4 * c, *hh = x.high_hist + 4 * c;
        double yl = x.low_a0 * v + x.low_a1 * lh[0] + x.low_a2 * lh[1] - x.low_b1 * lh[2] -
                    x.low_b2 * lh[3];
        double yh = x.high_a0 * v + x.high_a1 * hh[0] + x.high_a2 * hh[1] - x.high_b1 * hh[2] -
                    x.high_b2 * hh[3];
        lh[1] = lh[0];
        lh[0] = v;
        lh[3] = lh[2];
        lh[2] = yl;
        hh[1] = hh[0];
        hh[0] = v;
        hh[3] = hh[2];
        hh[2] = yh;
        low[i] = to_sample(yl);
        high[i] = to_sample(-yh);
    }
}

// Companders one band's n samples in place (the output never runs ahead of
// the input); returns the samples given, fewer while the delay line fills.
size_t compand_band(band &bd, int64_t max_delay, audio_sample *buf, size_t n, int channels)
{
    double gains[128];
    size_t written = 0;
    for (size_t f = 0; f < n; f += static_cast<size_t>(channels)) {
        frame_gains(bd.params, buf + f, channels, gains);
        for (int c = 0; c < channels; c++) {
            audio_sample x = buf[f + static_cast<size_t>(c)];
            if (max_delay == 0) {
                buf[written++] = to_sample(x * gains[c]);
                continue;
            }
            // Each band's gain reaches the sample its own delay earlier.
            if (bd.delay_size == 0) {
                x = to_sample(x * gains[c]);
            } else if (bd.delay_count >= bd.delay_size) {
                int64_t at = bd.delay_pos + max_delay - bd.delay_size;
                if (at >= max_delay)
                    at -= max_delay;
                bd.delay_buf[at] = to_sample(bd.delay_buf[at] * gains[c]);
            }
            if (bd.delay_count < max_delay)
                bd.delay_count++;
            else
                buf[written++] = bd.delay_buf[bd.delay_pos];
            bd.delay_buf[bd.delay_pos] = x;
            if (++bd.delay_pos == max_delay)
                bd.delay_pos = 0;
        }
    }
    return written;
}

void add_clipped(audio_sample *out, const audio_sample *in, size_t n)
{
    for (size_t i = 0; i < n; i++)
        out[i] = to_sample(static_cast<double>(out[i]) + in[i]);
}

int mcompand_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
                  size_t *osamp)
{
    mcompand_state &st = mcompand(e);
    int channels = e->outinfo.channels;
    size_t n = std::min({*isamp, *osamp, BUF_SAMPLES});
    n -= n % static_cast<size_t>(channels);
    memset(obuf, 0, n * sizeof *obuf);
    const audio_sample *rest = ibuf;
    size_t produced = 0;
    for (int b = 0; b < st.band_count; b++) {
        band &bd = st.bands[b];
        audio_sample *signal = st.band_buf[0];
        if (b + 1 < st.band_count) {
            audio_sample *high = st.band_buf[1 + b % 2];
            split(bd.xover, rest, signal, high, n, channels);
            rest = high;
        } else {
            memcpy(signal, rest, n * sizeof *signal);
        }
        produced = compand_band(bd, st.max_delay, signal, n, channels);
        add_clipped(obuf, signal, produced);
    }
    *isamp = n;
    *osamp = produced;
    return STATUS_SUCCESS;
}

int mcompand_drain(effect_instance *e, audio_sample *obuf, size_t *osamp)
{
    mcompand_state &st = mcompand(e);
    size_t room = *osamp, most = 0;
    memset(obuf, 0, room * sizeof *obuf);
    // A line that never filled holds its samples from the start. Only at the
    // first call: a tail longer than the room takes several.
    for (int b = 0; !st.draining && b < st.band_count; b++)
        if (st.bands[b].delay_count < st.max_delay)
            st.bands[b].delay_pos = 0;
    st.draining = true;
    for (int b = 0; st.max_delay > 0 && b < st.band_count; b++) {
        band &bd = st.bands[b];
        size_t done = 0;
        while (bd.delay_count > 0 && done < room) {
            obuf[done] = to_sample(static_cast<double>(obuf[done]) + bd.delay_buf[bd.delay_pos]);
            done++;
            if (++bd.delay_pos == st.max_delay)
                bd.delay_pos = 0;
            bd.delay_count--;
        }
        most = std::max(most, done);
    }
    *osamp = most;
    return most == 0 ? STATUS_EOF : STATUS_SUCCESS;
}

int mcompand_stop(effect_instance *e)
{
    free_bands(mcompand(e));
    return STATUS_SUCCESS;
}

} // namespace

extern const effect_handler compand_effect = {
    .name = "compand",
    .usage = "Usage: {<attack_time>,<decay_time>}+ {<dB_in>,<db_out>}+ [<dB_postamp> "
             "[<initial-volume> [<delay_time]]]\n       where {}+ means e or more in a "
             "comma-separated, white-space-free list'\n       and [] indications possible "
             "omission.  dB values are floating\n       point or -inf'; times are in seconds.",
    .flags = EFFECT_MCHAN,
    .getopts = compand_getopts,
    .start = compand_start,
    .flow = compand_flow,
    .drain = compand_drain,
    .stop = compand_stop,
};

extern const effect_handler mcompand_effect = {
    .name = "mcompand",
    .usage = "Usage: mcompand quoted_compand_args [crossover_frequency quoted_compand_args "
             "[...]]\n\nquoted_compand_args are as for the compand effect:\n\n  "
             "attack1,decay1[,attack2,decay2...]\n                 "
             "in-dB1,out-dB1[,in-dB2,out-dB2...]\n                [ gain [ initial-volume [ "
             "delay ] ] ]\n",
    .flags = EFFECT_MCHAN,
    .getopts = mcompand_getopts,
    .start = mcompand_start,
    .flow = mcompand_flow,
    .drain = mcompand_drain,
    .stop = mcompand_stop,
};
