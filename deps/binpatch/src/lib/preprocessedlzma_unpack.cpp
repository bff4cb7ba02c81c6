/*
 * Unpacks a container after the shared header is read. Directive 1 decompresses the block straight
 * into the output. Directive 2 decompresses the block into a stream set and rebuilds the file from
 * it. Every stream but the last is a nested set loaded as an encoded program and assembled into
 * one buffer in order; the last is a bsdiff patch from that buffer to the file. Either way the
 * output's checksum must match the header. The writer's helpers WriteLzmaHeader and
 * ExecutableKindName live here too.
 */
#include "preprocessedlzma.h"

#include "bsdiff.h"
#include "bytesink.h"
#include "bytesource.h"
#include "bytesourceset.h"
#include "encodedprogram.h"
#include "filetransform.h"
#include "largeblock.h"
#include "patchcrc.h"
#include "preprocessedlzma_header.h"

#include "enginelog.h"

namespace binpatch {

namespace {

// Assembles every program stream in order into one buffer, then applies the last stream's
// sub-patch to that buffer.
bool unpackDisAndDiff(ByteSource* source, ByteSink* output)
{
    ByteSink work;
    if (!source->ReadLzma2Block(&work))
        return fail("could not decompress file");
    ByteSourceSet streams;
    if (!streams.InitFromBuffer(work.data(), work.length()))
        return fail("could not init dif_and_dis set");
    // At least one program plus the diff are required, so a one-stream set is refused.
    if (streams.count() < 2)
        return fail("dis_and_diff too small");

    ByteSink assembly;
    const uint32_t programs = streams.count() - 1;
    for (uint32_t i = 0; i < programs; ++i) {
        const ByteSource* stream = streams.StreamAt(i);
        ByteSourceSet programSource;
        // Each program stream is itself a whole stream set, read from the stream's cursor to its
        // end.
        if (!programSource.InitFromBuffer(stream->cursor(), stream->RemainingBytes()))
            return fail("could not init program_source set");
        EncodedProgram* loaded = nullptr;
        // The unpacked buffer outlives the program: its literal bytes are read where they lie.
        if (LoadEncodedProgramInPlace(&programSource, &loaded) != STATUS_OK)
            return fail("could not read encoded program");
        const EncodedProgramPtr program(loaded);
        if (AssembleProgram(program.get(), &assembly) != STATUS_OK)
            return fail("could not assemble program");
    }

    ByteSource old(assembly.data(), assembly.length());
    // Index programs is the last stream, the one the writer filled with the diff.
    if (!ApplyBsdiffPatch(&old, streams.StreamAt(programs), output, false))
        return fail("could not apply diff");
    return true;
}

}  // namespace

bool UnpackPreprocessedLzmaBytes(const uint8_t* data, size_t length, ByteSink* output)
{
    // The unpacked block, the programs' tables and the assembly are freed and asked for in turn.
    const BlockReuseScope reuse;
    ByteSource source(data, length);
    LzmaHeader header;
    if (!ReadLzmaHeader(&source, &header))
        return false;

    switch (header.directive) {
    case PREPROCESS_PLAIN:
        if (!source.ReadLzma2Block(output))
            return fail("could not decompress file");
        break;
    case PREPROCESS_DIS_AND_DIFF:
        if (!unpackDisAndDiff(&source, output))
            return false;
        break;
    default:
        return fail("Unknown preprocessing dirrective");
    }

    // A sink that failed partway is refused even if its bytes happen to match the checksum.
    if (output->IsFailed() || PatchCrc(output->data(), output->length()) != header.checksum)
        return fail("crc mismatch");
    return true;
}

bool UnpackFileResult(FileTransformResult result)
{
    return ReportFileTransform(result, "could not open lzma file", "could not write output file");
}

bool UnpackPreprocessedLzma(const char* inputPath, const char* outputPath)
{
    return UnpackFileResult(TransformMappedFile(inputPath, outputPath, [](MappedFile* input, ByteSink* output) {
        return UnpackPreprocessedLzmaBytes(input->MappedData(), input->MappedLength(), output);
    }));
}

// Only the magic and checksum are written here; the directive is left to the caller.
bool WriteLzmaHeader(ByteSink* sink, uint32_t checksum)
{
    if (!sink->WriteVarint(kPreprocessedLzmaMagic))
        return fail("could not write magic");
    if (!sink->WriteVarint(checksum))
        return fail("could not write crc");
    return true;
}

std::string ExecutableKindName(ExecutableKind kind)
{
    switch (kind) {
    case EXE_WIN_32_X86:
        return "WIN_32_X86";
    case EXE_ELF_32_X86:
        return "EXE_ELF_32_X86";
    case EXE_ELF_32_ARM:
        return "ELF_32_ARM";
    case EXE_WIN_32_X64:
        return "WIN_32_X64";
    case EXE_ELF_64_X64:
        return "ELF_64_X64";
    case EXE_MACHO_X86:
        return "MACHO_X86";
    case EXE_MACHO_X64:
        return "MACHO_X64";
    default:
        return "UNKNOWN";
    }
}

}  // namespace binpatch
