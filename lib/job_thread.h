// A worker thread that runs numbered jobs for one owner, in order: the
// owner posts job 0, 1, 2 ... and later waits until a job has finished,
// while it goes on with its own work. What a job reads and writes is the
// owner's business; posting and waiting order the memory both ways, so a
// job sees everything the owner wrote before posting it, and the owner sees
// everything the job wrote once it has waited for it.
//
// The jobs of one owner run one after the other, so their results do not
// depend on the timing: the same jobs give the same bytes whether they run
// on the worker or inline. When no thread can be had (the processor count
// is reached, or the thread cannot be made), post runs the job at once on
// the caller's thread.
#pragma once

#include <cstdint>

struct job_thread;

// The job: run(owner, n) does job number n.
using job_function = void (*)(void *owner, uint64_t n);

// Starts a worker for owner; never null.
job_thread *job_thread_start(job_function run, void *owner);

// Posts the next job.
void job_thread_post(job_thread *t);

// Waits until the first `jobs` jobs have finished.
void job_thread_wait(job_thread *t, uint64_t jobs);

// Finishes the posted jobs, ends the thread and frees t (null is allowed).
void job_thread_stop(job_thread *t);

// The processors this process may run on (its affinity, which the machine's
// count ignores), at least 1.
unsigned job_thread_processors();

// Off: every job runs inline on the caller's thread (tests compare both).
inline bool job_threads_enabled = true;
