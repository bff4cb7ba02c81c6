// Loads an encoded program from a flattened stream set and assembles it. A program that loads
// must also write back to streams that read as the same program (the written bytes of the
// second write equal those of the first).

#include "bytesink.h"
#include "bytesinkset.h"
#include "bytesourceset.h"
#include "encodedprogram.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace binpatch;

namespace {

bool flatten(EncodedProgram* program, ByteSink* out)
{
    ByteSinkSet set;
    return SaveEncodedProgram(program, &set) == STATUS_OK && set.FlattenTo(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteSourceSet sources;
    if (!sources.InitFromBuffer(data, size)) {
        return 0;
    }
    EncodedProgram* program = nullptr;
    if (LoadEncodedProgram(&sources, &program) != STATUS_OK) {
        return 0;
    }

    ByteSink first;
    if (!flatten(program, &first)) {
        std::abort();
    }
    ByteSourceSet again;
    EncodedProgram* reread = nullptr;
    if (!again.InitFromBuffer(first.data(), first.length()) || LoadEncodedProgram(&again, &reread) != STATUS_OK) {
        std::abort();
    }
    ByteSink second;
    if (!flatten(reread, &second) || second.length() != first.length() ||
        std::memcmp(first.data(), second.data(), first.length()) != 0) {
        std::abort();
    }
    FreeEncodedProgram(reread);

    ByteSink output;
    AssembleProgram(program, &output);
    FreeEncodedProgram(program);
    return 0;
}
