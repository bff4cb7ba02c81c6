/*
 * Writes a container for a mapped file in one of two forms. compressMapped picks the elements: the
 * slices of a universal file if there are any, else the whole file when it is a known executable.
 * An unknown file goes plain, and a detection error fails. writeDisAndDiff encodes each element
 * into its own stream and appends its assembly to one shared buffer. It then puts a bsdiff patch
 * from that buffer to the exact file in the last stream, flattens the set and compresses it as the
 * LZMA2 block. If any step fails, the file is written plainly into a fresh sink.
 */
#include "preprocessedlzma.h"

#include "bsdiff.h"
#include "bytesink.h"
#include "bytesinkset.h"
#include "bytesource.h"
#include "encodedprogram.h"
#include "executabledetection.h"
#include "filetransform.h"
#include "instructionprogram.h"
#include "lzmaioout.h"
#include "patchcrc.h"

#include "enginelog.h"

#include <cstring>
#include <memory>
#include <vector>

namespace binpatch {

namespace {

// One region to encode. The vector's order is the order of the program streams and of the assembly
// the unpacker rebuilds.
struct ElementRecord
{
    uint32_t offset;
    uint32_t length;
    ExecutableKind kind;
};

// A universal Mach-O file: big-endian magic, architecture count, then 20-byte entries whose
// third and fourth words are the slice's offset and size.
constexpr uint8_t kUniversalMagic[4] = {0xCA, 0xFE, 0xBA, 0xBE};
// Besides refusing small files, this keeps every table read in bounds: at most 8 entries end by
// byte 8 + 8 * 20 = 168.
constexpr uint32_t kUniversalMinimumLength = 4096;
constexpr uint32_t kUniversalMaxArchitectures = 8;
constexpr uint32_t kUniversalEntryBytes = 20;

uint32_t readBigEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The executable slices of a universal file in table order; empty for anything else, and for
// a table that is too long, runs past the file or has overlapping slices.
std::vector<ElementRecord> findUniversalSlices(const uint8_t* data, uint32_t length)
{
    std::vector<ElementRecord> found;
    if (length < kUniversalMinimumLength || std::memcmp(data, kUniversalMagic, 4) != 0)
        return found;
    const uint32_t count = readBigEndian32(data + 4);
    if (count > kUniversalMaxArchitectures)
        return found;
    for (uint32_t i = 0; i < count; ++i) {
        // Entry i starts after the 8-byte magic and count. For example, i = 2 starts at byte 48,
        // with the offset at byte 56 and the size at byte 60.
        const uint8_t* entry = data + 8 + kUniversalEntryBytes * i;
        const uint32_t offset = readBigEndian32(entry + 8);
        const uint32_t size = readBigEndian32(entry + 12);
        // The sum is taken in 64 bits so it cannot wrap. Offset 0xFFFFF000 with size 0x2000 gives
        // 0x100001000, which is refused.
        const uint64_t end = uint64_t(offset) + size;
        if (end > UINT32_MAX || end > length)
            return {};
        for (const ElementRecord& other : found) {
            // This is a half-open overlap test of [offset, end) against each slice already kept.
            if (offset < uint64_t(other.offset) + other.length && other.offset < end)
                return {};
        }
        ExecutableKind kind;
        uint32_t detected;
        // Slices that are not detected as executables are skipped without failing the table. A
        // kept record takes the slice's full size, not the detected length.
        if (DetectExecutableKind(data + offset, size, &kind, &detected) == STATUS_OK && detected <= size)
            found.push_back({offset, size, kind});
    }
    return found;
}

// One element: its program into stream, its assembly appended to assembly.
bool encodeElement(const uint8_t* data, const ElementRecord& element, ByteSink* stream, ByteSink* assembly)
{
    // The element goes through parse, label trim, encode, save and assemble in that order. Any
    // failure returns false so the caller can fall back to the plain form.
    InstructionProgram* parsed = nullptr;
    if (ParseExecutable(data + element.offset, element.length, &parsed) != STATUS_OK) {
        logAt(fernlog::WARNING, "could not parse file");
        return false;
    }
    InstructionProgramPtr program(parsed);
    if (TrimProgramLabels(program.get()) != STATUS_OK)
        return fail("could not trim labels");
    EncodedProgram* made = nullptr;
    if (EncodeProgram(program.get(), &made) != STATUS_OK)
        return fail("could not encode program");
    EncodedProgramPtr encoded(made);
    // Only the encoded program is needed from here, so the parsed one is dropped before the
    // streams and assembly are built.
    program.reset();

    ByteSinkSet programStreams;
    if (SaveEncodedProgram(encoded.get(), &programStreams) != STATUS_OK)
        return fail("could not write encode program");
    // The program's own stream set becomes a single stream of the outer set. The unpacker reads a
    // set back out of each such stream.
    if (!programStreams.FlattenTo(stream))
        return fail("could not combine streams");
    if (AssembleProgram(encoded.get(), assembly) != STATUS_OK)
        return fail("could not assemble program");
    return true;
}

// The stream count is the number of elements plus one, so two slices give three streams, the last
// holding the diff. With at most 8 slices this stays within the limit of 10 streams.
bool writeDisAndDiff(const uint8_t* data, uint32_t length, uint32_t checksum,
                     const std::vector<ElementRecord>& elements, ByteSink* out)
{
    if (!WriteLzmaHeader(out, checksum))
        return false;
    if (!out->WriteVarint(PREPROCESS_DIS_AND_DIFF))
        return fail("could not write preprocess directive");

    ByteSinkSet streams;
    if (!streams.SetStreamCount(static_cast<uint32_t>(elements.size()) + 1))
        return fail("could not combine dis and dif");
    ByteSink assembly;
    for (size_t i = 0; i < elements.size(); ++i) {
        if (!encodeElement(data, elements[i], streams.StreamAt(i), &assembly))
            return false;
    }
    {
        // The diff goes from the assembled programs to the whole original file. Bytes outside the
        // elements, such as a universal header or gaps between slices, are carried by the patch.
        ByteSource old(assembly.data(), assembly.length());
        ByteSource newer(data, length);
        if (!CreateBsdiffPatch(&old, &newer, streams.StreamAt(elements.size()), false, BSDIFF_COMPRESSION_NONE))
            return fail("could not generate diff");
    }
    // The assembly is no longer needed once the diff exists, so it is freed before flattening and
    // compression.
    assembly.Reset();
    ByteSink flat;
    if (!streams.FlattenTo(&flat))
        return fail("could not combine dis and dif");
    if (!CompressLzma2(flat.data(), flat.length(), out))
        return fail("could not compress file");
    return true;
}

}  // namespace

bool CompressPlainLzma(ByteSink* out, MappedFile* input, uint32_t checksum)
{
    if (!WriteLzmaHeader(out, checksum))
        return false;
    if (!out->WriteVarint(PREPROCESS_PLAIN))
        return fail("could not write preprocess directive");
    if (!CompressLzma2(input->MappedData(), input->MappedLength(), out))
        return fail("could not compress file");
    return true;
}

namespace {

// The checksum is taken over the whole input whichever form is written. The unpacker compares it
// against the rebuilt output.
bool compressMapped(MappedFile* input, bool preprocess, ByteSink* container)
{
    const uint8_t* data = input->MappedData();
    const uint32_t length = input->MappedLength();
    const uint32_t checksum = PatchCrc(data, length);

    bool plain = !preprocess;
    std::vector<ElementRecord> elements;
    if (preprocess) {
        elements = findUniversalSlices(data, length);
        if (elements.empty()) {
            ExecutableKind kind;
            uint32_t detected;
            const PatchStatus status = DetectExecutableKind(data, length, &kind, &detected);
            if (status == STATUS_UNKNOWN_EXECUTABLE) {
                plain = true;
            } else if (status == STATUS_OK) {
                // A single element starts at 0 and covers only the detected bytes. Anything past
                // them is left to the diff.
                elements.push_back({0, detected, kind});
            } else {
                fernlog::LogStream(fernlog::ERROR) << "error detecting file type " << status;
                return false;
            }
        }
        for (const ElementRecord& element : elements)
            fernlog::LogStream(fernlog::DEBUG) << "detected " << ExecutableKindName(element.kind);
    }

    if (plain)
        return CompressPlainLzma(container, input, checksum);
    // The dis-and-diff attempt may already have written the header into container, which is why it
    // is replaced rather than appended to.
    if (!writeDisAndDiff(data, length, checksum, elements, container)) {
        logAt(fernlog::WARNING, "falling back to default compression");
        // The failed attempt may have left the sink failed for good; start over with a new one.
        *container = ByteSink();
        return CompressPlainLzma(container, input, checksum);
    }
    return true;
}

}  // namespace

// The mapped input is handed to compressMapped, and the open and write results are turned into
// logged texts.
bool CompressPreprocessedLzma(const char* inputPath, const char* outputPath, bool preprocess)
{
    const FileTransformResult result =
        TransformMappedFile(inputPath, outputPath, [preprocess](MappedFile* input, ByteSink* container) {
            return compressMapped(input, preprocess, container);
        });
    // Files past 32 bits are not mapped whole, so they end as "could not open file" as well.
    return ReportFileTransform(result, "could not open file", "could not write output file");
}

}  // namespace binpatch
