// The worker thread: jobs run in order, the owner sees their results after
// waiting, and the inline fallback gives the same results.
#include "job_thread.h"

#include <gtest/gtest.h>

#include <cstdint>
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

} // namespace
