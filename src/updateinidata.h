#pragma once

#include <QString>

// The session record: group "current" of the update.ini next to the running updater. It ties
// the runs of one update together (step one, step two, an interrupted run continued later).
// Every user who may update the installation rewrites its update.ini in turn, so a new file that
// a write makes there gets the rights of the directory (see giveNewSettingsFileDirectoryRights);
// one written in place, and the one in a work directory, keep theirs. No write goes through a link
// that LinkGuard does not let the runner follow.
class UpdateIniData
{
public:
    // Reads the recorded session. True only for a complete record (a numeric version, a
    // non-empty type) whose dir is one of this user's own work directories; only then are the
    // non-null outputs written.
    static bool get(int* version, QString* type, QString* dir, QString* qf3dir);

    // Writes the four keys of the record; true when the file was written without error.
    static bool modify(int version, const QString& dir, const QString& qf3dir, const QString& type);

    // Writes the same record into the update.ini of the session's new work directory dir, before
    // anything else is put there: from then on the directory itself says which installation it
    // belongs to, also while step one has not yet handed it over (modifyTempIni later writes
    // the record for the new updater in its place).
    static bool claimWorkDir(int version, const QString& dir, const QString& qf3dir, const QString& type);

    // The installation that the update.ini of the work directory dir names; empty when it names
    // none.
    static QString workDirInstallation(const QString& dir);

    // Removes the session record and nothing else: the user's "Channel" and "update" groups stay.
    // A file left without any key goes as a whole. True when nothing of the record is left.
    static bool removeSession();

    // Removes the session record of the update.ini in installDir when it is the session of the
    // work directory dir: step one leaves it there for step two, which removes it once the
    // update has ended well. True when no record of that session is left there.
    static bool removeHandedOverSession(const QString& installDir, const QString& dir);

    // Copies the recorded session, with the client type of step two, into the update.ini of
    // tempDir, together with the installation's "Channel" and "update" groups, so that the new
    // updater started from there continues the same session with the same channel and proxy.
    static bool modifyTempIni(const QString& tempDir);
};
