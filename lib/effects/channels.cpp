// Channel effects: "avg" (and its second name "pick") mixes the input
// channels into the output channels through a matrix of gains, "pan" moves
// the sound between the sides and converts channel counts, "swap" reorders
// the channels of each frame. The channel counts known are 1, 2 and 4; with
// four channels, 1-2 are the front pair and 3-4 the back pair, 1 and 3 the
// left side and 2 and 4 the right side.
#include "../effect_util.h"
#include "../messages.h"
#include "../sound.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr int MAX_CHANNELS = 4;
constexpr int MAX_MIX_VALUES = 16;
const char *const avg_usage = "Usage: avg [ -l | -r | -f | -b | -1 | -2 | -3 | -4 | n,n,n...,n ]";
const char *const pick_usage = "Usage: pick [ -l | -r | -f | -b | -1 | -2 | -3 | -4 | n,n,n...,n ]";
const char *const pan_usage = "Usage: pan direction (in [-1.0 .. 1.0])";
const char *const swap_usage = "Usage: swap [1 2 | 1 2 3 4]";

bool known_channel_count(int channels)
{
    return channels == 1 || channels == 2 || channels == 4;
}

// gain[i][j]: from input channel i to output channel j.
using gain_matrix = double[MAX_CHANNELS][MAX_CHANNELS];

// Mixes whole frames through the matrix. A result beyond +-2^31 is counted
// as clipped; every result is clamped to the sample range. Returns the count.
template <int IC, int OC>
int mix_frames(const gain_matrix &gain, const audio_sample *in, audio_sample *out, size_t frames)
{
    constexpr double M = 2147483648.0;
    int clipped = 0;
    for (size_t f = 0; f < frames; f++, in += IC, out += OC) {
        for (int j = 0; j < OC; j++) {
            double s = 0.0;
            for (int i = 0; i < IC; i++)
                s += gain[i][j] * in[i];
            clipped += (s > M) + (s < -M);
            out[j] = to_sample(s);
        }
    }
    return clipped;
}

using mix_routine = int (*)(const gain_matrix &, const audio_sample *, audio_sample *, size_t);

template <int IC> mix_routine mix_routine_to(int oc)
{
    switch (oc) {
    case 1:
        return mix_frames<IC, 1>;
    case 2:
        return mix_frames<IC, 2>;
    default:
        return mix_frames<IC, 4>;
    }
}

// The loop for a channel pair, chosen once per block. Both counts must be
// known (1, 2 or 4).
mix_routine mix_routine_for(int ic, int oc)
{
    switch (ic) {
    case 1:
        return mix_routine_to<1>(oc);
    case 2:
        return mix_routine_to<2>(oc);
    default:
        return mix_routine_to<4>(oc);
    }
}

// The common flow of the matrix effects: whole frames as far as input and
// room allow. A lone partial frame (a damaged stream's last samples) is
// consumed and dropped so that the chain does not stall on it.
int flow_matrix(const gain_matrix &gain, int ic, int oc, const audio_sample *ibuf,
                audio_sample *obuf, size_t *isamp, size_t *osamp, int *clip_count)
{
    size_t in_frames = *isamp / static_cast<size_t>(ic);
    size_t out_frames = *osamp / static_cast<size_t>(oc);
    size_t frames = in_frames < out_frames ? in_frames : out_frames;
    int clipped = mix_routine_for(ic, oc)(gain, ibuf, obuf, frames);
    if (clip_count)
        *clip_count += clipped;
    if (in_frames == 0)
        frames = 0; // *isamp stays: the partial frame is dropped
    else
        *isamp = frames * static_cast<size_t>(ic);
    *osamp = frames * static_cast<size_t>(oc);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- avg, pick

enum mix_option : int {
    MIX_NONE,
    MIX_LEFT,
    MIX_RIGHT,
    MIX_FRONT,
    MIX_BACK,
    MIX_LIST,
    MIX_ONLY_1,
    MIX_ONLY_2,
    MIX_ONLY_3,
    MIX_ONLY_4,
};

struct avg_state {
    // getopts keeps a list of values here row by row; start rebuilds the
    // matrix from the first four.
    gain_matrix sources;
    int value_count;
    int mix_option;
};

struct option_word {
    const char *text;
    mix_option option;
};

const option_word avg_option_words[] = {
    {"-l", MIX_LEFT},   {"-r", MIX_RIGHT},  {"-f", MIX_FRONT},  {"-b", MIX_BACK},
    {"-1", MIX_ONLY_1}, {"-2", MIX_ONLY_2}, {"-3", MIX_ONLY_3}, {"-4", MIX_ONLY_4},
};

bool is_value_list(const char *arg)
{
    return arg[0] != '-' || isdigit(static_cast<unsigned char>(arg[1])) || arg[1] == '.';
}

// Reads "n,n,...": each value from the start of its field, 0 when the
// field holds no number. -1 after reporting a failure.
int parse_mix_values(avg_state &st, const char *text)
{
    double *values = &st.sources[0][0];
    const char *field = text;
    for (int count = 0;; count++) {
        if (count == MAX_MIX_VALUES) {
            fail("avg can only take up to 16 pan values");
            return STATUS_EOF;
        }
        double value = strtod(field, nullptr);
        if (!is_finite(value)) {
            fail("%s", avg_usage);
            return STATUS_EOF;
        }
        values[count] = value;
        st.value_count = count + 1;
        field = strchr(field, ',');
        if (!field)
            return STATUS_SUCCESS;
        field++;
    }
}

int avg_getopts(effect_instance *e, int argc, char **argv)
{
    avg_state &st = private_area<avg_state>(e);
    st = avg_state{};
    st.mix_option = MIX_NONE;
    if (argc == 0)
        return STATUS_SUCCESS;
    if (argc == 1) {
        for (const option_word &w : avg_option_words) {
            if (strcmp(argv[0], w.text) == 0) {
                st.mix_option = w.option;
                return STATUS_SUCCESS;
            }
        }
        if (is_value_list(argv[0])) {
            st.mix_option = MIX_LIST;
            return parse_mix_values(st, argv[0]);
        }
    }
    // "pick" shares this parser, and its refusal shows the text of "avg".
    fail("%s", avg_usage);
    return STATUS_EOF;
}

// The gains a fixed option sets for the channel pair, into abcd and
// count. -1 after reporting why the pair does not suit the option.
int apply_mix_option(int option, int ic, int oc, double abcd[4], int *count)
{
    auto set = [&](int n, double a, double b, double c, double d) {
        abcd[0] = a;
        abcd[1] = b;
        abcd[2] = c;
        abcd[3] = d;
        *count = n;
        return STATUS_SUCCESS;
    };
    bool two_to_one = ic == 2 && oc == 1;
    bool four_to_one = ic == 4 && oc == 1;
    bool four_to_two = ic == 4 && oc == 2;
    switch (option) {
    case MIX_NONE:
        if (ic == oc) {
            fail("Output must have different number of channels to use avg effect");
            return STATUS_EOF;
        }
        *count = 0;
        return STATUS_SUCCESS;
    case MIX_LEFT:
    case MIX_RIGHT: {
        bool left = option == MIX_LEFT;
        if (two_to_one)
            return left ? set(2, 1, 0, 0, 0) : set(2, 0, 1, 0, 0);
        if (four_to_one)
            return left ? set(4, 0.5, 0, 0.5, 0) : set(4, 0, 0.5, 0, 0.5);
        fail("Can't average %d channels into %d channels", ic, oc);
        return STATUS_EOF;
    }
    case MIX_FRONT:
    case MIX_BACK: {
        bool front = option == MIX_FRONT;
        if (four_to_two)
            return front ? set(2, 1, 0, 0, 0) : set(2, 0, 1, 0, 0);
        fail("avg: -%c option requires 4 channels input and 2 channel output", front ? 'f' : 'b');
        return STATUS_EOF;
    }
    case MIX_ONLY_1:
    case MIX_ONLY_2:
    case MIX_ONLY_3:
    case MIX_ONLY_4: {
        int n = option - MIX_ONLY_1; // the channel kept, from 0
        if (two_to_one && n < 2)
            return set(2, n == 0, n == 1, 0, 0);
        if (four_to_one)
            return set(4, n == 0, n == 1, n == 2, n == 3);
        fail("avg: -%d option requires 4 channels input and 1 channel output", n + 1);
        return STATUS_EOF;
    }
    default: // a list: the values as given
        return STATUS_SUCCESS;
    }
}

// The matrix when no gains were given.
void default_mix(gain_matrix &m, int ic, int oc)
{
    if (ic == 1) {
        for (int j = 0; j < oc; j++)
            m[0][j] = 1;
    } else if (ic == 2 && oc == 1) {
        m[0][0] = m[1][0] = 0.5;
    } else if (ic == 2 && oc == 4) {
        m[0][0] = m[0][2] = m[1][1] = m[1][3] = 1;
    } else if (ic == 4 && oc == 1) {
        for (int i = 0; i < 4; i++)
            m[i][0] = 0.25;
    } else if (ic == 4 && oc == 2) {
        m[0][0] = m[2][0] = m[1][1] = m[3][1] = 0.5;
    }
}

// A single value between equal channel counts: a balance. Positive values
// weaken the left side, negative ones the right side.
int balance_mix(gain_matrix &m, int ic, int oc, double a)
{
    if (ic != oc || (ic != 2 && ic != 4)) {
        fail("Invalid options specified to avg while not mixing");
        return STATUS_EOF;
    }
    double left = 1, right = 1;
    if (a > 0)
        left = 1 - a > 0 ? 1 - a : 0;
    else
        right = 1 + a > 0 ? 1 + a : 0;
    m[0][0] = left;
    m[1][1] = right;
    if (ic == 4) {
        m[2][2] = left;
        m[3][3] = right;
    }
    return STATUS_SUCCESS;
}

int two_value_mix(gain_matrix &m, int ic, int oc, double a, double b)
{
    if (ic == 2 && oc == 1) {
        m[0][0] = a;
        m[1][0] = b;
    } else if (ic == 4 && oc == 2) {
        m[0][0] = m[1][1] = a;
        m[2][0] = m[3][1] = b;
    } else if (ic == 4 && oc == 4) {
        m[0][0] = m[1][1] = a;
        m[2][2] = m[3][3] = b;
    } else {
        fail("Invalid options specified to avg for this channel combination");
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

int four_value_mix(gain_matrix &m, int ic, int oc, const double abcd[4])
{
    if (ic == 2 && oc == 2) {
        m[0][0] = abcd[0];
        m[0][1] = abcd[1];
        m[1][0] = abcd[2];
        m[1][1] = abcd[3];
    } else if (ic == 4 && oc == 1) {
        for (int i = 0; i < 4; i++)
            m[i][0] = abcd[i];
    } else {
        fail("Invalid options specified to avg for this channel combination");
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

int avg_start(effect_instance *e)
{
    avg_state &st = private_area<avg_state>(e);
    int ic = e->ininfo.channels, oc = e->outinfo.channels;
    double abcd[4] = {st.sources[0][0], st.sources[0][1], st.sources[0][2], st.sources[0][3]};
    if (oc <= 0) {
        fail("Output must have known number of channels to use avg effect");
        return STATUS_EOF;
    }
    if (!known_channel_count(ic) || !known_channel_count(oc)) {
        fail("Can't average %d channels into %d channels", ic, oc);
        return STATUS_EOF;
    }
    int count = st.value_count;
    if (apply_mix_option(st.mix_option, ic, oc, abcd, &count) != STATUS_SUCCESS)
        return STATUS_EOF;
    st.value_count = count;
    // Entries outside ic x oc are never read; clearing them all is the same.
    if (count <= 4)
        memset(st.sources, 0, sizeof st.sources);
    switch (count) {
    case 0:
        default_mix(st.sources, ic, oc);
        return STATUS_SUCCESS;
    case 1:
        return balance_mix(st.sources, ic, oc, abcd[0]);
    case 2:
        return two_value_mix(st.sources, ic, oc, abcd[0], abcd[1]);
    case 4:
        return four_value_mix(st.sources, ic, oc, abcd);
    default:
        fail("Invalid options specified to avg while not mixing");
        return STATUS_EOF;
    }
}

int avg_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
             size_t *osamp)
{
    avg_state &st = private_area<avg_state>(e);
    return flow_matrix(st.sources, e->ininfo.channels, e->outinfo.channels, ibuf, obuf, isamp,
                       osamp, nullptr);
}

// -------------------------------------------------------------------- pan

struct pan_state {
    float direction;
    int clip_count;
    gain_matrix gain; // the pan law for the channel pair, built at start
};

int pan_getopts(effect_instance *e, int argc, char **argv)
{
    pan_state &st = private_area<pan_state>(e);
    st = pan_state{};
    if (argc >= 1) {
        float d;
        if (!arg_float(argv[0], &d) || !(d >= -1.0f && d <= 1.0f))
            return usage_refusal(e);
        st.direction = d;
    }
    return STATUS_SUCCESS;
}

// Between two sides: direction d moves the image right for d > 0 and
// left for d <= 0, with v a gain that keeps the level. lr[i][j] takes the
// left (0) or right (1) input side to output side j.
void side_gains(double d, double v_base, double v_slope, double lr[2][2])
{
    double h = d / 2;
    if (d > 0) {
        double v = v_base + v_slope * d;
        lr[0][0] = v * (1 - d);
        lr[1][0] = 0;
        lr[0][1] = v * h;
        lr[1][1] = v * (1 - h);
    } else {
        double v = v_base - v_slope * d;
        lr[0][0] = v * (1 + h);
        lr[1][0] = -v * h;
        lr[0][1] = 0;
        lr[1][1] = v * (1 + d);
    }
}

// The pan law of every supported channel pair as a gain matrix (the law is
// linear in the inputs). -1 when the pair is not supported.
int pan_gains(gain_matrix &m, int ic, int oc, double d)
{
    double h = d / 2, left = 0.5 - h, right = 0.5 + h;
    double lr[2][2];
    memset(m, 0, sizeof m);
    switch (ic * 10 + oc) {
    case 11:
        m[0][0] = 1;
        return 0;
    case 21:
        m[0][0] = m[1][0] = 0.5;
        return 0;
    case 41:
        for (int i = 0; i < 4; i++)
            m[i][0] = 0.25;
        return 0;
    case 12:
        m[0][0] = left;
        m[0][1] = right;
        return 0;
    case 14:
        m[0][0] = m[0][2] = left / 2;
        m[0][1] = m[0][3] = right / 2;
        return 0;
    case 22:
    case 42: // the front and back pairs are averaged into one side pair
    case 24: // the side pair is copied to the front and the back at half gain
        side_gains(d, ic * 10 + oc == 24 ? 0.5 : 1.0, ic * 10 + oc == 24 ? 0.25 : 0.5, lr);
        for (int i = 0; i < ic; i++)
            for (int j = 0; j < oc; j++)
                m[i][j] = lr[i % 2][j % 2] * (ic == 4 ? 0.5 : 1.0);
        return 0;
    case 44: {
        // Each channel leaks into its neighbour around the four speakers,
        // clockwise for d > 0 and the other way round for d <= 0.
        double keep = d > 0 ? 1 - d : 1 + d, leak = d > 0 ? d : -d;
        static const int from_right[4] = {2, 0, 3, 1};
        static const int from_left[4] = {1, 3, 0, 2};
        for (int j = 0; j < 4; j++) {
            m[j][j] = keep;
            m[d > 0 ? from_right[j] : from_left[j]][j] += leak;
        }
        return 0;
    }
    default:
        return -1;
    }
}

int pan_start(effect_instance *e)
{
    pan_state &st = private_area<pan_state>(e);
    int ic = e->ininfo.channels, oc = e->outinfo.channels;
    if (oc == 1)
        warn("PAN onto a mono channel...");
    if (check_same_rate(e, "PAN") != 0)
        return STATUS_EOF;
    if (!known_channel_count(ic) || !known_channel_count(oc) ||
        pan_gains(st.gain, ic, oc, st.direction) != 0) {
        fail("unexpected number of channels (in=%d, out=%d)", ic, oc);
        return STATUS_EOF;
    }
    st.clip_count = 0;
    return STATUS_SUCCESS;
}

int pan_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
             size_t *osamp)
{
    pan_state &st = private_area<pan_state>(e);
    return flow_matrix(st.gain, e->ininfo.channels, e->outinfo.channels, ibuf, obuf, isamp, osamp,
                       &st.clip_count);
}

int pan_stop(effect_instance *e)
{
    pan_state &st = private_area<pan_state>(e);
    if (st.clip_count != 0)
        warn("PAN clipped %d values, maybe adjust volume?", st.clip_count);
    return STATUS_SUCCESS;
}

// ------------------------------------------------------------------- swap

struct swap_state {
    int order[MAX_CHANNELS]; // output channel k takes input channel order[k]
    int use_default;
};

int swap_getopts(effect_instance *e, int argc, char **argv)
{
    swap_state &st = private_area<swap_state>(e);
    st = swap_state{};
    if (argc == 0) {
        st.use_default = 1;
        return STATUS_SUCCESS;
    }
    if (argc != 2 && argc != 4)
        return usage_refusal(e);
    // Checked at start, once the channel count is known.
    for (int k = 0; k < argc; k++)
        if (!arg_int(argv[k], &st.order[k]))
            st.order[k] = 0;
    return STATUS_SUCCESS;
}

int swap_start(effect_instance *e)
{
    swap_state &st = private_area<swap_state>(e);
    int c = e->outinfo.channels;
    if (c == 1) {
        fail("Can't swap channels on mono data.");
        return STATUS_EOF;
    }
    bool valid = c == 2 || c == 4;
    if (c == 2 && st.use_default) {
        st.order[0] = 2;
        st.order[1] = 1;
    } else if (c == 4 && st.use_default) {
        st.order[0] = 2;
        st.order[1] = 1;
        st.order[2] = 4;
        st.order[3] = 3;
    }
    if (c == 2 && (st.order[2] != 0 || st.order[3] != 0))
        valid = false;
    for (int k = 0; valid && k < c; k++)
        if (st.order[k] < 1 || st.order[k] > c)
            valid = false;
    if (!valid) {
        fail("invalid swap channel options used");
        return STATUS_EOF;
    }
    for (int k = 0; k < c; k++)
        st.order[k]--;
    return STATUS_SUCCESS;
}

int swap_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
              size_t *osamp)
{
    swap_state &st = private_area<swap_state>(e);
    size_t c = static_cast<size_t>(e->outinfo.channels);
    size_t n = *isamp < *osamp ? *isamp : *osamp;
    size_t frames = n / c;
    for (size_t f = 0; f < frames; f++, ibuf += c, obuf += c)
        for (size_t k = 0; k < c; k++)
            obuf[k] = ibuf[st.order[k]];
    *osamp = frames * c;
    if (*isamp >= c)
        *isamp = frames * c;
    // else: a lone partial frame is consumed and dropped, as "avg" does
    return STATUS_SUCCESS;
}

} // namespace

extern const effect_handler avg_effect = {
    .name = "avg",
    .usage = avg_usage,
    .flags = EFFECT_CHANNELS | EFFECT_MCHAN,
    .getopts = avg_getopts,
    .start = avg_start,
    .flow = avg_flow,
    .drain = effect_nothing_drain,
    .stop = effect_nothing,
};
extern const effect_handler pick_effect = {
    .name = "pick",
    .usage = pick_usage,
    .flags = EFFECT_CHANNELS | EFFECT_MCHAN,
    .getopts = avg_getopts,
    .start = avg_start,
    .flow = avg_flow,
    .drain = effect_nothing_drain,
    .stop = effect_nothing,
};
extern const effect_handler pan_effect = {
    .name = "pan",
    .usage = pan_usage,
    .flags = EFFECT_CHANNELS | EFFECT_MCHAN,
    .getopts = pan_getopts,
    .start = pan_start,
    .flow = pan_flow,
    .drain = effect_nothing_drain,
    .stop = pan_stop,
};
extern const effect_handler swap_effect = {
    .name = "swap",
    .usage = swap_usage,
    .flags = EFFECT_MCHAN,
    .getopts = swap_getopts,
    .start = swap_start,
    .flow = swap_flow,
    .drain = effect_nothing_drain,
    .stop = effect_nothing,
};
