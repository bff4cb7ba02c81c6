/*
 * Whole-file reads and writes, a shell-command runner and seeded bytes for test fixtures. haveTool
 * builds on runCommand, and the file helpers throw rather than return a status.
 */
#include "fileutil.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>

namespace testsupport {

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A stream that failed to open makes this write a no-op with failbit set, so the one check
    // below covers both the open and the write.
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void writeFile(const std::string& path, const std::string& text)
{
    writeFile(path, Bytes(text.begin(), text.end()));
}

bool fileExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

int runCommand(const std::string& commandLine)
{
    int status = std::system(commandLine.c_str());
    // system gives -1 when no shell could be started; a shell ended by a signal is turned into -1
    // as well.
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

Bytes randomBytes(size_t size, uint32_t seed)
{
    // mt19937 is fixed by the standard, so one seed gives the same bytes everywhere; each byte
    // keeps the low 8 bits of one draw.
    std::mt19937 gen(seed);
    Bytes out(size);
    for (auto& b : out)
        b = static_cast<uint8_t>(gen());
    return out;
}

bool haveTool(const std::string& name)
{
    return runCommand("command -v '" + name + "' >/dev/null 2>&1") == 0;
}

}  // namespace testsupport
