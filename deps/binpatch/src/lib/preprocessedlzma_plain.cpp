#include "preprocessedlzma_plain.h"

#include "bytesink.h"
#include "bytesource.h"
#include "filetransform.h"
#include "patchcrc.h"
#include "preprocessedlzma.h"
#include "preprocessedlzma_header.h"

#include "log.h"

namespace binpatch {

namespace {

bool fail(const char* text)
{
    fernlog::writeLog(text, fernlog::ERROR, std::string(), 0);
    return false;
}

}  // namespace

bool UnpackPlainLzmaBytes(const uint8_t* data, size_t length, uint64_t maxLength, ByteSink* output)
{
    ByteSource source(data, length);
    LzmaHeader header;
    if (!ReadLzmaHeader(&source, &header))
        return false;
    if (header.directive != PREPROCESS_PLAIN)
        return fail("lzma file is not plain");

    // The block states its unpacked size up front and the reader keeps to it exactly, so the
    // claim is the size of the output; refuse it before the reader reserves that much.
    ByteSource block = source;
    uint8_t property;
    uint32_t unpacked;
    if (block.ReadBytes(&property, 1) && block.ReadVarint(&unpacked) && unpacked > maxLength)
        return fail("unpacked file too large");

    if (!source.ReadLzma2Block(output))
        return fail("could not decompress file");
    if (output->IsFailed() || PatchCrc(output->data(), output->length()) != header.checksum)
        return fail("crc mismatch");
    return true;
}

bool UnpackPlainLzma(const char* inputPath, const char* outputPath, uint64_t maxLength)
{
    return UnpackFileResult(
        TransformMappedFile(inputPath, outputPath, [maxLength](MappedFile* input, ByteSink* output) {
            return UnpackPlainLzmaBytes(input->MappedData(), input->MappedLength(), maxLength, output);
        }));
}

}  // namespace binpatch
