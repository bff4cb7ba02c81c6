/*
 * Checks that a name stays below a root directory, and lowers ASCII letters for comparisons with
 * case-insensitive file systems.
 */
#include "safename.h"

#include <QDir>
#include <QStringList>

bool isSafeRelativeName(const QString& name)
{
    if (name.isEmpty() || name.startsWith('/') || name.contains('\\') || name.contains(QChar(0)))
        return false;
    const QStringList parts = name.split('/');
    // Checked before cleaning, since cleanPath turns "a/../b" into "b" and would hide the "..".
    if (parts.contains(".."))
        return false;
    const QString cleaned = QDir::cleanPath(name);
    return !cleaned.isEmpty() && cleaned != "." && !cleaned.startsWith("../") && !cleaned.startsWith('/');
}

QString foldAsciiCase(const QString& name)
{
    QString folded = name;
    for (QChar& c : folded) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + ('a' - 'A'));
    }
    return folded;
}
