#include "bsdiff.h"

#include "bytesink.h"
#include "bytesource.h"
#include "patchcrc.h"

#include "enginelog.h"

#include <algorithm>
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

// dst[k] = diff[k] + old[k] (mod 256) for k < n, eight bytes at a time: the low seven bits of
// each byte are added without a carry into the next byte, the top bit is their sum's parity.
// The diff area is as long as the copied bytes, so this loop is a large share of an apply.
void addBytes(uint8_t* dst, const uint8_t* diff, const uint8_t* old, size_t n)
{
    constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7Full;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t a, b;
        std::memcpy(&a, diff + k, 8);
        std::memcpy(&b, old + k, 8);
        const uint64_t sum = ((a & kLow) + (b & kLow)) ^ ((a ^ b) & kHigh);
        std::memcpy(dst + k, &sum, 8);
    }
    for (; k < n; ++k)
        dst[k] = static_cast<uint8_t>(diff[k] + old[k]);
}

// The old bytes as pieces: where each starts in the whole, and a cursor on the piece the last
// copy ended in (copies mostly move forward through the old bytes).
class OldPieces
{
public:
    OldPieces(const BsdiffOldPiece* pieces, size_t count)
        : m_pieces(pieces)
    {
        uint64_t start = 0;
        for (size_t i = 0; i < count; ++i) {
            m_starts[i] = start;
            start += pieces[i].length;
        }
        m_length = start;
    }

    uint64_t length() const { return m_length; }

    // dst[k] = diff[k] + old[position + k] for k < n; the range lies inside the old bytes.
    void Add(uint8_t* dst, const uint8_t* diff, uint64_t position, size_t n)
    {
        while (n != 0) {
            while (m_current > 0 && position < m_starts[m_current])
                --m_current;
            while (position - m_starts[m_current] >= m_pieces[m_current].length)
                ++m_current;
            const uint64_t offset = position - m_starts[m_current];
            const size_t run = static_cast<size_t>(std::min<uint64_t>(n, m_pieces[m_current].length - offset));
            addBytes(dst, diff, m_pieces[m_current].data + offset, run);
            dst += run;
            diff += run;
            position += run;
            n -= run;
        }
    }

private:
    const BsdiffOldPiece* m_pieces;
    uint64_t m_starts[kMaxBsdiffOldPieces] = {};
    uint64_t m_length = 0;
    size_t m_current = 0;
};

}  // namespace

bool ApplyBsdiffPatch(ByteSource* old, ByteSource* patch, ByteSink* out, bool withHeader)
{
    const BsdiffOldPiece whole{old->cursor(), old->RemainingBytes()};
    return ApplyBsdiffPatchPieces(&whole, 1, patch, out, withHeader);
}

bool ApplyBsdiffPatchPieces(const BsdiffOldPiece* pieces, size_t count, ByteSource* patch, ByteSink* out,
                            bool withHeader)
{
    if (count > kMaxBsdiffOldPieces)
        return false;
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

    OldPieces old(pieces, count);
    const uint64_t oldLength = old.length();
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
        old.Add(target + written, diff.cursor(), uint64_t(oldPosition), size_t(copyCount));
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
