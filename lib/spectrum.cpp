// The transforms are decimation in time: the inputs are placed in
// bit-reversed order, then blocks of 2, 4, ..., N are combined by
// butterflies. The twiddle factors of a block follow the three-term
// recurrence c_k = 2 cos(d) c_(k-1) - c_(k-2) in single precision, started
// at -2d and -d; the values it gives never change, so each block size keeps
// them in a table the first time it is used rather than running the
// recurrence in every block.
#include "spectrum.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace
{

constexpr unsigned MAX_BITS = 16;

// Bit reversal over 16 bits; for 2^b points the index is shifted right by
// 16 - b.
const uint16_t *bit_reversal()
{
    static const std::array<uint16_t, FFT_MAX_SIZE> table = [] {
        std::array<uint16_t, FFT_MAX_SIZE> t{};
        for (uint32_t i = 0; i < FFT_MAX_SIZE; i++) {
            uint32_t r = 0;
            for (unsigned b = 0; b < MAX_BITS; b++)
                r |= ((i >> b) & 1u) << (MAX_BITS - 1 - b);
            t[i] = static_cast<uint16_t>(r);
        }
        return t;
    }();
    return table.data();
}

// The twiddles of a block of 2h points sit at [h, 2h) of each table.
struct twiddle_tables {
    std::array<float, FFT_MAX_SIZE> re, im;
    bool built[MAX_BITS + 1];
};

twiddle_tables tables[2];

void build_twiddles(twiddle_tables &t, unsigned bits, bool inverse)
{
    const uint32_t block = uint32_t{1} << bits, half = block / 2;
    const double delta = (inverse ? 2 * M_PI : -2 * M_PI) / block;
    const auto w = static_cast<float>(2 * cos(delta));
    auto c2 = static_cast<float>(cos(-2 * delta)), c1 = static_cast<float>(cos(-delta));
    auto s2 = static_cast<float>(sin(-2 * delta)), s1 = static_cast<float>(sin(-delta));
    for (uint32_t k = 0; k < half; k++) {
        float c0 = w * c1 - c2, s0 = w * s1 - s2;
        c2 = c1;
        c1 = c0;
        s2 = s1;
        s1 = s0;
        t.re[half + k] = c0;
        t.im[half + k] = s0;
    }
    t.built[bits] = true;
}

unsigned log2_of_power(size_t n)
{
    if (n < 2 || n > FFT_MAX_SIZE || (n & (n - 1)) != 0)
        return 0;
    unsigned bits = 0;
    while ((size_t{1} << bits) < n)
        bits++;
    return bits;
}

// The transform of n = 2^bits points whose inputs are stride apart.
void transform(unsigned bits, bool inverse, const float *re_in, const float *im_in, size_t stride,
               float *re, float *im)
{
    const size_t n = size_t{1} << bits;
    const uint16_t *reversal = bit_reversal();
    const unsigned shift = MAX_BITS - bits;
    for (size_t i = 0; i < n; i++) {
        size_t j = reversal[i] >> shift;
        re[j] = re_in[i * stride];
        im[j] = im_in ? im_in[i * stride] : 0.0f;
    }
    twiddle_tables &t = tables[inverse ? 1 : 0];
    for (unsigned b = 1; b <= bits; b++) {
        if (!t.built[b])
            build_twiddles(t, b, inverse);
        const size_t half = size_t{1} << (b - 1), block = half * 2;
        const float *wr = t.re.data() + half, *wi = t.im.data() + half;
        for (size_t i = 0; i < n; i += block) {
            float *ar = re + i, *ai = im + i, *br = re + i + half, *bi = im + i + half;
            for (size_t k = 0; k < half; k++) {
                float tr = wr[k] * br[k] - wi[k] * bi[k];
                float ti = wr[k] * bi[k] + wi[k] * br[k];
                br[k] = ar[k] - tr;
                bi[k] = ai[k] - ti;
                ar[k] += tr;
                ai[k] += ti;
            }
        }
    }
    if (inverse) {
        const auto scale = static_cast<float>(n);
        for (size_t i = 0; i < n; i++) {
            re[i] /= scale;
            im[i] /= scale;
        }
    }
}

float hann_value(size_t i, size_t n)
{
    return static_cast<float>(
        0.5 - 0.5 * cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1)));
}

} // namespace

bool complex_fft(size_t n, fft_direction direction, const float *re_in, const float *im_in,
                 float *re_out, float *im_out)
{
    unsigned bits = log2_of_power(n);
    if (bits == 0)
        return false;
    transform(bits, direction == fft_direction::inverse, re_in, im_in, 1, re_out, im_out);
    return true;
}

bool power_spectrum(size_t n, const float *x, float *p, float *work)
{
    const size_t h = n / 2;
    unsigned bits = n % 2 == 0 ? log2_of_power(h) : 0;
    if (bits == 0 || h < 2)
        return false;
    float *zr = work, *zi = work + h;
    transform(bits, false, x, x + 1, 2, zr, zi);
    // Z[i] and Z[h - i] together give X[i] and X[h - i]: the even and odd
    // halves of x, combined with the rotation e^(-i theta k) of the forward
    // transform.
    const auto theta = static_cast<float>(M_PI / static_cast<double>(h));
    const float s = sinf(0.5f * theta);
    const float wpr = -2.0f * s * s, wpi = -sinf(theta);
    float wr = 1.0f + wpr, wi = wpi;
    for (size_t i = 1; i < h / 2; i++) {
        const size_t m = h - i;
        float h1r = (zr[i] + zr[m]) / 2, h1i = (zi[i] - zi[m]) / 2;
        float h2r = (zi[i] + zi[m]) / 2, h2i = -(zr[i] - zr[m]) / 2;
        float ar = h1r + wr * h2r - wi * h2i, ai = h1i + wr * h2i + wi * h2r;
        float br = h1r - wr * h2r + wi * h2i, bi = -h1i + wr * h2i + wi * h2r;
        p[i] = ar * ar + ai * ai;
        p[m] = br * br + bi * bi;
        float next = wr * wpr - wi * wpi + wr;
        wi = wi * wpr + wr * wpi + wi;
        wr = next;
    }
    const float dc = zr[0] + zi[0], nyquist = zr[0] - zi[0];
    p[0] = dc * dc + nyquist * nyquist;
    p[h / 2] = zr[h / 2] * zr[h / 2] + zi[h / 2] * zi[h / 2];
    return true;
}

void hann_window(size_t n, float *data)
{
    // The table of the last window size used (the noise effects use one).
    static std::array<float, FFT_MAX_SIZE> table;
    static size_t table_size = 0;
    if (n < 2)
        return;
    if (n > FFT_MAX_SIZE) {
        for (size_t i = 0; i < n; i++)
            data[i] *= hann_value(i, n);
        return;
    }
    if (table_size != n) {
        for (size_t i = 0; i < n; i++)
            table[i] = hann_value(i, n);
        table_size = n;
    }
    for (size_t i = 0; i < n; i++)
        data[i] *= table[i];
}
