#pragma once

#include "slowfileopspecification.h"

// Moves a staging file over an installed file in one rename, so that the installed path holds
// either the whole previous or the whole new file at every moment, and a program running from
// the previous file keeps its own copy. Before that the staging file gets the installed file's
// permissions (0755 when makeExecutable is set), is flushed to disk, and the previous file is
// kept at its backup name (a hard link, or a copy where links are not possible).
class FileCommitFunc : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileCommitFunc(const QString& staging, const QString& destination, bool makeExecutable);

    bool run() override;

private:
    bool m_MakeExecutable;
};
