// "filter": a band-pass, low-pass or high-pass filter given as "low-high",
// "-high", "low-" or "high" in Hz. The response is the difference of two
// windowed-sinc low-pass wings (high edge minus low edge), applied as a
// symmetric FIR of 2H + 1 taps centred on each input, so the output has no
// delay and exactly as many samples as the input. One channel per
// instance; the last H outputs come from the drain.
#include "../effect_util.h"
#include "../filter_design.h"
#include "../lanes.h"
#include "../messages.h"
#include "../sound.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace
{

constexpr double SCALE = 65536.0; // inputs are held divided by it
constexpr int64_t INPUT_ROOM = BUF_SAMPLES;
constexpr int PAIRS = 4; // pairs of outputs computed side by side

struct filter_state {
    uint32_t sample_rate;
    int freq_low, freq_high; // Hz; 0 = no low edge / up to half the rate
    double beta;
    long window_len;
    double *coefs; // c[0] (the centre) .. c[H]; one slot precedes c[0]
    int64_t half_len;
    int64_t fill;      // next free slot of history
    double *history;   // 2H of context, then room for INPUT_ROOM inputs
    int64_t tail_left; // zeros still to push through at the end
};

// The decimal digits at p, clamped to INT_MAX; p moves past them.
int read_edge(const char *&p)
{
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (*p - '0');
        if (v > INT_MAX)
            v = INT_MAX;
    }
    return static_cast<int>(v);
}

// "300-3000", "-3000", "300-" or "3000"; both edges 0 when text follows.
void read_band(const char *text, int &low, int &high)
{
    const char *p = text;
    low = 0;
    if (*p == '-') {
        p++;
        high = read_edge(p);
    } else {
        high = read_edge(p);
        if (*p == '-') {
            p++;
            low = high;
            high = read_edge(p);
        }
    }
    if (*p != '\0')
        low = high = 0;
}

int filter_getopts(effect_instance *e, int argc, char **argv)
{
    filter_state &st = private_area<filter_state>(e);
    st = {};
    st.beta = 16;
    st.window_len = 128;
    if (argc >= 1)
        read_band(argv[0], st.freq_low, st.freq_high);
    if (st.freq_low == 0 && st.freq_high == 0)
        return usage_refusal(e);
    if (argc >= 2) {
        if (!arg_long(argv[1], &st.window_len))
            return usage_refusal(e);
        if (st.window_len < 4) {
            fail("filter: window length (%ld) <4 is too short", st.window_len);
            return STATUS_EOF;
        }
    }
    if (argc >= 3 && (!arg_double(argv[2], &st.beta) || st.beta > MAX_KAISER_BETA))
        return usage_refusal(e);
    report("filter opts: %d-%d, window-len %ld, beta %f\n", st.freq_low, st.freq_high,
           st.window_len, st.beta);
    return STATUS_SUCCESS;
}

// A table of size taps with the slot before, zeroed, or nullptr with the
// failure reported.
double *new_table(int64_t size)
{
    auto *table = static_cast<double *>(calloc(static_cast<size_t>(size + 1), sizeof(double)));
    if (!table) {
        fail("filter: could not allocate memory");
        return nullptr;
    }
    return table + 1;
}

void free_table(double *table)
{
    if (table)
        free(table - 1);
}

// The low-pass wing of w + 1 taps at the edge, or nullptr with the failure
// reported. *count is the number of taps used.
double *design_edge(const filter_state &st, int edge, int64_t w, const char *which, int64_t *count)
{
    double *table = new_table(w + 1);
    if (!table)
        return nullptr;
    *count = design_lowpass(table, w, 2.0 * edge / st.sample_rate, st.beta, 1, false);
    if (*count <= 1) {
        fail("filter: Unable to make %s filter\n", which);
        free_table(table);
        return nullptr;
    }
    return table;
}

// The taps: the high wing less the low wing, into coefs. Without a high
// edge the high wing is the single tap 1; without a low edge the low wing
// is empty. The window length is checked before anything is allocated.
int build_coefs(filter_state &st, bool use_low, bool use_high)
{
    int64_t w = st.window_len / 2, low_count = 0, high_count = 1;
    if ((use_low || use_high) && w > MAX_WING_LEN) {
        fail("filter: Unable to make %s filter\n", use_low ? "low" : "high");
        return STATUS_EOF;
    }
    double *low = nullptr;
    if (use_low && !(low = design_edge(st, st.freq_low, w, "low", &low_count)))
        return STATUS_EOF;
    if (use_high) {
        st.coefs = design_edge(st, st.freq_high, w, "high", &high_count);
    } else if ((st.coefs = new_table(use_low ? w + 1 : 1))) {
        st.coefs[0] = 1.0;
    }
    if (st.coefs) {
        int64_t n = low_count > high_count ? low_count : high_count;
        for (int64_t i = 0; i < n; i++) {
            double high_tap = i < high_count ? st.coefs[i] : 0;
            st.coefs[i] = high_tap - (i < low_count ? low[i] : 0);
        }
        st.half_len = n - 1;
    }
    free_table(low);
    return st.coefs ? STATUS_SUCCESS : STATUS_EOF;
}

void release(filter_state &st)
{
    free_table(st.coefs);
    st.coefs = nullptr;
    ::release(st.history);
}

int filter_start(effect_instance *e)
{
    filter_state &st = private_area<filter_state>(e);
    st.sample_rate = e->ininfo.rate;
    int nyquist = static_cast<int>(st.sample_rate / 2);
    if (st.freq_high > nyquist || st.freq_high <= 0)
        st.freq_high = nyquist;
    if (st.freq_low < 0 || st.freq_low > st.freq_high) {
        fail("filter: low(%d),high(%d) parameters must satisfy 0 <= low <= high <= %d", st.freq_low,
             st.freq_high, nyquist);
        return STATUS_EOF;
    }
    st.coefs = st.history = nullptr;
    bool use_low = st.freq_low > static_cast<int>(st.sample_rate / 200);
    bool use_high = st.freq_high < nyquist;
    if (build_coefs(st, use_low, use_high) != STATUS_SUCCESS)
        return STATUS_EOF;
    int64_t h = st.half_len;
    if (h < 1)
        warn("filter: adjusted freq %d-%d is identity", st.freq_low, st.freq_high);
    st.window_len = static_cast<long>(2 * h + 1);
    st.fill = h;
    st.tail_left = h;
    st.history =
        static_cast<double *>(calloc(static_cast<size_t>(2 * h + INPUT_ROOM), sizeof(double)));
    if (!st.history) {
        release(st);
        fail("filter: could not allocate memory");
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

// The outputs centred on x[0] .. x[2 * P - 1], each summed from k = H
// down to 1 with the centre added last, computed side by side in vector
// lanes: every output keeps its own order of sums.
template <int P> void symmetric_fir(const double *c, int64_t h, const double *x, audio_sample *out)
{
    double2 acc[P] = {};
    for (int64_t k = h; k >= 1; k--) {
        const double ck = c[k], *before = x - k, *after = x + k;
        for (int j = 0; j < P; j++)
            acc[j] += ck * (load2(before + 2 * j) + load2(after + 2 * j));
    }
    for (int j = 0; j < 2 * P; j++)
        out[j] = to_sample((acc[j / 2][j % 2] + c[0] * x[j]) * SCALE);
}

// The same for one output.
void symmetric_fir_one(const double *c, int64_t h, const double *x, audio_sample *out)
{
    double acc = 0;
    for (int64_t k = h; k >= 1; k--)
        acc += c[k] * (x[-k] + x[k]);
    *out = to_sample((acc + c[0] * x[0]) * SCALE);
}

// Takes up to *isamp inputs (zeros when ibuf is null) into the history and
// gives the outputs whose H inputs on both sides are now known.
void process(filter_state &st, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
             size_t *osamp)
{
    int64_t h = st.half_len;
    auto n = static_cast<int64_t>(take_block(isamp, osamp));
    if (n > 2 * h + INPUT_ROOM - st.fill)
        n = 2 * h + INPUT_ROOM - st.fill;
    *isamp = static_cast<size_t>(n);
    double *in = st.history + st.fill;
    for (int64_t i = 0; i < n; i++)
        in[i] = ibuf ? ibuf[i] * (1 / SCALE) : 0.0;
    int64_t ready = st.fill + n - 2 * h;
    if (ready < 1) {
        st.fill += n;
        *osamp = 0;
        return;
    }
    const double *centre = st.history + h;
    int64_t i = 0;
    for (; i + 2 * PAIRS <= ready; i += 2 * PAIRS)
        symmetric_fir<PAIRS>(st.coefs, h, centre + i, obuf + i);
    for (; i < ready; i++)
        symmetric_fir_one(st.coefs, h, centre + i, obuf + i);
    int64_t end = st.fill + n;
    for (int64_t j = 0; j < 2 * h; j++)
        st.history[j] = st.history[end - 2 * h + j];
    st.fill = 2 * h;
    *osamp = static_cast<size_t>(ready);
}

int filter_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
                size_t *osamp)
{
    process(private_area<filter_state>(e), ibuf, obuf, isamp, osamp);
    return STATUS_SUCCESS;
}

// Pushes H zeros through so that the last H inputs reach the output, over
// as many calls as the room offered needs.
int filter_drain(effect_instance *e, audio_sample *obuf, size_t *osamp)
{
    filter_state &st = private_area<filter_state>(e);
    size_t space = *osamp, written = 0;
    while (st.tail_left > 0 && space > 0) {
        size_t in = static_cast<size_t>(st.tail_left), out = space;
        process(st, nullptr, obuf + written, &in, &out);
        written += out;
        space -= out;
        st.tail_left -= static_cast<int64_t>(in);
    }
    *osamp = written;
    fflush(stderr);
    return st.tail_left > 0 ? STATUS_SUCCESS : STATUS_EOF;
}

int filter_stop(effect_instance *e)
{
    release(private_area<filter_state>(e));
    return STATUS_SUCCESS;
}

} // namespace

extern const effect_handler filter_effect = {
    .name = "filter",
    .usage = "Usage: filter low-high [ windowlength [ beta ] ]",
    .flags = 0,
    .getopts = filter_getopts,
    .start = filter_start,
    .flow = filter_flow,
    .drain = filter_drain,
    .stop = filter_stop,
};
