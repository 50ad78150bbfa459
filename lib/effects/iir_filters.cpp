// The second-order Butterworth sections "lowpass", "highpass", "bandpass"
// and "bandreject": one state shape, one option reader and one flow for all
// four, the design taken from the record's row of one table. Each instance
// filters one channel on the full 32-bit value in double precision; the
// recursion continues from the unclipped outputs.
#include "../effect_util.h"
#include "../filter_design.h"
#include "../messages.h"
#include "../sound.h"

namespace
{

// Parses one or two numbers, turns them into biquad coefficients and runs each sample through that
// recursion. Option reading zeroes the private state and stores the numbers beside a pointer to
// the table row; start checks them against the input rate, computes the coefficients and clears
// the history; flow carries the history from block to block. Start therefore depends on the
// options having been read, and flow on start.
struct butterworth_effect {
    const char *name;
    const char *usage;
    butterworth_kind kind;
    bool has_bandwidth;
};

// The row order is fixed by the ROW arguments of the records at the end: row 2 must stay
// "bandpass" for bandpass_effect.
constexpr butterworth_effect butterworth_effects[] = {
    {"lowpass", "Usage: lowpass FREQUENCY", butterworth_kind::lowpass, false},
    {"highpass", "Usage: highpass FREQUENCY", butterworth_kind::highpass, false},
    {"bandpass", "Usage: bandpass FREQUENCY BANDWIDTH", butterworth_kind::bandpass, true},
    {"bandreject", "Usage: bandreject FREQUENCY BANDWIDTH", butterworth_kind::bandreject, true},
};

struct butterworth_state {
    double in1, in2;   // the last two inputs, newest first
    double out1, out2; // the last two outputs, unclipped
    biquad_coefs k;
    double frequency;
    // Stays 0 for the rows without a bandwidth, and is still passed to butterworth() for them.
    double bandwidth;
    const butterworth_effect *design;
};

int read_options(effect_instance *e, const butterworth_effect &design, int argc, char **argv)
{
    butterworth_state &st = private_area<butterworth_state>(e);
    st = {};
    // Set before any check, since the messages below and in start take the effect's name from it.
    st.design = &design;
    if (argc != (st.design->has_bandwidth ? 2 : 1))
        return usage_refusal(e);
    if (!arg_double(argv[0], &st.frequency)) {
        fail("%s: illegal frequency", st.design->name);
        return STATUS_EOF;
    }
    if (st.design->has_bandwidth && !arg_double(argv[1], &st.bandwidth)) {
        fail("%s: illegal bandwidth", st.design->name);
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

// Outside (0, rate / 2) the sections are unstable or undefined.
bool below_half_rate(double value, uint32_t rate)
{
    // Dividing by 2.0 keeps the half: at rate 11025 the limit is 5512.5, not 5512. A NaN fails
    // both comparisons and is refused.
    return value > 0 && value < rate / 2.0;
}

template <size_t ROW> int butterworth_getopts(effect_instance *e, int argc, char **argv)
{
    return read_options(e, butterworth_effects[ROW], argc, argv);
}

// The range checks wait until here because they need the input rate, which the option reader does
// not use.
int butterworth_start(effect_instance *e)
{
    butterworth_state &st = private_area<butterworth_state>(e);
    uint32_t rate = e->ininfo.rate;
    if (!below_half_rate(st.frequency, rate)) {
        fail("%s: illegal frequency", st.design->name);
        return STATUS_EOF;
    }
    if (st.design->has_bandwidth && !below_half_rate(st.bandwidth, rate)) {
        fail("%s: illegal bandwidth", st.design->name);
        return STATUS_EOF;
    }
    st.k = butterworth(st.design->kind, st.frequency, st.bandwidth, rate);
    st.in1 = st.in2 = st.out1 = st.out2 = 0;
    return STATUS_SUCCESS;
}

int butterworth_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf,
                     size_t *isamp, size_t *osamp)
{
    butterworth_state &st = private_area<butterworth_state>(e);
    size_t n = take_block(isamp, osamp);
    const biquad_coefs k = st.k;
    double in1 = st.in1, in2 = st.in2, out1 = st.out1, out2 = st.out2;
    for (size_t i = 0; i < n; i++) {
        double x = ibuf[i];
        // The feedback terms are subtracted, so b1 and b2 carry the signs of the denominator 1 +
        // b1/z + b2/z^2.
        double y = k.a0 * x + k.a1 * in1 + k.a2 * in2 - k.b1 * out1 - k.b2 * out2;
        // The older value moves first; storing x in in1 before this would lose the previous input.
        in2 = in1;
        in1 = x;
        out2 = out1;
        out1 = y;
        obuf[i] = to_sample(y);
    }
    // Without this write-back the next block would start from stale history and click at the
    // boundary.
    st.in1 = in1;
    st.in2 = in2;
    st.out1 = out1;
    st.out2 = out2;
    return STATUS_SUCCESS;
}

template <size_t ROW> constexpr effect_handler butterworth_record()
{
    return {
        .name = butterworth_effects[ROW].name,
        .usage = butterworth_effects[ROW].usage,
        .flags = 0,
        .getopts = butterworth_getopts<ROW>,
        .start = butterworth_start,
        .flow = butterworth_flow,
        .drain = effect_nothing_drain,
        .stop = effect_nothing,
    };
}

} // namespace

extern const effect_handler lowpass_effect = butterworth_record<0>();
extern const effect_handler highpass_effect = butterworth_record<1>();
extern const effect_handler bandpass_effect = butterworth_record<2>();
extern const effect_handler bandreject_effect = butterworth_record<3>();
