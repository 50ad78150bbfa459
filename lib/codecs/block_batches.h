// Coding of a block codec's output in batches of whole blocks on worker
// threads, while the caller gathers the next batches. Each channel's blocks
// form a chain (a block's coding starts from the state the one before
// ended with), but the channels' chains are independent, and a coder may
// do part of each block's work ahead, without the state, on any thread.
// So the coding of a batch has two stages: first the work ahead, the
// batch's blocks shared out among the workers; then, in the next job, the
// coding: with work ahead, the caller makes the chain's choices (cheap) and
// the blocks are shared out again; otherwise the channels are, in runs. The coded bytes are those
// of coding the blocks one after another on one thread, whatever the threads.
//
// The caller gathers samples into block_batches_samples(), then posts the
// batch, which may hand back the coded bytes of an earlier batch;
// block_batches_wait() hands back the rest. All I/O stays with the caller,
// which also takes its part of the work still left when it posts or waits.
#pragma once

#include <cstddef>
#include <cstdint>

struct block_batch_coder {
    // The work ahead for channel ch of one block of interleaved frames,
    // into scratch_bytes of scratch; null when there is none.
    void (*ahead)(int channels, int ch, const int16_t *in, uint32_t frames, void *scratch);
    size_t scratch_bytes;
    // With work ahead: the choice for a channel's block from the state the
    // block before left, kept in the scratch; sets the next state. Runs on
    // the caller's thread, block after block, and should be cheap.
    void (*choose)(void *scratch, int32_t *state);
    // Codes channels first .. first + count - 1 of `blocks` blocks one
    // after another (frames of them from `in` on, block_size bytes each from
    // `out` on, zeroed before) into their places: with work ahead, from the
    // choices in the blocks' scratch (one per channel and block, block after
    // block; states is null); otherwise from and into states[ch].
    void (*code)(int channels, int first, int count, uint32_t blocks, const int16_t *in,
                 uint32_t frames, const void *scratch, int32_t *states, uint8_t *out,
                 uint32_t block_size);
    // With work ahead: the blocks one call codes at most (at least 1).
    uint32_t coding_group;
};

struct block_batches;

struct block_batches_layout {
    int channels;
    uint32_t frames_per_block;
    uint32_t block_size;
    uint32_t blocks_per_batch;
    int workers; // threads; at most channels without work ahead; 0: one per channel
};

// Null when out of memory. Every channel's state starts at 0.
block_batches *block_batches_start(const block_batch_coder &coder,
                                   const block_batches_layout &layout);

// Where the samples of the batch being gathered go: blocks_per_batch *
// frames_per_block frames, interleaved.
int16_t *block_batches_samples(block_batches *b);

// The coded bytes of a batch: `blocks` blocks of block_size bytes, valid
// until the next post or wait.
struct coded_blocks {
    const uint8_t *bytes;
    uint32_t blocks;
};

// Hands the first `blocks` blocks gathered to the workers; returns the
// bytes of the batch the workers have finished meanwhile, if any.
coded_blocks block_batches_post(block_batches *b, uint32_t blocks);

// Finishes the batches posted, one per call, in order: the bytes of the
// next one not handed back yet; none (0 blocks) once all were.
coded_blocks block_batches_wait(block_batches *b);

// Ends the workers (after the jobs posted) and frees b; null is allowed.
void block_batches_stop(block_batches *b);
