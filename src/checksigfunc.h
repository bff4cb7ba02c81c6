#pragma once

#include "asyncfunc.h"
#include "filestamp.h"

#include <QByteArray>
#include <QString>

// Checks one file: against its expected SHA-512 digest, or, with no digest, against the RSA
// signature in the file named like it followed by ".sig". Runs on a pool thread as the work of
// CheckSignatureTaskSpecification, or synchronously on the planner's thread. The file and its
// signature are read without following a link: what is checked is a file the run wrote itself
// (a download, an unpacked or patched staging file), and a link at its name was put there by
// someone else, perhaps to have a file of their choosing pass for it.
class CheckSigFunc : public ASyncFunc
{
    Q_OBJECT

public:
    CheckSigFunc(const QString& file, const QString& expectedSha512);

    // See CheckSignatureTaskSpecification::setWrittenDigest.
    void setWrittenDigest(const QString& sha512, const FileStamp& stamp);
    // Reads through a link at the name, for a file the run did not write (an installed one).
    void followLinks() { m_FollowLinks = true; }

    bool run() override;
    bool checkRSA();
    bool checkSHA512();
    bool readFile(const QString& path, QByteArray& out);

private:
    QString m_FileName;
    QString m_Sha512;
    QString m_WrittenSha512;
    FileStamp m_WrittenStamp;
    bool m_FollowLinks = false;
};
