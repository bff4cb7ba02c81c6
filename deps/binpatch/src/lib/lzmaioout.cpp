/*
 * Writes one LZMA2 block in two steps: SetLzma2Props takes the level-9 preset, shrinks its
 * dictionary to the input's length (no less than liblzma's minimum) and writes the property byte
 * and the length varint. EncodeLzma2 then runs a raw LZMA2 encoder over the whole input, copying
 * each 64 KiB of output to the sink until the end marker. CompressLzma2 chains the two, and its
 * ByteSource form advances the source only when both succeed.
 */
#include "lzmaioout.h"

#include "bytesink.h"
#include "bytesource.h"

#include "enginelog.h"

namespace binpatch {

bool SetLzma2Props(size_t length, lzma_options_lzma* options, ByteSink* out)
{
    // The length is written as a 32-bit varint, so longer inputs are refused; lzma_lzma_preset
    // returns nonzero when it cannot fill the options.
    if (length > UINT32_MAX || lzma_lzma_preset(options, 9)) {
        logError("Error Lzma2Enc_SetProps");
        return false;
    }
    // Level 9's 64 MiB dictionary costs about 700 MB of encoder memory; a dictionary larger
    // than the input buys nothing.
    const uint32_t useful = length < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : static_cast<uint32_t>(length);
    // Example: a 100000-byte input lowers the preset's 64 MiB dictionary to 100000 bytes.
    if (useful < options->dict_size)
        options->dict_size = useful;
    const lzma_filter filter = {LZMA_FILTER_LZMA2, options};
    uint8_t property;
    if (lzma_properties_encode(&filter, &property) != LZMA_OK) {
        logError("Error Lzma2Enc_SetProps");
        return false;
    }
    return out->WriteBytes(&property, 1) && out->WriteVarint(static_cast<uint32_t>(length));
}

bool EncodeLzma2(const uint8_t* data, size_t length, const lzma_options_lzma* options, ByteSink* out)
{
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, const_cast<lzma_options_lzma*>(options)},
                                    {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK) {
        lzma_end(&stream);
        logError("Error Lzma2Enc_Encode");
        return false;
    }
    stream.next_in = data;
    stream.avail_in = length;
    uint8_t chunk[64 * 1024];
    bool ok = true;
    for (;;) {
        stream.next_out = chunk;
        stream.avail_out = sizeof(chunk);
        // All input is given at once, so LZMA_FINISH is used from the first call; LZMA_STREAM_END
        // comes on the call that writes the end marker.
        const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
        if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
            ok = false;
            break;
        }
        if (!out->WriteBytes(chunk, sizeof(chunk) - stream.avail_out)) {
            ok = false;
            break;
        }
        if (ret == LZMA_STREAM_END)
            break;
    }
    lzma_end(&stream);
    if (!ok)
        logError("Error Lzma2Enc_Encode");
    return ok;
}

bool CompressLzma2(const uint8_t* data, size_t length, ByteSink* out)
{
    lzma_options_lzma options;
    return SetLzma2Props(length, &options, out) && EncodeLzma2(data, length, &options, out);
}

bool CompressLzma2(ByteSource* in, ByteSink* out)
{
    if (!CompressLzma2(in->cursor(), in->RemainingBytes(), out))
        return false;
    in->SkipBytes(in->RemainingBytes());
    return true;
}

}  // namespace binpatch
