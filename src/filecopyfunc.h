/*
 * Worker behind FileCopyTaskSpecification; run performs the copy and reports success.
 */
#pragma once

#include "slowfileopspecification.h"

class FileCopyFunc : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileCopyFunc(const QString& source, const QString& target);

    bool run() override;
};
