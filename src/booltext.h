#pragma once
// A flag as the debug lines spell it.

inline const char* boolText(bool b)
{
    return b ? "true" : "false";
}
