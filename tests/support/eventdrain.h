#pragma once

namespace testsupport {

// Runs posted events, deferred deletions and the global thread pool's jobs until all are
// quiet, or until timeoutMs has passed. Returns false on time-out. Never sleeps: it blocks
// only in the pool's waitForDone and in event processing.
bool drainEvents(int timeoutMs = 10000);

}  // namespace testsupport
