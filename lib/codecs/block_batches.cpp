#include "block_batches.h"

#include "../job_thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SPIN_PAUSE() _mm_pause()
#else
#define SPIN_PAUSE() ((void)0)
#endif

namespace
{

// Job n codes batch n - 1 and does the work ahead of batch n, so three
// batches of samples are live: those two and the one being gathered. The
// scratch and the coded bytes of two batches are.
constexpr int SAMPLE_BUFFERS = 3;
constexpr int BUFFERS = 2;

} // namespace

// A job is a pool of work items (a block, or a run of channels through a
// batch) that the workers and the caller claim one at a time, so that a
// worker the system keeps waiting delays no more than the item it holds:
// the others, and the caller once it has gathered the next batch, take the
// rest. A worker whose turn comes late finds its job's items taken.
struct block_batches {
    block_batch_coder coder;
    block_batches_layout layout;
    size_t samples_per_block;
    size_t bytes_per_batch;
    int16_t *samples[SAMPLE_BUFFERS];
    uint32_t blocks[SAMPLE_BUFFERS]; // blocks posted in each buffer
    uint8_t *scratch[BUFFERS];
    uint8_t *output[BUFFERS];
    // Without work ahead and with several runs of channels: each run's
    // blocks, ORed into the output after (channels may share bytes).
    uint8_t *run_bytes[BUFFERS];
    int runs;
    int32_t *states;
    int thread_count;
    job_thread **threads;
    uint64_t posted;   // batches (and jobs) posted
    uint64_t returned; // batches whose bytes were handed back
    // The pool of the last job posted: its number in the high half, the
    // next item in the low half.
    std::atomic<uint64_t> claim{0};
    std::atomic<uint32_t> done{0};
    // Set before the claim word is, read after it (a late worker may read
    // them while they change, and then finds its job gone).
    std::atomic<uint32_t> coding_items{0}, items{0};
    bool finished = true;
    // The caller sleeps here once it has spun a while; the worker that
    // finishes a job's last item wakes it.
    std::mutex lock;
    std::condition_variable last_done;
};

namespace
{

struct share {
    uint32_t first, end;
};

// Part k of n things cut in parts.
share part_of(uint64_t n, int k, int parts)
{
    const auto p = static_cast<uint64_t>(parts);
    return {static_cast<uint32_t>(n * static_cast<uint64_t>(k) / p),
            static_cast<uint32_t>(n * static_cast<uint64_t>(k + 1) / p)};
}

uint32_t blocks_of(const block_batches *b, uint64_t n)
{
    return b->blocks[n % SAMPLE_BUFFERS];
}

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

uint8_t *block_bytes(block_batches *b, uint8_t *const *bytes, uint64_t n, uint32_t block)
{
    return bytes[n % BUFFERS] + static_cast<size_t>(block) * b->layout.block_size;
}

bool own_bytes(const block_batches *b)
{
    return b->runs > 1;
}

// Without work ahead: run r of the channels through batch n, a chain.
void run_chains(block_batches *b, uint64_t n, int r)
{
    const block_batches_layout &l = b->layout;
    const uint32_t blocks = blocks_of(b, n);
    const share channels = part_of(static_cast<uint64_t>(l.channels), r, b->runs);
    uint8_t *const *bytes = own_bytes(b) ? b->run_bytes : b->output;
    const size_t offset = own_bytes(b) ? static_cast<size_t>(r) * b->bytes_per_batch : 0;
    uint8_t *first_block = block_bytes(b, bytes, n, 0) + offset;
    memset(first_block, 0, static_cast<size_t>(blocks) * l.block_size);
    b->coder.code(l.channels, static_cast<int>(channels.first),
                  static_cast<int>(channels.end - channels.first), blocks, samples_of(b, n, 0),
                  l.frames_per_block, nullptr, b->states, first_block, l.block_size);
}

uint32_t coding_group(const block_batches *b)
{
    return b->coder.coding_group > 0 ? b->coder.coding_group : 1;
}

// With work ahead: group g of batch n's blocks coded from their choices.
void run_coding(block_batches *b, uint64_t n, uint32_t g)
{
    const block_batches_layout &l = b->layout;
    const uint32_t first = g * coding_group(b), blocks = blocks_of(b, n);
    const uint32_t count = blocks - first < coding_group(b) ? blocks - first : coding_group(b);
    uint8_t *out = block_bytes(b, b->output, n, first);
    memset(out, 0, static_cast<size_t>(count) * l.block_size);
    b->coder.code(l.channels, 0, l.channels, count, samples_of(b, n, first), l.frames_per_block,
                  scratch_of(b, n, first, 0), nullptr, out, l.block_size);
}

void run_ahead(block_batches *b, uint64_t n, uint32_t i)
{
    const block_batches_layout &l = b->layout;
    for (int ch = 0; ch < l.channels; ch++)
        b->coder.ahead(l.channels, ch, samples_of(b, n, i), l.frames_per_block,
                       scratch_of(b, n, i, ch));
}

// Job n's item k: first the coding of batch n - 1, then the work ahead of
// batch n.
void run_item(block_batches *b, uint64_t n, uint32_t k)
{
    const uint32_t coding_items = b->coding_items.load(std::memory_order_relaxed);
    if (k < coding_items) {
        if (b->coder.ahead)
            run_coding(b, n - 1, k);
        else
            run_chains(b, n - 1, static_cast<int>(k));
        return;
    }
    run_ahead(b, n, k - coding_items);
}

// Claims and runs items of job n while there are any.
void help(block_batches *b, uint64_t n)
{
    for (;;) {
        uint64_t c = b->claim.load(std::memory_order_acquire);
        if (c >> 32 != (n & 0xFFFFFFFF) ||
            static_cast<uint32_t>(c) >= b->items.load(std::memory_order_relaxed))
            return;
        if (!b->claim.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel))
            continue;
        run_item(b, n, static_cast<uint32_t>(c));
        const uint32_t items = b->items.load(std::memory_order_relaxed);
        if (b->done.fetch_add(1, std::memory_order_acq_rel) + 1 == items) {
            // Taking the lock orders the wake-up after a sleeper's check.
            {
                std::lock_guard<std::mutex> hold(b->lock);
            }
            b->last_done.notify_one();
        }
    }
}

void run_job(void *owner, uint64_t n)
{
    help(static_cast<block_batches *>(owner), n);
}

// Helps with the last job posted and waits until all its items are done.
void finish_job(block_batches *b)
{
    if (b->finished)
        return;
    const uint64_t n = b->posted - 1;
    help(b, n);
    // The items left are held by workers, which finish them soon.
    const uint32_t items = b->items.load(std::memory_order_relaxed);
    auto all_done = [&] { return b->done.load(std::memory_order_acquire) >= items; };
    for (int spins = 0; spins < 4000 && !all_done(); spins++)
        SPIN_PAUSE();
    if (!all_done()) {
        std::unique_lock<std::mutex> hold(b->lock);
        b->last_done.wait(hold, all_done);
    }
    b->finished = true;
}

// The chains' choices through batch n, once its work ahead is done.
void choose_batch(block_batches *b, uint64_t n)
{
    const uint32_t blocks = blocks_of(b, n);
    for (int ch = 0; ch < b->layout.channels; ch++)
        for (uint32_t i = 0; i < blocks; i++)
            b->coder.choose(scratch_of(b, n, i, ch), &b->states[ch]);
}

// Posts job n = posted, once job n - 1 is done.
void post_job(block_batches *b, uint32_t blocks)
{
    finish_job(b);
    const uint64_t n = b->posted;
    if (b->coder.ahead && n > 0)
        choose_batch(b, n - 1);
    b->blocks[n % SAMPLE_BUFFERS] = blocks;
    const uint32_t groups =
        n == 0 ? 0 : (blocks_of(b, n - 1) + coding_group(b) - 1) / coding_group(b);
    const uint32_t coding_items = n == 0           ? 0
                                  : b->coder.ahead ? groups
                                                   : static_cast<uint32_t>(b->runs);
    b->coding_items.store(coding_items, std::memory_order_relaxed);
    b->items.store(coding_items + (b->coder.ahead ? blocks : 0), std::memory_order_relaxed);
    b->done.store(0, std::memory_order_relaxed);
    b->finished = false;
    b->posted++;
    b->claim.store((n & 0xFFFFFFFF) << 32, std::memory_order_release);
    for (int i = 0; i < b->thread_count; i++)
        job_thread_post(b->threads[i]);
}

// The bytes of batch n, whose coding is done.
coded_blocks hand_back(block_batches *b, uint64_t n)
{
    b->returned = n + 1;
    const size_t k = n % BUFFERS;
    const uint32_t blocks = blocks_of(b, n);
    const size_t bytes = static_cast<size_t>(blocks) * b->layout.block_size;
    uint8_t *out = b->output[k];
    if (own_bytes(b)) {
        memcpy(out, b->run_bytes[k], bytes);
        for (int r = 1; r < b->runs; r++) {
            const uint8_t *from = b->run_bytes[k] + static_cast<size_t>(r) * b->bytes_per_batch;
            for (size_t j = 0; j < bytes; j++)
                out[j] |= from[j];
        }
    }
    return {out, blocks};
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
    const size_t run_bytes = own_bytes(b) ? b->bytes_per_batch * static_cast<size_t>(b->runs) : 1;
    for (int k = 0; k < BUFFERS; k++) {
        b->output[k] = static_cast<uint8_t *>(calloc(b->bytes_per_batch, 1));
        b->scratch[k] = static_cast<uint8_t *>(calloc(scratch ? scratch : 1, 1));
        b->run_bytes[k] = static_cast<uint8_t *>(calloc(run_bytes, 1));
        if (!b->output[k] || !b->scratch[k] || !b->run_bytes[k])
            return false;
    }
    b->states = static_cast<int32_t *>(calloc(static_cast<size_t>(b->layout.channels), 4));
    b->threads = static_cast<job_thread **>(
        calloc(static_cast<size_t>(b->thread_count), sizeof(job_thread *)));
    return b->states && b->threads;
}

void release(block_batches *b)
{
    for (int i = 0; b->threads && i < b->thread_count; i++)
        job_thread_stop(b->threads[i]);
    for (int16_t *buffer : b->samples)
        free(buffer);
    for (int k = 0; k < BUFFERS; k++) {
        free(b->output[k]);
        free(b->scratch[k]);
        free(b->run_bytes[k]);
    }
    free(b->threads);
    free(b->states);
    delete b;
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
    b->thread_count = layout.workers > 0 ? layout.workers : layout.channels;
    if (!coder.ahead && b->thread_count > layout.channels)
        b->thread_count = layout.channels;
    b->runs = coder.ahead ? 1 : b->thread_count;
    b->samples_per_block =
        static_cast<size_t>(layout.frames_per_block) * static_cast<size_t>(layout.channels);
    b->bytes_per_batch = static_cast<size_t>(layout.block_size) * b->layout.blocks_per_batch;
    if (!allocate(b)) {
        release(b);
        return nullptr;
    }
    for (int i = 0; i < b->thread_count; i++)
        b->threads[i] = job_thread_start(run_job, b);
    return b;
}

int16_t *block_batches_samples(block_batches *b)
{
    return b->samples[b->posted % SAMPLE_BUFFERS];
}

coded_blocks block_batches_post(block_batches *b, uint32_t blocks)
{
    const uint64_t n = b->posted;
    // Posting job n finishes job n - 1, and with it the coding of batch
    // n - 2.
    post_job(b, blocks);
    if (n >= 2 && b->returned == n - 2)
        return hand_back(b, n - 2);
    return {nullptr, 0};
}

coded_blocks block_batches_wait(block_batches *b)
{
    while (b->returned < b->posted) {
        const uint64_t n = b->returned;
        if (blocks_of(b, n) == 0) {
            b->returned = n + 1;
            continue;
        }
        // Batch n is coded in job n + 1; an empty batch posts it.
        if (b->posted == n + 1)
            post_job(b, 0);
        finish_job(b);
        return hand_back(b, n);
    }
    return {nullptr, 0};
}

void block_batches_stop(block_batches *b)
{
    if (b)
        release(b);
}
