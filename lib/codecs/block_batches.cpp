#include "block_batches.h"

#include "../job_thread.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Job n of a worker runs the chains of batch n - 1 and the work ahead of
// batch n, so three batches of samples are live: those two and the one
// being gathered. The scratch and the coded bytes of two batches are.
constexpr int SAMPLE_BUFFERS = 3;
constexpr int BUFFERS = 2;

} // namespace

// One worker: its share of each batch's blocks for the work ahead, its
// channels for the chains, and the blocks it codes them into: the batch's
// output itself when it is the only worker, else blocks of its own that are
// ORed into the output (channels may share bytes).
struct batch_worker {
    block_batches *batches;
    int index;
    uint8_t *bytes[BUFFERS];
    job_thread *thread;
};

struct block_batches {
    block_batch_coder coder;
    block_batches_layout layout;
    size_t samples_per_block;
    size_t bytes_per_batch;
    int16_t *samples[SAMPLE_BUFFERS];
    uint32_t blocks[SAMPLE_BUFFERS]; // blocks posted in each buffer
    uint8_t *scratch[BUFFERS];
    uint8_t *output[BUFFERS];
    int32_t *states;
    int worker_count;
    batch_worker *workers;
    uint64_t posted;   // batches (and jobs) posted
    uint64_t returned; // batches whose bytes were handed back
};

namespace
{

uint8_t *scratch_of(block_batches *b, uint64_t batch, uint32_t block, int ch)
{
    const size_t slot = static_cast<size_t>(block) * static_cast<size_t>(b->layout.channels) +
                        static_cast<size_t>(ch);
    return b->scratch[batch % BUFFERS] + slot * b->coder.scratch_bytes;
}

const int16_t *samples_of(block_batches *b, uint64_t batch, uint32_t block)
{
    return b->samples[batch % SAMPLE_BUFFERS] + block * b->samples_per_block;
}

struct share {
    uint32_t first, end;
};

// Worker w's share of n things.
share share_of(const batch_worker &w, uint64_t n)
{
    const auto workers = static_cast<uint64_t>(w.batches->worker_count);
    return {static_cast<uint32_t>(n * static_cast<uint64_t>(w.index) / workers),
            static_cast<uint32_t>(n * static_cast<uint64_t>(w.index + 1) / workers)};
}

uint32_t blocks_of(const block_batches *b, uint64_t n)
{
    return b->blocks[n % SAMPLE_BUFFERS];
}

uint8_t *block_bytes(const batch_worker &w, uint64_t n, uint32_t block)
{
    return w.bytes[n % BUFFERS] + static_cast<size_t>(block) * w.batches->layout.block_size;
}

// Without work ahead: the chains of the worker's run of channels through
// batch n.
void run_chains(batch_worker &w, uint64_t n)
{
    block_batches *b = w.batches;
    const block_batches_layout &l = b->layout;
    const uint32_t blocks = blocks_of(b, n);
    const share channels = share_of(w, static_cast<uint64_t>(l.channels));
    memset(block_bytes(w, n, 0), 0, static_cast<size_t>(blocks) * l.block_size);
    for (uint32_t i = 0; i < blocks; i++)
        b->coder.code(l.channels, static_cast<int>(channels.first),
                      static_cast<int>(channels.end - channels.first), samples_of(b, n, i),
                      l.frames_per_block, nullptr, b->states, block_bytes(w, n, i), l.block_size);
}

// With work ahead: the coding of the worker's share of batch n, chosen.
void run_coding(batch_worker &w, uint64_t n)
{
    block_batches *b = w.batches;
    const block_batches_layout &l = b->layout;
    const share r = share_of(w, blocks_of(b, n));
    for (uint32_t i = r.first; i < r.end; i++) {
        uint8_t *block = block_bytes(w, n, i);
        memset(block, 0, l.block_size);
        b->coder.code(l.channels, 0, l.channels, samples_of(b, n, i), l.frames_per_block,
                      scratch_of(b, n, i, 0), nullptr, block, l.block_size);
    }
}

void run_ahead(batch_worker &w, uint64_t n)
{
    block_batches *b = w.batches;
    const block_batches_layout &l = b->layout;
    const share r = share_of(w, blocks_of(b, n));
    for (uint32_t i = r.first; i < r.end; i++)
        for (int ch = 0; ch < l.channels; ch++)
            b->coder.ahead(l.channels, ch, samples_of(b, n, i), l.frames_per_block,
                           scratch_of(b, n, i, ch));
}

// Job n: the coding of batch n - 1 (its work ahead is done, and chosen:
// the caller waited for every worker's job n - 1 before posting), then the
// work ahead of batch n.
void run_job(void *owner, uint64_t n)
{
    auto &w = *static_cast<batch_worker *>(owner);
    const bool ahead = w.batches->coder.ahead != nullptr;
    if (n > 0) {
        if (ahead)
            run_coding(w, n - 1);
        else
            run_chains(w, n - 1);
    }
    if (ahead)
        run_ahead(w, n);
}

// The chains' choices through batch n, once its work ahead is done.
void choose_batch(block_batches *b, uint64_t n)
{
    const uint32_t blocks = b->blocks[n % SAMPLE_BUFFERS];
    for (int ch = 0; ch < b->layout.channels; ch++)
        for (uint32_t i = 0; i < blocks; i++)
            b->coder.choose(scratch_of(b, n, i, ch), &b->states[ch]);
}

// Whether the workers code into blocks of their own, ORed together after.
bool own_bytes(const block_batches *b)
{
    return b->worker_count > 1 && !b->coder.ahead;
}

bool allocate(block_batches *b)
{
    const size_t samples = b->samples_per_block * b->layout.blocks_per_batch;
    for (int16_t *&buffer : b->samples) {
        buffer = static_cast<int16_t *>(calloc(samples, sizeof(int16_t)));
        if (!buffer)
            return false;
    }
    const size_t scratch = b->coder.scratch_bytes * static_cast<size_t>(b->layout.channels) *
                           b->layout.blocks_per_batch;
    for (int k = 0; k < BUFFERS; k++) {
        b->output[k] = static_cast<uint8_t *>(calloc(b->bytes_per_batch, 1));
        b->scratch[k] = static_cast<uint8_t *>(calloc(scratch ? scratch : 1, 1));
        if (!b->output[k] || !b->scratch[k])
            return false;
    }
    b->states = static_cast<int32_t *>(calloc(static_cast<size_t>(b->layout.channels), 4));
    b->workers = static_cast<batch_worker *>(
        calloc(static_cast<size_t>(b->worker_count), sizeof(batch_worker)));
    if (!b->states || !b->workers)
        return false;
    for (int i = 0; i < b->worker_count; i++) {
        batch_worker &w = b->workers[i];
        w.batches = b;
        w.index = i;
        for (int k = 0; k < BUFFERS; k++) {
            w.bytes[k] =
                own_bytes(b) ? static_cast<uint8_t *>(calloc(b->bytes_per_batch, 1)) : b->output[k];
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
        if (own_bytes(b))
            for (uint8_t *bytes : w.bytes)
                free(bytes);
    }
    for (int16_t *buffer : b->samples)
        free(buffer);
    for (int k = 0; k < BUFFERS; k++) {
        free(b->output[k]);
        free(b->scratch[k]);
    }
    free(b->workers);
    free(b->states);
    delete b;
}

// Posts job n = posted, once job n - 1 is done everywhere.
void post_job(block_batches *b, uint32_t blocks)
{
    if (b->coder.ahead && b->posted > 0)
        choose_batch(b, b->posted - 1);
    b->blocks[b->posted % SAMPLE_BUFFERS] = blocks;
    b->posted++;
    for (int i = 0; i < b->worker_count; i++)
        job_thread_post(b->workers[i].thread);
}

void wait_jobs(block_batches *b, uint64_t jobs)
{
    for (int i = 0; i < b->worker_count; i++)
        job_thread_wait(b->workers[i].thread, jobs);
}

// The bytes of batch n, whose chains have run.
coded_blocks hand_back(block_batches *b, uint64_t n)
{
    b->returned = n + 1;
    const size_t k = n % BUFFERS;
    const uint32_t blocks = b->blocks[n % SAMPLE_BUFFERS];
    const size_t bytes = static_cast<size_t>(blocks) * b->layout.block_size;
    uint8_t *out = b->output[k];
    if (own_bytes(b)) {
        memcpy(out, b->workers[0].bytes[k], bytes);
        for (int i = 1; i < b->worker_count; i++) {
            const uint8_t *from = b->workers[i].bytes[k];
            for (size_t j = 0; j < bytes; j++)
                out[j] |= from[j];
        }
    }
    return {out, blocks};
}

} // namespace

block_batches *block_batches_start(const block_batch_coder &coder,
                                   const block_batches_layout &layout)
{
    auto *b = new block_batches{};
    b->coder = coder;
    b->layout = layout;
    if (b->layout.blocks_per_batch == 0)
        b->layout.blocks_per_batch = 1;
    b->worker_count = layout.workers > 0 ? layout.workers : layout.channels;
    if (!coder.ahead && b->worker_count > layout.channels)
        b->worker_count = layout.channels;
    b->samples_per_block =
        static_cast<size_t>(layout.frames_per_block) * static_cast<size_t>(layout.channels);
    b->bytes_per_batch = static_cast<size_t>(layout.block_size) * b->layout.blocks_per_batch;
    if (!allocate(b)) {
        release(b);
        return nullptr;
    }
    for (int i = 0; i < b->worker_count; i++)
        b->workers[i].thread = job_thread_start(run_job, &b->workers[i]);
    return b;
}

int16_t *block_batches_samples(block_batches *b)
{
    return b->samples[b->posted % SAMPLE_BUFFERS];
}

coded_blocks block_batches_post(block_batches *b, uint32_t blocks)
{
    const uint64_t n = b->posted;
    // Job n codes batch n - 1: job n - 1 must be done, and with it the
    // coding of batch n - 2.
    if (n > 0)
        wait_jobs(b, n);
    post_job(b, blocks);
    if (n >= 2 && b->returned == n - 2)
        return hand_back(b, n - 2);
    return {nullptr, 0};
}

coded_blocks block_batches_wait(block_batches *b)
{
    while (b->returned < b->posted) {
        const uint64_t n = b->returned;
        if (b->blocks[n % SAMPLE_BUFFERS] == 0) {
            b->returned = n + 1;
            continue;
        }
        // Batch n's chains run in job n + 1; an empty batch posts it,
        // once job n is done everywhere (as block_batches_post waits).
        if (b->posted == n + 1) {
            wait_jobs(b, n + 1);
            post_job(b, 0);
        }
        wait_jobs(b, n + 2);
        return hand_back(b, n);
    }
    return {nullptr, 0};
}

void block_batches_stop(block_batches *b)
{
    if (b)
        release(b);
}
