// What effect handlers share: reading arguments the way the C library's
// scan conversions do, the usage refusal, the rate and channel checks of
// start, and the flow step of effects that give one sample per sample.
#pragma once

#include "sound.h"

#include <cstddef>
#include <cstdlib>

// Each reads the number at the start of text ("%f", "%lf", "%d", "%ld":
// leading blanks skipped, trailing text ignored) and returns false when
// there is none. Floating values must also be finite.
bool arg_float(const char *text, float *value);
bool arg_double(const char *text, double *value);
bool arg_int(const char *text, int *value);
bool arg_long(const char *text, long *value);

// True when text reads as a time or sample count (at any rate), the check
// of getopts; start reads it again with the input rate.
bool is_samples_text(const char *text, char default_unit);

// Prints the effect's usage text from its record and returns STATUS_EOF.
int usage_refusal(const effect_instance *e);

// Fails with "LABEL cannot handle different rates (in=%ld, out=%ld) use
// resample or rate" and returns STATUS_EOF when the rates differ.
int check_same_rate(const effect_instance *e, const char *label);
// "LABEL cannot handle different channels (in=%d, out=%d) use avg or pan":
// a failure (STATUS_EOF) when fatal, else only a warning (STATUS_SUCCESS).
int check_same_channels(const effect_instance *e, const char *label, bool fatal);
// A rate converter's start: fails with same_rates_text when the rates are
// equal and with "Input and Output rates must not be 0 to use NAME effect"
// when one is 0; STATUS_SUCCESS when the rates can be converted.
int check_rate_change(const effect_instance *e, const char *same_rates_text);

// Frees each block an effect allocated and clears its pointer.
template <class... T> void release(T *&...blocks)
{
    ((free(blocks), blocks = nullptr), ...);
}

// The flow step of an effect that gives one output per input: takes as
// many samples as both buffers allow, sets both counts to it and returns it.
inline size_t take_block(size_t *isamp, size_t *osamp)
{
    size_t n = *isamp < *osamp ? *isamp : *osamp;
    *isamp = *osamp = n;
    return n;
}
