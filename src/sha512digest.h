#pragma once

#include <QString>

enum class DigestResult { Ok, OpenFailed, ReadFailed };

// What a link at the path reads as: the file it leads to, or nothing (OpenFailed), as for a file
// the run wrote itself, which is never a link unless someone else put one in its place.
enum class LinkAtPath { Follow, Refuse };

// SHA-512 of a whole file as 128 lower-case hex digits. The file is streamed through a fixed
// buffer, so memory stays flat whatever its size. hexOut is written only on Ok. With Refuse only a
// regular file is read: anything else at the path (a link, a FIFO that would block) fails to open.
DigestResult sha512OfFile(const QString& path, QString* hexOut, LinkAtPath link);
