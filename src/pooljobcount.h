#pragma once

#include <condition_variable>
#include <mutex>

// The pool jobs of one owner that have been handed to the pool and not yet ended. The global pool
// also runs the work of others (another task's, a download's digest): an owner that must not go
// on while its own work runs waits here for exactly that work, not for the whole pool.
class PoolJobCount
{
public:
    // On the owner's thread, before the job is handed to the pool.
    void started();
    // On the pool thread, when the job has run and nothing of it is left to touch the owner.
    void ended();
    // Blocks until every job started has ended; false when msecs (-1: no limit) pass first.
    bool waitForEnd(int msecs = -1);

private:
    std::mutex m_Mutex;
    std::condition_variable m_Ended;
    int m_Running = 0;
};
