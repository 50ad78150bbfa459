// "noiseprof" and "noisered": a noise profile measured over a stretch of
// noise, then used to remove what stays near that noise from a recording.
//
// Both see interleaved frames and keep one record per channel. The profile
// is a text file with one line per channel: "Channel N: " and the mean
// natural logarithm of the power of each of the 1025 bins of a 2048-point
// window, "nan" for a bin that never had power. "noisered" processes
// windows of 2048 frames advancing by 1024: each window's spectrum is
// scaled bin by bin by a factor that moves half way towards 0 (the bin
// stayed under the noise gate) or 1 (it rose above it) at every window, and
// the windows, shaped by the Hann window, are added back together.
#include "../effect_util.h"
#include "../messages.h"
#include "../sound.h"
#include "../spectrum.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr int WINDOWSIZE = 2048;
constexpr int HALF_WINDOW = WINDOWSIZE / 2;
constexpr int PROFILE_BINS = WINDOWSIZE / 2 + 1;
constexpr float GATE_SCALE = 8.0f;                         // log power per unit of threshold
constexpr float NOISE_SAMPLE_SCALE = 1.0f / 2147483648.0f; // samples to the windows' scale
constexpr float WINDOW_TO_SAMPLE = 2147483648.0f;

const char *const NOISEPROF_USAGE = "Usage: noiseprof [filename]";
const char *const NOISERED_USAGE = "Usage: noiseprof profile-file [threshold]";

// One window's spectra: shared by the channels of an instance.
struct spectrum_scratch {
    float re[WINDOWSIZE];
    float im[WINDOWSIZE];
    float shaped[WINDOWSIZE];
    float power[PROFILE_BINS];
    float work[WINDOWSIZE];
};

// Stores f frames of channel ch of the interleaved input from window[at] on.
void store_channel(float *window, int at, const audio_sample *in, size_t f, int ch, int c)
{
    for (size_t j = 0; j < f; j++)
        window[at + static_cast<int>(j)] =
            static_cast<float>(in[j * static_cast<size_t>(c) + static_cast<size_t>(ch)]) *
            NOISE_SAMPLE_SCALE;
}

// The power spectrum of 2048 window values into scratch.power (bin 1024,
// which the spectrum does not give, is 0).
const float *window_power(spectrum_scratch &sc, const float *window)
{
    sc.power[PROFILE_BINS - 1] = 0;
    power_spectrum(WINDOWSIZE, window, sc.power, sc.work);
    return sc.power;
}

// --------------------------------------------------------------- noiseprof

struct profile_channel {
    float log_power_sum[PROFILE_BINS];
    int log_power_count[PROFILE_BINS];
    float window[WINDOWSIZE];
};

struct noiseprof_state {
    const char *output_name; // null: the profile goes to the message stream
    char *final_name;        // the file the profile replaces (a link's target)
    char *temp_name;         // the temporary file beside it
    FILE *output_file;       // a device or a pipe, written in place
    profile_channel *channel_state;
    spectrum_scratch *scratch;
    int channels;
    int bufdata; // frames held in every channel's window
    int saved;   // the profile has been written, or its writing has failed
};

int noiseprof_getopts(effect_instance *e, int argc, char **argv)
{
    noiseprof_state &st = private_area<noiseprof_state>(e);
    st = noiseprof_state{};
    if (argc > 1)
        return usage_refusal(e);
    st.output_name = argc == 1 ? argv[0] : nullptr;
    return STATUS_SUCCESS;
}

// Whether an open descriptor of this run (an input or the output) is the
// file target describes. The standard error stream is where messages go,
// not a file of the run.
bool open_in_this_run(const struct stat &target)
{
    constexpr int MAX_DESCRIPTORS = 1024; // far above the files a run opens
    for (int fd = 0; fd < MAX_DESCRIPTORS; fd++) {
        struct stat st;
        if (fd != STDERR_FILENO && fstat(fd, &st) == 0 && st.st_dev == target.st_dev &&
            st.st_ino == target.st_ino)
            return true;
    }
    return false;
}

int refuse_profile_name(const char *name, const char *why)
{
    fail("Couldn't open output file %s: %s", name, why);
    return STATUS_EOF;
}

// A device or a pipe cannot be replaced: it is opened now and written in
// place. A pipe of this run (the standard output as the sound output) is
// refused like a file of the run.
int open_in_place(noiseprof_state &st, const struct stat &target)
{
    if (S_ISFIFO(target.st_mode) && open_in_this_run(target))
        return refuse_profile_name(st.output_name, "it is also an input or the output of this run");
    st.output_file = fopen(st.output_name, "w");
    if (!st.output_file)
        return refuse_profile_name(st.output_name, strerror(errno));
    return STATUS_SUCCESS;
}

// A file is replaced only when the profile is complete: the profile is
// written to a temporary file in the same directory and renamed over it
// (over the file a symbolic link points at, so the link stays). Start
// checks that such a file can be made there and that the name is no file
// this run reads or writes.
int prepare_profile_file(noiseprof_state &st)
{
    const char *name = st.output_name;
    struct stat target;
    if (stat(name, &target) == 0) {
        if (S_ISDIR(target.st_mode))
            return refuse_profile_name(name, strerror(EISDIR));
        if (!S_ISREG(target.st_mode))
            return open_in_place(st, target);
        if (open_in_this_run(target))
            return refuse_profile_name(name, "it is also an input or the output of this run");
        st.final_name = realpath(name, nullptr);
    } else {
        st.final_name = strdup(name);
    }
    if (!st.final_name)
        return refuse_profile_name(name, strerror(errno));
    const size_t length = strlen(st.final_name);
    st.temp_name = static_cast<char *>(malloc(length + sizeof ".XXXXXX"));
    if (!st.temp_name)
        return refuse_profile_name(name, strerror(ENOMEM));
    memcpy(st.temp_name, st.final_name, length);
    memcpy(st.temp_name + length, ".XXXXXX", sizeof ".XXXXXX");
    int fd = mkstemp(st.temp_name);
    if (fd < 0)
        return refuse_profile_name(name, strerror(errno));
    close(fd);
    unlink(st.temp_name);
    return STATUS_SUCCESS;
}

void noiseprof_free(noiseprof_state &st)
{
    if (st.output_file)
        fclose(st.output_file);
    st.output_file = nullptr;
    release(st.channel_state, st.scratch, st.temp_name, st.final_name);
}

int noiseprof_start(effect_instance *e)
{
    noiseprof_state &st = private_area<noiseprof_state>(e);
    st.channels = std::max<int>(1, e->ininfo.channels);
    st.bufdata = 0;
    st.saved = 0;
    if (st.output_name && prepare_profile_file(st) != STATUS_SUCCESS) {
        noiseprof_free(st);
        return STATUS_EOF;
    }
    st.channel_state = static_cast<profile_channel *>(
        calloc(static_cast<size_t>(st.channels), sizeof(profile_channel)));
    st.scratch = static_cast<spectrum_scratch *>(calloc(1, sizeof(spectrum_scratch)));
    if (!st.channel_state || !st.scratch) {
        noiseprof_free(st);
        fail("noiseprof: out of memory");
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

void analyse_window(noiseprof_state &st, profile_channel &ch)
{
    const float *p = window_power(*st.scratch, ch.window);
    for (int k = 0; k < PROFILE_BINS; k++) {
        if (p[k] > 0) {
            ch.log_power_sum[k] += logf(p[k]);
            ch.log_power_count[k]++;
        }
    }
}

int noiseprof_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
                   size_t *osamp)
{
    noiseprof_state &st = private_area<noiseprof_state>(e);
    const int c = st.channels;
    const size_t frames = std::min(*isamp, *osamp) / static_cast<size_t>(c);
    for (size_t done = 0; done < frames;) {
        size_t f = std::min(static_cast<size_t>(WINDOWSIZE - st.bufdata), frames - done);
        const audio_sample *in = ibuf + done * static_cast<size_t>(c);
        for (int ch = 0; ch < c; ch++)
            store_channel(st.channel_state[ch].window, st.bufdata, in, f, ch, c);
        st.bufdata += static_cast<int>(f);
        done += f;
        if (st.bufdata == WINDOWSIZE) {
            for (int ch = 0; ch < c; ch++)
                analyse_window(st, st.channel_state[ch]);
            st.bufdata = 0;
        }
    }
    *isamp = *osamp = frames * static_cast<size_t>(c);
    memmove(obuf, ibuf, *osamp * sizeof *obuf);
    return STATUS_SUCCESS;
}

// One line per channel; false when a write failed.
bool print_profile(const noiseprof_state &st, FILE *f)
{
    bool ok = true;
    for (int ch = 0; ch < st.channels; ch++) {
        const profile_channel &p = st.channel_state[ch];
        ok = fprintf(f, "Channel %d: ", ch) >= 0 && ok;
        for (int k = 0; k < PROFILE_BINS; k++) {
            float mean = p.log_power_count[k] > 0
                             ? p.log_power_sum[k] / static_cast<float>(p.log_power_count[k])
                             : NAN;
            ok = fprintf(f, "%s%f", k ? ", " : "", static_cast<double>(mean)) >= 0 && ok;
        }
        ok = fputc('\n', f) != EOF && ok;
    }
    return ok;
}

// Finishes a profile written to f (which is closed): 0 or the error number.
int close_written(const noiseprof_state &st, FILE *f)
{
    int error = 0;
    errno = 0;
    if (!print_profile(st, f) || fflush(f) != 0)
        error = errno ? errno : EIO;
    if (fclose(f) != 0 && !error)
        error = errno ? errno : EIO;
    return error;
}

// Writes the temporary file and renames it over the profile's file. The
// file gets the permissions a newly created file would get.
int replace_profile_file(const noiseprof_state &st)
{
    char *temp = st.temp_name;
    memcpy(temp + strlen(temp) - 6, "XXXXXX", 6);
    int fd = mkstemp(temp);
    if (fd < 0)
        return errno;
    mode_t mask = umask(0);
    umask(mask);
    int error = fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
    FILE *f = error ? nullptr : fdopen(fd, "w");
    if (!f) {
        error = error ? error : errno;
        close(fd);
    } else {
        error = close_written(st, f);
    }
    if (!error && rename(temp, st.final_name) != 0)
        error = errno;
    if (error)
        unlink(temp);
    return error;
}

// Writes the profile once: to its file, or to the message stream.
int save_profile(noiseprof_state &st)
{
    if (st.saved || !st.channel_state)
        return STATUS_SUCCESS;
    st.saved = 1;
    if (!st.output_name) {
        print_profile(st, stderr);
        return STATUS_SUCCESS;
    }
    int error = 0;
    if (st.output_file) {
        error = close_written(st, st.output_file);
        st.output_file = nullptr;
    } else {
        error = replace_profile_file(st);
    }
    if (error == 0)
        return STATUS_SUCCESS;
    fail("Couldn't write output file %s: %s", st.output_name, strerror(error));
    return STATUS_FAIL;
}

// The last part window is analysed padded with silence, and the profile
// is written here, where a failure can still fail the run.
int noiseprof_drain(effect_instance *e, audio_sample *, size_t *osamp)
{
    noiseprof_state &st = private_area<noiseprof_state>(e);
    *osamp = 0;
    if (st.bufdata != 0) {
        for (int ch = 0; ch < st.channels; ch++) {
            profile_channel &p = st.channel_state[ch];
            std::fill(p.window + st.bufdata, p.window + WINDOWSIZE, 0.0f);
            analyse_window(st, p);
        }
        st.bufdata = 0;
    }
    return save_profile(st) == STATUS_FAIL ? STATUS_FAIL : STATUS_EOF;
}

// A run that ended before the chain was drained still gets its profile.
int noiseprof_stop(effect_instance *e)
{
    noiseprof_state &st = private_area<noiseprof_state>(e);
    int result = save_profile(st);
    noiseprof_free(st);
    return result;
}

// --------------------------------------------------------------- noisered

struct reduce_channel {
    // Three windows in turn: the one being filled, the last one processed
    // (its second half overlaps the first half of the one being filled),
    // and a spare that takes the overlap when the window is processed.
    float *window;
    float *prev_window;
    float *spare_window;
    int has_prev;
    float noise_gate[PROFILE_BINS];
    float smoothing[PROFILE_BINS]; // the pass factor of each bin, 0 to 1
};

struct noisered_state {
    const char *profile_name;
    float threshold;
    reduce_channel *channel_state;
    float *windows; // the channels' window storage, one block
    spectrum_scratch *scratch;
    audio_sample *pending; // a processed window's frames, interleaved
    size_t pending_len, pending_pos;
    int channels;
    int bufdata;
    int tail_done; // the drain has processed the last windows
};

int noisered_getopts(effect_instance *e, int argc, char **argv)
{
    noisered_state &st = private_area<noisered_state>(e);
    st = noisered_state{};
    st.threshold = 0.5f;
    if (argc < 1 || argc > 2)
        return usage_refusal(e);
    st.profile_name = argv[0];
    if (argc == 2) {
        if (!arg_float(argv[1], &st.threshold))
            return usage_refusal(e);
        st.threshold = std::clamp(st.threshold, 0.0f, 1.0f);
    }
    return STATUS_SUCCESS;
}

// Reads " Channel %d: %f" and ", %f" lines; only the input's channels are
// kept, but every line is checked and counted.
bool read_profile(noisered_state &st)
{
    FILE *f = fopen(st.profile_name, "r");
    if (!f) {
        fail("Couldn't open profile file %s: %s", st.profile_name, strerror(errno));
        return false;
    }
    int lines = 0, channel;
    float value;
    bool ok = true;
    while (ok && fscanf(f, " Channel %d: %f", &channel, &value) == 2) {
        if (channel != lines) {
            fail("noisered: Got channel %d, expected channel %d.", channel, lines);
            ok = false;
            break;
        }
        float *gate = lines < st.channels ? st.channel_state[lines].noise_gate : nullptr;
        int got = 0;
        do {
            if (gate)
                gate[got] = value;
            got++;
        } while (got < PROFILE_BINS && fscanf(f, ", %f", &value) == 1);
        if (got < PROFILE_BINS) {
            fail("noisered: Not enough datums for channel %d (expected %d, got %d)", channel,
                 PROFILE_BINS, got);
            ok = false;
        }
        lines++;
    }
    fclose(f);
    if (ok && lines != st.channels) {
        fail("noisered: channel mismatch: %d in input, %d in profile.\n", st.channels, lines);
        ok = false;
    }
    return ok;
}

void noisered_free(noisered_state &st)
{
    release(st.channel_state, st.windows, st.scratch, st.pending);
}

int noisered_start(effect_instance *e)
{
    noisered_state &st = private_area<noisered_state>(e);
    st.channels = std::max<int>(1, e->ininfo.channels);
    const auto c = static_cast<size_t>(st.channels);
    st.bufdata = 0;
    st.pending_len = st.pending_pos = 0;
    st.tail_done = 0;
    st.channel_state = static_cast<reduce_channel *>(calloc(c, sizeof(reduce_channel)));
    st.windows = static_cast<float *>(calloc(3 * c * WINDOWSIZE, sizeof(float)));
    st.scratch = static_cast<spectrum_scratch *>(calloc(1, sizeof(spectrum_scratch)));
    st.pending = static_cast<audio_sample *>(calloc(c * HALF_WINDOW, sizeof(audio_sample)));
    if (!st.channel_state || !st.windows || !st.scratch || !st.pending) {
        noisered_free(st);
        fail("noisered: out of memory");
        return STATUS_EOF;
    }
    for (size_t ch = 0; ch < c; ch++) {
        reduce_channel &r = st.channel_state[ch];
        r.window = st.windows + 3 * ch * WINDOWSIZE;
        r.prev_window = r.window + WINDOWSIZE;
        r.spare_window = r.window + 2 * WINDOWSIZE;
    }
    if (!read_profile(st)) {
        noisered_free(st);
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

// Moves each bin's pass factor half way towards 0 when its power stayed
// under the gate, else towards 1 (a gate that is not a number never
// suppresses), then clears lone bins that have just started to pass.
void update_smoothing(reduce_channel &r, const float *power, float threshold)
{
    float *sm = r.smoothing;
    const float margin = GATE_SCALE * threshold;
    for (int k = 0; k < PROFILE_BINS; k++) {
        float pass = 1;
        if (power[k] != 0 && logf(power[k]) < r.noise_gate[k] + margin)
            pass = 0;
        sm[k] = 0.5f * sm[k] + 0.5f * pass;
    }
    for (int k = 2; k < PROFILE_BINS - 2; k++) {
        if (sm[k] >= 0.5f && sm[k] <= 0.55f && sm[k - 2] < 0.1f && sm[k - 1] < 0.1f &&
            sm[k + 1] < 0.1f && sm[k + 2] < 0.1f)
            sm[k] = 0;
    }
}

// Scales the window's spectrum by the pass factors and replaces the window
// by the result, shaped by the Hann window.
void reduce_window(noisered_state &st, reduce_channel &r)
{
    spectrum_scratch &sc = *st.scratch;
    float *window = r.window;
    complex_fft(WINDOWSIZE, fft_direction::forward, window, nullptr, sc.re, sc.im);
    memcpy(sc.shaped, window, sizeof sc.shaped);
    hann_window(WINDOWSIZE, sc.shaped);
    update_smoothing(r, window_power(sc, sc.shaped), st.threshold);
    const float *sm = r.smoothing;
    sc.re[0] *= sm[0];
    sc.im[0] *= sm[0];
    sc.re[HALF_WINDOW] *= sm[HALF_WINDOW];
    sc.im[HALF_WINDOW] *= sm[HALF_WINDOW];
    for (int k = 1; k < HALF_WINDOW; k++) {
        sc.re[k] *= sm[k];
        sc.im[k] *= sm[k];
        sc.re[WINDOWSIZE - k] *= sm[k];
        sc.im[WINDOWSIZE - k] *= sm[k];
    }
    complex_fft(WINDOWSIZE, fft_direction::inverse, sc.re, sc.im, window, sc.shaped);
    hann_window(WINDOWSIZE, window);
}

audio_sample window_to_sample(float v)
{
    if (v > 1 || v < -1) {
        v = v > 1 ? 1.0f : -1.0f;
        warn("noisered: Output clipped to %f.\n", static_cast<double>(v));
    }
    return to_sample(static_cast<double>(v * WINDOW_TO_SAMPLE));
}

// Processes channel ch's window, which holds data up to frame end, and
// puts its frames before the overlap into the pending block.
void process_window(noisered_state &st, int ch, int end)
{
    reduce_channel &r = st.channel_state[ch];
    const int u = std::min(end, WINDOWSIZE) - std::min(end, HALF_WINDOW);
    float *next = r.spare_window;
    memcpy(next, r.window + HALF_WINDOW, HALF_WINDOW * sizeof *next);
    std::fill(next + HALF_WINDOW, next + WINDOWSIZE, 0.0f);
    reduce_window(st, r);
    const auto c = static_cast<size_t>(st.channels);
    for (int j = 0; j < u; j++) {
        float v = r.window[j];
        if (r.has_prev)
            v += r.prev_window[HALF_WINDOW + j];
        st.pending[static_cast<size_t>(j) * c + static_cast<size_t>(ch)] = window_to_sample(v);
    }
    r.spare_window = r.prev_window;
    r.prev_window = r.window;
    r.window = next;
    r.has_prev = 1;
    st.pending_len = static_cast<size_t>(u) * c;
    st.pending_pos = 0;
}

// Copies pending frames into out as room allows; the number copied.
size_t hand_out(noisered_state &st, audio_sample *out, size_t room)
{
    size_t n = std::min(room, st.pending_len - st.pending_pos);
    memcpy(out, st.pending + st.pending_pos, n * sizeof *out);
    st.pending_pos += n;
    return n;
}

int noisered_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
                  size_t *osamp)
{
    noisered_state &st = private_area<noisered_state>(e);
    const int c = st.channels;
    size_t taken = 0, written = 0;
    for (;;) {
        written += hand_out(st, obuf + written, *osamp - written);
        if (st.pending_pos < st.pending_len)
            break; // no input is taken until the window's frames are out
        size_t frames = (*isamp - taken) / static_cast<size_t>(c);
        size_t f = std::min(static_cast<size_t>(WINDOWSIZE - st.bufdata), frames);
        if (f == 0)
            break;
        for (int ch = 0; ch < c; ch++)
            store_channel(st.channel_state[ch].window, st.bufdata, ibuf + taken, f, ch, c);
        taken += f * static_cast<size_t>(c);
        st.bufdata += static_cast<int>(f);
        if (st.bufdata == WINDOWSIZE) {
            for (int ch = 0; ch < c; ch++)
                process_window(st, ch, WINDOWSIZE);
            st.bufdata = HALF_WINDOW;
        }
    }
    *isamp = taken;
    *osamp = written;
    return STATUS_SUCCESS;
}

// The frames still pending, then the last windows up to where the input
// ended; their final 1024 frames are never given.
int noisered_drain(effect_instance *e, audio_sample *obuf, size_t *osamp)
{
    noisered_state &st = private_area<noisered_state>(e);
    size_t written = hand_out(st, obuf, *osamp);
    if (st.pending_pos == st.pending_len && !st.tail_done) {
        st.tail_done = 1;
        if (st.bufdata > HALF_WINDOW) {
            for (int ch = 0; ch < st.channels; ch++)
                process_window(st, ch, st.bufdata);
            written += hand_out(st, obuf + written, *osamp - written);
        }
    }
    *osamp = written;
    return st.pending_pos < st.pending_len ? STATUS_SUCCESS : STATUS_EOF;
}

int noisered_stop(effect_instance *e)
{
    noisered_free(private_area<noisered_state>(e));
    return STATUS_SUCCESS;
}

} // namespace

extern const effect_handler noiseprof_effect = {.name = "noiseprof",
                                                .usage = NOISEPROF_USAGE,
                                                .flags = EFFECT_MCHAN,
                                                .getopts = noiseprof_getopts,
                                                .start = noiseprof_start,
                                                .flow = noiseprof_flow,
                                                .drain = noiseprof_drain,
                                                .stop = noiseprof_stop};
extern const effect_handler noisered_effect = {.name = "noisered",
                                               .usage = NOISERED_USAGE,
                                               .flags = EFFECT_MCHAN,
                                               .getopts = noisered_getopts,
                                               .start = noisered_start,
                                               .flow = noisered_flow,
                                               .drain = noisered_drain,
                                               .stop = noisered_stop};
