// The worker thread: jobs run in order, the owner sees their results after
// waiting, and the inline fallback gives the same results. The chunk
// pipeline on it gives counts that depend only on the calls.
#include "chunk_pipeline.h"
#include "job_thread.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <tuple>
#include <vector>

namespace
{

struct chain_of_jobs {
    std::vector<uint64_t> input, output;
    uint64_t last = 0; // written by the jobs only: each job sees the one before
};

void run_job(void *owner, uint64_t n)
{
    auto &c = *static_cast<chain_of_jobs *>(owner);
    c.last = c.last * 31 + c.input[n];
    c.output[n] = c.last;
}

std::vector<uint64_t> run_all(bool threaded, int jobs, int ahead)
{
    bool before = job_threads_enabled;
    job_threads_enabled = threaded;
    chain_of_jobs c;
    c.input.resize(jobs);
    c.output.assign(jobs, 0);
    job_thread *t = job_thread_start(run_job, &c);
    for (int n = 0; n < jobs; n++) {
        c.input[n] = static_cast<uint64_t>(n) * 7 + 1; // written before the post
        job_thread_post(t);
        if (n >= ahead)
            job_thread_wait(t, static_cast<uint64_t>(n - ahead + 1));
    }
    job_thread_wait(t, static_cast<uint64_t>(jobs));
    std::vector<uint64_t> out = c.output;
    job_thread_stop(t);
    job_threads_enabled = before;
    return out;
}

TEST(JobThread, RunsJobsInOrderOnTheWorkerAndInline)
{
    for (int ahead : {0, 1, 3, 1000}) {
        std::vector<uint64_t> threaded = run_all(true, 5000, ahead);
        std::vector<uint64_t> inline_run = run_all(false, 5000, ahead);
        EXPECT_EQ(threaded, inline_run) << "ahead " << ahead;
    }
}

TEST(JobThread, StopFinishesWhatWasPosted)
{
    chain_of_jobs c;
    c.input.assign(100, 3);
    c.output.assign(100, 0);
    job_thread *t = job_thread_start(run_job, &c);
    for (int n = 0; n < 100; n++)
        job_thread_post(t);
    job_thread_stop(t);
    EXPECT_NE(c.output[99], 0u);
    job_thread_stop(nullptr);
}

// A converter that gives three outputs per two inputs (running sums), and
// sometimes takes its time, so that the worker falls behind or runs ahead.
struct three_halves {
    int64_t sum = 0;
    size_t seen = 0;
};

size_t three_halves_convert(void *owner, const audio_sample *in, size_t n, audio_sample *out)
{
    auto &c = *static_cast<three_halves *>(owner);
    size_t produced = 0;
    for (size_t i = 0; i < n; i++, c.seen++) {
        c.sum += in[i];
        out[produced++] = static_cast<audio_sample>(c.sum);
        if (c.seen % 2 == 1)
            out[produced++] = static_cast<audio_sample>(-c.sum);
    }
    if (c.seen % 7 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    return produced;
}

using call_counts = std::vector<std::tuple<size_t, size_t>>;

// Feeds 10000 inputs in calls of `block` against room `room`, then drains
// with 5 zeros and a limit of 15003 outputs. Returns the counts of every
// call and the outputs.
std::pair<call_counts, std::vector<audio_sample>> run_pipeline(size_t block, size_t room)
{
    three_halves c;
    chunk_pipeline *p = chunk_pipeline_start(three_halves_convert, &c, 64, 97, 4);
    EXPECT_NE(p, nullptr);
    std::vector<audio_sample> in(10000), out, buf(room);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = static_cast<audio_sample>(i * 7 % 1000);
    call_counts counts;
    for (size_t pos = 0; pos < in.size();) {
        size_t isamp = std::min(block, in.size() - pos), osamp = room;
        chunk_pipeline_flow(p, in.data() + pos, &isamp, buf.data(), &osamp);
        counts.emplace_back(isamp, osamp);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(osamp));
        pos += isamp;
    }
    chunk_pipeline_end_input(p, 5, 15003);
    for (bool done = false; !done;) {
        size_t osamp = room;
        done = chunk_pipeline_drain(p, buf.data(), &osamp);
        counts.emplace_back(0, osamp);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(osamp));
    }
    chunk_pipeline_stop(p);
    return {counts, out};
}

TEST(ChunkPipeline, CountsDependOnTheCallsAloneAndTheStreamOnNothing)
{
    auto [counts, reference] = run_pipeline(1000, 1000);
    ASSERT_EQ(reference.size(), 15003u); // 10005 inputs give 15007; the limit stops at 15003
    EXPECT_EQ(reference[2], -reference[1]);
    for (int run = 0; run < 3; run++)
        EXPECT_EQ(run_pipeline(1000, 1000).first, counts) << "run " << run;
    for (auto [block, room] : {std::pair<size_t, size_t>{1, 1}, {63, 5000}, {10000, 7}}) {
        EXPECT_EQ(run_pipeline(block, room).second, reference) << block << '/' << room;
        job_threads_enabled = false;
        EXPECT_EQ(run_pipeline(block, room).second, reference) << block << '/' << room;
        job_threads_enabled = true;
    }
}

} // namespace
