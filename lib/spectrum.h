// Spectral helpers of the noise effects, in single precision: a radix-2
// complex FFT, the power spectrum of real data by one half-size transform,
// and the Hann window. Their tables are built once and kept for the run,
// so no call allocates memory; the program is single-threaded, and so are
// these helpers.
#pragma once

#include <cstddef>

// The largest transform: bit-reversal and twiddle tables cover 2^1..2^16.
constexpr size_t FFT_MAX_SIZE = size_t{1} << 16;

enum class fft_direction { forward, inverse };

// Forward: X[k] = sum x[n] e^(-2 pi i k n / N). Inverse: x[n] = (1/N) sum
// X[k] e^(+2 pi i k n / N). im_in may be null (zeros). The outputs must not
// overlap the inputs. False (nothing written) unless n is a power of two
// from 2 to FFT_MAX_SIZE.
bool complex_fft(size_t n, fft_direction direction, const float *re_in, const float *im_in,
                 float *re_out, float *im_out);

// The power of bins 0..n/2 - 1 of the n real values x into p: the pairs
// x[2m] + i x[2m + 1] go through one forward transform of n/2 points and
// are separated into the spectrum of x. Bins 1..n/2 - 1 are |X[k]|^2; p[0]
// holds the powers of bins 0 and n/2 together; p[n/2] is not written.
// work holds n floats. False unless n is a power of two from 4 to
// 2 * FFT_MAX_SIZE.
bool power_spectrum(size_t n, const float *x, float *p, float *work);

// Multiplies data[i] by 0.5 - 0.5 cos(2 pi i / (n - 1)). A window of fewer
// than two values is left as it is.
void hann_window(size_t n, float *data);
