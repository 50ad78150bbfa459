// "synth": test signals on up to four channels, each with its own wave,
// mix mode, start and end frequency and five shape parameters. The wave
// replaces the input ("create"), is mixed with it ("mix") or modulates it
// ("amod", "fmod"); with a length the stream ends after that many frames,
// with an exponential sweep from the start to the end frequency.
#include "../effect_util.h"
#include "../messages.h"
#include "../sound.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr int SYNTH_CHANNELS = 4;
constexpr int SHAPES = 5;
constexpr size_t MAX_LENGTH_TEXT = 64;

enum wave_t : int {
    SINE,
    SQUARE,
    SAWTOOTH,
    TRIANGLE,
    TRAPETZ,
    WHITE_NOISE,
    PINK_NOISE,
    BROWN_NOISE,
    VOICE_NOISE,
    EXP
};
enum mix_t : int { CREATE, MIX, AMOD, FMOD };
enum shape_t : int { OFFSET, PHASE, P1, P2, P3 };

struct pink_state {
    int rows[30];
    int running_sum;
    int index;
    int index_mask;
    float scale;
};

struct synth_state {
    char length_text[MAX_LENGTH_TEXT + 1]; // empty: as long as the input
    int wave_type[SYNTH_CHANNELS];
    int mix_mode[SYNTH_CHANNELS];
    double freq[SYNTH_CHANNELS];
    double freq2[SYNTH_CHANNELS];
    double shape[SYNTH_CHANNELS][SHAPES];
    int max_amplitude;
    uint64_t position; // frames generated so far
    uint32_t sample_rate;
    uint32_t length; // frames to generate; 0 = as long as the input lasts
    double period_start[SYNTH_CHANNELS];
    double brown_level[SYNTH_CHANNELS];
    pink_state pink[SYNTH_CHANNELS];
    int voice_warned;
};

synth_state &state(effect_instance *e)
{
    return private_area<synth_state>(e);
}

// The pink-noise source: one state for every channel and instance of the
// run, never reseeded, so that pink noise is the same in every run.
uint32_t pink_random_state = 22222;

int32_t pink_random()
{
    pink_random_state = pink_random_state * 196314165u + 907633515u;
    return static_cast<int32_t>(pink_random_state) >> 8;
}

struct name_code {
    const char *name;
    int code;
};

const name_code wave_names[] = {
    {"sine", SINE},
    {"square", SQUARE},
    {"sawtooth", SAWTOOTH},
    {"triangle", TRIANGLE},
    {"exp", EXP},
    {"trapetz", TRAPETZ},
    {"whitenoise", WHITE_NOISE},
    {"noise", WHITE_NOISE},
    {"pinknoise", PINK_NOISE},
    {"brownnoise", BROWN_NOISE},
    {"voicenoise", VOICE_NOISE},
};

const name_code mix_names[] = {{"create", CREATE}, {"mix", MIX}, {"amod", AMOD}, {"fmod", FMOD}};

template <size_t N> int lookup(const name_code (&table)[N], const char *word)
{
    for (const name_code &entry : table)
        if (strcmp_nocase(entry.name, word) == 0)
            return entry.code;
    return -1;
}

int refuse(effect_instance *e, const char *why)
{
    warn("%s", why);
    return usage_refusal(e);
}

// One frequency in either notation: Hz, or "%n" semitones from 440 Hz.
// Returns the text after it, or null when there is no valid frequency.
// A frequency of 0 would put the logarithm of 0 into the sweep.
const char *read_frequency(const char *text, double *hz)
{
    char *end;
    if (*text == '%') {
        double semitones = strtod(text + 1, &end);
        if (end == text + 1 || !std::isfinite(semitones))
            return nullptr;
        *hz = 440.0 * pow(2.0, semitones / 12.0);
    } else {
        *hz = strtod(text, &end);
        if (end == text)
            return nullptr;
    }
    return std::isfinite(*hz) && *hz > 0 ? end : nullptr;
}

int read_frequency_word(effect_instance *e, int c, const char *word)
{
    synth_state &st = state(e);
    const char *rest = read_frequency(word, &st.freq[c]);
    if (!rest)
        return refuse(e, "synth: illegal freq");
    st.freq2[c] = st.freq[c];
    if (*rest == '-' && !read_frequency(rest + 1, &st.freq2[c]))
        return refuse(e, "synth: illegal freq2");
    return STATUS_SUCCESS;
}

void set_defaults(synth_state &st)
{
    st = {};
    st.max_amplitude = 2147483647;
    for (int c = 0; c < SYNTH_CHANNELS; c++) {
        st.wave_type[c] = SINE;
        st.mix_mode[c] = CREATE;
        st.freq[c] = st.freq2[c] = 440.0;
        st.shape[c][OFFSET] = st.shape[c][PHASE] = 0;
        st.shape[c][P1] = st.shape[c][P2] = st.shape[c][P3] = -1;
    }
}

void copy_channel(synth_state &st, int to, int from)
{
    st.wave_type[to] = st.wave_type[from];
    st.mix_mode[to] = st.mix_mode[from];
    st.freq[to] = st.freq[from];
    st.freq2[to] = st.freq2[from];
    memcpy(st.shape[to], st.shape[from], sizeof st.shape[to]);
}

// Channels without a description of their own copy one. last is the
// description during which the arguments ended after its frequency or a
// shape number, or 4 when they ended after a type or mix word or words
// remained after the fourth.
void copy_unspecified(synth_state &st, int last)
{
    if (last == 0 || last == 4) {
        for (int c = 1; c < SYNTH_CHANNELS; c++)
            copy_channel(st, c, 0);
    } else if (last == 1) {
        copy_channel(st, 2, 0);
        copy_channel(st, 3, 1);
    } else if (last == 2) {
        copy_channel(st, 3, 1);
    }
}

int synth_getopts(effect_instance *e, int argc, char **argv)
{
    synth_state &st = state(e);
    set_defaults(st);
    int i = 0;
    if (argc > 0 && isdigit(static_cast<unsigned char>(argv[0][0]))) {
        uint32_t frames;
        if (strlen(argv[0]) > MAX_LENGTH_TEXT || parse_samples(0, argv[0], &frames, 't') != 0)
            return usage_refusal(e);
        strcpy(st.length_text, argv[0]);
        i = 1;
    }
    int last = 4;
    for (int c = 0; c < SYNTH_CHANNELS && i < argc; c++) {
        last = 4;
        int type = lookup(wave_names, argv[i]);
        if (type < 0)
            return refuse(e, "synth: no type given");
        st.wave_type[c] = type;
        if (++i >= argc)
            break;
        int mix = lookup(mix_names, argv[i]);
        if (mix >= 0) {
            st.mix_mode[c] = mix;
            if (++i >= argc)
                break;
        }
        if (read_frequency_word(e, c, argv[i]) != STATUS_SUCCESS)
            return STATUS_EOF;
        last = c;
        int shapes = 0;
        for (i++; i < argc && isdigit(static_cast<unsigned char>(argv[i][0])); i++) {
            if (shapes == SHAPES)
                return refuse(e, "synth: too many parameters");
            if (sscanf(argv[i], "%lf", &st.shape[c][shapes]) != 1)
                return refuse(e, "synth: parameter error");
            shapes++;
        }
        if (i < argc && c == SYNTH_CHANNELS - 1)
            last = 4;
    }
    copy_unspecified(st, last);
    return STATUS_SUCCESS;
}

// The shape defaults each wave takes when they are unset, once the
// percentages are fractions.
void settle_shape(double *shape, int type)
{
    double &p1 = shape[P1], &p2 = shape[P2], &p3 = shape[P3];
    if (type == SQUARE || type == TRIANGLE) {
        if (p1 < 0)
            p1 = 0.5;
    } else if (type == TRAPETZ) {
        if (p1 < 0) {
            p1 = 0.1;
            p2 = 0.5;
            p3 = 0.6;
        } else if (p2 < 0) {
            if (p1 > 0.5) {
                p2 = p1;
                p3 = 1.0;
            } else {
                p2 = 0.5 - p1;
                p3 = 0.5;
            }
        } else if (p3 < 0) {
            p3 = 1.0;
        }
    }
}

void start_pink(pink_state &p, int rows)
{
    p = {};
    p.index_mask = (1 << rows) - 1;
    p.scale = static_cast<float>(1.0 / ((rows + 1) * 8388608.0));
}

int synth_start(effect_instance *e)
{
    synth_state &st = state(e);
    if (e->ininfo.channels > SYNTH_CHANNELS) {
        fail("synth: can not operate with more than %d channels", SYNTH_CHANNELS);
        return STATUS_EOF;
    }
    seed_random();
    st.length = 0;
    if (st.length_text[0] && parse_samples(e->ininfo.rate, st.length_text, &st.length, 't') != 0)
        return usage_refusal(e);
    st.position = 0;
    st.sample_rate = e->ininfo.rate;
    for (int c = 0; c < SYNTH_CHANNELS; c++) {
        st.period_start[c] = 0;
        st.brown_level[c] = 0;
        for (double &v : st.shape[c])
            v /= 100;
        settle_shape(st.shape[c], st.wave_type[c]);
        if (st.wave_type[c] == PINK_NOISE)
            start_pink(st.pink[c], 10 + 2 * c);
    }
    return STATUS_SUCCESS;
}

// A uniform value in -1..1 from the C library's generator, taken as 0..32767.
double uniform_noise()
{
    return 2.0 * (rand() % 32768) / 32767.0 - 1.0;
}

double pink_value(pink_state &p)
{
    p.index = (p.index + 1) & p.index_mask;
    if (p.index != 0) {
        int z = __builtin_ctz(static_cast<unsigned>(p.index));
        p.running_sum -= p.rows[z];
        int32_t fresh = pink_random();
        p.rows[z] = fresh;
        p.running_sum += fresh;
    }
    return p.scale * static_cast<float>(p.running_sum + pink_random());
}

// Brown noise: a random walk reflected at both ends of -1..1.
double brown_value(double &level)
{
    double step = uniform_noise() * 0.0152587890625;
    level += step;
    if (level > 1 || level < -1)
        level -= 2 * step;
    return level;
}

double periodic_value(int type, double u, const double *shape)
{
    double p1 = shape[P1], p2 = shape[P2], p3 = shape[P3];
    switch (type) {
    case SINE:
        return sin(2 * M_PI * u);
    case SQUARE:
        return u < p1 ? -1 : 1;
    case SAWTOOTH:
        return 2 * u - 1;
    case TRIANGLE:
        return u < p1 ? 2 * u / p1 - 1 : 1 - 2 * (u - p1) / (1 - p1);
    case TRAPETZ:
        if (u < p1)
            return 2 * u / p1 - 1;
        if (u < p2)
            return 1;
        if (u < p3)
            return 1 - 2 * (u - p2) / (p3 - p2);
        return -1;
    default: { // EXP: p2 is an attenuation in dB
        double a = pow(10.0, -p2 * 100 / 20);
        if (u < p1)
            return 2 * a * pow(1 / a, u / p1) - 1;
        return 2 * a * pow(1 / a, (1 - u) / (1 - p1)) - 1;
    }
    }
}

double wave_value(synth_state &st, int c)
{
    switch (st.wave_type[c]) {
    case WHITE_NOISE:
        return uniform_noise();
    case PINK_NOISE:
        return pink_value(st.pink[c]);
    case BROWN_NOISE:
        return brown_value(st.brown_level[c]);
    case VOICE_NOISE:
        if (!st.voice_warned) {
            warn("synth: internal error 1");
            st.voice_warned = 1;
        }
        return 0;
    default:
        break;
    }
    double t = static_cast<double>(st.position) / st.sample_rate;
    double f = st.freq[c];
    if (st.length != 0)
        f = st.freq[c] * exp(static_cast<double>(st.position) *
                             (log(st.freq2[c]) - log(st.freq[c])) / st.length);
    double period = 1 / f;
    if (t - st.period_start[c] >= period)
        st.period_start[c] += period;
    // The fraction of the way through the period: fmod(v, 1), computed
    // exactly as v less its integer part.
    double v = (t - st.period_start[c]) / period + st.shape[c][PHASE];
    double u = v - trunc(v);
    return periodic_value(st.wave_type[c], u, st.shape[c]);
}

audio_sample synth_sample(synth_state &st, int c, audio_sample x)
{
    double w = wave_value(st, c);
    double o = fabs(st.shape[c][OFFSET]);
    if (o <= 1)
        w = (1 - o) * w + o;
    // Values beyond full scale ("exp" with p2 unset reaches 1.24) clip.
    w = w > 1 ? 1 : w < -1 ? -1 : w;
    double full = st.max_amplitude;
    switch (st.mix_mode[c]) {
    case CREATE:
        return to_sample(w * full);
    case MIX:
        return to_sample(0.5 * w * full + x / 2);
    case AMOD:
        return to_sample(x * (1 + w) * 0.5);
    default:
        return to_sample(w * x);
    }
}

int synth_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
               size_t *osamp)
{
    synth_state &st = state(e);
    size_t channels = static_cast<size_t>(e->ininfo.channels);
    size_t frames = take_block(isamp, osamp) / channels;
    for (size_t f = 0; f < frames; f++) {
        if (st.length != 0 && st.position >= st.length) {
            *isamp = *osamp = f * channels;
            return STATUS_EOF;
        }
        for (size_t c = 0; c < channels; c++) {
            size_t at = f * channels + c;
            obuf[at] = synth_sample(st, static_cast<int>(c), ibuf[at]);
        }
        st.position++;
    }
    *isamp = *osamp = frames * channels;
    return STATUS_SUCCESS;
}

const char *const SYNTH_USAGE =
    "Usage: synth [length] type mix [freq[-freq2]] [off] [ph] [p1] [p2] [p3]\n"
    "       <length> length in sec or hh:mm:ss.frac, 0=inputlength, default=0\n"
    "       <type>   is sine, square, triangle, sawtooth, trapetz, exp,\n"
    "                whitenoise, pinknoise, brownnoise, default=sine\n"
    "       <mix>    is create, mix, amod, default=create\n"
    "       <freq>   frequency at beginning in Hz, not used  for noise..\n"
    "       <freq2>  frequency at end in Hz, not used for noise..\n"
    "                <freq/2> can be given as %n, where 'n' is the number of\n"
    "                half notes in respect to A (440Hz)\n"
    "       <off>    Bias (DC-offset)  of signal in percent, default=0\n"
    "       <ph>     phase shift 0..100 shift phase 0..2*Pi, not used for noise..\n"
    "       <p1>     square: Ton/Toff, triangle+trapetz: rising slope time (0..100)\n"
    "       <p2>     trapetz: ON time (0..100)\n"
    "       <p3>     trapetz: falling slope position (0..100)";

} // namespace

extern const effect_handler synth_effect = {
    .name = "synth",
    .usage = SYNTH_USAGE,
    .flags = EFFECT_MCHAN,
    .getopts = synth_getopts,
    .start = synth_start,
    .flow = synth_flow,
    .drain = effect_nothing_drain,
    .stop = effect_nothing,
};
