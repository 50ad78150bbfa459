#include "chunk_pipeline.h"

#include "job_thread.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

struct chunk_pipeline {
    chunk_converter convert;
    void *converter;
    size_t chunk_inputs, chunk_outputs_max;
    int depth;
    audio_sample *inputs;  // depth chunks; chunk n in slot n mod depth
    audio_sample *outputs; // the same for their outputs
    size_t input_count[MAX_CHUNKS_IN_FLIGHT], output_count[MAX_CHUNKS_IN_FLIGHT];
    job_thread *worker;
    uint64_t posted;  // chunks posted
    uint64_t reading; // the oldest chunk not yet handed out
    bool open;        // it has been waited for; hand-out goes on from out_pos
    size_t out_pos;
    size_t filling; // inputs of the next chunk collected
    bool ended;
    uint64_t zeros_left, limit, handed;
};

namespace
{

int slot(const chunk_pipeline &p, uint64_t n)
{
    return static_cast<int>(n % static_cast<uint64_t>(p.depth));
}

audio_sample *slot_inputs(chunk_pipeline &p, uint64_t n)
{
    return p.inputs + static_cast<size_t>(slot(p, n)) * p.chunk_inputs;
}

audio_sample *slot_outputs(chunk_pipeline &p, uint64_t n)
{
    return p.outputs + static_cast<size_t>(slot(p, n)) * p.chunk_outputs_max;
}

void run_chunk(void *owner, uint64_t n)
{
    chunk_pipeline &p = *static_cast<chunk_pipeline *>(owner);
    p.output_count[slot(p, n)] =
        p.convert(p.converter, slot_inputs(p, n), p.input_count[slot(p, n)], slot_outputs(p, n));
}

void post_chunk(chunk_pipeline &p)
{
    p.input_count[slot(p, p.posted)] = p.filling;
    job_thread_post(p.worker);
    p.posted++;
    p.filling = 0;
}

// Hands out what the open chunk holds, as far as room and the limit allow;
// closes it once it is empty. Returns the outputs given.
size_t hand_out(chunk_pipeline &p, audio_sample *obuf, size_t room)
{
    size_t held = p.output_count[slot(p, p.reading)] - p.out_pos;
    size_t n = std::min<uint64_t>({held, room, p.limit - p.handed});
    memcpy(obuf, slot_outputs(p, p.reading) + p.out_pos, n * sizeof *obuf);
    p.out_pos += n;
    p.handed += n;
    if (n == held) {
        p.open = false;
        p.reading++;
    }
    return n;
}

// Collects input (zeros once the input has ended) into chunks and posts
// them, and hands out finished chunks, until input or room runs out.
void process(chunk_pipeline &p, const audio_sample *ibuf, size_t *isamp, audio_sample *obuf,
             size_t *osamp)
{
    size_t in_len = *isamp, consumed = 0, produced = 0;
    for (;;) {
        if (p.open) {
            produced += hand_out(p, obuf + produced, *osamp - produced);
            if (p.open)
                break; // room is used up, or the limit is reached
        }
        if (p.handed == p.limit)
            break;
        bool in_flight_full = p.posted == p.reading + static_cast<uint64_t>(p.depth);
        bool all_posted = p.ended && p.zeros_left == 0 && p.filling == 0;
        if (in_flight_full || (all_posted && p.reading < p.posted)) {
            job_thread_wait(p.worker, p.reading + 1);
            p.open = true;
            p.out_pos = 0;
            continue;
        }
        if (all_posted)
            break;
        size_t space = p.chunk_inputs - p.filling;
        audio_sample *to = slot_inputs(p, p.posted) + p.filling;
        size_t take;
        if (p.ended) {
            take = static_cast<size_t>(std::min<uint64_t>(p.zeros_left, space));
            memset(to, 0, take * sizeof *to);
            p.zeros_left -= take;
        } else {
            take = std::min(in_len - consumed, space);
            memcpy(to, ibuf + consumed, take * sizeof *to);
            consumed += take;
        }
        p.filling += take;
        if (p.filling == p.chunk_inputs || (p.ended && p.zeros_left == 0 && p.filling > 0))
            post_chunk(p);
        else if (take == 0)
            break; // the input is used up
    }
    *isamp = consumed;
    *osamp = produced;
}

} // namespace

chunk_pipeline *chunk_pipeline_start(chunk_converter convert, void *converter, size_t chunk_inputs,
                                     size_t chunk_outputs_max, int depth)
{
    auto *p = static_cast<chunk_pipeline *>(calloc(1, sizeof(chunk_pipeline)));
    if (!p)
        return nullptr;
    p->convert = convert;
    p->converter = converter;
    p->chunk_inputs = chunk_inputs;
    p->chunk_outputs_max = chunk_outputs_max;
    p->depth = std::clamp(depth, 1, MAX_CHUNKS_IN_FLIGHT);
    p->limit = UINT64_MAX;
    p->inputs = static_cast<audio_sample *>(
        calloc(static_cast<size_t>(p->depth) * chunk_inputs, sizeof(audio_sample)));
    p->outputs = static_cast<audio_sample *>(
        calloc(static_cast<size_t>(p->depth) * chunk_outputs_max, sizeof(audio_sample)));
    if (!p->inputs || !p->outputs) {
        chunk_pipeline_stop(p);
        return nullptr;
    }
    p->worker = job_thread_start(run_chunk, p);
    return p;
}

void chunk_pipeline_flow(chunk_pipeline *p, const audio_sample *ibuf, size_t *isamp,
                         audio_sample *obuf, size_t *osamp)
{
    process(*p, ibuf, isamp, obuf, osamp);
}

void chunk_pipeline_end_input(chunk_pipeline *p, uint64_t zeros, uint64_t limit)
{
    p->ended = true;
    p->zeros_left = zeros;
    p->limit = limit;
}

bool chunk_pipeline_ended(const chunk_pipeline *p)
{
    return p->ended;
}

bool chunk_pipeline_drain(chunk_pipeline *p, audio_sample *obuf, size_t *osamp)
{
    size_t none = 0;
    process(*p, nullptr, &none, obuf, osamp);
    bool all_posted = p->zeros_left == 0 && p->filling == 0;
    return p->handed == p->limit || (all_posted && p->reading == p->posted && !p->open);
}

void chunk_pipeline_stop(chunk_pipeline *p)
{
    if (!p)
        return;
    job_thread_stop(p->worker);
    free(p->inputs);
    free(p->outputs);
    free(p);
}
