// The mixing engine: reads a block from every input, scales and sums them,
// pulls the sum through the effect chain to the output, drains the chain
// at the end and closes everything.
#include "frontend.h"

#include "messages.h"
#include "stream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

sound_stream *input_streams[MAX_INPUT_FILES];
sound_stream *output_stream = nullptr;

int64_t clipped_total = 0;
uint64_t read_samples = 0;
uint64_t output_samples = 0;
uint32_t max_input_length = 0;

namespace
{

audio_sample *input_buffers[MAX_INPUT_FILES];

// One channel of a split entry's input, gathered for its instance.
audio_sample split_input[BUF_SAMPLES];

// What the instances of a split entry produced but could not yet be
// interleaved into whole frames, and how far each has read ahead.
struct split_queue {
    uint32_t frames_max;     // room per channel
    audio_sample *pending;   // channel c from c * frames_max on
    uint32_t *pending_count; // frames waiting, per channel
    uint32_t *ahead;         // frames consumed beyond the entry before's odone
    uint8_t *finished;       // the instance's drain has ended
};
split_queue queues[MAX_CHAIN];

// Entries below live_from take no more input; live_from_ended is set when
// the drain of the entry at live_from has reported its end.
int live_from = 0;
int live_from_ended = 0;
bool write_failed = false;

bool is_split(int e)
{
    return chain_split[e].channels > 1;
}

uint32_t channels_of(int e)
{
    int channels = e == 0 ? input_streams[0]->info.channels : chain[e].outinfo.channels;
    return channels > 0 ? static_cast<uint32_t>(channels) : 1;
}

uint32_t untaken(const effect_instance &e)
{
    return e.olen - e.odone;
}

// Moves an entry's untaken samples to the start of its buffer.
void compact(effect_instance &e)
{
    if (e.odone == 0)
        return;
    uint32_t left = untaken(e);
    memmove(e.obuf, e.obuf + e.odone, left * sizeof *e.obuf);
    e.olen = left;
    e.odone = 0;
}

// A few samples less than a frame that nothing can complete any more.
void drop_partial_frame(effect_instance &e)
{
    if (untaken(e) == 0)
        return;
    warn("Received buffer with incomplete amount of samples.");
    e.olen = e.odone = 0;
}

[[noreturn]] void no_progress(int e)
{
    fail("Effect took & gave no samples!");
    (void)e;
    discard_streams_and_exit(2);
}

// An effect whose flow or drain gives STATUS_FAIL has printed why; the run
// ends as for any effect failure, with status 2 and the output removed.
void exit_if_failed(int result)
{
    if (result == STATUS_FAIL)
        discard_streams_and_exit(2);
}

// Interleaves up to m frames of a split entry's queue into dest; channels
// with fewer frames waiting (finished instances) are padded with silence.
void interleave(split_queue &q, uint32_t k, uint32_t m, audio_sample *dest)
{
    for (uint32_t c = 0; c < k; c++) {
        audio_sample *p = q.pending + c * q.frames_max;
        uint32_t have = std::min(q.pending_count[c], m);
        for (uint32_t f = 0; f < have; f++)
            dest[f * k + c] = p[f];
        for (uint32_t f = have; f < m; f++)
            dest[f * k + c] = 0;
        memmove(p, p + have, (q.pending_count[c] - have) * sizeof *p);
        q.pending_count[c] -= have;
    }
}

int flow_plain(int e)
{
    effect_instance &prev = chain[e - 1], &cur = chain[e];
    uint32_t in_channels = channels_of(e - 1), out_channels = channels_of(e);
    size_t offered = untaken(prev) - untaken(prev) % in_channels;
    if (offered == 0)
        return 0;
    compact(cur);
    size_t room = BUF_SAMPLES - cur.olen;
    room -= room % out_channels;
    if (room == 0)
        return 0;
    size_t isamp = offered, osamp = room;
    int result =
        cur.handler->flow(&cur, prev.obuf + prev.odone, cur.obuf + cur.olen, &isamp, &osamp);
    exit_if_failed(result);
    isamp = std::min(isamp, offered);
    osamp = std::min(osamp, room);
    prev.odone += static_cast<uint32_t>(isamp);
    cur.olen += static_cast<uint32_t>(osamp);
    if (result == STATUS_EOF)
        return -1;
    if (isamp + osamp == 0)
        no_progress(e);
    return 0;
}

// Offers each channel's instance the frames it has not read yet, moves the
// entry before on by the frames every instance has read, and interleaves
// the frames every instance has produced.
int flow_split(int e)
{
    split_queue &q = queues[e];
    uint32_t k = static_cast<uint32_t>(chain_split[e].channels);
    effect_instance &prev = chain[e - 1], &cur = chain[e];
    uint32_t frames = untaken(prev) / k;
    if (frames == 0)
        return 0;
    compact(cur);
    uint32_t out_room = (static_cast<uint32_t>(BUF_SAMPLES) - cur.olen) / k;
    if (out_room == 0)
        return 0;
    const audio_sample *src = prev.obuf + prev.odone;
    int result = 0;
    size_t moved = 0;
    for (uint32_t c = 0; c < k; c++) {
        uint32_t start = q.ahead[c];
        uint32_t room = q.frames_max - q.pending_count[c];
        if (start >= frames || room == 0)
            continue;
        uint32_t avail = frames - start;
        for (uint32_t f = 0; f < avail; f++)
            split_input[f] = src[(start + f) * k + c];
        effect_instance *inst = chain_instance(e, static_cast<int>(c));
        size_t isamp = avail, osamp = room;
        int r = inst->handler->flow(
            inst, split_input, q.pending + c * q.frames_max + q.pending_count[c], &isamp, &osamp);
        exit_if_failed(r);
        isamp = std::min<size_t>(isamp, avail);
        osamp = std::min<size_t>(osamp, room);
        q.ahead[c] += static_cast<uint32_t>(isamp);
        q.pending_count[c] += static_cast<uint32_t>(osamp);
        moved += isamp + osamp;
        if (result == 0)
            result = r;
    }
    uint32_t common = *std::min_element(q.ahead, q.ahead + k);
    for (uint32_t c = 0; c < k; c++)
        q.ahead[c] -= common;
    prev.odone += common * k;
    uint32_t m = std::min(*std::min_element(q.pending_count, q.pending_count + k), out_room);
    interleave(q, k, m, cur.obuf + cur.olen);
    cur.olen += m * k;
    moved += m;
    if (result == STATUS_EOF)
        return -1;
    if (moved == 0) {
        if (std::find(q.pending_count, q.pending_count + k, q.frames_max) != q.pending_count + k) {
            fail("Effect %s gave different amounts of samples for its channels", cur.name);
            discard_streams_and_exit(2);
        }
        no_progress(e);
    }
    return 0;
}

int flow_entry(int e)
{
    if (user_abort)
        return -1;
    return is_split(e) ? flow_split(e) : flow_plain(e);
}

struct drain_result {
    uint32_t produced;
    bool ended;
};

drain_result drain_plain(int e)
{
    effect_instance &cur = chain[e];
    compact(cur);
    size_t room = BUF_SAMPLES - cur.olen;
    room -= room % channels_of(e);
    if (room == 0)
        return {0, false};
    size_t osamp = room;
    int r = cur.handler->drain(&cur, cur.obuf + cur.olen, &osamp);
    exit_if_failed(r);
    osamp = std::min(osamp, room);
    cur.olen += static_cast<uint32_t>(osamp);
    return {static_cast<uint32_t>(osamp), r == STATUS_EOF || osamp == 0};
}

// Drains every instance that has not ended. An instance that has ended is
// padded with silence while the others still give their tails, so the
// entry gives whole frames and no tail is cut.
drain_result drain_split(int e)
{
    split_queue &q = queues[e];
    uint32_t k = static_cast<uint32_t>(chain_split[e].channels);
    effect_instance &cur = chain[e];
    compact(cur);
    for (uint32_t c = 0; c < k; c++) {
        uint32_t room = q.frames_max - q.pending_count[c];
        if (q.finished[c] || room == 0)
            continue;
        effect_instance *inst = chain_instance(e, static_cast<int>(c));
        size_t osamp = room;
        int r =
            inst->handler->drain(inst, q.pending + c * q.frames_max + q.pending_count[c], &osamp);
        exit_if_failed(r);
        osamp = std::min<size_t>(osamp, room);
        q.pending_count[c] += static_cast<uint32_t>(osamp);
        if (r == STATUS_EOF || osamp == 0)
            q.finished[c] = 1;
    }
    bool all_finished = true;
    uint32_t m = UINT32_MAX, longest = 0;
    for (uint32_t c = 0; c < k; c++) {
        longest = std::max(longest, q.pending_count[c]);
        if (!q.finished[c]) {
            all_finished = false;
            m = std::min(m, q.pending_count[c]);
        }
    }
    if (all_finished)
        m = longest;
    m = std::min(m, (static_cast<uint32_t>(BUF_SAMPLES) - cur.olen) / k);
    interleave(q, k, m, cur.obuf + cur.olen);
    cur.olen += m * k;
    bool empty =
        std::all_of(q.pending_count, q.pending_count + k, [](uint32_t n) { return n == 0; });
    return {m * k, (all_finished && empty) || m == 0};
}

drain_result drain_entry(int e)
{
    return is_split(e) ? drain_split(e) : drain_plain(e);
}

// A split entry that stopped taking input while frames of one channel
// still wait: they go out padded with silence.
void release_pending(int e)
{
    if (e < 1 || !is_split(e))
        return;
    split_queue &q = queues[e];
    uint32_t k = static_cast<uint32_t>(chain_split[e].channels);
    uint32_t longest = *std::max_element(q.pending_count, q.pending_count + k);
    if (longest == 0)
        return;
    effect_instance &cur = chain[e];
    compact(cur);
    uint32_t m = std::min(longest, (static_cast<uint32_t>(BUF_SAMPLES) - cur.olen) / k);
    interleave(q, k, m, cur.obuf + cur.olen);
    cur.olen += m * k;
}

int last_entry()
{
    return chain_length - 1;
}

// Whether the entry holds output the entry after it can take: whole frames,
// or anything at all for the last entry, which goes to the output.
bool holds_frames(int e)
{
    uint32_t left = untaken(chain[e]);
    return e == last_entry() ? left > 0 : left >= channels_of(e);
}

// From the end backwards, flows entries until one of them holds output
// the entry after it has not seen yet.
void pull_pass()
{
    for (int e = last_entry(); e >= std::max(live_from, 1); e--) {
        if (e == live_from && live_from_ended)
            continue;
        if (flow_entry(e) == -1) {
            live_from = e + 1;
            live_from_ended = 0;
        }
        if (holds_frames(e))
            break;
    }
}

int write_output(effect_instance &last)
{
    sound_stream *out = output_stream;
    audio_sample *p = last.obuf + last.odone;
    long left = static_cast<long>(untaken(last));
    double volume = file_opts[file_count - 1].volume;
    if (volume != 1.0)
        clipped_total += scale_block(p, static_cast<size_t>(left), volume);
    long written = 0;
    while (left > 0) {
        if (user_abort)
            return -1;
        long n = stream_write(out, p, left);
        if (n <= 0 || out->buffer_eof) {
            if (n == 0 && out->error_number == 0)
                fail_errno(out, -1, "no samples were written");
            warn("Error writing: %s", out->error_text);
            write_failed = true;
            return -1;
        }
        n = std::min(n, left);
        p += n;
        left -= n;
        written += n;
    }
    output_samples += static_cast<uint64_t>(written) / channels_of(last_entry());
    return 0;
}

// Hands the last entry's samples to the output (or counts them when there
// is none).
int empty_last_entry()
{
    effect_instance &last = chain[last_entry()];
    int result = 0;
    if (output_stream && untaken(last) > 0) {
        result = write_output(last);
    } else {
        uint32_t channels = output_stream ? channels_of(last_entry())
                                          : static_cast<uint32_t>(std::max<int>(
                                                1, input_streams[input_count - 1]->info.channels));
        output_samples += untaken(last) / channels;
    }
    last.olen = last.odone = 0;
    return result;
}

// Whether some entry still holds a whole frame for the entry after it.
// The entry before live_from counts: its output must be taken before the
// entry after it is drained.
bool chain_holds_data()
{
    bool holds = false;
    release_pending(live_from - 1);
    for (int e = std::max(live_from - 1, 0); e < last_entry(); e++) {
        effect_instance &entry = chain[e];
        if (entry.olen == entry.odone)
            entry.olen = entry.odone = 0;
        else if (holds_frames(e))
            holds = true;
    }
    return holds;
}

// Drains the entry at live_from, or the next one that still gives a tail.
// False when every entry has been drained.
bool drain_next()
{
    if (live_from_ended) {
        live_from++;
        live_from_ended = 0;
    }
    while (live_from < chain_length) {
        drop_partial_frame(chain[live_from - 1]);
        drain_result r = drain_entry(live_from);
        if (r.produced > 0) {
            live_from_ended = r.ended ? 1 : 0;
            return true;
        }
        live_from++;
        live_from_ended = 0;
    }
    return false;
}

// Moves what the cycle mixed through the chain to the output. Returns -1
// when the chain takes no more input (it has then been drained), the
// output failed or the run was interrupted.
int flow_chain()
{
    for (;;) {
        if (user_abort)
            return -1;
        pull_pass();
        if (empty_last_entry() != 0)
            return -1;
        if (chain_holds_data())
            continue;
        if (live_from == 0)
            return 0;
        if (!drain_next())
            return -1;
    }
}

void drain_chain()
{
    if (live_from == 0) {
        live_from = 1;
        live_from_ended = 0;
    }
    flow_chain();
}

// Scales one block in place. The product is monotonic in the sample, so
// the block's extremes tell whether anything can clip: the common case is
// a branch-free loop that vectorises, and only a block that may clip takes
// the counting loop.
// A factor of 1/2, 1/4, ... 1/2^31 (the default volume of 2, 4, 8, 16 or 32
// inputs) as its shift, or 0.
int halving_shift(double factor)
{
    int exponent;
    double mantissa = frexp(factor, &exponent);
    return mantissa == 0.5 && exponent <= 0 && exponent >= -30 ? 1 - exponent : 0;
}

// x * 2^-shift truncated toward zero, exactly, in integer arithmetic.
void halve_run(audio_sample *samples, size_t n, int shift)
{
    const uint32_t bias = (1u << shift) - 1u;
    for (size_t i = 0; i < n; i++) {
        audio_sample x = samples[i];
        samples[i] = static_cast<audio_sample>(
                         x + static_cast<audio_sample>(static_cast<uint32_t>(x >> 31) & bias)) >>
                     shift;
    }
}

int32_t scale_run(audio_sample *samples, size_t n, double factor)
{
    if (n == 0)
        return 0;
    if (int shift = halving_shift(factor)) {
        halve_run(samples, n, shift);
        return 0;
    }
    audio_sample lo = samples[0], hi = samples[0];
    for (size_t i = 0; i < n; i++) {
        audio_sample x = samples[i];
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
    }
    double a = lo * factor, b = hi * factor;
    if (std::max(a, b) <= 2147483647.0 && std::min(a, b) >= -2147483648.0) {
        for (size_t i = 0; i < n; i++)
            samples[i] = static_cast<audio_sample>(samples[i] * factor);
        return 0;
    }
    int32_t clipped = 0; // n is at most one block
    for (size_t i = 0; i < n; i++) {
        double x = samples[i] * factor;
        clipped += (x > 2147483647.0) + (x < -2147483648.0);
        x = x > 2147483647.0 ? 2147483647.0 : x;
        x = x < -2147483648.0 ? -2147483648.0 : x;
        samples[i] = static_cast<audio_sample>(x);
    }
    return clipped;
}

// Adds a block to the running sum, saturating each sum at the sample range.
// Plain 32-bit arithmetic, so that the loop vectorises.
int64_t add_block(audio_sample *sum, const audio_sample *in, size_t n)
{
    int32_t clipped = 0; // n is at most one block
    for (size_t s = 0; s < n; s++) {
        uint32_t a = static_cast<uint32_t>(sum[s]), b = static_cast<uint32_t>(in[s]);
        uint32_t total = a + b;
        // Overflow when both operands have the same sign and the sum another.
        int32_t overflow = static_cast<int32_t>((a ^ total) & (b ^ total)) >> 31;
        int32_t saturated = static_cast<int32_t>(a) >> 31 ^ SAMPLE_MAX;
        sum[s] = static_cast<audio_sample>((static_cast<int32_t>(total) & ~overflow) |
                                           (saturated & overflow));
        clipped -= overflow;
    }
    return clipped;
}

const char *channel_word(int channels)
{
    return channels < 2 ? "channel" : "channels";
}

void report_inputs()
{
    for (int i = 0; i < input_count; i++) {
        const sound_stream *s = input_streams[i];
        report("Input file %s: using sample rate %lu\n\tsize %s, encoding %s, %d %s", s->filename,
               static_cast<unsigned long>(s->info.rate), size_name(s->info.size),
               encoding_name(s->info.encoding), s->info.channels, channel_word(s->info.channels));
        if (s->comment)
            report("Input file %s: comment \"%s\"\n", s->filename, s->comment);
    }
}

void check_inputs_agree()
{
    const signal_info &first = input_streams[0]->info;
    for (int i = 1; i < input_count; i++) {
        const signal_info &info = input_streams[i]->info;
        if (info.rate != first.rate || info.size != first.size || info.encoding != first.encoding ||
            info.channels != first.channels) {
            fail("Input files must have the same rate, channels, data size, and encoding");
            discard_streams_and_exit(1);
        }
    }
}

uint32_t scale_position(uint32_t value, double ratio)
{
    double scaled = value * ratio;
    return scaled >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(scaled);
}

void open_output()
{
    file_options &f = file_opts[file_count - 1];
    const sound_stream *first = input_streams[0];
    if (f.info.rate == 0)
        f.info.rate = first->info.rate;
    if (f.info.size == -1)
        f.info.size = first->info.size;
    if (f.info.encoding == -1)
        f.info.encoding = first->info.encoding;
    if (f.info.channels == -1)
        f.info.channels = first->info.channels;
    loop_info loops[MAX_LOOPS];
    double ratio = static_cast<double>(f.info.rate) / first->info.rate;
    for (int i = 0; i < MAX_LOOPS; i++) {
        loops[i] = first->loops[i];
        loops[i].start = scale_position(first->loops[i].start, ratio);
        loops[i].length = scale_position(first->loops[i].length, ratio);
    }
    output_stream = open_write(f.filename, &f.info, f.filetype, first->comment, &first->instr,
                               loops, input_streams, input_count);
    if (!output_stream)
        discard_streams_and_exit(2);
    const sound_stream *s = output_stream;
    report("Output file %s: using sample rate %lu\n\tsize %s, encoding %s, %d %s", s->filename,
           static_cast<unsigned long>(s->info.rate), size_name(s->info.size),
           encoding_name(s->info.encoding), s->info.channels, channel_word(s->info.channels));
    if (s->comment)
        report("Output file: comment \"%s\"\n", s->comment);
}

void start_chain()
{
    for (int e = 1; e < chain_length; e++) {
        int instances = is_split(e) ? chain_split[e].channels : 1;
        for (int c = 0; c < instances; c++) {
            effect_instance *inst = chain_instance(e, c);
            if (inst->handler->start(inst) == STATUS_EOF)
                discard_streams_and_exit(2);
        }
    }
}

void *allocate_or_exit(size_t bytes, int status)
{
    void *p = calloc(1, bytes);
    if (!p) {
        fail("could not allocate memory");
        discard_streams_and_exit(status);
    }
    return p;
}

void allocate_chain_buffers()
{
    for (int e = 0; e < chain_length; e++) {
        chain[e].obuf =
            static_cast<audio_sample *>(allocate_or_exit(BUF_SAMPLES * sizeof(audio_sample), 2));
        if (!is_split(e))
            continue;
        uint32_t k = static_cast<uint32_t>(chain_split[e].channels);
        split_queue &q = queues[e];
        q.frames_max = static_cast<uint32_t>(BUF_SAMPLES) / k;
        q.pending =
            static_cast<audio_sample *>(allocate_or_exit(BUF_SAMPLES * sizeof(audio_sample), 2));
        q.pending_count = static_cast<uint32_t *>(allocate_or_exit(k * sizeof(uint32_t), 2));
        q.ahead = static_cast<uint32_t *>(allocate_or_exit(k * sizeof(uint32_t), 2));
        q.finished = static_cast<uint8_t *>(allocate_or_exit(k, 2));
    }
}

void free_chain_buffers()
{
    for (int e = 0; e < chain_length; e++) {
        free(chain[e].obuf);
        chain[e].obuf = nullptr;
        split_queue &q = queues[e];
        free(q.pending);
        free(q.pending_count);
        free(q.ahead);
        free(q.finished);
        q = {};
    }
}

// Stops every effect; true when one of them failed in its stop (a report
// it could not write), which fails the run once everything is closed.
bool stop_chain()
{
    bool failed = false;
    for (int e = 1; e < chain_length; e++) {
        int instances = is_split(e) ? chain_split[e].channels : 1;
        for (int c = 0; c < instances; c++) {
            effect_instance *inst = chain_instance(e, c);
            failed |= inst->handler->stop(inst) == STATUS_FAIL;
        }
        free(chain_split[e].twins);
        chain_split[e] = {0, nullptr};
    }
    return failed;
}

void allocate_input_buffers()
{
    for (int i = 0; i < input_count; i++) {
        max_input_length = std::max(max_input_length, input_streams[i]->length);
        input_buffers[i] =
            static_cast<audio_sample *>(allocate_or_exit(BUF_SAMPLES * sizeof(audio_sample), 1));
        if (show_status)
            show_file_info(i);
    }
}

// Reads one block from every input, scales each by its volume and sums
// them into the mix stage. Returns the mix length.
uint32_t mix_cycle(size_t read_count)
{
    effect_instance &mix = chain[0];
    if (untaken(mix) > 0)
        drop_partial_frame(mix);
    size_t counts[MAX_INPUT_FILES];
    size_t longest = 0;
    for (int i = 0; i < input_count; i++) {
        sound_stream *s = input_streams[i];
        long n = stream_read(s, input_buffers[i], static_cast<long>(read_count));
        if (n < 0) {
            n = 0;
            if (s->error_number != 0)
                fputs(s->error_text, stderr);
        }
        counts[i] = std::min(static_cast<size_t>(n), read_count);
        double volume = file_opts[i].volume;
        if (volume != 1.0)
            clipped_total += scale_block(input_buffers[i], counts[i], volume);
        longest = std::max(longest, counts[i]);
    }
    audio_sample *sum = mix.obuf;
    memcpy(sum, input_buffers[0], counts[0] * sizeof *sum);
    std::fill(sum + counts[0], sum + longest, 0);
    for (int i = 1; i < input_count; i++)
        clipped_total += add_block(sum, input_buffers[i], counts[i]);
    mix.olen = static_cast<uint32_t>(longest);
    mix.odone = 0;
    read_samples += longest;
    return mix.olen;
}

void run_cycles()
{
    uint32_t channels = channels_of(0);
    // Whole frames only, so that a block never ends inside a frame.
    size_t read_count = BUF_SAMPLES - BUF_SAMPLES % channels;
    for (;;) {
        mix_cycle(read_count);
        if (!output_stream && chain_length == 1)
            chain[0].olen = 0;
        if (chain[0].olen == 0)
            break;
        int status = flow_chain();
        if (show_status)
            show_status_line();
        if (user_abort || status == -1 || write_failed)
            break;
    }
}

// Closes every stream; true when the output failed to close.
bool close_streams()
{
    for (int i = 0; i < input_count; i++)
        if (stream_close(input_streams[i]) == -1)
            warn("%s", input_streams[i]->error_text);
    if (!output_stream)
        return false;
    if (stream_close(output_stream) != -1)
        return false;
    warn("%s", output_stream->error_text);
    // A header format on a pipe keeps its first header: that is normal use.
    bool header_not_rewritable =
        output_stream->error_number == ERR_PERM && !output_stream->seekable;
    return !header_not_rewritable;
}

void free_input_buffers()
{
    for (int i = 0; i < input_count; i++) {
        free(input_buffers[i]);
        input_buffers[i] = nullptr;
    }
}

} // namespace

int64_t scale_block(audio_sample *samples, size_t count, double factor)
{
    int64_t clipped = 0;
    for (size_t start = 0; start < count; start += BUF_SAMPLES)
        clipped += scale_run(samples + start, std::min(count - start, BUF_SAMPLES), factor);
    return clipped;
}

void discard_streams()
{
    for (int i = 0; i < input_count; i++) {
        if (!input_streams[i])
            continue;
        stream_close(input_streams[i]);
        stream_free(input_streams[i]);
        input_streams[i] = nullptr;
    }
    if (!output_stream)
        return;
    // Only a regular file this run created or truncated is removed; a
    // "nul" output, the standard output or a device never is.
    stream_close(output_stream);
    remove_created_output(output_stream);
    stream_free(output_stream);
    output_stream = nullptr;
}

void discard_streams_and_exit(int status)
{
    discard_streams();
    exit(status);
}

int run_mix()
{
    report_inputs();
    check_inputs_agree();
    if (writing)
        open_output();
    build_chain();
    start_chain();
    allocate_chain_buffers();
    allocate_input_buffers();
    for (int i = 0; i < input_count; i++)
        input_streams[i]->error_number = 0;
    if (output_stream)
        output_stream->error_number = 0;
    live_from = live_from_ended = 0;
    for (int e = 1; e < chain_length; e++)
        chain[e].olen = chain[e].odone = 0;

    run_cycles();

    if (!write_failed)
        drain_chain();
    if (output_stream && !write_failed && stream_flush(output_stream) != 0) {
        warn("Error writing: %s", output_stream->error_text);
        write_failed = true;
    }
    free_input_buffers();
    free_chain_buffers();
    bool stop_failed = stop_chain();
    bool close_failed = close_streams();
    return write_failed || stop_failed || close_failed ? 2 : 0;
}
