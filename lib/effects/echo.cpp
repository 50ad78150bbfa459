// Delayed copies of the signal added to itself, one instance per channel,
// on the 24-bit working scale:
// - "echo": parallel taps on one history of the input;
// - "echos": delay lines laid end to end in one block, line j fed with
//   (j + 1) times the input, every line tapped;
// - "reverb": parallel feedback taps on one history of its own output, the
//   tap gains derived from one reverberation time (a delay of that many
//   milliseconds decays by 60 dB).
// The tails: "echo" the longest delay, "echos" the sum of the delays,
// "reverb" until its three newest levels have died away.
#include "../delay_util.h"
#include "../effect_util.h"
#include "../messages.h"
#include "../sound.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace
{

constexpr int ECHO_MAX_TAPS = 7;
constexpr int REVERB_MAX_DELAYS = 8;
constexpr double MAX_DELAY_SAMPLES = 2560000;
// The reverb tail ends when its three newest levels sum to this or less.
constexpr int32_t REVERB_TAIL_LIMIT = 10;
// Levels before the tail: full scale, so that it lasts at least 3 samples.
constexpr int32_t LOUDEST_LEVEL = 8388607;

const char *const echo_usage = "Usage: echo gain-in gain-out delay decay [ delay decay ... ]";
const char *const echos_usage = "Usage: echos gain-in gain-out delay decay [ delay decay ... ]";
const char *const reverb_usage = "Usage: reverb gain-out reverb-time delay [ delay ... ]";

struct echo_state {
    int tap_count;
    float gain_in, gain_out;
    float reverb_time; // "reverb", ms
    float delay_ms[REVERB_MAX_DELAYS];
    float decay[REVERB_MAX_DELAYS];
    int delay_len[REVERB_MAX_DELAYS];
    // "echo", "reverb": the length of the ring, the longest delay.
    // "echos": every line end to end, the sum of the delays.
    int history_len;
    int write_pos;                 // "echo", "reverb": next ring slot
    int line_start[ECHO_MAX_TAPS]; // "echos": where line j begins
    int line_pos[ECHO_MAX_TAPS];   // "echos": current slot of line j
    double *history;               // "echo", "echos": inputs
    float *outputs;                // "reverb": outputs before gain-out
    int64_t tail_left;             // "echo", "echos"
    int32_t recent_level[3];       // "reverb": newest first
};

// ---------------------------------------------------------------- options

// "echo" and "echos": gain-in gain-out, then delay/decay pairs.
int echo_getopts(effect_instance *e, int argc, char **argv)
{
    echo_state &st = private_area<echo_state>(e);
    st = {};
    if (argc < 4 || argc % 2 != 0 || !arg_float(argv[0], &st.gain_in) ||
        !arg_float(argv[1], &st.gain_out))
        return usage_refusal(e);
    for (int i = 2; i < argc; i += 2) {
        if (st.tap_count == ECHO_MAX_TAPS) {
            fail("%s: to many delays, use less than %i delays", e->handler->name, ECHO_MAX_TAPS);
            return STATUS_EOF;
        }
        int j = st.tap_count++;
        if (!arg_float(argv[i], &st.delay_ms[j]) || !arg_float(argv[i + 1], &st.decay[j]))
            return usage_refusal(e);
    }
    return STATUS_SUCCESS;
}

int reverb_getopts(effect_instance *e, int argc, char **argv)
{
    echo_state &st = private_area<echo_state>(e);
    st = {};
    if (argc < 3)
        return usage_refusal(e);
    if (argc > 2 + REVERB_MAX_DELAYS) {
        fail("reverb: to many dalays, use less than %i delays", REVERB_MAX_DELAYS);
        return STATUS_EOF;
    }
    if (!arg_float(argv[0], &st.gain_out) || !arg_float(argv[1], &st.reverb_time))
        return usage_refusal(e);
    for (int i = 2; i < argc; i++)
        if (!arg_float(argv[i], &st.delay_ms[st.tap_count++]))
            return usage_refusal(e);
    return STATUS_SUCCESS;
}

// ------------------------------------------------------------------ start

// Tap j's delay in samples, or false after the effect's message. The
// length is checked as a double, so a huge delay cannot overflow.
bool delay_in_range(effect_instance *e, int j)
{
    echo_state &st = private_area<echo_state>(e);
    const char *name = e->handler->name;
    double n = samples_in_ms(e->ininfo.rate, st.delay_ms[j]);
    if (n < 1) {
        fail("%s: delay must be positive!\n", name);
        return false;
    }
    if (n > MAX_DELAY_SAMPLES) {
        fail("%s: delay must be less than %g seconds!\n", name, MAX_DELAY_SAMPLES / e->ininfo.rate);
        return false;
    }
    st.delay_len[j] = static_cast<int>(n);
    return true;
}

bool decay_in_range(const char *name, float decay)
{
    if (decay < 0)
        fail("%s: decay must be positive!\n", name);
    else if (decay > 1)
        fail("%s: decay must be less than 1.0!\n", name);
    else
        return true;
    return false;
}

// Start of "echo" (one ring as long as the longest delay) and "echos"
// (the lines end to end).
int start_taps(effect_instance *e, bool lines)
{
    echo_state &st = private_area<echo_state>(e);
    const char *name = e->handler->name;
    if (!gains_in_range(name, st.gain_in, st.gain_out))
        return STATUS_EOF;
    int longest = 0, total = 0;
    double decay_sum = 0;
    for (int j = 0; j < st.tap_count; j++) {
        if (!delay_in_range(e, j) || !decay_in_range(name, st.decay[j]))
            return STATUS_EOF;
        if (lines) {
            st.line_start[j] = total;
            st.line_pos[j] = 0;
        }
        total += st.delay_len[j];
        longest = std::max(longest, st.delay_len[j]);
        decay_sum += st.decay[j];
    }
    st.history_len = lines ? total : longest;
    st.history = zeroed_array<double>(st.history_len);
    if (!st.history)
        return refuse_allocation(name, byte_count<double>(st.history_len));
    if (st.gain_in * (1 + decay_sum) > 1.0 / st.gain_out)
        warn("%s: warning >>> gain-out can cause saturation of output <<<", name);
    st.write_pos = 0;
    st.tail_left = st.history_len;
    return STATUS_SUCCESS;
}

int echo_start(effect_instance *e)
{
    return start_taps(e, false);
}

int echos_start(effect_instance *e)
{
    return start_taps(e, true);
}

int reverb_start(effect_instance *e)
{
    echo_state &st = private_area<echo_state>(e);
    st.gain_in = 1;
    if (st.gain_out < 0) {
        fail("reverb: gain-out must be positive");
        return STATUS_EOF;
    }
    if (st.gain_out > 1)
        warn("reverb: warnig >>> gain-out can cause saturation of output <<<");
    if (st.reverb_time < 0) {
        fail("reverb: reverb-time must be positive");
        return STATUS_EOF;
    }
    int longest = 0;
    double decay_sum = 0;
    for (int j = 0; j < st.tap_count; j++) {
        if (!delay_in_range(e, j))
            return STATUS_EOF;
        st.decay[j] = static_cast<float>(pow(10.0, -3.0 * st.delay_ms[j] / st.reverb_time));
        decay_sum += st.decay[j];
        longest = std::max(longest, st.delay_len[j]);
    }
    // Every tap feeds back with a positive gain: from a sum of 1 on, the
    // output grows to full scale and the tail never ends.
    if (decay_sum >= 1) {
        fail("reverb: decays sum to %g, the reverb would grow without end; shorten reverb-time "
             "or lengthen delays",
             decay_sum);
        return STATUS_EOF;
    }
    st.history_len = longest;
    st.outputs = zeroed_array<float>(longest);
    if (!st.outputs)
        return refuse_allocation("reverb", byte_count<float>(longest));
    std::fill_n(st.recent_level, 3, LOUDEST_LEVEL);
    st.write_pos = 0;
    for (int j = 0; j < st.tap_count; j++)
        st.gain_in = static_cast<float>(st.gain_in * (1.0 - double{st.decay[j]} * st.decay[j]));
    return STATUS_SUCCESS;
}

// ------------------------------------------------------------------- flow

// One sample through the taps of a ring: x times gain-in plus every tap,
// in order, on the value delay_len[j] samples back. The ring keeps the
// inputs ("echo") or the results ("reverb"). Returns the result before
// gain-out.
template <bool feedback, class T> double ring_step(echo_state &st, T *ring, double x)
{
    const int pos = st.write_pos, len = st.history_len;
    double v = x * st.gain_in;
    for (int j = 0; j < st.tap_count; j++) {
        int slot = pos - st.delay_len[j];
        v += static_cast<double>(ring[slot < 0 ? slot + len : slot]) * st.decay[j];
    }
    ring[pos] = static_cast<T>(feedback ? v : x);
    st.write_pos = pos + 1 == len ? 0 : pos + 1;
    return v;
}

double echo_step(echo_state &st, double x)
{
    return ring_step<false>(st, st.history, x);
}

double reverb_step(echo_state &st, double x)
{
    return ring_step<true>(st, st.outputs, x);
}

// One sample through the lines of "echos": every line's current slot is
// tapped, then line j's slot receives the value just stored in line j - 1
// plus x, so line j holds (j + 1) * x.
double echos_step(echo_state &st, double x)
{
    double *h = st.history;
    double y = x * st.gain_in;
    for (int j = 0; j < st.tap_count; j++)
        y += h[st.line_start[j] + st.line_pos[j]] * st.decay[j];
    double fed = 0;
    for (int j = 0; j < st.tap_count; j++) {
        fed += x;
        h[st.line_start[j] + st.line_pos[j]] = fed;
        if (++st.line_pos[j] == st.delay_len[j])
            st.line_pos[j] = 0;
    }
    return y;
}

// The reverb tail runs until the three newest levels (the results before
// gain-out, clipped to 24 bits) sum to REVERB_TAIL_LIMIT or less. That is
// tested before the room, so the tail does not depend on the buffer sizes.
int reverb_drain(effect_instance *e, audio_sample *obuf, size_t *osamp)
{
    echo_state &st = private_area<echo_state>(e);
    int32_t *level = st.recent_level;
    int status = STATUS_SUCCESS;
    size_t n = 0;
    while (n < *osamp) {
        double v = reverb_step(st, 0.0);
        obuf[n++] = from_work_scale(v * st.gain_out);
        level[2] = level[1];
        level[1] = level[0];
        level[0] = to_sample24(v);
        if (std::abs(level[0]) + std::abs(level[1]) + std::abs(level[2]) <= REVERB_TAIL_LIMIT) {
            status = STATUS_EOF;
            break;
        }
    }
    *osamp = n;
    return status;
}

int echo_stop(effect_instance *e)
{
    echo_state &st = private_area<echo_state>(e);
    release(st.history, st.outputs);
    return STATUS_SUCCESS;
}

} // namespace

extern const effect_handler echo_effect = {
    .name = "echo",
    .usage = echo_usage,
    .flags = 0,
    .getopts = echo_getopts,
    .start = echo_start,
    .flow = flow_steps<echo_state, echo_step>,
    .drain = drain_steps<echo_state, echo_step>,
    .stop = echo_stop,
};

extern const effect_handler echos_effect = {
    .name = "echos",
    .usage = echos_usage,
    .flags = 0,
    .getopts = echo_getopts,
    .start = echos_start,
    .flow = flow_steps<echo_state, echos_step>,
    .drain = drain_steps<echo_state, echos_step>,
    .stop = echo_stop,
};

extern const effect_handler reverb_effect = {
    .name = "reverb",
    .usage = reverb_usage,
    .flags = 0,
    .getopts = reverb_getopts,
    .start = reverb_start,
    .flow = flow_steps<echo_state, reverb_step>,
    .drain = reverb_drain,
    .stop = echo_stop,
};
