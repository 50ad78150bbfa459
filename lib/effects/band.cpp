// "band": a two-pole resonator at a centre frequency, its poles at radius
// e^(-pi width / rate). The gain is set for unity response at the centre
// for tones, or with "-n" for unity power gain on noise. One channel per
// instance, full 32-bit values in double precision.
#include "../effect_util.h"
#include "../messages.h"
#include "../sound.h"

#include <cmath>
#include <cstring>

namespace
{

struct band_state {
    float center, width; // Hz
    double gain, coef1, coef2;
    double out1, out2; // the last two outputs, unclipped, newest first
    int16_t noise;
};

// A width that is not above 0 puts the poles on or outside the unit circle.
int band_getopts(effect_instance *e, int argc, char **argv)
{
    band_state &st = private_area<band_state>(e);
    st = {};
    if (argc >= 1 && strcmp(argv[0], "-n") == 0) {
        st.noise = 1;
        argc--;
        argv++;
    }
    if (argc < 1 || !arg_float(argv[0], &st.center))
        return usage_refusal(e);
    st.width = st.center * 0.5f;
    if (argc >= 2 && !arg_float(argv[1], &st.width))
        return usage_refusal(e);
    if (!(st.width > 0))
        return usage_refusal(e);
    return STATUS_SUCCESS;
}

// coef1^2 / (4 coef2), which tends to 0 with coef2: a width so large that
// coef2 underflows to 0 would make it 0 / 0.
double pole_term(double coef1, double coef2)
{
    return coef2 > 0 ? coef1 * coef1 / (4.0 * coef2) : 0.0;
}

int band_start(effect_instance *e)
{
    band_state &st = private_area<band_state>(e);
    uint32_t rate = e->ininfo.rate;
    if (st.center > rate / 2) {
        fail("Band: center must be < minimum data rate/2\n");
        return STATUS_EOF;
    }
    st.coef2 = std::exp(-2.0 * M_PI * st.width / rate);
    st.coef1 = (-4.0 * st.coef2 / (1.0 + st.coef2)) * std::cos(2.0 * M_PI * st.center / rate);
    if (st.noise)
        st.gain = std::sqrt(((1.0 + st.coef2) * (1.0 + st.coef2) - st.coef1 * st.coef1) *
                            (1.0 - st.coef2) / (1.0 + st.coef2));
    else
        st.gain = (1.0 - st.coef2) * std::sqrt(1.0 - pole_term(st.coef1, st.coef2));
    st.out1 = st.out2 = 0;
    return STATUS_SUCCESS;
}

int band_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
              size_t *osamp)
{
    band_state &st = private_area<band_state>(e);
    size_t n = take_block(isamp, osamp);
    const double gain = st.gain, coef1 = st.coef1, coef2 = st.coef2;
    double out1 = st.out1, out2 = st.out2;
    for (size_t i = 0; i < n; i++) {
        double y = gain * ibuf[i] - coef1 * out1 - coef2 * out2;
        out2 = out1;
        out1 = y;
        obuf[i] = to_sample(y);
    }
    st.out1 = out1;
    st.out2 = out2;
    return STATUS_SUCCESS;
}

} // namespace

extern const effect_handler band_effect = {
    .name = "band",
    .usage = "Usage: band [ -n ] center [ width ]",
    .flags = 0,
    .getopts = band_getopts,
    .start = band_start,
    .flow = band_flow,
    .drain = effect_nothing_drain,
    .stop = effect_nothing,
};
