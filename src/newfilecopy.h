#pragma once

#include <QString>

struct MadeRights;

// Copies the regular file source to target, which must not exist yet (nothing is ever written
// over an existing file). The copy gets rights when they are given, else the source's permissions.
// Straight into the target: a temporary name and a rename, as a general copy takes, cost as much
// again for a small file and gain nothing where the target is a staging or work file that nothing
// reads before the copy has succeeded. A copy whose size is not the source's fails. A failed copy
// is removed.
bool copyToNewFile(const QString& source, const QString& target, const MadeRights* rights = nullptr);
