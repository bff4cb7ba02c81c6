// Executables arrive as old installed files that may be damaged or hostile: probe every format,
// disassemble, and when that succeeds encode and assemble the program as a patch would.

#include "bytesink.h"
#include "encodedprogram.h"
#include "executabledetection.h"
#include "instructionprogram.h"

#include <cstddef>
#include <cstdint>
#include <memory>

using namespace binpatch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > UINT32_MAX)
        return 0;
    const uint32_t length = static_cast<uint32_t>(size);
    ExecutableKind kind = EXE_UNKNOWN;
    uint32_t detected = 0;
    const PatchStatus detection = DetectExecutableKind(data, length, &kind, &detected);
    if (detection == STATUS_OK && detected > length)
        __builtin_trap();

    InstructionProgram* program = nullptr;
    const PatchStatus status = ParseExecutable(data, length, &program);
    if ((status == STATUS_OK) != (program != nullptr))
        __builtin_trap();
    if (status == STATUS_OK) {
        EncodedProgram* encoded = nullptr;
        if (TrimProgramLabels(program) == STATUS_OK && EncodeProgram(program, &encoded) == STATUS_OK) {
            ByteSink out;
            AssembleProgram(encoded, &out);  // any result but a crash or a bad read is fine
            FreeEncodedProgram(encoded);
        }
    }
    FreeInstructionProgram(program);
    return 0;
}
