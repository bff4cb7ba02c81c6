#pragma once

#include "slowfileopspecification.h"

class FileUnpackFunc_lzma2 : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileUnpackFunc_lzma2(const QString& src, const QString& dst);

    bool run() override;
    bool unpackFile(const QString& source, const QString& target);

    // Negative: any container; otherwise plain containers of at most this many bytes only.
    void setPlainOnly(qint64 maxLength) { m_PlainLimit = maxLength; }

private:
    qint64 m_PlainLimit = -1;
};
