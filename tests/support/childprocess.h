#pragma once

#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace testsupport {

struct ChildResult
{
    bool finished = false;  // false: did not start or did not end in time (then it was killed)
    bool crashed = false;
    int exitCode = -1;
    QString out;
    QString err;
    // The key=value lines of out; a later line wins.
    QMap<QString, QString> values() const;
};

// The test's environment with ASan's leak check switched off: the children make a QApplication,
// and Qt 5's offscreen platform never frees its screen.
QProcessEnvironment childEnvironment();

// Runs program to its end (bounded), with `prefix` in front of it when not empty (setpriv, say).
ChildResult runChild(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                     const QStringList& prefix = {}, int timeoutMs = 30000);

// The command prefix that runs a program as the unprivileged user "nobody" (65534), or empty when
// this process is not root or setpriv is missing. CI runs as root, and root passes every
// permission check, so attacks by another local user are tested with the victim as "nobody".
QStringList asNobody();

// Copies program into dir (mode 0755) so that another user can run it even when the build tree
// is out of reach (a checkout under /root); returns the copy's path, or empty on failure.
QString copyForOtherUser(const QString& program, const QString& dir);

}  // namespace testsupport
