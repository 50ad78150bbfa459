// Filter design shared by the effects: the windowed-sinc low-pass wing of
// the band-limited converters and the FIR band filter, and the prewarped
// bilinear second-order Butterworth sections of the recursive filters.
#pragma once

#include <cstdint>

// The longest wing a windowed-sinc table may have.
constexpr int64_t MAX_WING_LEN = 10240;
// The Bessel series overflows a double for larger Kaiser parameters.
constexpr double MAX_KAISER_BETA = 700.0;

// Modified Bessel function of order zero by its power series, summed until
// a term falls below 1e-21 of the sum.
double bessel_i0(double x);

// Fills table[0..n] and table[-1] with one wing of the low-pass filter of
// cutoff r (a fraction of half the rate), q entries per zero crossing,
// Kaiser-windowed with beta above 2, else Nuttall-windowed. With normalise
// the entries that meet input samples add up to a gain of 1 at zero
// frequency. Returns the number m of entries before the zero padding
// (table[m..n] are 0), or -1 for n above MAX_WING_LEN, -2 for r outside
// (0, 1], -4 when not one zero crossing fits.
int64_t design_lowpass(double *table, int64_t n, double r, double beta, int64_t q, bool normalise);

// y = a0 x + a1 x[-1] + a2 x[-2] - b1 y[-1] - b2 y[-2]
struct biquad_coefs {
    double a0, a1, a2, b1, b2;
};

enum class butterworth_kind { lowpass, highpass, bandpass, bandreject };

// A second-order Butterworth section at frequency (and bandwidth, for the
// band kinds) in Hz, for the given rate. The arguments must lie strictly
// between 0 and half the rate.
biquad_coefs butterworth(butterworth_kind kind, double frequency, double bandwidth, double rate);
