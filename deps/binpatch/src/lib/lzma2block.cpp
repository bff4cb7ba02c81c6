#include "lzma2block.h"
#include "bytesink.h"
#include "bytesource.h"
#include "largeblock.h"

#include "enginelog.h"

#include <lzma.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace binpatch {

namespace {

// The number reported after "Error uncompressing data " for a liblzma result.
int errorCode(lzma_ret ret)
{
    switch (ret) {
    case LZMA_MEM_ERROR:
        return 2;
    case LZMA_OPTIONS_ERROR:
        return 4;
    case LZMA_PROG_ERROR:
        return 5;
    default:
        return 1;  // corrupt data, and anything else liblzma might add
    }
}

void logDecodeError(int code)
{
    fernlog::LogStream(fernlog::ERROR) << "Error uncompressing data " << code;
}

// The decoder's dictionary is as large as the block's output, often several MB. Its memory goes
// through AllocateBlock so that it is handed back to the system when the block is done and does
// not raise malloc's mmap threshold for the buffers that follow. liblzma frees without a size,
// so each block carries its size in a header that keeps the payload suitably aligned.
constexpr size_t kBlockHeader = alignof(std::max_align_t);

void* lzmaAlloc(void*, size_t count, size_t size)
{
    if (size != 0 && count > (SIZE_MAX - kBlockHeader) / size)
        return nullptr;
    // The dictionary is written from start to end during the one decode and freed at its end.
    const size_t total = ShortLivedBlockSize(count * size + kBlockHeader);
    auto* block = static_cast<unsigned char*>(AllocateBlock(total));
    if (block == nullptr)
        return nullptr;
    *reinterpret_cast<size_t*>(block) = total;
    return block + kBlockHeader;
}

void lzmaFree(void*, void* payload)
{
    if (payload == nullptr)
        return;
    unsigned char* block = static_cast<unsigned char*>(payload) - kBlockHeader;
    FreeBlock(block, *reinterpret_cast<size_t*>(block));
}

const lzma_allocator kLzmaAllocator = {lzmaAlloc, lzmaFree, nullptr};

}  // namespace

bool ByteSource::ReadLzma2Block(ByteSink* sink)
{
    uint8_t property;
    if (!ReadBytes(&property, 1)) {
        logError("Error read LZMA2 properties");
        return false;
    }
    uint32_t unpacked;
    if (!ReadVarint(&unpacked)) {
        logError("Error read LZMA2 unpack size");
        return false;
    }
    if (property > kMaxLzma2Property) {
        logDecodeError(4);
        return false;
    }
    const size_t offset = sink->length();
    if (unpacked > kMaxLzma2UnpackedSize || !sink->ReserveBytes(static_cast<uint64_t>(offset) + unpacked)) {
        logError("unable to allocate sink space");
        return false;
    }

    // No match can reach further back than the output is long, so a dictionary of the output's
    // size decodes every valid stream; it also keeps a hostile property byte from asking for GiBs.
    lzma_options_lzma options{};
    options.dict_size = std::min(lzma2DictionarySize(property), std::max<uint32_t>(unpacked, LZMA_DICT_SIZE_MIN));
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    stream.allocator = &kLzmaAllocator;
    lzma_ret ret = lzma_raw_decoder(&stream, filters);
    if (ret != LZMA_OK) {
        lzma_end(&stream);
        logDecodeError(errorCode(ret));
        return false;
    }
    stream.next_in = cursor();
    stream.avail_in = RemainingBytes();
    stream.next_out = sink->mutableData() + offset;
    stream.avail_out = unpacked;
    // All input is present: each call runs until the output is full, the input is used up or
    // the stream ends; a call without progress ends the loop with LZMA_BUF_ERROR.
    do {
        ret = lzma_code(&stream, LZMA_RUN);
    } while (ret == LZMA_OK);
    const uint64_t consumed = stream.total_in;
    const uint64_t produced = stream.total_out;
    const bool inputLeft = stream.avail_in != 0;
    lzma_end(&stream);

    if (ret == LZMA_STREAM_END && produced == unpacked) {
        SkipBytes(consumed);
        sink->CommitBytes(unpacked);
        return true;
    }
    int code;
    if (ret == LZMA_STREAM_END)
        code = 0;  // the end marker came before the stated size
    else if (ret == LZMA_OK || ret == LZMA_BUF_ERROR)
        code = inputLeft ? 1 : 6;  // stream longer than stated, or input ended before the marker
    else
        code = errorCode(ret);
    logDecodeError(code);
    return false;
}

}  // namespace binpatch
