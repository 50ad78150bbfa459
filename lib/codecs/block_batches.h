// Coding of a block codec's output in batches of whole blocks on worker
// threads, while the caller gathers the next batch. Each channel's blocks
// form a chain (a block's coding starts from the state the one before
// ended with), but the channels' chains are independent: the channels are
// shared out among the workers in runs, each worker keeping the state of
// its own channels. The coded bytes are those of coding the blocks one
// after another on one thread, whatever the threads.
//
// The caller gathers samples into block_batches_samples(), then posts the
// batch, which hands back the coded bytes of the batch posted before it;
// block_batches_wait() hands back those of the last one posted. All I/O
// stays with the caller.
#pragma once

#include <cstddef>
#include <cstdint>

// Codes channels first .. first + count - 1 of one block of interleaved
// frames into their places in `block` (block_size bytes, zeroed before),
// from and into the channels' states.
using block_channels_coder = void (*)(int channels, int first, int count, const int16_t *in,
                                      uint32_t frames, int32_t *states, uint8_t *block,
                                      uint32_t block_size);

struct block_batches;

struct block_batches_layout {
    int channels;
    uint32_t frames_per_block;
    uint32_t block_size;
    uint32_t blocks_per_batch;
    int channels_per_worker; // runs of channels given to one worker
};

// Null when out of memory. Every channel's state starts at 0.
block_batches *block_batches_start(block_channels_coder code, const block_batches_layout &layout);

// Where the samples of the batch being gathered go: blocks_per_batch *
// frames_per_block frames, interleaved.
int16_t *block_batches_samples(block_batches *b);

// The coded bytes of a batch: `blocks` blocks of block_size bytes, valid
// until the next post.
struct coded_blocks {
    const uint8_t *bytes;
    uint32_t blocks;
};

// Hands the first `blocks` blocks gathered to the workers; the batch before
// is finished first, and its bytes are returned (none for the first).
coded_blocks block_batches_post(block_batches *b, uint32_t blocks);

// Finishes the last batch posted and returns its bytes (none when they
// were handed back already).
coded_blocks block_batches_wait(block_batches *b);

// Ends the workers (after the jobs posted) and frees b; null is allowed.
void block_batches_stop(block_batches *b);
