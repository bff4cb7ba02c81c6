#pragma once

#include "slowfileopspecification.h"

// Unpacks the engine's preprocessed LZMA2 container on the thread pool.
class FileUnpackTaskSpecification_lzma2 : public SlowFileOpSpecification
{
    Q_OBJECT

public:
    FileUnpackTaskSpecification_lzma2(RollbackDataList* list, const QString& src, const QString& dst, QObject* parent,
                                      qreal weight);

    ASyncFunc* createFunc() override;

    // For a container whose origin is not proven yet: accept only a plainly stored file (no
    // disassembly or assembly runs over it) of at most maxLength bytes.
    void setPlainOnly(qint64 maxLength) { m_PlainLimit = maxLength; }

private:
    qint64 m_PlainLimit = -1;
};
