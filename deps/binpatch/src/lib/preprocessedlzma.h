#pragma once
// The engine's packed-file container. A container holds one whole file: varint magic, varint
// checksum of the unpacked file, varint directive, then one LZMA2 block. Directive 1 stores the
// file plainly; directive 2 stores an executable as its regions' encoded programs (one per
// stream, each a stream set of its own) plus a last stream with a sub-patch that turns the
// programs' assembled bytes into the exact file.

#include "executablekind.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace binpatch {

class ByteSink;
class MappedFile;
enum class FileTransformResult;

constexpr uint32_t kPreprocessedLzmaMagic = 132781929;  // 0x07EA1769

enum PreprocessDirective : uint32_t {
    PREPROCESS_PLAIN = 1,
    PREPROCESS_DIS_AND_DIFF = 2,
};

// Unpacks the container at inputPath into outputPath. True only when the output file was
// written complete and its checksum matched; nothing is written before that check.
bool UnpackPreprocessedLzma(const char* inputPath, const char* outputPath);
// The same over bytes in memory: appends the unpacked file to output (passed empty).
bool UnpackPreprocessedLzmaBytes(const uint8_t* data, size_t length, ByteSink* output);
// The file step of both unpackers (ReportFileTransform with their two texts).
bool UnpackFileResult(FileTransformResult result);

// Appends the magic and checksum varints; the caller writes the directive and the payload.
bool WriteLzmaHeader(ByteSink* sink, uint32_t checksum);
// "WIN_32_X86" ... "MACHO_X64" for 1 to 7; "UNKNOWN" for anything else.
std::string ExecutableKindName(ExecutableKind kind);

// Writes the container of the file at inputPath to outputPath: executables (and the slices of
// a universal Mach-O file) in the dis-and-diff form when preprocess is set, everything else,
// and every executable that cannot be encoded, plainly.
bool CompressPreprocessedLzma(const char* inputPath, const char* outputPath, bool preprocess);
// Appends a plain container of the mapped input to out; false (logged) when it cannot.
bool CompressPlainLzma(ByteSink* out, MappedFile* input, uint32_t checksum);

}  // namespace binpatch
