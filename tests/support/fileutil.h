#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// Whole-file helpers for tests; they throw std::runtime_error so a broken fixture fails loudly.
Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& data);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);

// Runs a shell command line and returns its exit status (-1 if it could not run).
int runCommand(const std::string& commandLine);

// Deterministic pseudo-random bytes for fixtures.
Bytes randomBytes(size_t size, uint32_t seed);

// A tool from the environment that a test needs; tests skip, with this text, when it is missing.
bool haveTool(const std::string& name);

}  // namespace testsupport
