/*
 * Worker that builds a new target file from an old file and a patch file.
 */
#pragma once

#include "slowfileopspecification.h"

class FileFuncPatch : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileFuncPatch(const QString& src, const QString& patch, const QString& dst);

    bool run() override;
    bool patchFile(const QString& oldFile, const QString& patchFile, const QString& newFile);
};
