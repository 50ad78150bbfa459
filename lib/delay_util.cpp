/*
 * Checks gains and reports refused allocations for the delay effects, naming the effect in each
 * message.
 */
#include "delay_util.h"

// The tests are chained, so only the first one failed is reported.
bool gains_in_range(const char *name, float gain_in, float gain_out)
{
    if (gain_in < 0)
        fail("%s: gain-in must be positive!\n", name);
    else if (gain_in > 1)
        fail("%s: gain-in must be less than 1.0!\n", name);
    else if (gain_out < 0)
        fail("%s: gain-out must be positive!\n", name);
    else
        return true;
    return false;
}

int refuse_allocation(const char *name, long long bytes)
{
    fail("%s: Cannot malloc %lld bytes!\n", name, bytes);
    return STATUS_EOF;
}
