/*
 * Prints diagnostics, records errors in a stream, parses durations and holds small numeric
 * helpers. The printing functions share one formatter and write to stderr, whereas fail_errno
 * prints nothing and leaves its number and text in the stream. Duration text is first sorted into
 * time or sample count, and both branches end in the same range check, the one place that writes
 * the caller's count.
 */
#include "messages.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#ifndef TARNEL_VERSION_MAJOR
#define TARNEL_VERSION_MAJOR 0
#define TARNEL_VERSION_MINOR 1
#define TARNEL_VERSION_PATCH 0
#endif

int verbose = 0;
const char *program_name = "tarnel";

static void print_message(const char *fmt, va_list args)
{
    fprintf(stderr, "%s: ", program_name);
    vfprintf(stderr, fmt, args);
    fputc('\n', stderr);
}

void report(const char *fmt, ...)
{
    if (!verbose)
        return;
    va_list args;
    va_start(args, fmt);
    print_message(fmt, args);
    va_end(args);
}

void warn(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    print_message(fmt, args);
    va_end(args);
}

void fail(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    print_message(fmt, args);
    va_end(args);
}

// The text is formatted straight into error_text, so no argument may point into that same buffer.
// A second call replaces the first error.
void fail_errno(sound_stream *s, int number, const char *fmt, ...)
{
    s->error_number = number;
    va_list args;
    va_start(args, fmt);
    vsnprintf(s->error_text, sizeof s->error_text, fmt, args);
    va_end(args);
    s->error_text[sizeof s->error_text - 1] = '\0';
}

const char *version_text()
{
    static char text[32];
    snprintf(text, sizeof text, "%d.%d.%d", TARNEL_VERSION_MAJOR, TARNEL_VERSION_MINOR,
             TARNEL_VERSION_PATCH);
    return text;
}

// Reads a signed decimal number at *p the way "%lld" would (leading blanks
// skipped), advancing *p past it. False when no number begins there.
static bool read_integer(const char **p, long long *value)
{
    char *end;
    errno = 0;
    long long v = strtoll(*p, &end, 10);
    if (end == *p)
        return false;
    if (errno == ERANGE)
        v = v < 0 ? LLONG_MIN : LLONG_MAX;
    *value = v;
    *p = end;
    return true;
}

static int store_count(long double total, uint32_t *count)
{
    // Written as a negated test so that NaN fails too. The upper bound keeps the cast defined, and
    // the cast drops a fraction of a sample.
    if (!(total >= 0) || total > 4294967295.0L)
        return -1;
    *count = static_cast<uint32_t>(total);
    return 0;
}

static int parse_time(uint32_t rate, const char *text, uint32_t *count)
{
    const char *p = text;
    long double seconds = 0;
    for (;;) {
        long long field;
        if (!read_integer(&p, &field))
            return -1;
        // A colon moves what came before it up by a factor of 60: for "1:30.5" seconds is 1, then
        // 1 * 60 + 30 = 90. At rate 8000 that makes 720000 samples, and the ".5" read below adds
        // 4000.
        seconds = seconds * 60 + field;
        while (*p && *p != ':' && *p != '.')
            p++;
        if (*p != ':')
            break;
        p++;
    }
    long double total = seconds * rate;
    if (*p == '.') {
        float fraction;
        if (sscanf(p, "%f", &fraction) != 1)
            return -1;
        total += static_cast<long double>(fraction) * rate;
    }
    return store_count(total, count);
}

int parse_samples(uint32_t rate, const char *text, uint32_t *count, char default_unit)
{
    bool is_time;
    // A colon or point settles the unit before a suffix is looked at, so "1:30s" is a time.
    if (strchr(text, ':') || strchr(text, '.')) {
        is_time = true;
    } else {
        size_t n = strlen(text);
        char last = n ? text[n - 1] : '\0';
        if (last == 't')
            is_time = true;
        else if (last == 's')
            is_time = false;
        else if (default_unit == 't')
            is_time = true;
        else if (default_unit == 's')
            is_time = false;
        else
            return -1;
    }
    if (is_time)
        return parse_time(rate, text, count);
    const char *p = text;
    long long samples;
    if (!read_integer(&p, &samples))
        return -1;
    return store_count(samples, count);
}

int32_t clip24(int32_t value)
{
    // The range is symmetric, -8388607 to 8388607, so a result can be negated without leaving it.
    if (value >= 8388608)
        return 8388607;
    if (value <= -8388608)
        return -8388607;
    return value;
}

int32_t gcd(int32_t a, int32_t b)
{
    // Computed on 64 bits so that INT32_MIN % -1 cannot trap.
    int64_t x = a, y = b;
    while (y != 0) {
        int64_t r = x % y;
        x = y;
        y = r;
    }
    return static_cast<int32_t>(x);
}

int64_t lcm(int32_t a, int32_t b)
{
    int64_t g = gcd(a, b);
    // Dividing first keeps the product small: for 4 and 6 this is 6 / 2 * 4 = 12. The arguments
    // must not both be 0, since g is then 0.
    return (static_cast<int64_t>(b) / g) * a;
}

void seed_random()
{
    srand(static_cast<unsigned>(time(nullptr)));
}

void sine_table(int32_t *table, uint32_t length, int32_t /*max*/, int32_t depth)
{
    for (uint32_t i = 0; i < length; i++)
        table[i] = static_cast<int32_t>((sin(2.0 * M_PI * i / length) + 1.0) * depth * 0.5);
}

void triangle_table(int32_t *table, uint32_t length, int32_t max, int32_t depth)
{
    // The wave climbs from max - 2 * depth to max and back: with length 8, max 100 and depth 10
    // the offset is 80, entry 4 is 100 and entry 5 is 95.
    double offset = static_cast<double>(max) - 2.0 * depth;
    uint32_t half = length / 2;
    for (uint32_t i = 0; i < half; i++)
        table[i] = static_cast<int32_t>(static_cast<int64_t>(4.0 * i * depth / length) + offset);
    for (uint32_t i = half; i < length; i++)
        table[i] = static_cast<int32_t>(static_cast<int64_t>(4.0 * (length - i) * depth / length) +
                                        offset);
}

int strcmp_nocase(const char *a, const char *b)
{
    for (;; a++, b++) {
        unsigned ca = static_cast<unsigned char>(*a);
        unsigned cb = static_cast<unsigned char>(*b);
        unsigned ua = (ca >= 'a' && ca <= 'z') ? ca - 32 : ca;
        unsigned ub = (cb >= 'a' && cb <= 'z') ? cb - 32 : cb;
        // Comparing the upper-case values puts '_' after the letters. Only ASCII letters are
        // folded, whatever the locale.
        if (ua != ub)
            return ua >= ub ? 1 : -1;
        if (ca == 0)
            return 0;
    }
}
