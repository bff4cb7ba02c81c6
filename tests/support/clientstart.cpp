#include "clientstart.h"

namespace testsupport {

bool clientStartSaid(const QStringList& lines, const QString& script)
{
    const QString quoted = script + '"';
    bool started = false;
    for (const QString& line : lines) {
        // A log line holds the message after its time and level, each ending in a tab; a message
        // itself holds none (Qt writes a tab in a quoted text as "\t").
        const QString message = line.mid(line.lastIndexOf('\t') + 1);
        if (!message.endsWith(quoted))
            continue;
        if (message.startsWith("starting  \""))
            started = true;
        else if (message.startsWith("Failed to start \""))
            started = false;
    }
    return started;
}

}  // namespace testsupport
