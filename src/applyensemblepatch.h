#pragma once

#include "ensemble.h"

// Applies the ensemble patch at patchPath to oldPath, writing newPath; logs the engine's status
// and returns true only for success.
bool ApplyEnsemblePatch(const binpatch::oschar* oldPath, const binpatch::oschar* patchPath,
                        const binpatch::oschar* newPath);
