/*
 * Declares the thread-pool worker that gunzips a source file into its target through zlib.
 */
#pragma once

#include "slowfileopspecification.h"

class FileUnpackFunc_Zip : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileUnpackFunc_Zip(const QString& src, const QString& dst);

    bool run() override;
    // Note the order: target first.
    bool unpackFile(const QString& target, const QString& source);
};
