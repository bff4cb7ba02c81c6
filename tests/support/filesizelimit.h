#pragma once

#include <cstdint>
#include <functional>

namespace testsupport {

// Runs work in a forked child whose file-size limit (RLIMIT_FSIZE) is limitBytes, with SIGXFSZ
// ignored so that a write past the limit fails instead of ending the child. Gives work's result
// as the child's exit status (0-255), or -1 when the child could not be made or did not exit
// normally. The limit never reaches the test program itself.
int runWithFileSizeLimit(uint64_t limitBytes, const std::function<int()>& work);

}  // namespace testsupport
