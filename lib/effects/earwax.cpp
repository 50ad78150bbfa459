// "earwax": a fixed 64-tap FIR for 44.1 kHz stereo CD audio that mixes
// each channel with a filtered copy of the other, moving the stereo image
// from inside the head to in front of it on headphones. It works on the
// interleaved stream: even taps act on the same channel, odd taps on the
// other. The end of the input leaves a tail of 63 samples.
#include "../effect_util.h"
#include "../lanes.h"
#include "../messages.h"
#include "../sound.h"

#include <cstdlib>

namespace
{

constexpr int TAPS = 64;
constexpr int TAIL = TAPS - 1;
constexpr int PAIRS = 4; // pairs of outputs computed side by side

// Index 0 applies to the newest sample.
constexpr int EARWAX_COEFS[TAPS] = {
    4,   -6, 4,   -11, -1, -5, 3,  3,   -2,  5,  -5, 0,   9,  1,  6,   3,   //
    -4,  -1, -5,  -3,  -2, -5, -7, 1,   6,   -7, 30, -29, 12, -3, -11, 4,   //
    -3,  7,  -20, 23,  2,  0,  1,  -6,  -14, -5, 15, -18, 6,  7,  15,  -10, //
    -14, 22, -7,  -2,  -4, 9,  6,  -12, 6,   -6, 0,  -11, 0,  -5, 4,   0,   //
};

// The inputs divided by 64, oldest first: the TAIL before the current
// block, then the block. Held as doubles, whose sums of these products are
// exact (far below 2^53), so that they fill the vector lanes.
struct earwax_state {
    double *line;
    int tail_left;
};

int earwax_getopts(effect_instance *e, int argc, char **)
{
    private_area<earwax_state>(e) = {};
    if (argc != 0)
        return usage_refusal(e);
    return STATUS_SUCCESS;
}

int earwax_start(effect_instance *e)
{
    const signal_info &in = e->ininfo;
    if (in.encoding != ENCODING_SIGNED || in.rate != 44100 || in.channels != 2) {
        fail("the earwax effect works only with audio cd (44.1 kHz, twos-complement signed "
             "linear, stereo) samples.\n");
        return STATUS_EOF;
    }
    earwax_state &st = private_area<earwax_state>(e);
    size_t bytes = (TAIL + BUF_SAMPLES) * sizeof(double);
    st.line = static_cast<double *>(calloc(TAIL + BUF_SAMPLES, sizeof(double)));
    if (!st.line) {
        fail("earwax: Cannot malloc %d bytes!\n", static_cast<int>(bytes));
        return STATUS_EOF;
    }
    st.tail_left = TAIL;
    return STATUS_SUCCESS;
}

// Outputs for the newest samples x[0] .. x[2 * P - 1], computed side by
// side in vector lanes, clipped to the sample range: the filter's gain
// reaches 3.3 on anti-phase stereo.
template <int P> void earwax_outputs(const double *x, audio_sample *out)
{
    double2 acc[P] = {};
    for (int k = 0; k < TAPS; k++) {
        const double c = EARWAX_COEFS[k], *older = x - k;
        for (int j = 0; j < P; j++)
            acc[j] += c * load2(older + 2 * j);
    }
    for (int j = 0; j < 2 * P; j++)
        out[j] = to_sample(acc[j / 2][j % 2]);
}

void earwax_output(const double *x, audio_sample *out)
{
    double acc = 0;
    for (int k = 0; k < TAPS; k++)
        acc += EARWAX_COEFS[k] * x[-k];
    *out = to_sample(acc);
}

// n new samples (zeros when ibuf is null) through the line into obuf.
void process(earwax_state &st, const audio_sample *ibuf, audio_sample *obuf, size_t n)
{
    double *block = st.line + TAIL;
    for (size_t i = 0; i < n; i++)
        block[i] = ibuf ? ibuf[i] / 64 : 0;
    size_t i = 0;
    for (; i + 2 * PAIRS <= n; i += 2 * PAIRS)
        earwax_outputs<PAIRS>(block + i, obuf + i);
    for (; i < n; i++)
        earwax_output(block + i, obuf + i);
    for (int k = 0; k < TAIL; k++)
        st.line[k] = st.line[n + k];
}

int earwax_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
                size_t *osamp)
{
    size_t n = take_block(isamp, osamp);
    if (n > BUF_SAMPLES)
        *isamp = *osamp = n = BUF_SAMPLES;
    process(private_area<earwax_state>(e), ibuf, obuf, n);
    return STATUS_SUCCESS;
}

// The responses to 63 further zero inputs; the last is always 0 because
// the last coefficient is.
int earwax_drain(effect_instance *e, audio_sample *obuf, size_t *osamp)
{
    earwax_state &st = private_area<earwax_state>(e);
    size_t n = *osamp < static_cast<size_t>(st.tail_left) ? *osamp : st.tail_left;
    process(st, nullptr, obuf, n);
    st.tail_left -= static_cast<int>(n);
    *osamp = n;
    return st.tail_left > 0 ? STATUS_SUCCESS : STATUS_EOF;
}

int earwax_stop(effect_instance *e)
{
    earwax_state &st = private_area<earwax_state>(e);
    release(st.line);
    return STATUS_SUCCESS;
}

} // namespace

extern const effect_handler earwax_effect = {
    .name = "earwax",
    .usage = "Usage: The earwax filtering effect takes no options",
    .flags = EFFECT_MCHAN,
    .getopts = earwax_getopts,
    .start = earwax_start,
    .flow = earwax_flow,
    .drain = earwax_drain,
    .stop = earwax_stop,
};
