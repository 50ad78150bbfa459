#include "block_batches.h"

#include "../job_thread.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Gathering fills one buffer of samples while the workers code the other.
constexpr int BUFFERS = 2;

} // namespace

// One worker's run of channels, and the blocks it codes them into: the
// batch's output itself when it is the only worker, else blocks of its own
// that are ORed into the output (channels may share bytes).
struct batch_worker {
    block_batches *batches;
    int first, count;
    uint8_t *bytes[BUFFERS];
    job_thread *thread;
};

struct block_batches {
    block_channels_coder code;
    block_batches_layout layout;
    size_t samples_per_block;
    size_t bytes_per_batch;
    int16_t *samples[BUFFERS];
    uint8_t *output[BUFFERS];
    uint32_t blocks[BUFFERS]; // blocks posted in each buffer
    int32_t *states;
    int worker_count;
    batch_worker *workers;
    uint64_t posted;   // batches posted
    uint64_t returned; // batches whose bytes were handed back
};

namespace
{

// Job n codes the worker's channels of every block of batch n.
void code_batch(void *owner, uint64_t n)
{
    auto *w = static_cast<batch_worker *>(owner);
    block_batches *b = w->batches;
    const block_batches_layout &l = b->layout;
    const size_t k = n % BUFFERS;
    for (uint32_t i = 0; i < b->blocks[k]; i++) {
        uint8_t *block = w->bytes[k] + static_cast<size_t>(i) * l.block_size;
        memset(block, 0, l.block_size);
        b->code(l.channels, w->first, w->count, b->samples[k] + i * b->samples_per_block,
                l.frames_per_block, b->states, block, l.block_size);
    }
}

bool allocate(block_batches *b)
{
    const size_t samples = b->samples_per_block * b->layout.blocks_per_batch;
    for (int k = 0; k < BUFFERS; k++) {
        b->samples[k] = static_cast<int16_t *>(calloc(samples, sizeof(int16_t)));
        b->output[k] = static_cast<uint8_t *>(calloc(b->bytes_per_batch, 1));
        if (!b->samples[k] || !b->output[k])
            return false;
    }
    b->states = static_cast<int32_t *>(calloc(static_cast<size_t>(b->layout.channels), 4));
    b->workers = static_cast<batch_worker *>(
        calloc(static_cast<size_t>(b->worker_count), sizeof(batch_worker)));
    if (!b->states || !b->workers)
        return false;
    const int run = b->layout.channels_per_worker;
    for (int i = 0; i < b->worker_count; i++) {
        batch_worker &w = b->workers[i];
        w.batches = b;
        w.first = i * run;
        w.count = b->layout.channels - w.first < run ? b->layout.channels - w.first : run;
        for (int k = 0; k < BUFFERS; k++) {
            w.bytes[k] = b->worker_count == 1
                             ? b->output[k]
                             : static_cast<uint8_t *>(calloc(b->bytes_per_batch, 1));
            if (!w.bytes[k])
                return false;
        }
    }
    return true;
}

void release(block_batches *b)
{
    for (int i = 0; b->workers && i < b->worker_count; i++) {
        batch_worker &w = b->workers[i];
        job_thread_stop(w.thread);
        if (b->worker_count > 1)
            for (uint8_t *bytes : w.bytes)
                free(bytes);
    }
    for (int k = 0; k < BUFFERS; k++) {
        free(b->samples[k]);
        free(b->output[k]);
    }
    free(b->workers);
    free(b->states);
    delete b;
}

// Waits for every worker's share of the last batch posted; its bytes.
coded_blocks finish_last(block_batches *b)
{
    if (b->returned == b->posted)
        return {nullptr, 0};
    for (int i = 0; i < b->worker_count; i++)
        job_thread_wait(b->workers[i].thread, b->posted);
    b->returned = b->posted;
    const size_t k = (b->posted - 1) % BUFFERS;
    const size_t bytes = static_cast<size_t>(b->blocks[k]) * b->layout.block_size;
    uint8_t *out = b->output[k];
    if (b->worker_count > 1) {
        memcpy(out, b->workers[0].bytes[k], bytes);
        for (int i = 1; i < b->worker_count; i++) {
            const uint8_t *from = b->workers[i].bytes[k];
            for (size_t j = 0; j < bytes; j++)
                out[j] |= from[j];
        }
    }
    return {out, b->blocks[k]};
}

} // namespace

block_batches *block_batches_start(block_channels_coder code, const block_batches_layout &layout)
{
    auto *b = new block_batches{};
    b->code = code;
    b->layout = layout;
    if (b->layout.blocks_per_batch == 0)
        b->layout.blocks_per_batch = 1;
    int run = layout.channels_per_worker;
    if (run < 1 || run > layout.channels)
        run = layout.channels;
    b->layout.channels_per_worker = run;
    b->worker_count = (layout.channels + run - 1) / run;
    b->samples_per_block =
        static_cast<size_t>(layout.frames_per_block) * static_cast<size_t>(layout.channels);
    b->bytes_per_batch = static_cast<size_t>(layout.block_size) * b->layout.blocks_per_batch;
    if (!allocate(b)) {
        release(b);
        return nullptr;
    }
    for (int i = 0; i < b->worker_count; i++)
        b->workers[i].thread = job_thread_start(code_batch, &b->workers[i]);
    return b;
}

int16_t *block_batches_samples(block_batches *b)
{
    return b->samples[b->posted % BUFFERS];
}

coded_blocks block_batches_post(block_batches *b, uint32_t blocks)
{
    coded_blocks before = finish_last(b);
    b->blocks[b->posted % BUFFERS] = blocks;
    b->posted++;
    for (int i = 0; i < b->worker_count; i++)
        job_thread_post(b->workers[i].thread);
    return before;
}

coded_blocks block_batches_wait(block_batches *b)
{
    return finish_last(b);
}

void block_batches_stop(block_batches *b)
{
    if (b)
        release(b);
}
