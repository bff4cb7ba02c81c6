#pragma once

#include <QString>

enum class DigestResult { Ok, OpenFailed, ReadFailed };

// SHA-512 of a whole file as 128 lower-case hex digits. The file is streamed through a fixed
// buffer, so memory stays flat whatever its size. hexOut is written only on Ok.
DigestResult sha512OfFile(const QString& path, QString* hexOut);
