// Effects that sweep a delay or a gain with a low-frequency wave, one
// instance per channel:
// - "chorus": up to seven taps on a history of the input, each delay swept
//   by its own sine or triangle;
// - "flanger": one swept tap on a history of the input;
// - "phaser": one swept tap on a history of its own output, fed back with
//   inverted sign;
// - "vibro": a tremolo, a sine gain of at most 1 in integer arithmetic.
// The delay effects work on the 24-bit scale; their tail is as long as
// their history. A table value v of a sweep reads the history slot
// (M + write_pos - v) mod M, the value of v samples ago (M when v is 0).
#include "../delay_util.h"
#include "../effect_util.h"
#include "../messages.h"
#include "../sound.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr int CHORUS_MAX_TAPS = 7;

enum sweep_wave : int { WAVE_SINE, WAVE_TRIANGLE };

const char *const chorus_usage =
    "Usage: chorus gain-in gain-out delay decay speed depth [ -s | -t ]";
const char *const flanger_usage = "Usage: flanger gain-in gain-out delay decay speed [ -s | -t ]";
const char *const phaser_usage = "Usage: phaser gain-in gain-out delay decay speed [ -s | -t ]";
const char *const vibro_usage = "Usage: vibro speed [ depth ]";

// The wave word must be exactly "-s" or "-t".
bool read_wave(const char *word, int *wave)
{
    if (strcmp(word, "-s") == 0)
        *wave = WAVE_SINE;
    else if (strcmp(word, "-t") == 0)
        *wave = WAVE_TRIANGLE;
    else
        return false;
    return true;
}

// A table length of rate / speed samples, refused below one entry (a rate
// below the sweep speed) since it is the modulus of the sweep.
bool sweep_length(const char *name, uint32_t rate, float speed, double *len)
{
    *len = samples_per_sweep(rate, speed);
    if (*len >= 1)
        return true;
    fail("%s: sample rate too low for these settings\n", name);
    return false;
}

// ----------------------------------------------------------------- chorus

struct chorus_state {
    int tap_count;
    int modulation[CHORUS_MAX_TAPS];
    float gain_in, gain_out;
    float delay_ms[CHORUS_MAX_TAPS];
    float decay[CHORUS_MAX_TAPS];
    float speed[CHORUS_MAX_TAPS];
    float depth_ms[CHORUS_MAX_TAPS];
    int delay_len[CHORUS_MAX_TAPS]; // base delay plus depth, samples
    int depth_len[CHORUS_MAX_TAPS];
    int table_len[CHORUS_MAX_TAPS];
    int phase[CHORUS_MAX_TAPS];
    // Per step of tap j's sweep, how far past write_pos it reads: the wave
    // value v as (M - v) mod M, so that a slot is one add and one compare.
    int32_t *offset[CHORUS_MAX_TAPS];
    float *history;  // the last M inputs
    int history_len; // M, the largest delay_len
    int write_pos;
    int64_t tail_left;
};

int chorus_getopts(effect_instance *e, int argc, char **argv)
{
    chorus_state &st = private_area<chorus_state>(e);
    st = {};
    if (argc < 7 || (argc - 2) % 5 != 0 || !arg_float(argv[0], &st.gain_in) ||
        !arg_float(argv[1], &st.gain_out))
        return usage_refusal(e);
    for (int i = 2; i < argc; i += 5) {
        if (st.tap_count == CHORUS_MAX_TAPS) {
            fail("chorus: to many delays, use less than %i delays", CHORUS_MAX_TAPS);
            return STATUS_EOF;
        }
        int j = st.tap_count++;
        if (!arg_float(argv[i], &st.delay_ms[j]) || !arg_float(argv[i + 1], &st.decay[j]) ||
            !arg_float(argv[i + 2], &st.speed[j]) || !arg_float(argv[i + 3], &st.depth_ms[j]) ||
            !read_wave(argv[i + 4], &st.modulation[j]))
            return usage_refusal(e);
    }
    return STATUS_SUCCESS;
}

// The checks of tap j in order; its lengths in samples. False after the
// message.
bool chorus_tap_in_range(chorus_state &st, int j, uint32_t rate, double *table_len)
{
    const char *text = nullptr;
    if (st.delay_ms[j] < 20)
        text = "chorus: delay must be more than 20.0 msec!\n";
    else if (st.delay_ms[j] > 100)
        text = "chorus: delay must be less than 100.0 msec!\n";
    else if (st.speed[j] < 0.1)
        text = "chorus: speed must be more than 0.1 Hz!\n";
    else if (st.speed[j] > 5)
        text = "chorus: speed must be less than 5.0 Hz!\n";
    else if (st.depth_ms[j] < 0)
        text = "chorus: delay must be more positive!\n";
    else if (st.depth_ms[j] > 10)
        text = "chorus: delay must be less than 10.0 msec!\n";
    else if (st.decay[j] < 0)
        text = "chorus: decay must be positive!\n";
    else if (st.decay[j] > 1)
        text = "chorus: decay must be less that 1.0!\n";
    if (text) {
        fail("%s", text);
        return false;
    }
    // Below 50 Hz even 20 ms is no sample: the history would be empty.
    double delay_len = samples_in_ms(rate, double{st.delay_ms[j]} + st.depth_ms[j]);
    if (delay_len < 1) {
        fail("chorus: sample rate too low for these settings\n");
        return false;
    }
    if (!sweep_length("chorus", rate, st.speed[j], table_len))
        return false;
    st.delay_len[j] = static_cast<int>(delay_len); // at most 110 ms of a 32-bit rate
    st.depth_len[j] = static_cast<int>(samples_in_ms(rate, st.depth_ms[j]));
    return true;
}

int chorus_stop(effect_instance *e)
{
    chorus_state &st = private_area<chorus_state>(e);
    for (int32_t *&table : st.offset)
        release(table);
    release(st.history);
    return STATUS_SUCCESS;
}

// Tap j's wave, as ring offsets for a history of m.
void fill_chorus_table(chorus_state &st, int j, int m)
{
    int32_t *t = st.offset[j];
    const int depth = st.depth_len[j];
    const uint32_t len = static_cast<uint32_t>(st.table_len[j]);
    if (st.modulation[j] == WAVE_SINE)
        sine_table(t, len, depth - 1, depth); // 0 .. depth
    else
        triangle_table(t, len, st.delay_len[j] - 1, depth); // up to delay_len - 1
    for (uint32_t i = 0; i < len; i++) {
        int64_t back = (static_cast<int64_t>(m) - t[i]) % m;
        t[i] = static_cast<int32_t>(back < 0 ? back + m : back);
    }
}

int chorus_start(effect_instance *e)
{
    chorus_state &st = private_area<chorus_state>(e);
    st.history_len = 0;
    if (!gains_in_range("chorus", st.gain_in, st.gain_out))
        return STATUS_EOF;
    double table_len[CHORUS_MAX_TAPS];
    double decay_sum = 0;
    for (int j = 0; j < st.tap_count; j++) {
        if (!chorus_tap_in_range(st, j, e->ininfo.rate, &table_len[j]))
            return STATUS_EOF;
        st.history_len = std::max(st.history_len, st.delay_len[j]);
        decay_sum += st.decay[j];
    }
    for (int j = 0; j < st.tap_count; j++) {
        st.offset[j] = zeroed_array<int32_t>(table_len[j]);
        if (!st.offset[j]) {
            chorus_stop(e);
            return refuse_allocation("chorus", byte_count<int32_t>(table_len[j]));
        }
        st.table_len[j] = static_cast<int>(table_len[j]);
        st.phase[j] = 0;
    }
    if (st.gain_in * (1 + decay_sum) > 1.0 / st.gain_out)
        warn("chorus: warning >>> gain-out can cause saturation or clipping of output <<<");
    st.history = zeroed_array<float>(st.history_len);
    if (!st.history) {
        chorus_stop(e);
        return refuse_allocation("chorus", byte_count<float>(st.history_len));
    }
    for (int j = 0; j < st.tap_count; j++)
        fill_chorus_table(st, j, st.history_len);
    st.write_pos = 0;
    st.tail_left = st.history_len;
    return STATUS_SUCCESS;
}

double chorus_step(chorus_state &st, double x)
{
    const int pos = st.write_pos, m = st.history_len;
    double y = x * st.gain_in;
    for (int j = 0; j < st.tap_count; j++) {
        int slot = pos + st.offset[j][st.phase[j]];
        y += static_cast<double>(st.history[slot >= m ? slot - m : slot]) * st.decay[j];
        if (++st.phase[j] == st.table_len[j])
            st.phase[j] = 0;
    }
    st.history[pos] = static_cast<float>(x);
    st.write_pos = pos + 1 == m ? 0 : pos + 1;
    return y;
}

// -------------------------------------------------------- flanger, phaser

// The two differ in what the history keeps (the input or the result), the
// sign of the tap and the checks of their start.
struct sweep_state {
    int modulation;
    uint32_t write_pos;
    uint32_t phase;
    float gain_in, gain_out;
    float delay_ms;
    float decay;
    float speed;
    int table_len;
    int32_t *table; // wave values 0 .. about 2 (M - 1)
    double *history;
    uint32_t history_len; // M, the delay in samples
    uint32_t wrap_rest;   // 2^32 mod M
    int64_t tail_left;
};

int sweep_getopts(effect_instance *e, int argc, char **argv)
{
    sweep_state &st = private_area<sweep_state>(e);
    st = {};
    st.modulation = WAVE_SINE;
    if (argc < 5 || argc > 6 || !arg_float(argv[0], &st.gain_in) ||
        !arg_float(argv[1], &st.gain_out) || !arg_float(argv[2], &st.delay_ms) ||
        !arg_float(argv[3], &st.decay) || !arg_float(argv[4], &st.speed) ||
        (argc == 6 && !read_wave(argv[5], &st.modulation)))
        return usage_refusal(e);
    return STATUS_SUCCESS;
}

// The delay, speed and decay checks shared by both, in order; the history
// length in *m and the table length in *table_len. "phaser" feeds back, so
// its decay must stay below 1.
bool sweep_in_range(effect_instance *e, bool feedback, double *m, double *table_len)
{
    const sweep_state &st = private_area<sweep_state>(e);
    const char *name = e->handler->name;
    *m = samples_in_ms(e->ininfo.rate, st.delay_ms);
    const char *problem = nullptr;
    if (st.delay_ms < 0 || *m < 1)
        problem = "delay must be positive!\n";
    else if (st.delay_ms > 5)
        problem = "delay must be less than 5.0 msec!\n";
    else if (st.speed < 0.1)
        problem = "speed must be more than 0.1 Hz!\n";
    else if (st.speed > 2)
        problem = "speed must be less than 2.0 Hz!\n";
    else if (st.decay < 0)
        problem = "decay must be positive!\n";
    else if (feedback ? st.decay >= 1 : st.decay > 1)
        problem = "decay must be less that 1.0!\n";
    if (problem) {
        fail("%s: %s", name, problem);
        return false;
    }
    return sweep_length(name, e->ininfo.rate, st.speed, table_len);
}

int sweep_stop(effect_instance *e)
{
    sweep_state &st = private_area<sweep_state>(e);
    release(st.history, st.table);
    return STATUS_SUCCESS;
}

// History, table and positions, once the checks and warnings are done.
int sweep_build(effect_instance *e, double m, double table_len)
{
    sweep_state &st = private_area<sweep_state>(e);
    const char *name = e->handler->name;
    st.history = zeroed_array<double>(m);
    if (!st.history)
        return refuse_allocation(name, byte_count<double>(m));
    st.table = zeroed_array<int32_t>(table_len);
    if (!st.table) {
        sweep_stop(e);
        return refuse_allocation(name, byte_count<int32_t>(table_len));
    }
    st.history_len = static_cast<uint32_t>(m); // at most 5 ms of a 32-bit rate
    st.table_len = static_cast<int>(table_len);
    const int32_t reach = static_cast<int32_t>(st.history_len) - 1;
    if (st.modulation == WAVE_SINE)
        sine_table(st.table, st.table_len, reach, reach);
    else
        triangle_table(st.table, st.table_len, 2 * reach, reach);
    st.wrap_rest = static_cast<uint32_t>((uint64_t{1} << 32) % st.history_len);
    st.write_pos = 0;
    st.phase = 0;
    st.tail_left = st.history_len;
    return STATUS_SUCCESS;
}

int flanger_start(effect_instance *e)
{
    sweep_state &st = private_area<sweep_state>(e);
    double m, table_len;
    if (!gains_in_range("flanger", st.gain_in, st.gain_out) ||
        !sweep_in_range(e, false, &m, &table_len))
        return STATUS_EOF;
    if (st.gain_in * (1 + st.decay) > 1.0 / st.gain_out)
        warn("flanger: warning >>> gain-out can cause saturation or clipping of output <<<");
    return sweep_build(e, m, table_len);
}

int phaser_start(effect_instance *e)
{
    sweep_state &st = private_area<sweep_state>(e);
    double m, table_len;
    if (!sweep_in_range(e, true, &m, &table_len))
        return STATUS_EOF;
    if (1 - double{st.decay} * st.decay < st.gain_in)
        warn("phaser: warning >>> gain-in can cause saturation or clipping of output <<<");
    if (st.gain_in / (1 - double{st.decay}) > 1.0 / st.gain_out)
        warn("phaser: warning >>> gain-out can cause saturation or clipping of output <<<");
    return sweep_build(e, m, table_len);
}

// The slot for wave value v: (M + pos - v) in 32-bit unsigned arithmetic,
// reduced modulo M. The sum wraps when v > M + pos (the triangle reaches
// about 2 M); a wrap adds 2^32, which is wrap_rest modulo M.
inline uint32_t sweep_slot(const sweep_state &st, uint32_t pos, uint32_t v)
{
    const uint32_t m = st.history_len;
    if (v <= m + pos) {
        uint32_t s = m + pos - v; // below 2 M
        return s >= m ? s - m : s;
    }
    uint32_t k = v - m - pos; // 2^32 - k is the wrapped sum
    while (k > m)
        k -= m;
    return k <= st.wrap_rest ? st.wrap_rest - k : st.wrap_rest + m - k;
}

template <bool feedback> double sweep_step(sweep_state &st, double x)
{
    const uint32_t pos = st.write_pos;
    const uint32_t v = static_cast<uint32_t>(st.table[st.phase]);
    double tap = st.history[sweep_slot(st, pos, v)] * st.decay;
    double y = feedback ? x * st.gain_in - tap : tap + x * st.gain_in;
    st.history[pos] = feedback ? y : x;
    st.write_pos = pos + 1 == st.history_len ? 0 : pos + 1;
    if (++st.phase == static_cast<uint32_t>(st.table_len))
        st.phase = 0;
    return y;
}

// ------------------------------------------------------------------ vibro

struct vibro_state {
    float speed;
    float depth;
    int16_t *table; // gains in 256ths, one sine period
    int table_len;
    int position;
};

int vibro_getopts(effect_instance *e, int argc, char **argv)
{
    vibro_state &st = private_area<vibro_state>(e);
    st = {};
    st.depth = 0.5f;
    if (argc < 1 || argc > 2 || !arg_float(argv[0], &st.speed) ||
        (argc == 2 && !arg_float(argv[1], &st.depth)))
        return usage_refusal(e);
    if (!(st.speed > 0.001 && st.speed <= 30 && st.depth >= 0 && st.depth <= 1)) {
        fail("Vibro: speed must be < 30.0, 0.0 < depth < 1.0");
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

// Entries from 2 b to 2 a + 2 b (at most 256), starting at a + 2 b.
int vibro_start(effect_instance *e)
{
    vibro_state &st = private_area<vibro_state>(e);
    double len;
    if (!sweep_length("Vibro", e->ininfo.rate, st.speed, &len))
        return STATUS_EOF;
    st.table = zeroed_array<int16_t>(len);
    if (!st.table) {
        fail("Vibro: Cannot malloc %lld bytes", byte_count<int16_t>(len));
        return STATUS_EOF;
    }
    st.table_len = static_cast<int>(len);
    const int a = static_cast<int>(st.depth * 128.0);
    const int b = static_cast<int>((1.0 - st.depth) * 128.0);
    for (int i = 0; i < st.table_len; i++)
        st.table[i] =
            static_cast<int16_t>((1.0 + sin(2.0 * M_PI * i / st.table_len)) * a + 2.0 * b);
    st.position = 0;
    return STATUS_SUCCESS;
}

int vibro_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
               size_t *osamp)
{
    vibro_state &st = private_area<vibro_state>(e);
    size_t n = take_block(isamp, osamp);
    int pos = st.position;
    const int16_t *table = st.table;
    for (size_t i = 0; i < n; i++) {
        obuf[i] = table[pos] * (ibuf[i] / 256); // at most 256 * 2^23: no overflow
        if (++pos == st.table_len)
            pos = 0;
    }
    st.position = pos;
    return STATUS_SUCCESS;
}

int vibro_stop(effect_instance *e)
{
    release(private_area<vibro_state>(e).table);
    return STATUS_SUCCESS;
}

} // namespace

extern const effect_handler chorus_effect = {
    .name = "chorus",
    .usage = chorus_usage,
    .flags = 0,
    .getopts = chorus_getopts,
    .start = chorus_start,
    .flow = flow_steps<chorus_state, chorus_step>,
    .drain = drain_steps<chorus_state, chorus_step>,
    .stop = chorus_stop,
};

extern const effect_handler flanger_effect = {
    .name = "flanger",
    .usage = flanger_usage,
    .flags = 0,
    .getopts = sweep_getopts,
    .start = flanger_start,
    .flow = flow_steps<sweep_state, sweep_step<false>>,
    .drain = drain_steps<sweep_state, sweep_step<false>>,
    .stop = sweep_stop,
};

extern const effect_handler phaser_effect = {
    .name = "phaser",
    .usage = phaser_usage,
    .flags = 0,
    .getopts = sweep_getopts,
    .start = phaser_start,
    .flow = flow_steps<sweep_state, sweep_step<true>>,
    .drain = drain_steps<sweep_state, sweep_step<true>>,
    .stop = sweep_stop,
};

extern const effect_handler vibro_effect = {
    .name = "vibro",
    .usage = vibro_usage,
    .flags = 0,
    .getopts = vibro_getopts,
    .start = vibro_start,
    .flow = vibro_flow,
    .drain = effect_nothing_drain,
    .stop = vibro_stop,
};
