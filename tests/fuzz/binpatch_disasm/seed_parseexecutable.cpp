// Writes the seed corpus for the executable parser: the clang-built fixtures of every format
// (when the toolchain is present) and the synthetic images of the test writers.

#include "executablefixtures.h"
#include "seedwriter.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace exefixture;

namespace {

// The shared code bytes of every synthetic image, padded to 96 bytes with 0x90.
Bytes code()
{
    Bytes c = {0x55, 0xE8, 0x10, 0x00, 0x00, 0x00, 0x0F, 0x85, 0x04, 0x00, 0x00, 0x00, 0x48,
               0x8B, 0x05, 0x08, 0x00, 0x00, 0x00, 0xFF, 0x15, 0x00, 0x00, 0x00, 0x00, 0xFE,
               0xE7, 0x00, 0xF0, 0x00, 0xF8, 0xFE, 0xFF, 0xFF, 0xEB, 0x5D, 0xC3};
    c.resize(96, 0x90);
    return c;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    int written = 0;
    // A scratch directory beside the corpus for the clang builds. It is created and later removed
    // through the shell, with its path in single quotes.
    const std::string work = dir + ".build";
    std::system(("mkdir -p '" + work + "'").c_str());
    for (const ClangFixture& f : clangFixtures()) {
        Bytes image;
        std::string error;
        // A fixture that fails to build is reported and skipped, so the seeder still works without
        // the toolchain. written counts each successful write as 1.
        if (buildClangFixture(f.name, work, &image, &error)) {
            written += writeSeed(dir, f.name, image);
        } else {
            std::fprintf(stderr, "seeder: %s\n", error.c_str());
        }
    }
    std::system(("rm -rf '" + work + "'").c_str());

    ElfSpec e32;
    e32.code = code();
    e32.relocs = {{kElfCodeOffset + 40, 8}, {kElfCodeOffset + 48, 8}};
    written += writeSeed(dir, "synthetic-elf32-x86", buildElf(e32));
    // A copy of the 32-bit image with only its machine field and relocations changed.
    ElfSpec arm = e32;
    arm.machine = 40;
    arm.relocs = {{kElfCodeOffset + 40, 23}};
    written += writeSeed(dir, "synthetic-elf32-arm", buildElf(arm));
    ElfSpec e64;
    e64.wide = true;
    e64.machine = 62;
    e64.code = code();
    written += writeSeed(dir, "synthetic-elf64", buildElf(e64));
    // Both PE and Mach-O images are written in a 32-bit and a wide form, four seeds in all.
    for (bool wide : {false, true}) {
        PeSpec pe;
        pe.wide = wide;
        pe.code = code();
        pe.relocRvas = {kPeTextRva + 40, kPeTextRva + 48};
        written += writeSeed(dir, wide ? "synthetic-pe32plus" : "synthetic-pe32", buildPe(pe));
        MachoSpec m;
        m.wide = wide;
        m.code = code();
        written += writeSeed(dir, wide ? "synthetic-macho64" : "synthetic-macho32", buildMacho(m));
    }
    std::printf("seeder: %d seeds\n", written);
    // Fails only when not a single seed was written.
    return written > 0 ? 0 : 1;
}
