#pragma once

#include <QString>

// True for a name that may be joined to a root directory: not empty, relative, without
// backslash or NUL, without a ".." component, and still strictly below the root once cleaned.
// Every name the product ini supplies passes this before it becomes a path or a URL part.
bool isSafeRelativeName(const QString& name);
