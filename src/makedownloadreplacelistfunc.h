#pragma once

#include "asyncfunc.h"

class Configuration;
class DownloadReplaceLists;
class QSettings;

enum OsType { OsUnknown = 0, OsWin32 = 1, OsWin64 = 2, OsLinux32 = 3, OsLinux64 = 4, OsMac = 5 };

// Number of keys in all top-level groups of the product ini.
int countProductIniKeys(QSettings& settings);
OsType osTypeFromName(const QString& name);
// This build's own operating system: 32-bit Linux.
OsType currentOsType();

// The planner: compares the product ini in the work directory with the installation and fills
// the five lists. Runs on a pool thread; hashes installed files on that same thread.
class MakeDownloadReplaceListFunc : public ASyncFunc
{
    Q_OBJECT

public:
    MakeDownloadReplaceListFunc(Configuration* config, DownloadReplaceLists* lists);

    bool run() override;

private:
    Configuration* m_Config;
    DownloadReplaceLists* m_Lists;
};
