/*
 * Turns argument text into numbers and compares an effect's input and output formats. The parsers
 * only return a bool and leave the message to the caller, while the checks report a mismatch
 * themselves and return a status.
 */
#include "effect_util.h"

#include "messages.h"

#include <cstdio>

bool arg_float(const char *text, float *value)
{
    // Null text is refused before sscanf reads it. The text "inf" does convert, so *value has
    // already been overwritten when the finite test returns false.
    return text && sscanf(text, "%f", value) == 1 && is_finite(*value);
}

bool arg_double(const char *text, double *value)
{
    return text && sscanf(text, "%lf", value) == 1 && is_finite(*value);
}

bool arg_int(const char *text, int *value)
{
    return text && sscanf(text, "%d", value) == 1;
}

bool arg_long(const char *text, long *value)
{
    return text && sscanf(text, "%ld", value) == 1;
}

bool is_samples_text(const char *text, char default_unit)
{
    uint32_t count;
    // Only success counts here: the rate is passed as 0 and the parsed count is dropped.
    return text && parse_samples(0, text, &count, default_unit) == 0;
}

int usage_refusal(const effect_instance *e)
{
    fail("%s", e->handler->usage);
    return STATUS_EOF;
}

int check_same_rate(const effect_instance *e, const char *label)
{
    if (e->ininfo.rate == e->outinfo.rate)
        return STATUS_SUCCESS;
    fail("%s cannot handle different rates (in=%ld, out=%ld) use resample or rate", label,
         static_cast<long>(e->ininfo.rate), static_cast<long>(e->outinfo.rate));
    return STATUS_EOF;
}

int check_rate_change(const effect_instance *e, const char *same_rates_text)
{
    // Equality is tested first, so rates 0 and 0 give same_rates_text, while 0 and 44100 reach the
    // message about 0.
    if (e->ininfo.rate == e->outinfo.rate) {
        fail("%s", same_rates_text);
        return STATUS_EOF;
    }
    if (e->ininfo.rate == 0 || e->outinfo.rate == 0) {
        fail("Input and Output rates must not be 0 to use %s effect", e->handler->name);
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

int check_same_channels(const effect_instance *e, const char *label, bool fatal)
{
    if (e->ininfo.channels == e->outinfo.channels)
        return STATUS_SUCCESS;
    const char *fmt = "%s cannot handle different channels (in=%d, out=%d) use avg or pan";
    if (fatal) {
        fail(fmt, label, e->ininfo.channels, e->outinfo.channels);
        return STATUS_EOF;
    }
    warn(fmt, label, e->ininfo.channels, e->outinfo.channels);
    return STATUS_SUCCESS;
}
