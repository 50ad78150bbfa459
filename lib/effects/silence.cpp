// "silence": removes silence at the start of the stream and, optionally,
// stops at (or, with a negative count, cuts out) later silences. Sound and
// silence are judged by the RMS level of the last 20 ms of samples, all
// channels interleaved, against a threshold in percent or dB.
#include "../effect_util.h"
#include "../messages.h"
#include "../sound.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

enum silence_mode : int { TRIMMING, TRIM_FLUSHING, COPYING, COPY_FLUSHING, STOPPED };

// One side of the effect: the periods to find, their duration and level,
// and the samples held while a period may be forming.
struct silence_side {
    int periods;
    const char *duration_text; // an argument, which lives for the whole run
    uint32_t duration;         // samples of a period, whole frames, all channels
    double threshold;
    char unit; // '%' or 'd'
    audio_sample *hold;
    uint32_t hold_pos, hold_end;
    int found;
};

struct silence_state {
    bool start, stop;
    int restart; // after a stop, look for sound again
    silence_side above, below;
    double *window; // squares of the latest samples
    uint32_t window_pos, window_size;
    uint32_t window_filled; // entries taken since the window was cleared
    double window_sum;
    int mode;
};

silence_state &state(effect_instance *e)
{
    return private_area<silence_state>(e);
}

// Reads one side's duration and threshold ("%lf%c": a number and its unit,
// "%" when none follows).
bool read_side(silence_side &side, const char *duration, const char *threshold)
{
    uint32_t count;
    if (parse_samples(0, duration, &count, 's') != 0)
        return false;
    side.duration_text = duration;
    side.unit = '%';
    int got = sscanf(threshold, "%lf%c", &side.threshold, &side.unit);
    return got >= 1;
}

// The threshold must suit its unit; NaN suits neither.
int check_threshold(effect_instance *e, const silence_side &side, bool with_usage)
{
    if (side.unit == '%') {
        if (side.threshold >= 0 && side.threshold <= 100)
            return STATUS_SUCCESS;
        fail("silence threshold should be between 0.0 and 100.0 %%");
        return STATUS_EOF;
    }
    if (side.unit == 'd') {
        if (side.threshold < 0)
            return STATUS_SUCCESS;
        fail("silence threshold should be less than 0.0 dB");
        return STATUS_EOF;
    }
    fail("Invalid unit specified");
    return with_usage ? usage_refusal(e) : STATUS_EOF;
}

int silence_getopts(effect_instance *e, int argc, char **argv)
{
    silence_state &st = state(e);
    st = {};
    if (argc < 1 || sscanf(argv[0], "%d", &st.above.periods) != 1)
        return usage_refusal(e);
    if (st.above.periods < 0) {
        fail("Periods must not be negative");
        return STATUS_EOF;
    }
    int i = 1;
    if (st.above.periods > 0) {
        st.start = true;
        if (argc < 3 || !read_side(st.above, argv[1], argv[2]))
            return usage_refusal(e);
        i = 3;
    }
    if (i < argc) {
        // Three words: the below side's periods, duration and threshold.
        if (argc - i < 3 || sscanf(argv[i], "%d", &st.below.periods) != 1 ||
            !read_side(st.below, argv[i + 1], argv[i + 2]))
            return usage_refusal(e);
        if (st.below.periods < 0) {
            st.below.periods = -st.below.periods;
            st.restart = 1;
        }
        st.stop = true;
    }
    if (st.start && check_threshold(e, st.above, true) != STATUS_SUCCESS)
        return STATUS_EOF;
    if (st.stop && check_threshold(e, st.below, false) != STATUS_SUCCESS)
        return STATUS_EOF;
    return STATUS_SUCCESS;
}

// Clearing is constant time: entries not taken since are read as 0. A
// restart clears the window at every period found, and the window of a
// high rate or many channels is large.
void clear_window(silence_state &st)
{
    st.window_pos = 0;
    st.window_filled = 0;
    st.window_sum = 0;
}

// The oldest entry, the next to be replaced. Until the window has filled
// since it was cleared, that is an entry not yet taken.
double oldest(const silence_state &st)
{
    return st.window_filled == st.window_size ? st.window[st.window_pos] : 0.0;
}

// A period of at least one frame, rounded up to whole frames, so that the
// hold buffers always take whole frames.
uint32_t frames_of(uint32_t samples, uint32_t channels)
{
    uint64_t frames = (static_cast<uint64_t>(samples) + channels - 1) / channels;
    if (frames == 0)
        frames = 1;
    uint64_t whole = frames * channels;
    return whole <= UINT32_MAX / 2 ? static_cast<uint32_t>(whole) : 0;
}

int start_side(effect_instance *e, silence_side &side, bool used)
{
    side.hold_pos = side.hold_end = 0;
    side.found = 0;
    side.hold = nullptr;
    if (!used)
        return STATUS_SUCCESS;
    uint32_t count;
    uint32_t channels = static_cast<uint32_t>(e->ininfo.channels);
    if (parse_samples(e->ininfo.rate, side.duration_text, &count, 's') != 0)
        return usage_refusal(e);
    side.duration = frames_of(count, channels);
    if (side.duration)
        side.hold = static_cast<audio_sample *>(malloc(side.duration * sizeof *side.hold));
    if (!side.hold) {
        fail("Could not allocate memory");
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

int start_silence(effect_instance *e)
{
    silence_state &st = state(e);
    uint32_t channels = static_cast<uint32_t>(e->ininfo.channels);
    uint32_t frames = e->ininfo.rate / 50;
    st.window_size = channels * (frames ? frames : 1);
    st.window = static_cast<double *>(malloc(st.window_size * sizeof *st.window));
    st.above.hold = st.below.hold = nullptr;
    if (!st.window) {
        fail("Unable to allocate memory");
        return STATUS_EOF;
    }
    clear_window(st);
    if (start_side(e, st.above, st.start) != STATUS_SUCCESS ||
        start_side(e, st.below, st.stop) != STATUS_SUCCESS)
        return STATUS_EOF;
    st.mode = st.start ? TRIMMING : COPYING;
    return STATUS_SUCCESS;
}

int silence_stop(effect_instance *e);

// A failed start releases what it took: stop is not called then.
int silence_start(effect_instance *e)
{
    if (start_silence(e) == STATUS_SUCCESS)
        return STATUS_SUCCESS;
    silence_stop(e);
    return STATUS_EOF;
}

// The RMS of the window with x in place of its oldest entry.
int64_t level_of(const silence_state &st, audio_sample x)
{
    double x2 = static_cast<double>(x) * x;
    double mean = (st.window_sum - oldest(st) + x2) / st.window_size;
    return static_cast<int64_t>(sqrt(mean > 0 ? mean : 0));
}

void take_into_window(silence_state &st, audio_sample x)
{
    double x2 = static_cast<double>(x) * x;
    st.window_sum += x2 - oldest(st);
    st.window[st.window_pos] = x2;
    if (st.window_filled < st.window_size)
        st.window_filled++;
    if (++st.window_pos == st.window_size)
        st.window_pos = 0;
}

bool above(const silence_state &st, audio_sample x, const silence_side &side, int size)
{
    int64_t v = level_of(st, x);
    double scaled = size == SIZE_BYTE   ? static_cast<double>(llabs(v >> 24)) / 127
                    : size == SIZE_WORD ? static_cast<double>(llabs(v >> 16)) / 32767
                                        : static_cast<double>(llabs(v)) / 2147483647;
    scaled = side.unit == '%' ? scaled * 100 : 20 * log10(scaled);
    return side.threshold <= scaled;
}

// A frame is sound when any channel (start side) or every channel (stop
// side) is above the side's threshold.
bool frame_is_sound(const silence_state &st, const audio_sample *frame, uint32_t channels,
                    const silence_side &side, bool every, int size)
{
    for (uint32_t c = 0; c < channels; c++)
        if (above(st, frame[c], side, size) != every)
            return !every;
    return every;
}

void hold_frame(silence_state &st, silence_side &side, const audio_sample *frame, uint32_t channels)
{
    for (uint32_t c = 0; c < channels; c++) {
        take_into_window(st, frame[c]);
        side.hold[side.hold_end++] = frame[c];
    }
}

// Writes held samples as room allows; true once all are written.
bool flush_hold(silence_side &side, audio_sample *obuf, size_t &written, size_t room)
{
    size_t n = side.hold_end - side.hold_pos;
    if (n > room - written)
        n = room - written;
    if (n > 0)
        memcpy(obuf + written, side.hold + side.hold_pos, n * sizeof *obuf);
    side.hold_pos += static_cast<uint32_t>(n);
    written += n;
    if (side.hold_pos < side.hold_end)
        return false;
    side.hold_pos = side.hold_end = 0;
    return true;
}

struct flow_cursor {
    const audio_sample *in;
    audio_sample *out;
    size_t in_len, out_room, taken, written;
    uint32_t channels;
    int size;
    bool frame_in() const { return in_len - taken >= channels; }
    bool frame_out() const { return out_room - written >= channels; }
};

// Trimming: drops silent frames and holds sound until enough periods of it
// have been found.
void trim(silence_state &st, flow_cursor &f)
{
    while (f.frame_in() && f.frame_out()) {
        const audio_sample *frame = f.in + f.taken;
        f.taken += f.channels;
        if (!frame_is_sound(st, frame, f.channels, st.above, false, f.size)) {
            st.above.hold_end = 0;
            for (uint32_t c = 0; c < f.channels; c++)
                take_into_window(st, frame[c]);
            continue;
        }
        hold_frame(st, st.above, frame, f.channels);
        if (st.above.hold_end >= st.above.duration) {
            if (++st.above.found >= st.above.periods) {
                st.mode = TRIM_FLUSHING;
                return;
            }
            st.above.hold_end = 0;
        }
    }
}

enum class copy_end { input_used, flush, stop_reached };

// Copying while watching for silence: silent frames are held until they
// make a period or sound interrupts them.
copy_end copy_watching(silence_state &st, flow_cursor &f)
{
    while (f.frame_in() && f.frame_out()) {
        const audio_sample *frame = f.in + f.taken;
        if (!frame_is_sound(st, frame, f.channels, st.below, true, f.size)) {
            f.taken += f.channels;
            hold_frame(st, st.below, frame, f.channels);
            if (st.below.hold_end >= st.below.duration) {
                if (++st.below.found >= st.below.periods)
                    return copy_end::stop_reached;
                return copy_end::flush;
            }
        } else if (st.below.hold_end > 0) {
            return copy_end::flush; // the frame is looked at again afterwards
        } else {
            f.taken += f.channels;
            for (uint32_t c = 0; c < f.channels; c++) {
                take_into_window(st, frame[c]);
                f.out[f.written++] = frame[c];
            }
        }
    }
    return copy_end::input_used;
}

// The stop side found its periods: drop the held silence, then stop, or
// with restart look for sound again (or copy on, with nothing to look for).
bool reach_stop(silence_state &st)
{
    st.below.hold_pos = st.below.hold_end = 0;
    if (!st.restart) {
        st.mode = STOPPED;
        return true;
    }
    st.below.found = st.above.found = 0;
    st.above.hold_pos = st.above.hold_end = 0;
    clear_window(st);
    st.mode = st.start ? TRIMMING : COPYING;
    return false;
}

int silence_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
                 size_t *osamp)
{
    silence_state &st = state(e);
    flow_cursor f{
        ibuf,          obuf, *isamp, *osamp, 0, 0, static_cast<uint32_t>(e->ininfo.channels),
        e->ininfo.size};
    bool more = true;
    int result = STATUS_SUCCESS;
    while (more) {
        switch (st.mode) {
        case TRIMMING:
            trim(st, f);
            more = st.mode == TRIM_FLUSHING;
            break;
        case TRIM_FLUSHING:
            more = flush_hold(st.above, f.out, f.written, f.out_room);
            if (more)
                st.mode = COPYING;
            break;
        case COPYING:
            if (!st.stop) {
                size_t n = std::min(f.in_len - f.taken, f.out_room - f.written);
                n -= n % f.channels;
                memcpy(f.out + f.written, f.in + f.taken, n * sizeof *f.out);
                f.taken += n;
                f.written += n;
                more = false;
                break;
            }
            switch (copy_watching(st, f)) {
            case copy_end::input_used:
                more = false;
                break;
            case copy_end::flush:
                st.mode = COPY_FLUSHING;
                break;
            case copy_end::stop_reached:
                if (reach_stop(st)) {
                    result = STATUS_EOF;
                    more = false;
                }
                break;
            }
            break;
        case COPY_FLUSHING:
            more = flush_hold(st.below, f.out, f.written, f.out_room);
            if (more)
                st.mode = COPYING;
            break;
        default: // STOPPED
            f.taken = f.in_len;
            more = false;
            break;
        }
    }
    *isamp = f.taken;
    *osamp = f.written;
    return result;
}

// What is still held at the end: the start of sound being written, and a
// trailing silence shorter than a period.
int silence_drain(effect_instance *e, audio_sample *obuf, size_t *osamp)
{
    silence_state &st = state(e);
    size_t written = 0, room = *osamp;
    if (st.mode == TRIM_FLUSHING && flush_hold(st.above, obuf, written, room))
        st.mode = COPYING;
    if ((st.mode == COPYING || st.mode == COPY_FLUSHING) &&
        flush_hold(st.below, obuf, written, room))
        st.mode = STOPPED;
    *osamp = written;
    return st.mode == STOPPED || written == 0 ? STATUS_EOF : STATUS_SUCCESS;
}

int silence_stop(effect_instance *e)
{
    silence_state &st = state(e);
    free(st.window);
    free(st.above.hold);
    free(st.below.hold);
    st.window = nullptr;
    st.above.hold = st.below.hold = nullptr;
    return STATUS_SUCCESS;
}

} // namespace

extern const effect_handler silence_effect = {
    .name = "silence",
    .usage = "Usage: silence above_periods [ duration thershold[d | % ] ] [ below_periods "
             "duration threshold[ d | % ]]",
    .flags = EFFECT_MCHAN,
    .getopts = silence_getopts,
    .start = silence_start,
    .flow = silence_flow,
    .drain = silence_drain,
    .stop = silence_stop,
};
