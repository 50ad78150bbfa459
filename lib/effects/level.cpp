// Level effects that treat every sample alone: "vol" (gain with an optional
// peak limiter), "dcshift" (a constant offset with an optional limiter),
// "mask" (triangular noise sized to the output's sample width) and "copy".
// All see the interleaved samples of every channel.
#include "../effect_util.h"
#include "../messages.h"
#include "../sound.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace
{

// Scales, shifts, adds noise to or copies samples one by one, with no memory of earlier samples.
// For "vol" and "dcshift" the option reader fills one level_state, start resets its counters,
// level_flow picks a plain or a limited loop for the block, and stop turns the counters into
// warnings. Their arithmetic runs in double, so a result may pass the 32-bit range before
// to_sample brings it back. "mask" and "copy" use no private state.
constexpr double FULL_SCALE = 2147483648.0; // 2^31

// The state of "vol" and "dcshift": level is the gain or the shift.
struct level_state {
    // For "vol" a plain amplitude factor, whatever type was entered; for "dcshift" a fraction of
    // full scale, so 0.5 moves a sample by 2^30.
    float level;
    int use_limiter;
    // In sample units, derived from level and limiter_gain by the option readers; it has meaning
    // only while use_limiter is set.
    float limiter_threshold;
    float limiter_gain;
    int64_t limited_count;
    // Advanced only by the limited loops, as the base of the percentage in warn_limited.
    int64_t total_processed;
    int64_t clip_count;
};

const char *const VOL_USAGE =
    "Usage: vol gain [ type [ limitergain ] ]       (default type=amplitude: 1.0 is constant, "
    "<0.0 change phase;\n       type=power 1.0 is constant; type=dB: 0.0 is constant, +6 "
    "doubles ampl.)\n       The peak limiter has a gain much less than 1.0 (ie 0.05 or 0.02) "
    "which is only\n       used on peaks to prevent clipping. (default is no limiter)";
const char *const DCSHIFT_USAGE =
    "Usage: dcshift shift [ limitergain ]\n       The peak limiter has a gain much less than "
    "1.0 (ie 0.05 or 0.02) which is only\n       used on peaks to prevent clipping. (default "
    "is no limiter)";
const char *const MASK_USAGE = "Usage: Mask effect takes no options";
const char *const COPY_USAGE = "Usage: Copy effect takes no options";

// Clips to the sample range, counting the values beyond full scale; a value
// in (2147483647, 2^31] becomes the largest sample uncounted.
inline audio_sample clip_counted(double y, int64_t &clipped)
{
    // The two comparisons exclude each other, so a sample adds 0 or 1, without a branch.
    clipped += (y > FULL_SCALE) | (y < -FULL_SCALE);
    return to_sample(y);
}

// Stop of "vol" and "dcshift": the limiter and clip warnings.
void warn_limited(const char *name, const level_state &st)
{
    // Also guards the division: a limited sample implies that its block was already added to
    // total_processed, so the divisor is above zero past this point.
    if (st.limited_count == 0)
        return;
    double share =
        100.0 * static_cast<double>(st.limited_count) / static_cast<double>(st.total_processed);
    // The share is truncated, not rounded: 3 limited values out of 200 are 1.5 percent and print
    // as 1.
    warn("%s limited %lld values (%d percent).", name, static_cast<long long>(st.limited_count),
         static_cast<int>(share));
}

// Start of "vol" and "dcshift": a channel-count difference is only a
// warning, a rate difference a failure.
int start_level(effect_instance *e, const char *name)
{
    check_same_channels(e, name, false);
    if (check_same_rate(e, name) != 0)
        return STATUS_EOF;
    level_state &st = private_area<level_state>(e);
    // Only the counters are reset here; the level and limiter settings from the option reader must
    // survive.
    st.limited_count = st.total_processed = st.clip_count = 0;
    return STATUS_SUCCESS;
}

using level_block = void (*)(level_state &st, const audio_sample *in, audio_sample *out, size_t n);

// Flow of "vol" and "dcshift": the limiter's loop only when it is on.
template <level_block Plain, level_block Limited>
int level_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
               size_t *osamp)
{
    level_state &st = private_area<level_state>(e);
    size_t n = take_block(isamp, osamp);
    // Tested once per block rather than per sample; the setting does not change after the options
    // are read.
    if (st.use_limiter)
        Limited(st, ibuf, obuf, n);
    else
        Plain(st, ibuf, obuf, n);
    return STATUS_SUCCESS;
}

// "vol"

float gain_from_type(float gain, char type)
{
    // Looks at the first letter only, in either case. A dB value of 6 gives exp(0.6908), about
    // 1.995; any letter other than d or p leaves the value as an amplitude.
    if (type == 'd' || type == 'D')
        return static_cast<float>(exp(gain * static_cast<double>(0.115129255f)));
    // The root is taken of the magnitude and the sign put back, so a power of -4 becomes a gain of
    // -2 and still inverts the phase.
    if (type == 'p' || type == 'P')
        return gain > 0 ? sqrtf(gain) : -sqrtf(-gain);
    return gain;
}

int vol_getopts(effect_instance *e, int argc, char **argv)
{
    level_state &st = private_area<level_state>(e);
    st = {};
    st.level = 1.0f;
    if (argc >= 1 && !arg_float(argv[0], &st.level))
        return usage_refusal(e);
    if (argc >= 2) {
        st.level = gain_from_type(st.level, argv[1][0]);
        // A large dB value such as 800 leaves the float range in the exponential, so the converted
        // level has to be checked again.
        if (!is_finite(st.level))
            return usage_refusal(e);
    }
    if (argc >= 3) {
        // The limiter needs a magnitude of at least 1 and a limiter gain strictly between 0 and 1.
        // Together they keep the divisor below positive and the threshold no higher than full
        // scale.
        float magnitude = fabsf(st.level);
        if (magnitude < 1.0f || !arg_float(argv[2], &st.limiter_gain) ||
            !(st.limiter_gain > 0 && st.limiter_gain < 1.0f))
            return usage_refusal(e);
        st.use_limiter = 1;
        // The threshold is where the amplified line and the limiter's line meet, so the output has
        // no jump there. With gain 2 and limiter gain 0.05 it is 0.95 / 1.95 = 0.487 of full
        // scale, and both lines give 0.974.
        st.limiter_threshold =
            static_cast<float>(FULL_SCALE * (1 - st.limiter_gain) / (magnitude - st.limiter_gain));
    }
    return STATUS_SUCCESS;
}

int vol_start(effect_instance *e)
{
    return start_level(e, "VOL");
}

void vol_plain(level_state &st, const audio_sample *in, audio_sample *out, size_t n)
{
    // Widened to double because a float product would keep only 24 bits of a 32-bit sample.
    const double gain = st.level;
    int64_t clipped = 0;
    for (size_t i = 0; i < n; i++)
        out[i] = clip_counted(gain * in[i], clipped);
    st.clip_count += clipped;
}

void vol_limited(level_state &st, const audio_sample *in, audio_sample *out, size_t n)
{
    const double gain = st.level, threshold = st.limiter_threshold, g = st.limiter_gain;
    st.total_processed += static_cast<int64_t>(n);
    for (size_t i = 0; i < n; i++) {
        double x = in[i], y;
        if (x > threshold) {
            // Above the threshold the distance to full scale shrinks by g: with g = 0.05, an input
            // at 0.75 of full scale comes out at 1 - 0.25 * 0.05 = 0.9875.
            y = FULL_SCALE - (FULL_SCALE - x) * g;
            st.limited_count++;
        } else if (x < -threshold) {
            // The mirror image for negative input: -0.75 of full scale gives -0.9875, and -2^31
            // maps to itself.
            y = -(FULL_SCALE - (x + FULL_SCALE) * g);
            if (y < -FULL_SCALE)
                y = -FULL_SCALE;
            st.limited_count++;
        } else {
            y = x * gain;
        }
        out[i] = clip_counted(y, st.clip_count);
    }
}

int vol_stop(effect_instance *e)
{
    const level_state &st = private_area<level_state>(e);
    warn_limited("VOL", st);
    // The gain shown is the converted amplitude factor, so an entered +6 dB appears as about
    // 1.995.
    if (st.clip_count != 0)
        warn("VOL clipped %lld values, amplitude gain=%f too high...",
             static_cast<long long>(st.clip_count), static_cast<double>(st.level));
    return STATUS_SUCCESS;
}

// "dcshift"

int dcshift_getopts(effect_instance *e, int argc, char **argv)
{
    level_state &st = private_area<level_state>(e);
    st = {};
    st.level = 1.0f;
    if (argc < 1 || !arg_float(argv[0], &st.level))
        return usage_refusal(e);
    if (argc >= 2) {
        if (!arg_float(argv[1], &st.limiter_gain))
            return usage_refusal(e);
        st.use_limiter = 1;
        // The magnitude of the shift is used, so one threshold serves both directions: a shift of
        // -0.05 with limiter gain 0.02 gives 0.97 of the largest sample.
        st.limiter_threshold =
            static_cast<float>((1 - (fabsf(st.level) - st.limiter_gain)) * 2147483647.0);
    }
    return STATUS_SUCCESS;
}

int dcshift_start(effect_instance *e)
{
    return start_level(e, "DCSHIFT");
}

void dcshift_plain(level_state &st, const audio_sample *in, audio_sample *out, size_t n)
{
    // The shift in sample units: 0.25 becomes 536870912. Being a double, the sum below cannot
    // overflow as a 32-bit addition could.
    const double offset = st.level * FULL_SCALE;
    int64_t clipped = 0;
    for (size_t i = 0; i < n; i++)
        out[i] = clip_counted(in[i] + offset, clipped);
    st.clip_count += clipped;
}

// A limited sample is pressed into a band of about the limiter gain just
// beyond the threshold, on the side the shift moves towards.
void dcshift_limited(level_state &st, const audio_sample *in, audio_sample *out, size_t n)
{
    const float shift = st.level, t = st.limiter_threshold, g = st.limiter_gain;
    const float span = static_cast<float>(FULL_SCALE) - t;
    const double offset = shift * FULL_SCALE;
    st.total_processed += static_cast<int64_t>(n);
    for (size_t i = 0; i < n; i++) {
        double x = in[i], y;
        float xf = static_cast<float>(in[i]);
        // Only the side the shift moves towards is limited; the opposite peaks move away from
        // their edge. A shift of zero fails both tests, so the limiter then never acts.
        if (shift > 0 && x > t) {
            y = t + (xf - t) * g / span + shift;
            st.limited_count++;
        } else if (shift < 0 && x < -t) {
            y = -t + (xf + t) * g / span + shift;
            st.limited_count++;
        } else {
            y = x + offset;
        }
        out[i] = clip_counted(y, st.clip_count);
    }
}

int dcshift_stop(effect_instance *e)
{
    const level_state &st = private_area<level_state>(e);
    warn_limited("DCSHIFT", st);
    // Both formats take the same two arguments in the same order, so a change to one must be made
    // to the other.
    if (st.clip_count != 0)
        warn(st.level > 0 ? "DCSHIFT clipped %lld values, dcshift=%f too high..."
                          : "DCSHIFT clipped %lld values, dcshift=%f too low...",
             static_cast<long long>(st.clip_count), static_cast<double>(st.level));
    return STATUS_SUCCESS;
}

// "mask" and "copy"

int mask_getopts(effect_instance *e, int argc, char **)
{
    if (argc > 0)
        return usage_refusal(e);
    seed_random();
    return STATUS_SUCCESS;
}

// The noise step for the output's sample width: one step of its smallest
// word, or 0 when the words are too fine for the noise to matter.
int mask_scale(const signal_info &out)
{
    // The encoding is tested before the size, so a companded format gets 16 even when its words
    // are one byte wide.
    switch (out.encoding) {
    case ENCODING_ULAW:
    case ENCODING_ALAW:
    case ENCODING_INV_ULAW:
    case ENCODING_INV_ALAW:
        return 16;
    default:
        break;
    }
    if (out.size == SIZE_BYTE)
        return 256;
    if (out.size == SIZE_WORD)
        return 1;
    return 0;
}

int mask_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
              size_t *osamp)
{
    size_t n = take_block(isamp, osamp);
    // The output's format decides the noise, not the input's, since the noise is meant for the
    // words finally written.
    int k = mask_scale(e->outinfo);
    if (k == 0) {
        // memmove, unlike memcpy, allows the two buffers to overlap or be the same.
        memmove(obuf, ibuf, n * sizeof *obuf);
        return STATUS_SUCCESS;
    }
    for (size_t i = 0; i < n; i++) {
        // The remainder keeps each draw in 0 to 32767 even where RAND_MAX is larger; the centring
        // below relies on that range.
        int r1 = rand() % 32768;
        int r2 = rand() % 32768;
        // The sum of two even draws is triangular, and subtracting 32767 centres it on zero, from
        // -32767 to 32767. With k = 1 the factor 1.44 makes the peak about 47184, or 0.72 of a
        // 16-bit step of 65536; k = 256 gives the same share of an 8-bit step.
        double noise = static_cast<double>(r1 + r2 - 32767) * k;
        obuf[i] = to_sample(1.44 * noise + ibuf[i]);
    }
    return STATUS_SUCCESS;
}

int copy_getopts(effect_instance *e, int argc, char **)
{
    return argc > 0 ? usage_refusal(e) : STATUS_SUCCESS;
}

int copy_flow(effect_instance *, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
              size_t *osamp)
{
    size_t n = take_block(isamp, osamp);
    memmove(obuf, ibuf, n * sizeof *obuf);
    return STATUS_SUCCESS;
}

} // namespace

// The plain loop must come first in level_flow's arguments: both loops have the same type, so a
// swap would compile and run the limiter when it is off.
extern const effect_handler vol_effect = {
    .name = "vol",
    .usage = VOL_USAGE,
    .flags = EFFECT_MCHAN,
    .getopts = vol_getopts,
    .start = vol_start,
    .flow = level_flow<vol_plain, vol_limited>,
    .drain = effect_nothing_drain,
    .stop = vol_stop,
};
extern const effect_handler dcshift_effect = {
    .name = "dcshift",
    .usage = DCSHIFT_USAGE,
    .flags = EFFECT_MCHAN,
    .getopts = dcshift_getopts,
    .start = dcshift_start,
    .flow = level_flow<dcshift_plain, dcshift_limited>,
    .drain = effect_nothing_drain,
    .stop = dcshift_stop,
};
// Start and stop have nothing to do, as mask_flow works out its scale afresh in each block.
extern const effect_handler mask_effect = {
    .name = "mask",
    .usage = MASK_USAGE,
    .flags = EFFECT_MCHAN,
    .getopts = mask_getopts,
    .start = effect_nothing,
    .flow = mask_flow,
    .drain = effect_nothing_drain,
    .stop = effect_nothing,
};
extern const effect_handler copy_effect = {
    .name = "copy",
    .usage = COPY_USAGE,
    .flags = EFFECT_MCHAN,
    .getopts = copy_getopts,
    .start = effect_nothing,
    .flow = copy_flow,
    .drain = effect_nothing_drain,
    .stop = effect_nothing,
};
