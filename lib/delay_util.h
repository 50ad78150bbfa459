// What the delay and modulation effects ("echo", "echos", "reverb",
// "chorus", "flanger", "phaser", "vibro") share: their 24-bit working
// scale, lengths from milliseconds and sweep rates, the gain checks of
// their start, and the zeroed arrays they allocate there.
#pragma once

#include "effect_util.h"
#include "messages.h"
#include "sound.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

// The working scale: a sample divided by 256, and back as the 24-bit clip
// of the truncated value times 256 (clipping is silent).
inline double to_work_scale(audio_sample s)
{
    return s / 256.0;
}
inline audio_sample from_work_scale(double y)
{
    return to_sample24(y) * 256;
}

// Samples in ms milliseconds, and in one period of a sweep of speed Hz,
// both truncated. Kept in double so that callers check the range before
// any conversion to an integer.
inline double samples_in_ms(uint32_t rate, double ms)
{
    return std::trunc(rate * ms / 1000.0);
}
inline double samples_per_sweep(uint32_t rate, double speed)
{
    return std::trunc(rate / speed);
}

// The gain checks of "echo", "echos", "chorus" and "flanger": gain-in in
// [0, 1], gain-out not negative. Fails with NAME's message and returns
// false.
bool gains_in_range(const char *name, float gain_in, float gain_out);

// The largest array one instance may have. Only rates far beyond any sound
// card's ask for more (a 2 Hz sweep at 4294967295 Hz is an 8 GiB table),
// every channel has an instance of its own, and a wave table is filled
// at start: such an array would be resident memory, not a reservation.
constexpr double MAX_ARRAY_BYTES = 1 << 30;

// A zeroed array of count values, or nullptr when it cannot be had (also
// when count is outside [0, INT32_MAX], the most any of these effects
// indexes, or above MAX_ARRAY_BYTES). The caller reports the failure with
// its own text and the byte count of byte_count.
template <class T> T *zeroed_array(double count)
{
    if (!(count >= 0 && count <= INT32_MAX && count * sizeof(T) <= MAX_ARRAY_BYTES))
        return nullptr;
    size_t n = static_cast<size_t>(count);
    return static_cast<T *>(calloc(n ? n : 1, sizeof(T)));
}

// The size in bytes of count values of T, for the "Cannot malloc" message.
template <class T> long long byte_count(double count)
{
    return static_cast<long long>(count) * static_cast<long long>(sizeof(T));
}

// "NAME: Cannot malloc %lld bytes!\n"; returns STATUS_EOF.
int refuse_allocation(const char *name, long long bytes);

// The flow of an effect that turns each input into one output through
// step(state, x), x on the working scale; the output is the step's result
// times the state's gain_out.
template <class State, double (*step)(State &, double)>
int flow_steps(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
               size_t *osamp)
{
    // A copy that nothing else can reach: its positions stay in registers
    // while the output is stored.
    State st = private_area<State>(e);
    size_t n = take_block(isamp, osamp);
    const double gain_out = st.gain_out;
    for (size_t i = 0; i < n; i++)
        obuf[i] = from_work_scale(step(st, to_work_scale(ibuf[i])) * gain_out);
    private_area<State>(e) = st;
    return STATUS_SUCCESS;
}

// The drain of a tail of the state's tail_left samples: the same step on
// silence.
template <class State, double (*step)(State &, double)>
int drain_steps(effect_instance *e, audio_sample *obuf, size_t *osamp)
{
    State &st = private_area<State>(e);
    const double gain_out = st.gain_out;
    size_t n = 0;
    for (; n < *osamp && st.tail_left > 0; n++, st.tail_left--)
        obuf[n] = from_work_scale(step(st, 0.0) * gain_out);
    *osamp = n;
    return st.tail_left > 0 ? STATUS_SUCCESS : STATUS_EOF;
}
