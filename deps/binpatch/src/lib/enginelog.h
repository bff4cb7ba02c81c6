#pragma once
// The engine's own messages. Every one goes through the log library with an empty channel and
// id 0; a failure is logged at ERROR.

#include "log.h"

#include <string>

namespace binpatch {

inline void logAt(fernlog::LogLevel level, const char* text)
{
    fernlog::writeLog(text, level, std::string(), 0);
}

inline void logError(const char* text)
{
    logAt(fernlog::ERROR, text);
}

// Logs text at ERROR and gives false, for the bool paths that end on a failure.
inline bool fail(const char* text)
{
    logError(text);
    return false;
}

}  // namespace binpatch
