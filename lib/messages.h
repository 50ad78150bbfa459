// Messages, recorded stream errors, time and count parsing and the small
// numeric helpers shared by the front end, the formats and the effects.
#pragma once

#include "sound.h"

#include <cmath>
#include <cstdint>

extern int verbose;
extern const char *program_name;

#if defined(__GNUC__)
#define KX_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define KX_PRINTF(f, a)
#endif

// Each prints program_name, ": ", the message and a line break on stderr;
// report only in verbose mode. None of them exits.
void report(const char *fmt, ...) KX_PRINTF(1, 2);
void warn(const char *fmt, ...) KX_PRINTF(1, 2);
void fail(const char *fmt, ...) KX_PRINTF(1, 2);

// Records an error number and its text (cut to 255 characters) in a stream.
void fail_errno(sound_stream *s, int number, const char *fmt, ...) KX_PRINTF(3, 4);

const char *version_text();

// Reads a time ("1:30.5", "2t") or a sample count ("100s") into a count of
// samples of one channel at the given rate. default_unit is 's' or 't'.
// Returns 0, or -1 when the text cannot be read or the count is negative or
// does not fit 32 bits.
int parse_samples(uint32_t rate, const char *text, uint32_t *count, char default_unit);

int32_t clip24(int32_t value);
int32_t gcd(int32_t a, int32_t b);
int64_t lcm(int32_t a, int32_t b);
void seed_random();
void sine_table(int32_t *table, uint32_t length, int32_t max, int32_t depth);
void triangle_table(int32_t *table, uint32_t length, int32_t max, int32_t depth);
int strcmp_nocase(const char *a, const char *b);

// The one conversion from a floating value to a sample: clamp to the
// range, NaN to 0, truncate toward zero.
inline audio_sample to_sample(double value)
{
    if (!(value == value))
        return 0;
    if (value >= 2147483647.0)
        return SAMPLE_MAX;
    if (value <= -2147483648.0)
        return SAMPLE_MIN;
    return static_cast<audio_sample>(value);
}

// The same in the 24-bit working range of the delay and modulation effects.
inline int32_t to_sample24(double value)
{
    if (!(value == value))
        return 0;
    if (value >= 8388607.0)
        return 8388607;
    if (value <= -8388607.0)
        return -8388607;
    return static_cast<int32_t>(value);
}

// True for a finite floating value: effect arguments must be finite.
inline bool is_finite(double value)
{
    return std::isfinite(value);
}
