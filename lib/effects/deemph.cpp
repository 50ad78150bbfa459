// "deemph": the fixed first-order shelf that undoes the 50/15 us
// pre-emphasis of CD audio, designed for 44.1 kHz 16-bit signed samples.
// One channel per instance; results are rounded half away from zero.
#include "../effect_util.h"
#include "../messages.h"
#include "../sound.h"

#include <cmath>

namespace
{

// y = A0 x + A1 x[-1] - B1 y[-1]
constexpr double A0 = 0.45995451989513153;
constexpr double A1 = -0.08782333709141937;
constexpr double B1 = -0.6278688171962878;

struct deemph_state {
    int in1;     // the previous input
    double out1; // the previous output before rounding
};

int deemph_getopts(effect_instance *e, int argc, char **)
{
    private_area<deemph_state>(e) = {};
    if (argc != 0)
        return usage_refusal(e);
    return STATUS_SUCCESS;
}

int deemph_start(effect_instance *e)
{
    const signal_info &in = e->ininfo;
    if (in.size != SIZE_WORD || in.encoding != ENCODING_SIGNED || in.rate != 44100) {
        fail("The deemphasis effect works only with audio cd like samples.\nThe input format "
             "however has %d Hz sample rate and %d-byte%s signed linearly coded samples.",
             static_cast<int>(in.rate), in.size, in.encoding != ENCODING_SIGNED ? ", but not" : "");
        return STATUS_EOF;
    }
    private_area<deemph_state>(e) = {};
    return STATUS_SUCCESS;
}

// y + 0.5 truncated above 0, y - 0.5 below: without a branch, which noise
// would mispredict half the time.
audio_sample round_half_away(double y)
{
    return to_sample(y + std::copysign(0.5, y));
}

int deemph_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
                size_t *osamp)
{
    deemph_state &st = private_area<deemph_state>(e);
    size_t n = take_block(isamp, osamp);
    int in1 = st.in1;
    double out1 = st.out1;
    for (size_t i = 0; i < n; i++) {
        out1 = A0 * ibuf[i] + A1 * in1 - B1 * out1;
        in1 = ibuf[i];
        obuf[i] = round_half_away(out1);
    }
    st.in1 = in1;
    st.out1 = out1;
    return STATUS_SUCCESS;
}

} // namespace

extern const effect_handler deemph_effect = {
    .name = "deemph",
    .usage = "Usage: Deemphasis filtering effect takes no options",
    .flags = 0,
    .getopts = deemph_getopts,
    .start = deemph_start,
    .flow = deemph_flow,
    .drain = effect_nothing_drain,
    .stop = effect_nothing,
};
