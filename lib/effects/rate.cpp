// "rate": the fast converter. Each output interpolates linearly between the
// two input samples around its position; the position advances by a 16.16
// fixed-point step of input rate / output rate per output sample.
#include "../effect_util.h"
#include "../messages.h"
#include "../sound.h"

#include <cstdint>

namespace
{

constexpr uint32_t MAX_RATE = 65535; // the step must fit 16.16 fixed point

struct rate_state {
    // Position of the next output in input samples: whole part counted
    // from the start of the stream (64 bits, so long streams do not wrap)
    // and the fraction in 1/65536.
    uint32_t pos_frac;
    uint64_t pos_int;
    uint32_t step_frac;
    uint32_t step_int;
    uint64_t in_count;        // input samples taken so far
    audio_sample prev_sample; // input sample in_count - 1
};

int rate_getopts(effect_instance *, int argc, char **)
{
    if (argc != 0) {
        fail("Rate effect takes no options.");
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

int rate_start(effect_instance *e)
{
    rate_state &st = private_area<rate_state>(e);
    uint32_t in_rate = e->ininfo.rate, out_rate = e->outinfo.rate;
    if (check_rate_change(e, "Input and Output rates must be different to use rate effect") !=
        STATUS_SUCCESS)
        return STATUS_EOF;
    if (in_rate > MAX_RATE || out_rate > MAX_RATE) {
        fail("rate effect can only handle rates <= 65535");
        return STATUS_EOF;
    }
    if (e->ininfo.size == SIZE_DWORD || e->ininfo.size == SIZE_DDWORD)
        warn("rate effect reduces data to 16 bits");
    st = rate_state{};
    auto step = static_cast<uint32_t>(static_cast<double>(in_rate) / out_rate * 65536.0);
    st.step_frac = step & 0xffff;
    st.step_int = step >> 16;
    return STATUS_SUCCESS;
}

int rate_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
              size_t *osamp)
{
    rate_state &st = private_area<rate_state>(e);
    size_t in_len = *isamp, out_len = *osamp;
    size_t i = 0, o = 0;
    if (in_len == 0 || out_len == 0) {
        *isamp = *osamp = 0;
        return STATUS_SUCCESS;
    }
    // Locals keep the loop free of stores through the private area.
    uint64_t pos_int = st.pos_int, in_count = st.in_count;
    uint32_t pos_frac = st.pos_frac;
    audio_sample prev = st.prev_sample;
    while (i < in_len) {
        // Take input up to the sample just before the position; the output
        // also needs the sample after it, which stays in the block.
        while (in_count <= pos_int && i < in_len) {
            prev = ibuf[i++];
            in_count++;
        }
        if (i == in_len)
            break;
        double f = pos_frac / 65536.0;
        obuf[o++] = to_sample((1.0 - f) * prev + f * ibuf[i]);
        uint32_t frac = pos_frac + st.step_frac;
        pos_int += st.step_int + (frac >> 16);
        pos_frac = frac & 0xffff;
        if (o == out_len)
            break;
    }
    st.pos_int = pos_int;
    st.pos_frac = pos_frac;
    st.in_count = in_count;
    st.prev_sample = prev;
    *isamp = i;
    *osamp = o;
    return STATUS_SUCCESS;
}

} // namespace

extern const effect_handler rate_effect = {
    .name = "rate",
    .usage = "Usage: Rate effect takes no options",
    .flags = EFFECT_RATE,
    .getopts = rate_getopts,
    .start = rate_start,
    .flow = rate_flow,
    .drain = effect_nothing_drain,
    .stop = effect_nothing,
};
