#pragma once

#include <QString>
#include <QStringList>

namespace testsupport {

// Whether a run's messages, or the lines of its update log, say that it started the client's
// start script `script` (a whole path, or its end such as "/qf3client_runscript.sh"). The updater
// says so before it starts the script, and again after a start that failed: the script runs on
// its own and may write what it records long after the updater has ended, while these lines are
// whole by then.
bool clientStartSaid(const QStringList& lines, const QString& script);

}  // namespace testsupport
