#include "bsdiff.h"

#include "bytesink.h"
#include "bytesource.h"
#include "patchcrc.h"

#include "enginelog.h"

#include <cstring>

namespace binpatch {

namespace {

// Reads the three length varints of an uncompressed body and splits the areas off body.
bool splitBody(ByteSource* body, ByteSource* control, ByteSource* diff, ByteSource* extra)
{
    uint32_t controlLength, diffLength, extraLength;
    if (!body->ReadVarint(&controlLength) || !body->ReadVarint(&diffLength) || !body->ReadVarint(&extraLength))
        return false;
    const uint64_t total = uint64_t(controlLength) + diffLength + extraLength;
    if (total > body->RemainingBytes()) {
        logError("Corrupt patch");
        return false;
    }
    return body->TakeSubrange(controlLength, control) && body->TakeSubrange(diffLength, diff) &&
        body->TakeSubrange(extraLength, extra);
}

}  // namespace

bool ApplyBsdiffPatch(ByteSource* old, ByteSource* patch, ByteSink* out, bool withHeader)
{
    uint32_t expectedCrc = 0;
    if (withHeader) {
        char magic[sizeof(kBsdiffMagic)];
        if (!patch->ReadBytes(magic, sizeof(magic)))
            return false;
        if (std::memcmp(magic, kBsdiffMagic, sizeof(magic)) != 0) {
            logError("Corrupt patch header");
            return false;
        }
        if (!patch->ReadVarint(&expectedCrc)) {
            logError("Could not read crc");
            return false;
        }
    }
    uint8_t method;
    if (!patch->ReadBytes(&method, 1))
        return false;
    if (method > BSDIFF_COMPRESSION_ONE_BLOCK) {
        logError("Invalid compression method");
        return false;
    }
    uint32_t newSize;
    if (!patch->ReadVarint(&newSize))
        return false;

    // Work sinks own the decompressed areas; they are freed on every return.
    ByteSink controlSink, diffSink, extraSink;
    ByteSource control, diff, extra;
    if (method == BSDIFF_COMPRESSION_THREE_BLOCKS) {
        if (!patch->ReadLzma2Block(&controlSink) || !patch->ReadLzma2Block(&diffSink) ||
            !patch->ReadLzma2Block(&extraSink))
            return false;
        control = ByteSource(controlSink.data(), controlSink.length());
        diff = ByteSource(diffSink.data(), diffSink.length());
        extra = ByteSource(extraSink.data(), extraSink.length());
    } else if (method == BSDIFF_COMPRESSION_ONE_BLOCK) {
        if (!patch->ReadLzma2Block(&controlSink))
            return false;
        ByteSource body(controlSink.data(), controlSink.length());
        if (!splitBody(&body, &control, &diff, &extra))
            return false;
    } else if (!splitBody(patch, &control, &diff, &extra)) {
        return false;
    }

    // Every new byte comes from the diff or the extra area, so a larger size is a lie; refusing
    // it here keeps a hostile size from sizing the allocation below.
    if (newSize > uint64_t(diff.RemainingBytes()) + extra.RemainingBytes()) {
        logError("Corrupt patch");
        return false;
    }
    const size_t base = out->length();
    if (!out->ReserveBytes(uint64_t(base) + newSize))
        return false;

    const uint8_t* oldData = old->cursor();
    const uint64_t oldLength = old->RemainingBytes();
    uint8_t* target = out->mutableData() + base;
    uint64_t written = 0;
    int64_t oldPosition = 0;
    while (written < newSize) {
        int32_t copyCount, extraCount, adjustment;
        if (!control.ReadSignedVarint(&copyCount) || !control.ReadSignedVarint(&extraCount) ||
            !control.ReadSignedVarint(&adjustment)) {
            logError("Corrupt patch reading control");
            return false;
        }
        if (copyCount < 0 || extraCount < 0 || uint64_t(copyCount) > newSize - written ||
            uint64_t(copyCount) > diff.RemainingBytes() || oldPosition < 0 ||
            uint64_t(oldPosition) + uint64_t(copyCount) > oldLength) {
            logError("Corrupt patch");
            return false;
        }
        const uint8_t* diffBytes = diff.cursor();
        const uint8_t* oldBytes = oldData + oldPosition;
        uint8_t* dst = target + written;
        for (int32_t k = 0; k < copyCount; ++k)
            dst[k] = static_cast<uint8_t>(diffBytes[k] + oldBytes[k]);
        diff.SkipBytes(size_t(copyCount));
        written += uint64_t(copyCount);

        if (written + uint64_t(extraCount) > newSize || uint64_t(extraCount) > extra.RemainingBytes()) {
            logError("Corrupt patch");
            return false;
        }
        if (extraCount)
            std::memcpy(target + written, extra.cursor(), size_t(extraCount));
        extra.SkipBytes(size_t(extraCount));
        written += uint64_t(extraCount);
        oldPosition += int64_t(copyCount) + adjustment;
    }
    out->CommitBytes(newSize);

    if (withHeader && PatchCrc(target, newSize) != expectedCrc) {
        logError("crc mismatch");
        return false;
    }
    return true;
}

}  // namespace binpatch
