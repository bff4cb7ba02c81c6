#pragma once
// Shared by the disassembler tests: the round trip that a patch relies on (disassemble, trim,
// encode, write, read, assemble) and a cache of the clang-built fixtures.

#include "executablefixtures.h"

#include "bytesink.h"
#include "bytesinkset.h"
#include "bytesourceset.h"
#include "encodedprogram.h"
#include "executabledetection.h"
#include "instructionprogram.h"

#include <map>
#include <memory>
#include <string>

#include "tempdir.h"

namespace disasmtest {

using exefixture::Bytes;

// Assembles the encoded form of a disassembled program after writing and reading its streams.
// False when any step fails.
inline bool assembleThroughStreams(binpatch::InstructionProgram* program, Bytes* assembled)
{
    using namespace binpatch;
    if (TrimProgramLabels(program) != STATUS_OK)
        return false;
    EncodedProgram* raw = nullptr;
    if (EncodeProgram(program, &raw) != STATUS_OK)
        return false;
    std::unique_ptr<EncodedProgram> encoded(raw);
    ByteSinkSet sinks;
    ByteSink flat;
    if (SaveEncodedProgram(encoded.get(), &sinks) != STATUS_OK || !sinks.FlattenTo(&flat)) {
        return false;
    }
    ByteSourceSet sources;
    if (!sources.InitFromBuffer(flat.data(), flat.length()))
        return false;
    EncodedProgram* readRaw = nullptr;
    if (LoadEncodedProgram(&sources, &readRaw) != STATUS_OK)
        return false;
    std::unique_ptr<EncodedProgram> reread(readRaw);
    ByteSink out;
    if (AssembleProgram(reread.get(), &out) != STATUS_OK)
        return false;
    assembled->assign(out.data(), out.data() + out.length());
    return true;
}

struct ParsedProgram
{
    binpatch::PatchStatus status = binpatch::STATUS_GENERAL_ERROR;
    binpatch::InstructionProgramPtr program;
};

inline ParsedProgram parse(const Bytes& image)
{
    ParsedProgram p;
    binpatch::InstructionProgram* raw = nullptr;
    p.status = binpatch::ParseExecutable(image.data(), static_cast<uint32_t>(image.size()), &raw);
    p.program.reset(raw);
    return p;
}

// Builds each clang fixture once per test program.
class FixtureCache
{
public:
    static FixtureCache& instance()
    {
        static FixtureCache cache;
        return cache;
    }
    // The image, or empty with the reason in *error.
    const Bytes& get(const std::string& name, std::string* error)
    {
        auto it = m_images.find(name);
        if (it == m_images.end()) {
            Bytes image;
            std::string why;
            if (!exefixture::buildClangFixture(name, m_dir.path(), &image, &why))
                image.clear();
            it = m_images.emplace(name, std::move(image)).first;
            m_errors[name] = why;
        }
        *error = m_errors[name];
        return it->second;
    }

private:
    testsupport::TempDir m_dir;
    std::map<std::string, Bytes> m_images;
    std::map<std::string, std::string> m_errors;
};

}  // namespace disasmtest
