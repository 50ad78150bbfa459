#include "job_thread.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>

struct job_thread {
    job_function run;
    void *owner;
    std::atomic<uint64_t> posted{0};
    std::atomic<uint64_t> done{0};
    std::atomic<bool> stopping{false};
    // Sleeping on either side goes through the mutex, so a wake-up cannot
    // fall between a check and the wait.
    std::mutex lock;
    std::condition_variable work_posted, work_done;
    bool threaded = false;
    std::thread thread;
};

namespace
{

// Workers alive in the process: no more than the processors, besides the
// main thread, which mostly waits while they work.
std::atomic<unsigned> workers_alive{0};

bool reserve_worker()
{
    unsigned limit = job_thread_processors();
    unsigned n = workers_alive.load();
    while (n < limit)
        if (workers_alive.compare_exchange_weak(n, n + 1))
            return true;
    return false;
}

// Jobs are long enough (a tenth of a millisecond and more) that a
// sleeping side's wake-up costs little against them.
template <class Ready> void await(job_thread *t, std::condition_variable &cv, Ready ready)
{
    if (ready())
        return;
    std::unique_lock<std::mutex> hold(t->lock);
    cv.wait(hold, ready);
}

void notify(job_thread *t, std::condition_variable &cv)
{
    // Taking the lock orders the notification after a sleeper's check.
    {
        std::lock_guard<std::mutex> hold(t->lock);
    }
    cv.notify_all();
}

void worker_loop(job_thread *t)
{
    uint64_t next = 0;
    for (;;) {
        await(t, t->work_posted, [&] { return t->posted.load() > next || t->stopping.load(); });
        if (t->posted.load() == next)
            return; // stopping, and everything posted is done
        t->run(t->owner, next);
        next++;
        t->done.store(next);
        notify(t, t->work_done);
    }
}

// Signals stay with the main thread: a Ctrl-C must interrupt its reads.
bool start_thread(job_thread *t)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
        t->thread = std::thread(worker_loop, t);
    } catch (...) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

} // namespace

unsigned job_thread_processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

job_thread *job_thread_start(job_function run, void *owner)
{
    auto *t = new job_thread;
    t->run = run;
    t->owner = owner;
    if (job_threads_enabled && reserve_worker()) {
        t->threaded = start_thread(t);
        if (!t->threaded)
            workers_alive--;
    }
    return t;
}

void job_thread_post(job_thread *t)
{
    uint64_t n = t->posted.load();
    if (!t->threaded) {
        t->run(t->owner, n);
        t->posted.store(n + 1);
        t->done.store(n + 1);
        return;
    }
    t->posted.store(n + 1);
    notify(t, t->work_posted);
}

void job_thread_wait(job_thread *t, uint64_t jobs)
{
    if (t->done.load() >= jobs)
        return;
    await(t, t->work_done, [&] { return t->done.load() >= jobs; });
}

void job_thread_stop(job_thread *t)
{
    if (!t)
        return;
    if (t->threaded) {
        t->stopping.store(true);
        notify(t, t->work_posted);
        t->thread.join();
        workers_alive--;
    }
    delete t;
}
