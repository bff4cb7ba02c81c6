/*
 * Looks up account and group names with the reentrant POSIX calls, each starting from a buffer
 * sized by sysconf's hint, or 16384 bytes when there is no hint.
 */
#include "username.h"

#include <QCoreApplication>

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

QString userName(uid_t uid)
{
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_t(hint > 0 ? hint : 16384));
    struct passwd entry;
    struct passwd* found = nullptr;
    // A zero return with a null result means uid has no account, so the translated fallback text
    // is used.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QCoreApplication::translate("InstallationLock", "user %1").arg(uid);
}

QString groupName(gid_t gid)
{
    const long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size_t(hint > 0 ? hint : 16384));
    struct group entry;
    struct group* found = nullptr;
    // A group with many members needs more than the hint.
    int error;
    // On ERANGE the buffer doubles, e.g. 16384 to 32768, and stops growing at 1 << 24 bytes.
    while ((error = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (size_t(1) << 24))
        buffer.resize(buffer.size() * 2);
    if (error == 0 && found)
        return QString::fromLocal8Bit(found->gr_name);
    return QString::number(gid);
}
