/*
 * Builds executables for the tests in two ways: by running clang-14 with lld on a freestanding C
 * source and reading the linked image back, and by writing minimal ELF, PE and Mach-O images byte
 * by byte from a spec. The writers share the put helpers, which grow the buffer on write, so each
 * writer first lays out the body (zeroed header area, code, padding, relocations) and then fills
 * header fields at fixed offsets. The 32-bit Mach-O fixture joins both paths: clang compiles an
 * object, machoObjectText takes its __text section and buildMacho wraps it in an image.
 * elfSectionHeader and peSectionTable give tests the header positions the writers used.
 */
#include "executablefixtures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#ifndef EXEFIXTURE_SOURCE
#error "EXEFIXTURE_SOURCE must name fixtures/exefixture.c"
#endif

namespace exefixture {

using binpatch::ExecutableKind;

const std::vector<ClangFixture>& clangFixtures()
{
    // Function-local static, built once on first call; the two ARM entries share one kind and
    // differ only in instruction set.
    static const std::vector<ClangFixture> all = {
        {"elf32-x86", binpatch::EXE_ELF_32_X86},     {"elf32-arm-thumb", binpatch::EXE_ELF_32_ARM},
        {"elf32-arm-arm", binpatch::EXE_ELF_32_ARM}, {"elf64-x64", binpatch::EXE_ELF_64_X64},
        {"pe32", binpatch::EXE_WIN_32_X86},          {"pe32plus", binpatch::EXE_WIN_32_X64},
        {"macho64", binpatch::EXE_MACHO_X64},        {"macho32", binpatch::EXE_MACHO_X86},
    };
    return all;
}

static bool readAll(const std::string& path, Bytes* out)
{
    // Binary mode so no bytes are translated; out is replaced wholly, and false comes only when
    // the file cannot be opened.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

static bool run(const std::string& command, std::string* error)
{
    // Output is discarded, so on failure the error names only the command; any nonzero status,
    // including a shell that could not start, counts as failure.
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (status != 0) {
        *error = "command failed: " + command;
        return false;
    }
    return true;
}

bool buildClangFixture(const std::string& name, const std::string& dir, Bytes* image, std::string* error,
                       const std::string& extraFlags)
{
    return buildClangProgram(name, EXEFIXTURE_SOURCE, dir, image, error, extraFlags);
}

bool buildClangProgram(const std::string& name, const std::string& source, const std::string& dir, Bytes* image,
                       std::string* error, const std::string& extraFlags)
{
    // Padded with spaces on both sides so that the target prefix before and the linker flags after
    // stay separate words; with -nostdlib there is no C runtime, hence the explicit entry points
    // for PE and Mach-O.
    const std::string flags = " -O2 -ffreestanding -fno-builtin -fno-stack-protector -nostdlib " + extraFlags + " ";
    // Single quotes keep a source path with spaces as one shell argument.
    const std::string src = " '" + source + "' ";
    // The mingw driver names its output with ".exe" whatever -o says.
    const bool pe = name == "pe32" || name == "pe32plus";
    const std::string out = dir + "/" + name + (pe ? ".exe" : "");
    std::string command;
    if (name == "elf32-x86") {
        command = "clang-14 -target i386-linux-gnu" + flags + "-fuse-ld=lld -fPIE -pie";
    } else if (name == "elf32-arm-thumb") {
        command = "clang-14 -target armv7a-linux-gnueabihf -mthumb" + flags + "-fuse-ld=lld -fPIE -pie";
    } else if (name == "elf32-arm-arm") {
        command = "clang-14 -target armv5te-linux-gnueabi -marm" + flags + "-fuse-ld=lld -fPIE -pie";
    } else if (name == "elf64-x64") {
        command = "clang-14 -target x86_64-linux-gnu" + flags + "-fuse-ld=lld -fPIE -pie";
    } else if (name == "pe32") {
        command = "clang-14 -target i686-w64-windows-gnu" + flags + "-fuse-ld=lld -Wl,-e,__start";
    } else if (name == "pe32plus") {
        command = "clang-14 -target x86_64-w64-windows-gnu" + flags + "-fuse-ld=lld -Wl,-e,_start";
    } else if (name == "macho64") {
        command = "clang-14 -target x86_64-apple-macos10.15" + flags +
            "-fuse-ld=/usr/lib/llvm-14/bin/ld64.lld -Wl,-e,__start "
            "-Wl,-platform_version,macos,10.15,10.15";
    } else if (name == "macho32") {
        // No linker here writes 32-bit Mach-O executables: compile an object and wrap its code
        // in an image of our own.
        if (!run("clang-14 -target i386-apple-macos10.13" + flags + "-c" + src + "-o " + out + ".o", error)) {
            return false;
        }
        Bytes object;
        if (!readAll(out + ".o", &object)) {
            *error = "cannot read " + out + ".o";
            return false;
        }
        // Must be 32-bit: machoObjectText accepts only 32-bit objects, and buildMacho writes a
        // 32-bit header when wide is false.
        MachoSpec spec;
        spec.wide = false;
        spec.code = machoObjectText(object);
        if (spec.code.empty()) {
            *error = "no __text section in " + out + ".o";
            return false;
        }
        *image = buildMacho(spec);
        return true;
    } else {
        *error = "unknown fixture " + name;
        return false;
    }
    // Every non-Mach-O-32 fixture ends here: link straight to out, then read the image back.
    if (!run(command + src + "-o " + out, error)) {
        return false;
    }
    if (!readAll(out, image)) {
        *error = "cannot read " + out;
        return false;
    }
    return true;
}

void put16(Bytes* b, size_t at, uint16_t v)
{
    if (b->size() < at + 2)
        b->resize(at + 2);
    // Copies the host representation, which gives the little-endian field layout these formats use
    // on a little-endian host; a resize zero-fills any gap before at.
    std::memcpy(b->data() + at, &v, 2);
}
void put32(Bytes* b, size_t at, uint32_t v)
{
    if (b->size() < at + 4)
        b->resize(at + 4);
    std::memcpy(b->data() + at, &v, 4);
}
void put64(Bytes* b, size_t at, uint64_t v)
{
    if (b->size() < at + 8)
        b->resize(at + 8);
    std::memcpy(b->data() + at, &v, 8);
}
uint32_t get32(const Bytes& b, size_t at)
{
    uint32_t v;
    // No bounds check: the caller must ensure at + 4 <= b.size().
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

static void putWord(Bytes* b, size_t at, uint64_t v, bool wide)
{
    // Eight bytes for 64-bit formats, else four with the value truncated.
    if (wide) {
        put64(b, at, v);
    } else {
        put32(b, at, static_cast<uint32_t>(v));
    }
}

size_t elfSectionHeader(const Bytes& image, bool wide, uint32_t index)
{
    uint64_t shoff;
    if (wide) {
        std::memcpy(&shoff, image.data() + 40, 8);
    } else {
        shoff = get32(image, 32);
    }
    // Example: a 32-bit image with e_shoff 0x118 gives 0x118 + 40 = 0x140 for section 1.
    return static_cast<size_t>(shoff) + index * (wide ? 64 : 40);
}

Bytes buildElf(const ElfSpec& spec)
{
    const bool w = spec.wide;
    const size_t headerSize = w ? 64 : 52;
    const size_t phentsize = w ? 56 : 32;
    const size_t shentsize = w ? 64 : 40;
    const size_t relentsize = w ? 16 : 8;
    // Layout: headers in the first kElfCodeOffset bytes, code, padding to 8, relocation entries,
    // then the section header table; section 0 stays all zero as the NULL section.
    Bytes b(kElfCodeOffset, 0);
    b.insert(b.end(), spec.code.begin(), spec.code.end());
    while (b.size() % 8 != 0)
        b.push_back(0);
    const size_t relOffset = b.size();
    for (const auto& r : spec.relocs) {
        // Each entry is r_offset then r_info, one word each: 16 bytes per entry for 64-bit, 8 for
        // 32-bit.
        putWord(&b, b.size(), r.first, w);
        putWord(&b, b.size(), r.second, w);
    }
    const uint32_t sectionCount = spec.relocs.empty() ? 2 : 3;
    const size_t shoff = b.size();
    b.resize(shoff + sectionCount * shentsize, 0);
    // Taken after the section headers so that the PT_LOAD segment covers the whole file. Example:
    // 32-bit, 10 bytes of code and one relocation: code 0x100..0x10A, padded to 0x110, relocation
    // to 0x118, three 40-byte headers end at 0x190.
    const size_t fileSize = b.size();

    b[0] = 0x7F;
    b[1] = 'E';
    b[2] = 'L';
    b[3] = 'F';
    b[4] = w ? 2 : 1;  // class
    b[5] = 1;  // little-endian
    b[6] = 1;
    put16(&b, 16, 3);  // ET_DYN
    put16(&b, 18, spec.machine);
    put32(&b, 20, 1);
    putWord(&b, w ? 32 : 28, headerSize, w);  // e_phoff
    putWord(&b, w ? 40 : 32, shoff, w);  // e_shoff
    put16(&b, w ? 52 : 40, static_cast<uint16_t>(headerSize));
    put16(&b, w ? 54 : 42, static_cast<uint16_t>(phentsize));
    put16(&b, w ? 56 : 44, 1);
    put16(&b, w ? 58 : 46, static_cast<uint16_t>(shentsize));
    put16(&b, w ? 60 : 48, static_cast<uint16_t>(sectionCount));

    // PT_LOAD mapping the whole file at address 0.
    const size_t ph = headerSize;
    put32(&b, ph, 1);
    // p_flags sits right after p_type only in the 64-bit layout; the 32-bit header starts with
    // p_offset there, so offsets and addresses are written as zero and both size fields get
    // fileSize.
    if (w) {
        put32(&b, ph + 4, 5);
        put64(&b, ph + 8, 0);
        put64(&b, ph + 16, 0);
        put64(&b, ph + 32, fileSize);
        put64(&b, ph + 40, fileSize);
    } else {
        put32(&b, ph + 4, 0);
        put32(&b, ph + 8, 0);
        put32(&b, ph + 16, static_cast<uint32_t>(fileSize));
        put32(&b, ph + 20, static_cast<uint32_t>(fileSize));
    }
    // Writes only type, address, offset, size and entry size; name index and flags stay zero.
    auto section = [&](uint32_t i, uint32_t type, uint64_t offset, uint64_t size, uint64_t entsize) {
        const size_t s = shoff + i * shentsize;
        put32(&b, s + 4, type);
        putWord(&b, s + (w ? 16 : 12), offset, w);  // sh_addr == offset
        putWord(&b, s + (w ? 24 : 16), offset, w);
        putWord(&b, s + (w ? 32 : 20), size, w);
        putWord(&b, s + (w ? 56 : 36), entsize, w);
    };
    section(1, 1, kElfCodeOffset, spec.code.size(), 0);
    if (!spec.relocs.empty()) {
        section(2, 9, relOffset, spec.relocs.size() * relentsize, relentsize);
    }
    return b;
}

size_t peSectionTable(bool wide)
{
    // The section table follows the optional header, 224 bytes for PE32 and 240 for PE32+; for
    // PE32 that is 0x58 + 224 = 0x138.
    return kPeOptionalHeader + (wide ? 240 : 224);
}

Bytes buildPe(const PeSpec& spec)
{
    const bool w = spec.wide;
    // Base relocation blocks, one per page, padded to a multiple of 4 bytes.
    Bytes relocs;
    // Consecutive RVAs on the same 4 KiB page share one block, so only sorted input yields one
    // block per page. Example: 0x1004, 0x1010, 0x2008 give a 12-byte block for page 0x1000
    // (entries 0x3004, 0x3010) and a 12-byte block for 0x2000 (0x3008 and a zero pad).
    for (size_t i = 0; i < spec.relocRvas.size();) {
        const uint32_t page = spec.relocRvas[i] & ~0xFFFu;
        std::vector<uint16_t> entries;
        while (i < spec.relocRvas.size() && (spec.relocRvas[i] & ~0xFFFu) == page) {
            // Top four bits are the relocation type (10 for 64-bit, 3 for 32-bit), low twelve the
            // offset inside the page.
            entries.push_back(static_cast<uint16_t>(((w ? 10 : 3) << 12) | (spec.relocRvas[i] & 0xFFF)));
            ++i;
        }
        if (entries.size() % 2 != 0)
            entries.push_back(0);
        const size_t at = relocs.size();
        put32(&relocs, at, page);
        put32(&relocs, at + 4, static_cast<uint32_t>(8 + 2 * entries.size()));
        for (uint16_t e : entries)
            put16(&relocs, relocs.size(), e);
    }
    const uint16_t sectionCount = relocs.empty() ? 1 : 2;
    // Rounded up to the 0x200 file alignment: 0x1234 bytes of code take 0x1400 raw bytes; empty
    // code takes none.
    const uint32_t textRaw = static_cast<uint32_t>((spec.code.size() + 0x1FF) & ~size_t{0x1FF});
    const uint32_t relocRaw = static_cast<uint32_t>((relocs.size() + 0x1FF) & ~size_t{0x1FF});
    Bytes b(kPeTextOffset + textRaw + relocRaw, 0);
    std::memcpy(b.data() + kPeTextOffset, spec.code.data(), spec.code.size());
    if (!relocs.empty()) {
        std::memcpy(b.data() + kPeTextOffset + textRaw, relocs.data(), relocs.size());
    }
    b[0] = 'M';
    b[1] = 'Z';
    put32(&b, 0x3C, kPeHeaderOffset);
    b[kPeHeaderOffset] = 'P';
    b[kPeHeaderOffset + 1] = 'E';
    put16(&b, kPeHeaderOffset + 4, w ? 0x8664 : 0x14C);
    put16(&b, kPeHeaderOffset + 6, sectionCount);
    put16(&b, kPeHeaderOffset + 20, w ? 240 : 224);
    const size_t o = kPeOptionalHeader;
    put16(&b, o, w ? 0x20B : 0x10B);
    if (w) {
        put64(&b, o + 24, spec.imageBase);
    } else {
        put32(&b, o + 28, spec.imageBase);
    }
    put32(&b, o + 32, 0x1000);  // SectionAlignment
    put32(&b, o + 36, 0x200);  // FileAlignment
    // Fixed, whatever the code size, as is the .reloc RVA 0x2000.
    put32(&b, o + 56, 0x3000);  // SizeOfImage
    put32(&b, o + 60, 0x200);  // SizeOfHeaders
    put32(&b, o + (w ? 108 : 92), 16);
    const size_t dirs = o + (w ? 112 : 96);
    if (!relocs.empty()) {
        // Data directory 5 is the base relocation table; it points at the .reloc section.
        put32(&b, dirs + 8 * 5, 0x2000);
        put32(&b, dirs + 8 * 5 + 4, static_cast<uint32_t>(relocs.size()));
    }
    const size_t st = peSectionTable(w);
    std::memcpy(b.data() + st, ".text", 5);
    put32(&b, st + 8, static_cast<uint32_t>(spec.code.size()));
    put32(&b, st + 12, kPeTextRva);
    put32(&b, st + 16, textRaw);
    put32(&b, st + 20, kPeTextOffset);
    if (!relocs.empty()) {
        // The second 40-byte section header follows .text.
        std::memcpy(b.data() + st + 40, ".reloc", 6);
        put32(&b, st + 40 + 8, static_cast<uint32_t>(relocs.size()));
        put32(&b, st + 40 + 12, 0x2000);
        put32(&b, st + 40 + 16, relocRaw);
        put32(&b, st + 40 + 20, kPeTextOffset + textRaw);
    }
    return b;
}

Bytes buildMacho(const MachoSpec& spec)
{
    const bool w = spec.wide;
    Bytes b(kMachoCodeOffset, 0);
    b.insert(b.end(), spec.code.begin(), spec.code.end());
    while (b.size() % 16 != 0)
        b.push_back(0);
    const uint32_t fileSize = static_cast<uint32_t>(b.size());
    // __PAGEZERO reserves addresses 0..base, and __TEXT is mapped right above it.
    const uint64_t base = w ? 0x100000000ull : 0x1000;
    // Page-rounded: a 0x410-byte file gives vmsize 0x1000.
    const uint32_t vmsize = (fileSize + 0xFFF) & ~0xFFFu;
    put32(&b, 0, w ? 0xFEEDFACF : 0xFEEDFACE);
    // CPU type x86_64 (the 64-bit ABI flag plus 7) or i386 (7).
    put32(&b, 4, w ? 0x01000007 : 7);
    put32(&b, 8, 3);
    put32(&b, 12, 2);  // MH_EXECUTE
    put32(&b, 16, 2);  // ncmds
    size_t c = w ? 32 : 28;
    const uint32_t pageZeroSize = w ? 72 : 56;
    // Segment command plus its one section header: 72 + 80 bytes in 64-bit, 56 + 68 in 32-bit.
    const uint32_t textSize = w ? 72 + 80 : 56 + 68;
    put32(&b, 20, pageZeroSize + textSize);
    // __PAGEZERO
    put32(&b, c, w ? 0x19 : 1);
    put32(&b, c + 4, pageZeroSize);
    std::memcpy(b.data() + c + 8, "__PAGEZERO", 10);
    if (w) {
        put64(&b, c + 32, base);  // vmsize
    } else {
        put32(&b, c + 28, static_cast<uint32_t>(base));
    }
    c += pageZeroSize;
    // __TEXT with __text
    put32(&b, c, w ? 0x19 : 1);
    put32(&b, c + 4, textSize);
    std::memcpy(b.data() + c + 8, "__TEXT", 6);
    size_t s;
    if (w) {
        put64(&b, c + 24, base);
        put64(&b, c + 32, vmsize);
        put64(&b, c + 40, 0);
        put64(&b, c + 48, fileSize);
        put32(&b, c + 64, 1);
        s = c + 72;
    } else {
        put32(&b, c + 24, static_cast<uint32_t>(base));
        put32(&b, c + 28, vmsize);
        put32(&b, c + 32, 0);
        put32(&b, c + 36, fileSize);
        put32(&b, c + 48, 1);
        s = c + 56;
    }
    std::memcpy(b.data() + s, "__text", 6);
    std::memcpy(b.data() + s + 16, "__TEXT", 6);
    if (w) {
        // Section address is base plus the code offset, 0x100000400 for 64-bit images.
        put64(&b, s + 32, base + kMachoCodeOffset);
        put64(&b, s + 40, spec.code.size());
        put32(&b, s + 48, kMachoCodeOffset);
        // Pure-instructions and some-instructions attributes.
        put32(&b, s + 64, 0x80000400);
    } else {
        put32(&b, s + 32, static_cast<uint32_t>(base + kMachoCodeOffset));
        put32(&b, s + 36, static_cast<uint32_t>(spec.code.size()));
        put32(&b, s + 40, kMachoCodeOffset);
        put32(&b, s + 56, 0x80000400);
    }
    return b;
}

Bytes machoObjectText(const Bytes& object)
{
    // Only the 32-bit magic is accepted; 64-bit objects give empty.
    if (object.size() < 28 || get32(object, 0) != 0xFEEDFACE)
        return {};
    const uint32_t ncmds = get32(object, 16);
    size_t c = 28;
    for (uint32_t i = 0; i < ncmds && c + 8 <= object.size(); ++i) {
        const uint32_t cmd = get32(object, c);
        const uint32_t cmdsize = get32(object, c + 4);
        // A command under 8 bytes or running past the end ends the walk with empty, so a corrupt
        // size cannot loop or overrun.
        if (cmdsize < 8 || c + cmdsize > object.size())
            return {};
        if (cmd == 1 && cmdsize >= 56) {
            const uint32_t nsects = get32(object, c + 48);
            // Scans the 68-byte section headers after the 56-byte LC_SEGMENT header, never beyond
            // cmdsize; the first section named __text (up to 16 characters) is returned.
            for (uint32_t k = 0; k < nsects && 56 + 68 * (k + 1) <= cmdsize; ++k) {
                const size_t s = c + 56 + 68 * k;
                if (std::strncmp(reinterpret_cast<const char*>(object.data() + s), "__text", 16) == 0) {
                    const uint32_t size = get32(object, s + 36);
                    const uint32_t offset = get32(object, s + 40);
                    // Summed in 64 bits so offset + size cannot wrap past the size check.
                    if (uint64_t{offset} + size > object.size())
                        return {};
                    return Bytes(object.begin() + offset, object.begin() + offset + size);
                }
            }
        }
        c += cmdsize;
    }
    return {};
}

}  // namespace exefixture
