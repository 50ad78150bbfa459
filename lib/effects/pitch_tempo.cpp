// "pitch", "speed" and "stretch": pitch and duration changed apart or
// together, one channel per instance.
//
// "pitch" resamples each window of the input forwards from its start and
// backwards from its end and cross-fades the two sweeps, so the pitch moves
// while the windows keep their places. "speed" averages groups of inputs
// and interpolates between the averages at a fixed step (faster or slower
// playback). "stretch" overlap-adds windows taken at one spacing and laid
// down at another.
#include "../effect_util.h"
#include "../messages.h"
#include "../sound.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

const char *const PITCH_USAGE =
    "Usage: pitch shift width interpole fade\n"
    "       (in cents, in ms, cub/lin, cos/ham/lin/trap)       (defaults: 0 20 c c)";
const char *const SPEED_USAGE =
    "Usage: speed [-c] factor (default 1.0, <1 slows, -c: factor in cent)";
const char *const STRETCH_USAGE = "Usage: stretch factor [window fade shift fading]\n"
                                  "       (expansion, frame in ms, lin/..., unit<1.0, unit<0.5)\n"
                                  "       (defaults: 1.0 20 lin ...)";

// An output value beyond the 32-bit range becomes the nearest limit and is
// counted; others are truncated toward zero.
audio_sample clip_counted(double y, int64_t &clipped)
{
    if (y > 2147483647.0 || y < -2147483648.0)
        clipped++;
    return to_sample(y);
}

// Interpolation at fraction t between b and c (a before b, d after c).
template <class T> T cubic(T a, T b, T c, T d, T t)
{
    const T sixth = T(1) / T(6);
    T p = T(0.5) * (c + a) - b;
    T q = sixth * (d - c + a - b - T(4) * p);
    return b + ((q * t + p) * t + (c - q - p - b)) * t;
}

template <class T> T linear(T b, T c, T t)
{
    return (T(1) - t) * b + t * c;
}

// ------------------------------------------------------------------ pitch

enum pitch_fade { FADE_COSINE, FADE_HAMMING, FADE_LINEAR, FADE_TRAPEZOID };
enum pitch_state_kind { PITCH_FILLING, PITCH_COMPUTING, PITCH_EMITTING };

// Windows beyond this many samples are refused as memory the run cannot
// have (the sizes are 64-bit so that the test is made before any overflow).
constexpr int64_t PITCH_MAX_BUFFER = int64_t{1} << 31;

struct pitch_state {
    double shift;      // cents
    double width;      // ms
    int interpolation; // 0 cubic, 1 linear
    int fade;
    double coef; // trapezoid: share of the window at full level at each end
    double factor;
    int64_t step; // samples per window (half the width)
    double *fade_table;
    int64_t overlap;
    double *tmp;
    double *acc;
    int64_t acc_pos;
    int64_t buf_size; // 2 * overlap + step
    int64_t fill;
    int32_t *buf;
    int state;
    int64_t clipped;
    // Samples taken and given over the run: the drain gives out as many as
    // were taken.
    int64_t taken;
    int64_t given;
};

// The place of the word's first letter (either case) in letters, or -1.
int letter_index(const char *word, const char *letters)
{
    const char *p =
        word[0] ? strchr(letters, tolower(static_cast<unsigned char>(word[0]))) : nullptr;
    return p ? static_cast<int>(p - letters) : -1;
}

int pitch_getopts(effect_instance *e, int argc, char **argv)
{
    pitch_state &st = private_area<pitch_state>(e);
    st = pitch_state{};
    st.width = 20;
    st.coef = 0.25;
    if (argc >= 1 && !arg_double(argv[0], &st.shift))
        return usage_refusal(e);
    if (argc >= 2 && !arg_double(argv[1], &st.width))
        return usage_refusal(e);
    // Words are told by their first letter, in either case.
    if (argc >= 3 && (st.interpolation = letter_index(argv[2], "cl")) < 0)
        return usage_refusal(e);
    if (argc >= 4 && (st.fade = letter_index(argv[3], "chlt")) < 0)
        return usage_refusal(e);
    if (argc >= 5 && (!arg_double(argv[4], &st.coef) || st.coef < 0 || st.coef > 0.5))
        return usage_refusal(e);
    return STATUS_SUCCESS;
}

// The fade of the forward sweep; the backward sweep uses it reversed.
void fill_fade_table(double *f, int64_t s, int kind, double coef)
{
    const double last = static_cast<double>(s - 1);
    if (kind == FADE_HAMMING) {
        for (int64_t i = 0; i < s; i++)
            f[i] = 0.54 + 0.46 * cos(static_cast<double>(i) * M_PI / last);
        return;
    }
    if (kind == FADE_TRAPEZOID) {
        auto n = static_cast<int64_t>(static_cast<double>(s) * coef);
        for (int64_t i = 0; i < s; i++) {
            if (i < n)
                f[i] = 1;
            else if (i < s - n)
                f[i] = static_cast<double>(s - n - i - 1) / static_cast<double>(s - 2 * n);
            else
                f[i] = 0;
        }
        return;
    }
    f[0] = 1;
    for (int64_t i = 1; i < s - 1; i++)
        f[i] = kind == FADE_COSINE ? cos(static_cast<double>(i) * (M_PI / 2) / last)
                                   : static_cast<double>(s - i - 1) / last;
    f[s - 1] = 0;
}

void pitch_free(pitch_state &st)
{
    release(st.fade_table, st.tmp, st.acc, st.buf);
}

int pitch_start(effect_instance *e)
{
    pitch_state &st = private_area<pitch_state>(e);
    if (check_same_rate(e, "PITCH") != STATUS_SUCCESS ||
        check_same_channels(e, "PITCH", true) != STATUS_SUCCESS)
        return STATUS_EOF;
    st.state = PITCH_FILLING;
    st.factor = pow(2.0, st.shift / 1200.0);
    // step - 1 divides the fade tables: a window needs two samples.
    double step = trunc(st.width * 0.0005 * e->ininfo.rate);
    if (!(step >= 2) || !is_finite(st.factor))
        return usage_refusal(e);
    double overlap = st.factor > 1 ? trunc(step * (st.factor - 1)) + 2 : 2;
    if (!(2 * overlap + step <= static_cast<double>(PITCH_MAX_BUFFER))) {
        fail("malloc failed in kx_pitch_start");
        return STATUS_EOF;
    }
    st.step = static_cast<int64_t>(step);
    st.overlap = static_cast<int64_t>(overlap);
    st.buf_size = 2 * st.overlap + st.step;
    const auto s = static_cast<size_t>(st.step);
    st.fade_table = static_cast<double *>(calloc(s, sizeof(double)));
    st.tmp = static_cast<double *>(calloc(s, sizeof(double)));
    st.acc = static_cast<double *>(calloc(s, sizeof(double)));
    st.buf = static_cast<int32_t *>(calloc(static_cast<size_t>(st.buf_size), sizeof(int32_t)));
    if (!st.fade_table || !st.tmp || !st.acc || !st.buf) {
        pitch_free(st);
        fail("malloc failed in kx_pitch_start");
        return STATUS_EOF;
    }
    st.fill = st.overlap;
    st.taken = st.given = 0;
    fill_fade_table(st.fade_table, st.step, st.fade, st.coef);
    return STATUS_SUCCESS;
}

// The value of buf at position p (0 at buf[base]), by the chosen rule.
// The window sizes keep every neighbour inside buf; the clamp only guards
// against rounding at the very edges.
double pitch_interpolate(const pitch_state &st, int64_t base, double p)
{
    auto j = static_cast<int64_t>(p);
    double t = p - static_cast<double>(j);
    auto at = [&](int64_t k) {
        int64_t i = base + j + k;
        i = i < 0 ? 0 : (i >= st.buf_size ? st.buf_size - 1 : i);
        return static_cast<double>(st.buf[i]);
    };
    if (st.interpolation == 1)
        return linear(at(0), at(1), t);
    return cubic(at(-1), at(0), at(1), at(2), t);
}

// Sweeps the full buffer forwards and backwards into acc.
void pitch_compute_block(pitch_state &st)
{
    const int64_t s = st.step;
    const double *f = st.fade_table;
    for (int64_t i = 0; i < s; i++) {
        st.tmp[i] = pitch_interpolate(st, st.overlap, static_cast<double>(i) * st.factor);
        st.acc[i] = f[i] * st.tmp[i];
    }
    const double last = static_cast<double>(s + st.overlap - 1);
    for (int64_t i = s - 1; i >= 0; i--) {
        double p = last - static_cast<double>(s - 1 - i) * st.factor;
        st.tmp[i] = pitch_interpolate(st, 0, p);
        st.acc[i] += f[s - 1 - i] * st.tmp[i];
    }
    st.acc_pos = 0;
    st.state = PITCH_EMITTING;
}

// Emits acc values into out[*written..room), at most limit of them. When
// the block is out, the last 2 * overlap inputs move to the front.
void pitch_emit(pitch_state &st, audio_sample *out, size_t room, size_t *written, int64_t limit)
{
    while (st.acc_pos < st.step && *written < room && limit-- > 0) {
        auto value = static_cast<float>(st.acc[st.acc_pos++]);
        out[(*written)++] = clip_counted(value, st.clipped);
        st.given++;
    }
    if (st.acc_pos == st.step) {
        memmove(st.buf, st.buf + st.buf_size - 2 * st.overlap,
                static_cast<size_t>(2 * st.overlap) * sizeof *st.buf);
        st.fill = 2 * st.overlap;
        st.state = PITCH_FILLING;
    }
}

int pitch_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
               size_t *osamp)
{
    pitch_state &st = private_area<pitch_state>(e);
    const size_t allowance = *isamp < *osamp ? *isamp : *osamp;
    size_t taken = 0, written = 0;
    while (written < *osamp) {
        if (st.state == PITCH_FILLING) {
            size_t free_slots = static_cast<size_t>(st.buf_size - st.fill);
            size_t n = allowance - taken < free_slots ? allowance - taken : free_slots;
            memcpy(st.buf + st.fill, ibuf + taken, n * sizeof *ibuf);
            st.fill += static_cast<int64_t>(n);
            taken += n;
            st.taken += static_cast<int64_t>(n);
            if (st.fill < st.buf_size)
                break;
            st.state = PITCH_COMPUTING;
        } else if (st.state == PITCH_COMPUTING) {
            pitch_compute_block(st);
        } else {
            pitch_emit(st, obuf, *osamp, &written, st.step);
        }
    }
    *isamp = taken;
    *osamp = written;
    return STATUS_SUCCESS;
}

// Finishes the block in hand, then pads with silence, until every input
// taken has its output.
int pitch_drain(effect_instance *e, audio_sample *obuf, size_t *osamp)
{
    pitch_state &st = private_area<pitch_state>(e);
    size_t written = 0;
    while (written < *osamp && st.given < st.taken) {
        if (st.state == PITCH_FILLING) {
            memset(st.buf + st.fill, 0,
                   static_cast<size_t>(st.buf_size - st.fill) * sizeof *st.buf);
            st.fill = st.buf_size;
            st.state = PITCH_COMPUTING;
        } else if (st.state == PITCH_COMPUTING) {
            pitch_compute_block(st);
        } else {
            pitch_emit(st, obuf, *osamp, &written, st.taken - st.given);
        }
    }
    *osamp = written;
    return st.given >= st.taken ? STATUS_EOF : STATUS_SUCCESS;
}

int pitch_stop(effect_instance *e)
{
    pitch_state &st = private_area<pitch_state>(e);
    pitch_free(st);
    if (st.clipped != 0)
        warn("PITCH clipped %lld values... adjust volume with -v option maybe?",
             static_cast<long long>(st.clipped));
    return STATUS_SUCCESS;
}

// ------------------------------------------------------------------ speed

enum speed_state_kind { SPEED_COLLECTING, SPEED_AVERAGING, SPEED_EMITTING };

// Factors beyond these are refused: the group of averaged inputs is then
// millions of samples, or the step so small that nothing moves.
constexpr float SPEED_MIN_FACTOR = 1.0f / 1048576.0f;
constexpr float SPEED_MAX_FACTOR = 1048576.0f;

struct speed_state {
    float factor;
    int64_t clipped;
    float step;
    int group;
    int group_fill;
    int32_t *group_buf;
    float window[4]; // the last four averages
    float frac;      // position between window[1] and window[2]
    int window_fill;
    int state;
    // The drain: the group in hand closed, and the zeros fed after it.
    int group_closed;
    int zeros_fed;
};

int speed_refusal(effect_instance *e, int argc, int cent, float factor)
{
    printf("n = %d cent = %d speed = %f\n", argc, cent, static_cast<double>(factor));
    return usage_refusal(e);
}

int speed_getopts(effect_instance *e, int argc, char **argv)
{
    speed_state &st = private_area<speed_state>(e);
    st = speed_state{};
    st.factor = 1;
    int cent = 0;
    if (argc >= 1 && strcmp(argv[0], "-c") == 0) {
        cent = 1;
        argc--;
        argv++;
    }
    const double one_cent = pow(2.0, 1.0 / 1200.0);
    float value = 1;
    if (argc >= 1 && !arg_float(argv[0], &value))
        return speed_refusal(e, argc, cent, st.factor);
    if (cent)
        st.factor = static_cast<float>(pow(one_cent, static_cast<double>(value)));
    else
        st.factor = argc >= 1 ? value : 1.0f;
    if (!is_finite(st.factor) || !(st.factor >= SPEED_MIN_FACTOR) || st.factor > SPEED_MAX_FACTOR)
        return speed_refusal(e, argc, cent, st.factor);
    return STATUS_SUCCESS;
}

int speed_start(effect_instance *e)
{
    speed_state &st = private_area<speed_state>(e);
    st.clipped = 0;
    if (st.factor >= 1) {
        st.group = static_cast<int>(st.factor);
        st.step = st.factor / static_cast<float>(st.group);
    } else {
        st.group = 1;
        st.step = st.factor;
    }
    st.group_buf = static_cast<int32_t *>(calloc(static_cast<size_t>(st.group), sizeof(int32_t)));
    if (!st.group_buf) {
        fail("malloc failed");
        return STATUS_EOF;
    }
    st.group_fill = 0;
    st.state = SPEED_COLLECTING;
    st.window_fill = 1;
    st.window[0] = 0;
    st.frac = 0;
    st.group_closed = 0;
    st.zeros_fed = 0;
    return STATUS_SUCCESS;
}

// The mean of the samples collected becomes the next window value.
void speed_average(speed_state &st)
{
    int64_t sum = 0;
    for (int i = 0; i < st.group_fill; i++)
        sum += st.group_buf[i];
    st.window[st.window_fill++] =
        static_cast<float>(static_cast<double>(sum) / static_cast<double>(st.group_fill));
    st.state = st.window_fill == 4 ? SPEED_EMITTING : SPEED_COLLECTING;
    st.group_fill = 0;
}

// Interpolated values while frac stays below 1 and room is left; then the
// window moves on by one average.
void speed_emit(speed_state &st, audio_sample *out, size_t room, size_t *written)
{
    const float *w = st.window;
    while (*written < room && st.frac < 1) {
        float y = cubic(w[0], w[1], w[2], w[3], st.frac);
        out[(*written)++] = clip_counted(y, st.clipped);
        st.frac += st.step;
    }
    if (st.frac >= 1) {
        st.window[0] = st.window[1];
        st.window[1] = st.window[2];
        st.window[2] = st.window[3];
        st.window_fill = 3;
        st.state = SPEED_COLLECTING;
        st.frac -= 1;
    }
}

// Runs the machine on the input until it wants input there is not, or
// room there is not. The counts of what it took and wrote are returned.
void speed_run(speed_state &st, const audio_sample *in, size_t in_count, size_t *taken,
               audio_sample *out, size_t room, size_t *written)
{
    for (;;) {
        if (st.state == SPEED_COLLECTING) {
            size_t k = std::min(static_cast<size_t>(st.group - st.group_fill), in_count - *taken);
            memcpy(st.group_buf + st.group_fill, in + *taken, k * sizeof *in);
            st.group_fill += static_cast<int>(k);
            *taken += k;
            if (st.group_fill < st.group)
                return;
            st.state = SPEED_AVERAGING;
        } else if (st.state == SPEED_AVERAGING) {
            speed_average(st);
        } else {
            speed_emit(st, out, room, written);
            if (st.state == SPEED_EMITTING)
                return;
        }
    }
}

int speed_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
               size_t *osamp)
{
    speed_state &st = private_area<speed_state>(e);
    size_t n = *isamp < *osamp ? *isamp : *osamp;
    size_t taken = 0, written = 0;
    speed_run(st, ibuf, n, &taken, obuf, n, &written);
    *isamp = taken;
    *osamp = written;
    return STATUS_SUCCESS;
}

// Finishes what is being emitted, closes the group in hand once (when it
// holds any samples), then feeds two zeros through.
int speed_drain(effect_instance *e, audio_sample *obuf, size_t *osamp)
{
    speed_state &st = private_area<speed_state>(e);
    static const audio_sample zeros[2] = {0, 0};
    size_t written = 0, none = 0;
    speed_run(st, zeros, 0, &none, obuf, *osamp, &written);
    if (st.state != SPEED_COLLECTING) {
        *osamp = written;
        return STATUS_SUCCESS;
    }
    if (!st.group_closed) {
        st.group_closed = 1;
        if (st.group_fill > 0) {
            speed_average(st);
            speed_run(st, zeros, 0, &none, obuf, *osamp, &written);
        }
    }
    if (st.state == SPEED_COLLECTING) {
        size_t fed = static_cast<size_t>(st.zeros_fed);
        speed_run(st, zeros, 2, &fed, obuf, *osamp, &written);
        st.zeros_fed = static_cast<int>(fed);
    }
    *osamp = written;
    return st.zeros_fed == 2 && st.state == SPEED_COLLECTING ? STATUS_EOF : STATUS_SUCCESS;
}

int speed_stop(effect_instance *e)
{
    speed_state &st = private_area<speed_state>(e);
    release(st.group_buf);
    if (st.clipped != 0)
        report("SPEED: %lld values clipped...", static_cast<long long>(st.clipped));
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- stretch

enum stretch_state_kind { STRETCH_INPUT, STRETCH_OUTPUT };

struct stretch_state {
    float factor;
    float window_ms;
    int fade_kind; // 0 linear
    float shift_ratio;
    float fade_ratio;
    int state;
    int64_t clipped;
    int size; // window in samples
    int in_fill;
    int32_t *in_buf;
    int in_shift;
    int out_pos;
    float *out_buf;
    int out_shift;
    int fade_len;
    float *fade_buf;
    int last_window_in; // the drain has combined the padded last window
};

int stretch_error(const char *what)
{
    fail("%s\n\terror %s", STRETCH_USAGE, what);
    return STATUS_EOF;
}

int stretch_getopts(effect_instance *e, int argc, char **argv)
{
    stretch_state &st = private_area<stretch_state>(e);
    st = stretch_state{};
    st.factor = 1;
    st.window_ms = 20;
    if (argc >= 1 && !arg_float(argv[0], &st.factor))
        return stretch_error("while parsing factor");
    if (argc >= 2 && !arg_float(argv[1], &st.window_ms))
        return stretch_error("while parsing window size");
    if (argc >= 3 && argv[2][0] != 'l' && argv[2][0] != 'L')
        return stretch_error("while parsing fade type");
    st.shift_ratio = st.factor > 1 ? 0.8f : 1.0f;
    if (argc >= 4) {
        if (!arg_float(argv[3], &st.shift_ratio))
            return stretch_error("while parsing shift ratio");
        if (!(st.shift_ratio > 0 && st.shift_ratio <= 1))
            return stretch_error("with shift ratio value");
    }
    st.fade_ratio = 1.0f - (st.factor < 1 ? st.factor * st.shift_ratio : st.shift_ratio);
    if (st.fade_ratio > 0.5f)
        st.fade_ratio = 0.5f;
    if (argc >= 5) {
        if (!arg_float(argv[4], &st.fade_ratio))
            return stretch_error("while parsing fading ratio");
        if (!(st.fade_ratio >= 0 && st.fade_ratio <= 0.5f))
            return stretch_error("with fading ratio value");
    }
    return STATUS_SUCCESS;
}

// The window and shift sizes at the stream's rate; false after the
// message when the machine could not move with them.
bool stretch_sizes(effect_instance *e, stretch_state &st)
{
    float size = truncf(static_cast<float>(e->ininfo.rate) * 0.001f * st.window_ms);
    if (!(size >= 2 && size <= 2147483647.0f)) {
        stretch_error("with window size value");
        return false;
    }
    st.size = static_cast<int>(size);
    float in_shift, out_shift;
    if (st.factor >= 1) {
        out_shift = truncf(st.shift_ratio * static_cast<float>(st.size));
        in_shift = truncf(out_shift / st.factor);
    } else {
        in_shift = truncf(st.shift_ratio * static_cast<float>(st.size));
        out_shift = truncf(st.factor * in_shift);
    }
    const auto limit = static_cast<float>(st.size);
    if (!(in_shift >= 1 && in_shift <= limit && out_shift >= 1 && out_shift <= limit)) {
        stretch_error("with factor value");
        return false;
    }
    st.in_shift = static_cast<int>(in_shift);
    st.out_shift = static_cast<int>(out_shift);
    st.fade_len = static_cast<int>(st.fade_ratio * static_cast<float>(st.size));
    return true;
}

void stretch_free(stretch_state &st)
{
    release(st.in_buf, st.out_buf, st.fade_buf);
}

int stretch_start(effect_instance *e)
{
    stretch_state &st = private_area<stretch_state>(e);
    if (check_same_channels(e, "STRETCH", true) != STATUS_SUCCESS ||
        check_same_rate(e, "STRETCH") != STATUS_SUCCESS || !stretch_sizes(e, st))
        return STATUS_EOF;
    st.state = STRETCH_INPUT;
    st.clipped = 0;
    st.in_fill = st.out_pos = st.size / 2;
    st.last_window_in = 0;
    const auto size = static_cast<size_t>(st.size);
    st.in_buf = static_cast<int32_t *>(calloc(size, sizeof(int32_t)));
    st.out_buf = static_cast<float *>(calloc(size, sizeof(float)));
    st.fade_buf = static_cast<float *>(calloc(st.fade_len > 0 ? st.fade_len : 1, sizeof(float)));
    if (!st.in_buf || !st.out_buf || !st.fade_buf) {
        stretch_free(st);
        fail("some malloc failed");
        return STATUS_EOF;
    }
    const int f = st.fade_len;
    if (f == 1)
        st.fade_buf[0] = 1;
    if (f >= 2) {
        st.fade_buf[0] = 1;
        for (int i = 1; i < f - 1; i++)
            st.fade_buf[i] = static_cast<float>(f - i - 1) / static_cast<float>(f - 1);
        st.fade_buf[f - 1] = 0;
    }
    return STATUS_SUCCESS;
}

// Adds the full input window into out_buf, faded in and out at its ends,
// and drops in_shift inputs from the front of in_buf.
void stretch_combine(stretch_state &st)
{
    const int f = st.fade_len, size = st.size;
    for (int i = 0; i < f; i++)
        st.out_buf[i] += st.fade_buf[f - 1 - i] * static_cast<float>(st.in_buf[i]);
    for (int i = f; i < size - f; i++)
        st.out_buf[i] += static_cast<float>(st.in_buf[i]);
    for (int i = size - f; i < size; i++)
        st.out_buf[i] += st.fade_buf[i - size + f] * static_cast<float>(st.in_buf[i]);
    st.state = STRETCH_OUTPUT;
}

void stretch_drop_input(stretch_state &st)
{
    memmove(st.in_buf, st.in_buf + st.in_shift,
            static_cast<size_t>(st.size - st.in_shift) * sizeof *st.in_buf);
    st.in_fill -= st.in_shift;
}

// Writes out_buf[out_pos..end) while room lasts.
void stretch_emit(stretch_state &st, int end, audio_sample *out, size_t room, size_t *written)
{
    while (st.out_pos < end && *written < room)
        out[(*written)++] = clip_counted(st.out_buf[st.out_pos++], st.clipped);
}

// After a whole shift is out, out_buf moves on by out_shift. The first
// position to give is half a window in (the silence in_buf starts with);
// when shifts are shorter than that, whole shifts pass before any output.
void stretch_advance_output(stretch_state &st)
{
    st.out_pos -= st.out_shift;
    const auto kept = static_cast<size_t>(st.size - st.out_shift);
    memmove(st.out_buf, st.out_buf + st.out_shift, kept * sizeof *st.out_buf);
    memset(st.out_buf + kept, 0, static_cast<size_t>(st.out_shift) * sizeof *st.out_buf);
    st.state = STRETCH_INPUT;
}

int stretch_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
                 size_t *osamp)
{
    stretch_state &st = private_area<stretch_state>(e);
    size_t taken = 0, written = 0;
    while (taken < *isamp && written < *osamp) {
        if (st.state == STRETCH_INPUT) {
            auto n = static_cast<size_t>(st.size - st.in_fill);
            if (n > *isamp - taken)
                n = *isamp - taken;
            memcpy(st.in_buf + st.in_fill, ibuf + taken, n * sizeof *ibuf);
            st.in_fill += static_cast<int>(n);
            taken += n;
            if (st.in_fill == st.size) {
                stretch_combine(st);
                stretch_drop_input(st);
            }
        } else {
            stretch_emit(st, st.out_shift, obuf, *osamp, &written);
            if (st.out_pos >= st.out_shift && written < *osamp)
                stretch_advance_output(st);
        }
    }
    *isamp = taken;
    *osamp = written;
    return STATUS_SUCCESS;
}

// Gives out the shift in hand, then the last window padded with silence up
// to where the input ended.
int stretch_drain(effect_instance *e, audio_sample *obuf, size_t *osamp)
{
    stretch_state &st = private_area<stretch_state>(e);
    size_t written = 0;
    if (st.state == STRETCH_OUTPUT && !st.last_window_in) {
        stretch_emit(st, st.out_shift, obuf, *osamp, &written);
        if (st.out_pos < st.out_shift) {
            *osamp = written;
            return STATUS_SUCCESS;
        }
        stretch_advance_output(st);
    }
    if (!st.last_window_in) {
        memset(st.in_buf + st.in_fill, 0,
               static_cast<size_t>(st.size - st.in_fill) * sizeof *st.in_buf);
        stretch_combine(st);
        st.last_window_in = 1;
    }
    stretch_emit(st, st.in_fill, obuf, *osamp, &written);
    *osamp = written;
    return st.out_pos >= st.in_fill ? STATUS_EOF : STATUS_SUCCESS;
}

int stretch_stop(effect_instance *e)
{
    stretch_state &st = private_area<stretch_state>(e);
    stretch_free(st);
    if (st.clipped != 0)
        warn("STRETCH clipped %lld values...", static_cast<long long>(st.clipped));
    return STATUS_SUCCESS;
}

} // namespace

extern const effect_handler pitch_effect = {.name = "pitch",
                                            .usage = PITCH_USAGE,
                                            .flags = 0,
                                            .getopts = pitch_getopts,
                                            .start = pitch_start,
                                            .flow = pitch_flow,
                                            .drain = pitch_drain,
                                            .stop = pitch_stop};
extern const effect_handler speed_effect = {.name = "speed",
                                            .usage = SPEED_USAGE,
                                            .flags = 0,
                                            .getopts = speed_getopts,
                                            .start = speed_start,
                                            .flow = speed_flow,
                                            .drain = speed_drain,
                                            .stop = speed_stop};
extern const effect_handler stretch_effect = {.name = "stretch",
                                              .usage = STRETCH_USAGE,
                                              .flags = 0,
                                              .getopts = stretch_getopts,
                                              .start = stretch_start,
                                              .flow = stretch_flow,
                                              .drain = stretch_drain,
                                              .stop = stretch_stop};
