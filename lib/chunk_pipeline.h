// A converter of one sample stream (an effect instance's filters, say)
// run on a worker thread: the caller's flow collects input into chunks,
// posts each full chunk, and hands out the outputs of finished chunks in
// order, while the worker converts the chunks posted before and the other
// channels' instances run theirs.
//
// A chunk is waited for and handed out only once `depth` of them are
// posted, or at the end, so the counts each call gives depend only on
// the calls, never on the worker's timing: instances of a split stream fed
// alike give alike. The output lags the input by the chunks in flight.
#pragma once

#include "sound.h"

#include <cstddef>
#include <cstdint>

// Converts n inputs into outputs at out (at most the chunk's output bound)
// and returns their count. Called on the worker, for one chunk after the
// other; whatever state it keeps is the worker's until the pipeline stops.
using chunk_converter = size_t (*)(void *converter, const audio_sample *in, size_t n,
                                   audio_sample *out);

struct chunk_pipeline;

// The most chunks in flight.
constexpr int MAX_CHUNKS_IN_FLIGHT = 4;

// depth chunks in flight (1 to MAX_CHUNKS_IN_FLIGHT; four keep the worker
// busy while the caller serves the other channels). Null when the buffers
// cannot be had.
chunk_pipeline *chunk_pipeline_start(chunk_converter convert, void *converter, size_t chunk_inputs,
                                     size_t chunk_outputs_max, int depth);

// The effect's flow: takes up to *isamp inputs and gives up to *osamp
// outputs, returning both counts there.
void chunk_pipeline_flow(chunk_pipeline *p, const audio_sample *ibuf, size_t *isamp,
                         audio_sample *obuf, size_t *osamp);

// Ends the input: `zeros` zeros follow it, the last chunk may be short, and
// no more than `limit` outputs are handed out in all, counted from the
// start. Called once, before the first drain.
void chunk_pipeline_end_input(chunk_pipeline *p, uint64_t zeros, uint64_t limit);

// The effect's drain: gives up to *osamp outputs; true once all are given.
bool chunk_pipeline_drain(chunk_pipeline *p, audio_sample *obuf, size_t *osamp);

// Whether chunk_pipeline_end_input was called.
bool chunk_pipeline_ended(const chunk_pipeline *p);

// Waits for the chunks in flight, ends the worker and frees p (null too).
void chunk_pipeline_stop(chunk_pipeline *p);
