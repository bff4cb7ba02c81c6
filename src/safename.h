#pragma once

#include <QString>

// True for a name that may be joined to a root directory: not empty, relative, without
// backslash or NUL, without a ".." component, and still strictly below the root once cleaned.
// Every name the product ini supplies passes this before it becomes a path or a URL part.
bool isSafeRelativeName(const QString& name);

// name with the ASCII capitals A to Z as small letters and every other character unchanged.
// Case-insensitive file systems (vfat, exFAT, ext4 with casefold) take "UPDATE.INI" for
// "update.ini"; names compared with the updater's own files are compared in this form. Only
// ASCII is folded: the updater's own names are ASCII, and a wider folding would differ from
// file system to file system.
QString foldAsciiCase(const QString& name);
