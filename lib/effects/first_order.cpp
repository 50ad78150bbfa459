// The first-order sections "highp" and "lowp": one pole at e^(-2 pi fc /
// rate), and for "highp" a zero at 1. Each instance filters one channel in
// double precision; unlike the Butterworth sections the recursion continues
// from the clipped output.
#include "../effect_util.h"
#include "../messages.h"
#include "../sound.h"

#include <cmath>

namespace
{

struct first_order_effect {
    const char *name;
    const char *usage;
    const char *label; // of the start refusal
    bool high;
};

constexpr first_order_effect first_order_effects[] = {
    {"highp", "Usage: highp cutoff", "Highpass", true},
    {"lowp", "Usage: lowp cutoff", "Lowpass", false},
};

struct first_order_state {
    float cutoff;
    double a0, a1, b1; // y = a0 x + a1 x[-1] + b1 y[-1]; a1 is 0 for "lowp"
    double in1, out1;
    const first_order_effect *design;
};

// A negative cutoff puts the pole above 1.
template <size_t ROW> int first_order_getopts(effect_instance *e, int argc, char **argv)
{
    first_order_state &st = private_area<first_order_state>(e);
    st = {};
    st.design = &first_order_effects[ROW];
    if (argc < 1 || !arg_float(argv[0], &st.cutoff) || st.cutoff < 0)
        return usage_refusal(e);
    return STATUS_SUCCESS;
}

int first_order_start(effect_instance *e)
{
    first_order_state &st = private_area<first_order_state>(e);
    uint32_t rate = e->ininfo.rate;
    if (st.cutoff > rate / 2) {
        fail("%s: cutoff must be < sample rate / 2 (Nyquest rate)\n", st.design->label);
        return STATUS_EOF;
    }
    st.b1 = std::exp(-2.0 * M_PI * st.cutoff / rate);
    if (st.design->high) {
        st.a0 = (1 + st.b1) * 0.5;
        st.a1 = -(1 + st.b1) * 0.5;
    } else {
        st.a0 = 1 - st.b1;
        st.a1 = 0;
    }
    st.in1 = st.out1 = 0;
    return STATUS_SUCCESS;
}

double clip_to_sample_range(double y)
{
    if (y > 2147483647.0)
        return 2147483647.0;
    if (y < -2147483648.0)
        return -2147483648.0;
    return y;
}

// With a1 = 0 the middle product adds an exact zero, so "lowp" gets the
// same values as from its own two-term sum.
int first_order_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf,
                     size_t *isamp, size_t *osamp)
{
    first_order_state &st = private_area<first_order_state>(e);
    size_t n = take_block(isamp, osamp);
    const double a0 = st.a0, a1 = st.a1, b1 = st.b1;
    double in1 = st.in1, out1 = st.out1;
    for (size_t i = 0; i < n; i++) {
        double x = ibuf[i];
        out1 = clip_to_sample_range(a0 * x + a1 * in1 + b1 * out1);
        in1 = x;
        obuf[i] = static_cast<audio_sample>(out1);
    }
    st.in1 = in1;
    st.out1 = out1;
    return STATUS_SUCCESS;
}

template <size_t ROW> constexpr effect_handler first_order_record()
{
    return {
        .name = first_order_effects[ROW].name,
        .usage = first_order_effects[ROW].usage,
        .flags = 0,
        .getopts = first_order_getopts<ROW>,
        .start = first_order_start,
        .flow = first_order_flow,
        .drain = effect_nothing_drain,
        .stop = effect_nothing,
    };
}

} // namespace

extern const effect_handler highp_effect = first_order_record<0>();
extern const effect_handler lowp_effect = first_order_record<1>();
