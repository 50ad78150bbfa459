// "resample": band-limited interpolation. Every output is the input
// convolved with a windowed-sinc low-pass filter (Kaiser window, or
// Nuttall for a beta of 2 or less) centred on the output's position.
// When the reduced ratio a:b is an upsampling with b <= 511 the b filter
// phases are exact and kept as contiguous kernels; otherwise the filter is
// sampled 128 times per zero crossing and interpolated between entries.
// The filtering runs on a worker thread, a chunk of input at a time.
#include "../chunk_pipeline.h"
#include "../dot_products.h"
#include "../effect_util.h"
#include "../filter_design.h"
#include "../messages.h"
#include "../sound.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace
{

constexpr int64_t BUFFER_SIZE = 8192; // input and output areas together
constexpr int64_t INTERP_RES = 128;   // table entries per zero crossing
constexpr int64_t MAX_EXACT_B = 511;
// Phase kernels are kept when they take at most this many values (8 MB).
constexpr int64_t MAX_KERNEL_VALUES = int64_t{1} << 20;
constexpr double SCALE = 65536.0;
// A split channel gets half of a block as output room: the buffers must
// hold at least one input position's outputs for that.
constexpr int64_t MIN_OUTPUT_ROOM = BUF_SAMPLES / 2;

const char *const resample_usage = "Usage: resample [ rolloff [ beta ] ]";

// One interpolated table entry: the coefficient at fraction f of the way to
// the next entry is c + f * (d1 + f * d2); d2 is 0 for linear refinement.
struct table_entry {
    double c, d1, d2;
};

struct resample_state {
    double factor; // output rate / input rate
    double rolloff;
    double beta;     // 0: Nuttall window
    int coef_interp; // 0 linear, 1 quadratic, -1 exact phases
    int nmult;       // filter length in zero crossings
    int64_t wing_len;
    int64_t table_res;
    double *filter_table;        // the wing; index -1 and wing_len + 1 exist
    table_entry *entries;        // interpolating mode: filter_table refined
    double *kernels;             // b kernels of 2 * wing_taps taps, one per phase
    int64_t table_step;          // 16.16 table distance between input samples
    int64_t ratio_in, ratio_out; // a and b
    // Time of the next output in 1/b input sample from the start of x_buf:
    // outputs fall at exact multiples of a/b in both modes.
    int64_t exact_time;
    int64_t wing_taps;
    int64_t x_off; // history kept before the next position
    int64_t x_read, x_pos, x_size, y_size;
    double *x_buf; // x_size inputs scaled by 1/65536, then y_size outputs
    double *y_buf;
    int64_t drain_left; // zeros to feed through at the end
    // The worker's chunks: it alone touches the filter state above while
    // they are in flight.
    chunk_pipeline *pipe;
};

// --------------------------------------------------------------- options

int resample_getopts(effect_instance *e, int argc, char **argv)
{
    resample_state &st = private_area<resample_state>(e);
    st = resample_state{};
    st.coef_interp = 0;
    st.nmult = 45;
    st.rolloff = 0.8;
    st.beta = 16.0;
    if (argc >= 1) {
        struct quality {
            const char *word;
            double rolloff;
            int nmult;
        };
        static const quality words[] = {{"-qs", 0.8, 45}, {"-q", 0.875, 75}, {"-ql", 0.94, 149}};
        for (const quality &q : words) {
            if (strcmp(argv[0], q.word) == 0) {
                st.coef_interp = 1;
                st.rolloff = q.rolloff;
                st.nmult = q.nmult;
                argc--;
                argv++;
                break;
            }
        }
    }
    if (argc >= 1) {
        if (!arg_double(argv[0], &st.rolloff))
            return usage_refusal(e);
        if (!(st.rolloff > 0.01 && st.rolloff < 1.0)) {
            fail("resample: rolloff factor (%f) no good, should be 0.01<x<1.0", st.rolloff);
            return STATUS_EOF;
        }
    }
    if (argc >= 2) {
        if (!arg_double(argv[1], &st.beta) || st.beta > MAX_KAISER_BETA)
            return usage_refusal(e);
    }
    if (st.beta > 2.0) {
        report("resample opts: Kaiser window, cutoff %f, beta %f\n", st.rolloff, st.beta);
    } else {
        st.beta = 0;
        report("resample opts: Nuttall window, cutoff %f\n", st.rolloff);
    }
    return STATUS_SUCCESS;
}

// Exact mode: phase phi's kernel applies to x[j - W + 1] .. x[j + W], with
// its left wing reversed so that one forward dot product serves both sides.
void build_exact_kernels(resample_state &st)
{
    int64_t w = st.wing_taps, b = st.ratio_out;
    for (int64_t phi = 0; phi < b; phi++) {
        double *k = st.kernels + phi * 2 * w;
        for (int64_t m = 0; m < w; m++) {
            k[w - 1 - m] = st.filter_table[phi + m * b];
            k[w + m] = st.filter_table[(b - phi) + m * b];
        }
    }
}

// Interpolating mode: the coefficient of tap m of a wing at a fractional
// phase, refined between the table entries around it.
double wing_coefficient(const table_entry *entries, double phase, int64_t step, int64_t m)
{
    int64_t h = static_cast<int64_t>(phase * step) + m * step;
    const table_entry &t = entries[h >> 16];
    double f = static_cast<double>(h & 0xffff) * (1.0 / 65536.0);
    return t.c + f * (t.d1 + f * t.d2);
}

// Interpolating mode with few phases: outputs fall only at the b phases
// r / b, so their interpolated kernels are worked out once.
void build_interpolated_kernels(resample_state &st)
{
    int64_t w = st.wing_taps, b = st.ratio_out;
    for (int64_t r = 0; r < b; r++) {
        double *k = st.kernels + r * 2 * w;
        double phase = static_cast<double>(r) / static_cast<double>(b);
        for (int64_t m = 0; m < w; m++) {
            k[w - 1 - m] = wing_coefficient(st.entries, phase, st.table_step, m);
            k[w + m] = wing_coefficient(st.entries, 1 - phase, st.table_step, m);
        }
    }
}

void build_table_entries(resample_state &st)
{
    const double *t = st.filter_table;
    for (int64_t e = 0; e <= st.wing_len; e++) {
        double dm = t[e + 1] - t[e];
        if (st.coef_interp == 1) {
            double dp = t[e] - t[e - 1];
            st.entries[e] = {t[e], 0.5 * (dm + dp), 0.5 * (dm - dp)};
        } else {
            st.entries[e] = {t[e], dm, 0};
        }
    }
}

void release(resample_state &st)
{
    chunk_pipeline_stop(st.pipe); // finishes what is in flight first
    st.pipe = nullptr;
    if (st.filter_table)
        free(st.filter_table - 1);
    st.filter_table = st.y_buf = nullptr;
    ::release(st.entries, st.kernels, st.x_buf);
}

bool exact_mode(const resample_state &st)
{
    return st.coef_interp < 0;
}

// The outputs whose times fall within the next p input positions: each
// output belongs to the input position its time lies in, so the count
// does not depend on how the stream is cut into blocks.
int64_t outputs_for(const resample_state &st, int64_t p)
{
    int64_t span = (st.x_pos + p) * st.ratio_out - st.exact_time;
    return span > 0 ? (span + st.ratio_in - 1) / st.ratio_in : 0;
}

// The most input positions whose outputs fit in room.
int64_t positions_for(const resample_state &st, int64_t room)
{
    return (room * st.ratio_in + st.exact_time) / st.ratio_out - st.x_pos;
}

// ------------------------------------------------------------------ start

int fail_buffers()
{
    fail("Factor is too small or large for BUFFSIZE");
    return STATUS_EOF;
}

int size_buffers(resample_state &st)
{
    if (2 * st.x_off >= BUFFER_SIZE)
        return fail_buffers();
    st.x_size = static_cast<int64_t>((BUFFER_SIZE - 2 * st.x_off) / (st.factor + 1) +
                                     2 * static_cast<double>(st.x_off));
    st.y_size = BUFFER_SIZE - st.x_size;
    int64_t room = st.y_size < MIN_OUTPUT_ROOM ? st.y_size : MIN_OUTPUT_ROOM;
    if (st.x_size < 2 * st.x_off + 1 || positions_for(st, room) < 1)
        return fail_buffers();
    return STATUS_SUCCESS;
}

size_t convert_chunk(void *state, const audio_sample *in, size_t n, audio_sample *out);

// Chunks of about 0.2 ms of filtering; their outputs, at most
// ceil(factor) per input, stay within a quarter of a million samples.
constexpr int64_t CHUNK_INPUTS = 16384;
constexpr int64_t MAX_CHUNK_OUTPUTS = int64_t{1} << 18;

int start_pipeline(resample_state &st)
{
    auto per_input = static_cast<int64_t>(std::ceil(st.factor));
    int64_t inputs = std::clamp<int64_t>(MAX_CHUNK_OUTPUTS / (per_input + 1), 1, CHUNK_INPUTS);
    int64_t outputs = inputs * per_input + per_input + 2;
    st.pipe = chunk_pipeline_start(convert_chunk, &st, static_cast<size_t>(inputs),
                                   static_cast<size_t>(outputs), MAX_CHUNKS_IN_FLIGHT);
    if (!st.pipe) {
        release(st);
        fail("could not allocate memory");
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

int resample_start(effect_instance *e)
{
    resample_state &st = private_area<resample_state>(e);
    st.pipe = nullptr;
    uint32_t in_rate = e->ininfo.rate, out_rate = e->outinfo.rate;
    if (check_rate_change(e, "Input and Output rates must be different to use resample effect") !=
        STATUS_SUCCESS)
        return STATUS_EOF;
    st.factor = static_cast<double>(out_rate) / in_rate;
    int64_t g = std::gcd(static_cast<int64_t>(in_rate), static_cast<int64_t>(out_rate));
    st.ratio_in = in_rate / g;
    st.ratio_out = out_rate / g;
    if (st.ratio_in > st.ratio_out || st.ratio_out > MAX_EXACT_B) {
        st.table_res = INTERP_RES;
    } else {
        st.coef_interp = -1;
        st.table_res = st.ratio_out;
    }
    st.wing_len = st.table_res * (st.nmult / 2 + 1) + 1;
    if (st.wing_len > MAX_WING_LEN) {
        fail("resample: Unable to make filter\n");
        return STATUS_EOF;
    }
    st.filter_table = nullptr;
    st.entries = nullptr;
    st.kernels = nullptr;
    st.x_buf = st.y_buf = nullptr;
    auto *table =
        static_cast<double *>(calloc(static_cast<size_t>(st.wing_len + 3), sizeof(double)));
    if (!table) {
        fail("could not allocate memory");
        return STATUS_EOF;
    }
    st.filter_table = table + 1;
    if (design_lowpass(st.filter_table, st.wing_len, st.rolloff, st.beta, st.table_res, true) <=
        0) {
        fail("resample: Unable to make filter\n");
        release(st);
        return STATUS_EOF;
    }
    if (exact_mode(st)) {
        st.wing_taps = st.wing_len / st.ratio_out;
        report("resample: rate ratio %ld:%ld, coeff interpolation not needed\n",
               static_cast<long>(st.ratio_in), static_cast<long>(st.ratio_out));
    } else {
        st.table_step = INTERP_RES * 65536;
        if (st.factor < 1)
            st.table_step = static_cast<int64_t>(st.factor * (INTERP_RES * 65536.0) + 0.5);
        if (st.table_step <= 0) {
            release(st);
            return fail_buffers();
        }
        st.wing_taps = st.wing_len * 65536 / st.table_step;
    }
    st.x_off = st.wing_taps + 10;
    st.x_read = st.x_pos = st.x_off;
    st.exact_time = st.x_off * st.ratio_out;
    st.drain_left = st.x_off;
    if (size_buffers(st) != STATUS_SUCCESS) {
        release(st);
        return STATUS_EOF;
    }
    st.x_buf = static_cast<double *>(calloc(BUFFER_SIZE, sizeof(double)));
    bool phase_kernels = st.ratio_out * 2 * st.wing_taps <= MAX_KERNEL_VALUES;
    if (phase_kernels)
        st.kernels = static_cast<double *>(
            malloc(static_cast<size_t>(st.ratio_out * 2 * st.wing_taps) * sizeof(double)));
    if (!exact_mode(st))
        st.entries = static_cast<table_entry *>(
            malloc(static_cast<size_t>(st.wing_len + 1) * sizeof(table_entry)));
    if (!st.x_buf || (phase_kernels && !st.kernels) || (!exact_mode(st) && !st.entries)) {
        release(st);
        fail("could not allocate memory");
        return STATUS_EOF;
    }
    st.y_buf = st.x_buf + st.x_size;
    if (exact_mode(st)) {
        build_exact_kernels(st);
    } else {
        build_table_entries(st);
        if (st.kernels)
            build_interpolated_kernels(st);
    }
    return start_pipeline(st);
}

// ---------------------------------------------------------------- kernels

// Outputs from the kernels of the b phases. Downsampling scales by the
// factor (the filter's gain is 1 at the input rate). Outputs o0, o0 + b,
// o0 + 2 b ... share their phase, and their windows lie a inputs apart:
// filter_products takes them side by side.
int64_t phase_kernel(resample_state &st, int64_t positions)
{
    int64_t n = outputs_for(st, positions);
    int64_t w = st.wing_taps, a = st.ratio_in, b = st.ratio_out;
    double gain = st.factor < 1 ? st.factor : 1.0;
    for (int64_t o0 = 0; o0 < b && o0 < n; o0++) {
        int64_t t = st.exact_time + o0 * a;
        filter_products(st.kernels + (t % b) * 2 * w, st.x_buf + t / b - w + 1, a, 2 * w,
                        (n - o0 + b - 1) / b, gain, st.y_buf + o0, b);
    }
    st.exact_time += n * a;
    return n;
}

// One wing at fractional phase: taps m = taps - 1 .. 0 over x[dir * m].
double interpolated_wing(const table_entry *entries, double phase, int64_t step, int64_t taps,
                         const double *x, int64_t dir)
{
    double sum = 0;
    for (int64_t m = taps - 1; m >= 0; m--)
        sum += wing_coefficient(entries, phase, step, m) * x[dir * m];
    return sum;
}

// Outputs with their coefficients interpolated as they are needed: for
// ratios with too many phases to keep a kernel of each.

int64_t interpolating_kernel(resample_state &st, int64_t positions)
{
    int64_t n = outputs_for(st, positions);
    double gain = st.factor < 1 ? st.factor : 1.0;
    int64_t a = st.ratio_in, b = st.ratio_out, t = st.exact_time;
    for (int64_t o = 0; o < n; o++, t += a) {
        int64_t j = t / b;
        double phase = static_cast<double>(t % b) / static_cast<double>(b);
        double left =
            interpolated_wing(st.entries, phase, st.table_step, st.wing_taps, st.x_buf + j, -1);
        double right = interpolated_wing(st.entries, 1 - phase, st.table_step, st.wing_taps,
                                         st.x_buf + j + 1, 1);
        st.y_buf[o] = (left + right) * gain;
    }
    st.exact_time = t;
    return n;
}

// Moves the output position on by the positions done, plus the whole input
// samples the last output's time has already passed.
void advance_position(resample_state &st, int64_t positions)
{
    st.x_pos += positions;
    st.exact_time -= positions * st.ratio_out;
    int64_t c = st.exact_time / st.ratio_out - st.x_off;
    st.exact_time -= c * st.ratio_out;
    st.x_pos += c;
}

// --------------------------------------------------------------- the flow

// Takes up to *isamp inputs (zeros when ibuf is null) and gives up to
// *osamp outputs. Input is taken only as far as the output room can use it,
// so every call that has room for one position's outputs makes progress.
void process(resample_state &st, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
             size_t *osamp)
{
    int64_t room = static_cast<int64_t>(
        *osamp < static_cast<size_t>(st.y_size) ? *osamp : static_cast<size_t>(st.y_size));
    int64_t positions = positions_for(st, room);
    int64_t take = st.x_pos + positions + st.x_off - st.x_read;
    if (take > st.x_size - st.x_read)
        take = st.x_size - st.x_read;
    if (take > static_cast<int64_t>(*isamp))
        take = static_cast<int64_t>(*isamp);
    if (take < 0)
        take = 0;
    double *x = st.x_buf + st.x_read;
    if (ibuf) {
        for (int64_t i = 0; i < take; i++)
            x[i] = ibuf[i] * (1 / SCALE);
    } else {
        memset(x, 0, static_cast<size_t>(take) * sizeof *x);
    }
    int64_t last = st.x_read + take;
    int64_t ready = last - st.x_off - st.x_pos; // positions with their whole future
    if (ready > positions)
        ready = positions;
    *isamp = static_cast<size_t>(take);
    if (ready <= 0) {
        st.x_read = last;
        *osamp = 0;
        return;
    }
    int64_t n = st.kernels ? phase_kernel(st, ready) : interpolating_kernel(st, ready);
    advance_position(st, ready);
    // Keep x_off samples of history before the next position.
    int64_t k = st.x_pos - st.x_off;
    if (last > k) {
        memmove(st.x_buf, st.x_buf + k, static_cast<size_t>(last - k) * sizeof(double));
        st.x_read = last - k;
    } else {
        st.x_read = 0;
    }
    st.x_pos = st.x_off;
    for (int64_t o = 0; o < n; o++)
        obuf[o] = to_sample(st.y_buf[o] * SCALE);
    *osamp = static_cast<size_t>(n);
}

// The worker's chunks: n inputs through the filter. Every call takes all
// the positions its input makes ready, so a chunk leaves none behind and
// gives at most ceil(factor) outputs per input, and the outputs are the
// same however the input is cut.
size_t convert_chunk(void *state, const audio_sample *in, size_t n, audio_sample *out)
{
    resample_state &st = *static_cast<resample_state *>(state);
    size_t consumed = 0, produced = 0;
    while (consumed < n) {
        size_t isamp = n - consumed, osamp = static_cast<size_t>(st.y_size);
        process(st, in + consumed, out + produced, &isamp, &osamp);
        if (isamp == 0 && osamp == 0)
            break;
        consumed += isamp;
        produced += osamp;
    }
    return produced;
}

int resample_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
                  size_t *osamp)
{
    chunk_pipeline_flow(private_area<resample_state>(e).pipe, ibuf, isamp, obuf, osamp);
    return STATUS_SUCCESS;
}

// Feeds x_off zeros so that the last inputs reach the output. A tail longer
// than the room is given over several calls.
int resample_drain(effect_instance *e, audio_sample *obuf, size_t *osamp)
{
    resample_state &st = private_area<resample_state>(e);
    if (!chunk_pipeline_ended(st.pipe))
        chunk_pipeline_end_input(st.pipe, static_cast<uint64_t>(st.drain_left), UINT64_MAX);
    bool done = chunk_pipeline_drain(st.pipe, obuf, osamp);
    fflush(stderr);
    return done ? STATUS_EOF : STATUS_SUCCESS;
}

int resample_stop(effect_instance *e)
{
    release(private_area<resample_state>(e));
    return STATUS_SUCCESS;
}

} // namespace

extern const effect_handler resample_effect = {
    .name = "resample",
    .usage = resample_usage,
    .flags = EFFECT_RATE,
    .getopts = resample_getopts,
    .start = resample_start,
    .flow = resample_flow,
    .drain = resample_drain,
    .stop = resample_stop,
};
