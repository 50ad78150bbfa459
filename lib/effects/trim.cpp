// "trim": keeps the stretch of the stream from a start position for an
// optional length, then ends the stream. Positions are times or sample
// counts of one channel, counted over all channels once the rate is known.
#include "../effect_util.h"
#include "../messages.h"
#include "../sound.h"

#include <cstring>

namespace
{

struct trim_state {
    const char *start_text;  // the arguments, which live for the whole run
    const char *length_text; // null: to the end
    uint64_t start_count;    // samples to skip, all channels counted
    uint64_t length_count;   // samples to keep; 0 means to the end
    uint64_t seen;           // samples looked at
    uint64_t kept;           // samples passed on
};

trim_state &state(effect_instance *e)
{
    return private_area<trim_state>(e);
}

int trim_getopts(effect_instance *e, int argc, char **argv)
{
    trim_state &st = state(e);
    st = {};
    if (argc < 1 || argc > 2 || !is_samples_text(argv[0], 't') ||
        (argc == 2 && !is_samples_text(argv[1], 't')))
        return usage_refusal(e);
    st.start_text = argv[0];
    st.length_text = argc == 2 ? argv[1] : nullptr;
    return STATUS_SUCCESS;
}

int trim_start(effect_instance *e)
{
    trim_state &st = state(e);
    uint32_t start = 0, length = 0;
    if (parse_samples(e->ininfo.rate, st.start_text, &start, 't') != 0 ||
        (st.length_text && parse_samples(e->ininfo.rate, st.length_text, &length, 't') != 0))
        return usage_refusal(e);
    uint64_t channels = static_cast<uint64_t>(e->ininfo.channels);
    st.start_count = start * channels;
    st.length_count = length * channels;
    st.seen = st.kept = 0;
    return STATUS_SUCCESS;
}

int trim_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
              size_t *osamp)
{
    trim_state &st = state(e);
    uint64_t n = *isamp < *osamp ? *isamp : *osamp;
    uint64_t skipped = 0;
    if (st.kept == 0) {
        if (st.seen + n <= st.start_count) {
            st.seen += n;
            *isamp = static_cast<size_t>(n);
            *osamp = 0;
            return STATUS_SUCCESS;
        }
        skipped = st.start_count > st.seen ? st.start_count - st.seen : 0;
        st.seen += skipped;
        n -= skipped;
    }
    bool at_end = false;
    if (st.length_count != 0 && st.kept + n >= st.length_count) {
        n = st.length_count - st.kept;
        at_end = true;
    }
    memcpy(obuf, ibuf + skipped, static_cast<size_t>(n) * sizeof *obuf);
    st.kept += n;
    st.seen += n;
    *isamp = static_cast<size_t>(skipped + n);
    *osamp = static_cast<size_t>(n);
    return at_end && n == 0 ? STATUS_EOF : STATUS_SUCCESS;
}

} // namespace

extern const effect_handler trim_effect = {
    .name = "trim",
    .usage = "Usage: trim start [length]",
    .flags = EFFECT_MCHAN,
    .getopts = trim_getopts,
    .start = trim_start,
    .flow = trim_flow,
    .drain = effect_nothing_drain,
    .stop = effect_nothing,
};
