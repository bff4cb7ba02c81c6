#pragma once

#include "asyncfunc.h"
#include "filestamp.h"

#include <QByteArray>
#include <QString>

// Checks one file: against its expected SHA-512 digest, or, with no digest, against the RSA
// signature in the file named like it followed by ".sig". Runs on a pool thread as the work of
// CheckSignatureTaskSpecification, or synchronously on the planner's thread.
class CheckSigFunc : public ASyncFunc
{
    Q_OBJECT

public:
    CheckSigFunc(const QString& file, const QString& expectedSha512);

    // See CheckSignatureTaskSpecification::setWrittenDigest.
    void setWrittenDigest(const QString& sha512, const FileStamp& stamp);

    bool run() override;
    bool checkRSA();
    bool checkSHA512();
    bool readFile(const QString& path, QByteArray& out);

private:
    QString m_FileName;
    QString m_Sha512;
    QString m_WrittenSha512;
    FileStamp m_WrittenStamp;
};
