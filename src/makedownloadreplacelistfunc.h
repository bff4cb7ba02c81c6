#pragma once

#include "asyncfunc.h"

#include <memory>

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
// the five lists, emptied first. Runs on a pool thread; hashes installed files on that same thread.
// The lists are shared with whoever reads the plan, so that they stay as long as the work needs
// them, whoever goes first.
class MakeDownloadReplaceListFunc : public ASyncFunc
{
    Q_OBJECT

public:
    MakeDownloadReplaceListFunc(Configuration* config, std::shared_ptr<DownloadReplaceLists> lists);

    bool run() override;

private:
    Configuration* m_Config;
    std::shared_ptr<DownloadReplaceLists> m_Lists;
};
