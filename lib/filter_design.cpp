/*
 * Computes coefficients for two kinds of filter: one half of a symmetric windowed-sinc low-pass,
 * and second-order Butterworth sections. The low-pass is built in place in the caller's table:
 * sinc first, then one of two windows, then optional scaling, and last the zero tail and a
 * mirrored entry, so the order of the steps matters. The Butterworth design is independent of it,
 * and no state is kept between calls.
 */
#include "filter_design.h"

#include <cmath>

double bessel_i0(double x)
{
    double sum = 1, term = 1, half = x / 2;
    for (int k = 1; k < 100000; k++) {
        double t = half / k;
        term *= t * t;
        sum += term;
        // Terms this small are far below double precision and can no longer change the sum; x = 0
        // stops here at once with 1.
        if (term < 1e-21 * sum)
            break;
    }
    return sum;
}

namespace
{

void apply_kaiser(double *table, int64_t m, double beta)
{
    double i0_beta = bessel_i0(beta);
    // Entry 0 is skipped because its window value is exactly 1; i < m keeps the square root's
    // argument positive.
    for (int64_t i = 1; i < m; i++) {
        double x = static_cast<double>(i) / m;
        table[i] *= bessel_i0(beta * std::sqrt(1 - x * x)) / i0_beta;
    }
}

// The Blackman-Nuttall window over the half from its centre to its edge.
void apply_nuttall(double *table, int64_t m)
{
    for (int64_t i = 0; i < m; i++) {
        double x = M_PI * i / m;
        table[i] *= 0.3635819 + 0.4891775 * std::cos(x) + 0.1365995 * std::cos(2 * x) +
                    0.0106411 * std::cos(3 * x);
    }
}

// Unity gain at zero frequency: the taps that meet input samples add to 1.
void normalise_dc(double *table, int64_t m, int64_t q)
{
    double dc = table[0];
    // The table holds one half of a symmetric filter, so each tap except the centre counts twice.
    for (int64_t i = q; i < m; i += q)
        dc += 2 * table[i];
    double inv = 1 / dc;
    for (int64_t i = 0; i < m; i++)
        table[i] *= inv;
}

} // namespace

// Writes table[-1] to table[n], so the caller needs an entry before the pointer. Returns the
// length used, or a negative code with the table untouched.
int64_t design_lowpass(double *table, int64_t n, double r, double beta, int64_t q, bool normalise)
{
    if (n > MAX_WING_LEN)
        return -1;
    if (r <= 0 || r > 1)
        return -2;
    double p = static_cast<double>(q) / r; // entries between zero crossings
    // Cuts the wing at its last whole zero crossing: n = 1000, q = 256, r = 0.8 give p = 320 and m
    // = 960. Below one crossing m is 0.
    auto m = static_cast<int64_t>(std::floor(n / p) * p + 0.5);
    if (m <= 0)
        return -4;
    // The limit of sin(u * r) / u at u = 0, where the loop's formula would divide by zero.
    table[0] = r;
    for (int64_t i = 1; i < m; i++) {
        double u = M_PI * i / q;
        table[i] = std::sin(u * r) / u;
    }
    if (beta > 2)
        apply_kaiser(table, m, beta);
    else
        apply_nuttall(table, m);
    if (normalise)
        normalise_dc(table, m, q);
    for (int64_t i = m; i <= n; i++)
        table[i] = 0;
    // Copied last, so that it mirrors the final value of table[1] after windowing, scaling and
    // zero fill.
    table[-1] = table[1];
    return m;
}

// Feedback terms b1 and b2 are denominator coefficients with a leading 1, so a recursion must
// subtract them. Low-pass and high-pass ignore the bandwidth.
biquad_coefs butterworth(butterworth_kind kind, double frequency, double bandwidth, double rate)
{
    const double sqrt2 = std::sqrt(2.0);
    double d = 2 * std::cos(2 * M_PI * frequency / rate);
    biquad_coefs k{};
    switch (kind) {
    case butterworth_kind::lowpass: {
        // At a quarter of the rate c is 1, giving a0 = 0.293, b1 = 0 and b2 = 0.172.
        double c = 1 / std::tan(M_PI * frequency / rate);
        k.a0 = 1 / (1 + sqrt2 * c + c * c);
        k.a1 = 2 * k.a0;
        k.a2 = k.a0;
        k.b1 = 2 * (1 - c * c) * k.a0;
        k.b2 = (1 - sqrt2 * c + c * c) * k.a0;
        break;
    }
    case butterworth_kind::highpass: {
        double c = std::tan(M_PI * frequency / rate);
        k.a0 = 1 / (1 + sqrt2 * c + c * c);
        k.a1 = -2 * k.a0;
        k.a2 = k.a0;
        k.b1 = 2 * (c * c - 1) * k.a0;
        k.b2 = (1 - sqrt2 * c + c * c) * k.a0;
        break;
    }
    case butterworth_kind::bandpass: {
        // Bandwidth alone sets c; the centre frequency enters only through d.
        double c = 1 / std::tan(M_PI * bandwidth / rate);
        k.a0 = 1 / (1 + c);
        k.a1 = 0;
        k.a2 = -k.a0;
        k.b1 = -c * d * k.a0;
        k.b2 = (c - 1) * k.a0;
        break;
    }
    case butterworth_kind::bandreject: {
        double c = std::tan(M_PI * bandwidth / rate);
        k.a0 = 1 / (1 + c);
        k.a1 = -d * k.a0;
        k.a2 = k.a0;
        k.b1 = k.a1;
        k.b2 = (1 - c) * k.a0;
        break;
    }
    }
    return k;
}
