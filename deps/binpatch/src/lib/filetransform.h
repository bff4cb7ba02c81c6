#pragma once
// The shape the engine's file entry points share (container unpack, plain unpack, ensemble
// apply, container creation): one input file mapped whole, turned into one buffer in memory,
// the mapping given back, and the buffer written as the output file in one piece.

#include "bytesink.h"
#include "mappedfile.h"
#include "writewholefile.h"

namespace binpatch {

enum class FileTransformResult {
    Written,
    InputNotMapped,  // missing, unreadable, empty, or too large to be mapped whole
    TransformFailed,  // nothing was written
    WriteFailed,  // the output could not be made new, or what the write left was removed (writeOutputFile)
};

// Maps inputPath whole and calls transform(MappedFile* input, ByteSink* output) with an empty
// output; when it gives true, the mapping is closed before the output is written to outputPath,
// so that the input's pages and the output's are not held at once longer than they must be.
template <class Transform>
FileTransformResult TransformMappedFile(const char* inputPath, const char* outputPath, Transform&& transform)
{
    MappedFile input;
    input.OpenAndMap(inputPath, 0, MAP_HINT_NORMAL);
    if (!input.IsMapped())
        return FileTransformResult::InputNotMapped;
    ByteSink output;
    if (!transform(&input, &output))
        return FileTransformResult::TransformFailed;
    input.CloseMapping();
    return writeOutputFile(outputPath, output) ? FileTransformResult::Written : FileTransformResult::WriteFailed;
}

// For the entry points that log and give a bool: true when the output was written; otherwise
// logs notMappedText or notWrittenText at ERROR for a failed file step (a failed transform has
// logged its own reason) and gives false.
bool ReportFileTransform(FileTransformResult result, const char* notMappedText, const char* notWrittenText);

}  // namespace binpatch
