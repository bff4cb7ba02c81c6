// Writes a small seed corpus of encoded programs, one per executable kind and size, made by the
// engine's own encoder from generated instruction programs.

#include "programgenerator.h"
#include "seedwriter.h"

#include "bytesink.h"
#include "bytesinkset.h"
#include "encodedprogram.h"

#include <cstdio>
#include <string>

using namespace binpatch;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    // Six kinds, each with four seeds, give 24 seed files.
    const ExecutableKind kinds[] = {EXE_WIN_32_X86, EXE_ELF_32_X86, EXE_ELF_32_ARM,
                                    EXE_WIN_32_X64, EXE_ELF_64_X64, EXE_MACHO_X86};
    int written = 0;
    for (ExecutableKind kind : kinds) {
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            programtest::GeneratorOptions options;
            // Seed 1 gives 8 << 2 = 32 items, and seed 3 gives 8 << 6 = 512.
            options.items = 8u << (2 * seed);  // 32 .. 2048 items
            // Seeds 2 and 4 get a relocation table; seeds 1 and 3 do not.
            options.relocationTable = seed % 2 == 0;
            programtest::GeneratedProgram g = programtest::generateProgram(seed, kind, options);
            if (!g.program)
                return 1;
            // Label indexes are assigned before TrimProgramLabels and EncodeProgram run on the
            // program.
            g.program->AssignLabelIndexes();
            EncodedProgram* encoded = nullptr;
            if (TrimProgramLabels(g.program.get()) != STATUS_OK ||
                EncodeProgram(g.program.get(), &encoded) != STATUS_OK) {
                return 1;
            }
            ByteSinkSet set;
            ByteSink flat;
            // Saved into separate streams, then flattened into one buffer, the form the fuzz
            // target reads back with InitFromBuffer.
            const bool ok = SaveEncodedProgram(encoded, &set) == STATUS_OK && set.FlattenTo(&flat);
            // Freed before ok is checked, so the encoded program is released on failure as well.
            FreeEncodedProgram(encoded);
            if (!ok)
                return 1;
            // The file name holds the kind's enum value and the seed number, so all 24 names
            // differ.
            if (!writeSeed(argv[1], "program-" + std::to_string(kind) + "-" + std::to_string(seed), flat))
                return 1;
            ++written;
        }
    }
    std::printf("%d seeds\n", written);
    return 0;
}
