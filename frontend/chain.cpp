// The effect chain: the named effects of the command line, then the chain
// the engine runs, with the channel and rate conversions the output needs
// placed before or after them, and per-channel instances for effects that
// cannot handle interleaved channels.
#include "frontend.h"

#include "messages.h"
#include "stream.h"

#include <cstdlib>
#include <cstring>

// Turns command-line words into parsed effects, then assembles the list of effects to run. Parsing
// fills named_effects in order; build_chain then copies those entries into chain from index 1 and
// inserts rate or channel conversions around them. A set of placed flags travels along as entries
// are appended, so each effect is given the signal as it stands at its position. Effects that
// can't take interleaved audio get twin instances, held in chain_split at the same index. The
// lookup also searches this optional list, which ends with a null pointer.
const effect_handler *const *extra_effects = nullptr;

effect_instance named_effects[MAX_NAMED_EFFECTS];
int named_count = 0;
effect_instance chain[MAX_CHAIN];
// Entry 0 is never filled by the code here; effects start at 1, so a length of 1 means there are
// none.
int chain_length = 1;
split_entry chain_split[MAX_CHAIN];

const effect_handler *lookup_effect(const char *name)
{
    // Built-in effects win over an extra effect of the same name.
    if (const effect_handler *h = find_effect_by_name(name))
        return h;
    for (const effect_handler *const *h = extra_effects; h && *h; h++)
        if (strcmp_nocase((*h)->name, name) == 0)
            return *h;
    return nullptr;
}

// Returns 0 for a known name and -1 otherwise, so the result must not be used as a plain truth
// value.
int is_effect_name(const char *text)
{
    return lookup_effect(text) ? 0 : -1;
}

static int select_effect(effect_instance *e, const char *name)
{
    const effect_handler *h = lookup_effect(name);
    if (!h)
        return -1;
    e->name = h->name;
    e->handler = h;
    return 0;
}

// Returns how many arguments follow the name, stopping at the next word that is itself an effect
// name. For "echo 0.8 0.9 reverb 100" the result is 2. It returns -1 if the first word is unknown
// or there is none.
int find_effect_args(effect_instance *e, int argc, char **argv)
{
    if (argc < 1 || select_effect(e, argv[0]) != 0)
        return -1;
    int n = 1;
    while (n < argc && is_effect_name(argv[n]) != 0)
        n++;
    return n - 1;
}

void parse_effects(int argc, char **argv, int *index)
{
    named_count = 0;
    while (*index < argc) {
        if (named_count == MAX_NAMED_EFFECTS) {
            fail("To many effects specified.\n");
            // The code below relies on this call not returning, as the array has no slot left.
            discard_streams_and_exit(2);
        }
        effect_instance *e = &named_effects[named_count];
        memset(e, 0, sizeof *e);
        int n = find_effect_args(e, argc - *index, argv + *index);
        if (n < 0) {
            fail("Effect '%s' is not known!", argv[*index]);
            discard_streams_and_exit(2);
        }
        (*index)++;
        if (e->handler->getopts(e, n, argv + *index) == STATUS_EOF)
            discard_streams_and_exit(2);
        *index += n;
        named_count++;
    }
}

// Gives an effect its input and output signal. Where the two differ and the effect can't convert,
// both sides get the same value: the output's if a converter came earlier, otherwise the input's.
// Going from 2 channels to 1, a plain effect ahead of the converter gets 2 on both sides, and one
// after it gets 1. The returned flags include this effect's own abilities, for the next entry.
unsigned set_effect_info(effect_instance *e, const signal_info &in, const signal_info &out,
                         unsigned placed)
{
    e->ininfo = in;
    e->outinfo = out;
    unsigned flags = e->handler->flags;
    if (in.channels != out.channels && !(flags & EFFECT_CHANNELS)) {
        if (placed & EFFECT_CHANNELS)
            e->ininfo.channels = out.channels;
        else
            e->outinfo.channels = in.channels;
    }
    if (in.rate != out.rate && !(flags & EFFECT_RATE)) {
        if (placed & EFFECT_RATE)
            e->ininfo.rate = out.rate;
        else
            e->outinfo.rate = in.rate;
    }
    return placed | (flags & (EFFECT_CHANNELS | EFFECT_RATE));
}

// Channel 0 uses the chain entry itself, so channel 1 maps to twins[0]. Channels above 0 are valid
// only for a split entry.
effect_instance *chain_instance(int entry, int channel)
{
    return channel == 0 ? &chain[entry] : &chain_split[entry].twins[channel - 1];
}

namespace
{

struct chain_builder {
    signal_info in;
    signal_info out;
    unsigned placed;
};

// An effect without EFFECT_MCHAN sees one channel: each channel of the
// entry's input gets an instance of its own, copied from the parsed one.
void split_if_needed(int entry)
{
    effect_instance &e = chain[entry];
    int channels = e.ininfo.channels;
    chain_split[entry] = {0, nullptr};
    if (channels <= 1 || (e.handler->flags & EFFECT_MCHAN))
        return;
    auto *twins = static_cast<effect_instance *>(
        calloc(static_cast<size_t>(channels - 1), sizeof(effect_instance)));
    if (!twins) {
        fail("could not allocate memory");
        discard_streams_and_exit(2);
    }
    // A bytewise copy taken after getopts, so twins inherit the parsed settings, and any pointer
    // among them is shared.
    for (int c = 0; c < channels - 1; c++)
        memcpy(&twins[c], &e, sizeof e);
    // Stores the total channel count, not the number of twins: stereo gives 2 with one twin.
    chain_split[entry] = {channels, twins};
}

void append_entry(chain_builder &b, const effect_instance &parsed)
{
    int entry = chain_length++;
    memcpy(&chain[entry], &parsed, sizeof parsed);
    // Must come before the split, which reads the channel count set here.
    b.placed = set_effect_info(&chain[entry], b.in, b.out, b.placed);
    split_if_needed(entry);
}

// A conversion the output's signal needs and no named effect does.
void append_conversion(chain_builder &b, const char *name, const char *what, unsigned from,
                       unsigned to)
{
    effect_instance e;
    memset(&e, 0, sizeof e);
    if (select_effect(&e, name) != 0) {
        fail("Can't change the %s from %u to %u: the effect '%s' is not available", what, from, to,
             name);
        discard_streams_and_exit(2);
    }
    char *no_arguments[] = {nullptr};
    if (e.handler->getopts(&e, 0, no_arguments) == STATUS_EOF)
        discard_streams_and_exit(2);
    append_entry(b, e);
}

int count_named_with(unsigned flag)
{
    int n = 0;
    for (int i = 0; i < named_count; i++)
        if (named_effects[i].handler->flags & flag)
            n++;
    return n;
}

} // namespace

void build_chain()
{
    chain_builder b;
    b.in = input_streams[0]->info;
    // Without an output stream the last input stands in, and both difference flags below stay
    // false, so no conversion is added.
    b.out = output_stream ? output_stream->info : input_streams[input_count - 1]->info;
    b.placed = 0;
    bool rate_differs = output_stream && b.out.rate != b.in.rate;
    bool channels_differ = output_stream && b.out.channels != b.in.channels;
    int channel_changers = count_named_with(EFFECT_CHANNELS);
    int rate_changers = count_named_with(EFFECT_RATE);
    if (channel_changers > 1) {
        fail("Can not specify multiple effects that modify channel #");
        discard_streams_and_exit(2);
    }
    if (rate_changers > 1)
        report("Can not specify multiple effects that change sample rate");
    const char *rate_effect = preview ? "rate" : "resample";
    unsigned in_channels = static_cast<unsigned>(b.in.channels);
    unsigned out_channels = static_cast<unsigned>(b.out.channels);

    chain_length = 1;
    // Reductions go ahead of the named effects, which then handle less data: for 48000 to 44100
    // they already run at 44100.
    if (channels_differ && channel_changers == 0 && b.out.channels < b.in.channels)
        append_conversion(b, "avg", "channel count", in_channels, out_channels);
    if (rate_differs && rate_changers == 0 && b.out.rate < b.in.rate)
        append_conversion(b, rate_effect, "sample rate", b.in.rate, b.out.rate);
    for (int i = 0; i < named_count; i++)
        append_entry(b, named_effects[i]);
    // Increases go last. The placed flag also keeps a conversion from being added twice, whether
    // it was inserted above or done by a named effect.
    if (rate_differs && !(b.placed & EFFECT_RATE))
        append_conversion(b, rate_effect, "sample rate", b.in.rate, b.out.rate);
    if (channels_differ && !(b.placed & EFFECT_CHANNELS))
        append_conversion(b, "avg", "channel count", in_channels, out_channels);
}
