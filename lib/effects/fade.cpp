// "fade": fades the start in and, with a stop time, the end out with one of
// five gain curves, and ends the stream at the stop time (padding with
// silence when the input ends first).
#include "../effect_util.h"
#include "../messages.h"
#include "../sound.h"

#include <cmath>
#include <cstdio>

namespace
{

struct fade_state {
    const char *in_text, *out_len_text, *stop_text; // arguments; the last two may be null
    uint64_t in_stop;                               // frame where the fade-in ends
    uint64_t out_start;                             // frame where the fade-out begins
    uint64_t out_stop;    // frame where the fade-out ends and the output stops
    uint64_t frames_done; // frames processed so far
    uint32_t in_frame;    // samples of the current frame already processed
    char type;            // gain curve letter
    bool do_out;          // a stop time was given
    bool pad_warned;
};

fade_state &state(effect_instance *e)
{
    return private_area<fade_state>(e);
}

int fade_getopts(effect_instance *e, int argc, char **argv)
{
    fade_state &st = state(e);
    st = {};
    st.type = 'l';
    char letter[2];
    int i = 0;
    if (argc >= 1 && sscanf(argv[0], "%1[qhltp]", letter) == 1) {
        st.type = letter[0];
        i = 1;
    }
    if (argc < 1 || argc > 4 || i >= argc)
        return usage_refusal(e);
    const char **texts[] = {&st.in_text, &st.stop_text, &st.out_len_text};
    for (const char **text : texts) {
        if (i >= argc)
            break;
        if (!is_samples_text(argv[i], 't'))
            return usage_refusal(e);
        *text = argv[i++];
    }
    return STATUS_SUCCESS;
}

int refuse_order()
{
    fail("Fade: End of fade-in should not happen before beginning of fade-out");
    return STATUS_EOF;
}

int fade_start(effect_instance *e)
{
    fade_state &st = state(e);
    uint32_t rate = e->ininfo.rate, in = 0, stop = 0, out_len = 0;
    if (parse_samples(rate, st.in_text, &in, 't') != 0 ||
        (st.stop_text && parse_samples(rate, st.stop_text, &stop, 't') != 0) ||
        (st.out_len_text && parse_samples(rate, st.out_len_text, &out_len, 't') != 0))
        return usage_refusal(e);
    st.in_stop = in;
    st.do_out = st.stop_text != nullptr;
    st.out_stop = st.out_start = 0;
    if (st.do_out) {
        st.out_stop = stop;
        uint64_t length = st.out_len_text ? out_len : in;
        // A fade-out longer than the time before the stop would begin before 0.
        if (length > st.out_stop)
            return refuse_order();
        st.out_start = st.out_stop - length;
        if (st.out_start != 0 && st.out_start < st.in_stop)
            return refuse_order();
    }
    st.frames_done = 0;
    st.in_frame = 0;
    st.pad_warned = false;
    return STATUS_SUCCESS;
}

// The gain at position p of a fade of n frames.
double gain(uint64_t p, uint64_t n, char type)
{
    double t = n ? static_cast<double>(p) / static_cast<double>(n) : 1;
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    switch (type) {
    case 't':
        return t;
    case 'q':
        return sin(M_PI / 2 * t);
    case 'h':
        return 0.5 * (1 - cos(M_PI * t));
    case 'p':
        return 1 - (1 - t) * (1 - t);
    default: // 'l': from -100 dB to 0 dB
        return pow(0.1, 5 * (1 - t));
    }
}

// Counts one sample; the frame count moves on after each whole frame, also
// across calls.
void count_sample(fade_state &st, uint32_t channels)
{
    if (++st.in_frame == channels) {
        st.in_frame = 0;
        st.frames_done++;
    }
}

bool stopped(const fade_state &st)
{
    return st.do_out && st.frames_done >= st.out_stop;
}

int fade_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
              size_t *osamp)
{
    fade_state &st = state(e);
    uint32_t channels = static_cast<uint32_t>(e->ininfo.channels);
    size_t taken = 0, written = 0;
    while (taken < *isamp && written < *osamp) {
        audio_sample x = ibuf[taken++];
        if (stopped(st)) {
            count_sample(st, channels);
            continue;
        }
        if (st.frames_done < st.in_stop)
            x = to_sample(gain(st.frames_done, st.in_stop, st.type) * x);
        else if (st.do_out && st.frames_done >= st.out_start)
            x = to_sample(gain(st.out_stop - st.frames_done, st.out_stop - st.out_start, st.type) *
                          x);
        obuf[written++] = x;
        count_sample(st, channels);
    }
    *isamp = taken;
    *osamp = written;
    return stopped(st) ? STATUS_EOF : STATUS_SUCCESS;
}

int fade_drain(effect_instance *e, audio_sample *obuf, size_t *osamp)
{
    fade_state &st = state(e);
    if (st.do_out && !stopped(st) && !st.pad_warned) {
        warn("Fade: warning: End time passed end-of-file. Padding with silence");
        st.pad_warned = true;
    }
    size_t written = 0;
    uint32_t channels = static_cast<uint32_t>(e->ininfo.channels);
    while (st.do_out && !stopped(st) && written < *osamp) {
        obuf[written++] = 0;
        count_sample(st, channels);
    }
    *osamp = written;
    return stopped(st) ? STATUS_EOF : STATUS_SUCCESS;
}

} // namespace

extern const effect_handler fade_effect = {
    .name = "fade",
    .usage = "Usage: fade [ type ] fade-in-length [ stop-time [ fade-out-length ] ]\n"
             "       Time is in hh:mm:ss.frac format.\n"
             "       Fade type one of q, h, t, l or p.",
    .flags = EFFECT_MCHAN,
    .getopts = fade_getopts,
    .start = fade_start,
    .flow = fade_flow,
    .drain = fade_drain,
    .stop = effect_nothing,
};
