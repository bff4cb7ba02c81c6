/*
 * Counts one owner's jobs under a mutex; the last ended() wakes all waiters, and waitForEnd tests
 * the count under that same lock, so no wake-up is missed.
 */
#include "pooljobcount.h"

#include <chrono>

void PoolJobCount::started()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++m_Running;
}

void PoolJobCount::ended()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (--m_Running == 0)
        m_Ended.notify_all();
}

bool PoolJobCount::waitForEnd(int msecs)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    const auto idle = [this] { return m_Running == 0; };
    if (msecs < 0) {
        m_Ended.wait(lock, idle);
        return true;
    }
    return m_Ended.wait_for(lock, std::chrono::milliseconds(msecs), idle);
}
