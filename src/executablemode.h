#pragma once

#include <QString>

#include <sys/types.h>

// The permissions of every file the updater makes executable: the new updater it assembles and
// the installed files whose name or library suffix is on the executable lists.
constexpr mode_t EXECUTABLE_MODE = 0755;

// Gives the file at path (what it points to, for a link) EXECUTABLE_MODE; false when that fails.
bool setExecutableMode(const QString& path);
