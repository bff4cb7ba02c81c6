#pragma once
// For the tests that run real tasks: header only, so that testsupport_qt stays free of the
// updater's own code and each test brings the tasks it links.

#include "taskspecification.h"

#include <QTest>

namespace testsupport {

// Runs the event loop until the task has left Running or the bound has passed; true when it
// has ended. The default bound leaves room for a sanitizer build on a busy machine.
inline bool waitDone(TaskSpecification& task, int timeoutMs = 60000)
{
    (void)QTest::qWaitFor([&] { return task.state() != Running; }, timeoutMs);
    return task.state() != Running;
}

}  // namespace testsupport
