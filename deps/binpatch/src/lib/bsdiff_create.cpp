/*
 * Builds a bsdiff-style sub-patch. The old bytes' suffixes are sorted, then the new bytes are
 * walked looking for long matches in old by binary search. Between two chosen matches, the
 * previous match is extended forward and the next one backward, which splits the new bytes into
 * diff bytes (new minus old) and verbatim extra bytes. Each step writes one control triple into
 * Areas. CreateBsdiffPatch checks that both inputs fit 32 bits, moves both sources to their ends,
 * runs the diff, then writes the header, method byte, new size and the body in the chosen layout.
 */
#include "bsdiff.h"

#include "bytesink.h"
#include "bytesource.h"
#include "lzmaioout.h"
#include "patchcrc.h"
#include "suffixarray.h"

#include "enginelog.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace binpatch {

namespace {

// Lengths fit int32_t (checked on entry); int64_t keeps every sum of two of them exact.
using Index = int64_t;

// Counts equal leading bytes, up to the shorter length; "abcx" against "abcy" gives 3.
Index matchLength(const uint8_t* a, Index aLength, const uint8_t* b, Index bLength)
{
    const Index limit = std::min(aLength, bLength);
    Index i = 0;
    while (i < limit && a[i] == b[i])
        ++i;
    return i;
}

// Longest match of target in the old bytes, by binary search over the suffix array I.
Index search(const int32_t* I, const uint8_t* old, Index oldSize, const uint8_t* target, Index targetSize, Index st,
             Index en, Index* pos)
{
    // Keeps suffix I[st] sorting below the target and I[en] not below it. Only min(suffix length,
    // targetSize) bytes are compared, so a suffix whose compared bytes equal the target's goes to
    // the en side.
    while (en - st >= 2) {
        const Index x = st + (en - st) / 2;
        const Index cmpLength = std::min(oldSize - I[x], targetSize);
        if (std::memcmp(old + I[x], target, size_t(cmpLength)) < 0)
            st = x;
        else
            en = x;
    }
    // The longest match sits beside the target's sorted place, so only the two remaining
    // candidates are measured; a tie picks en.
    const Index x = matchLength(old + I[st], oldSize - I[st], target, targetSize);
    const Index y = matchLength(old + I[en], oldSize - I[en], target, targetSize);
    if (x > y) {
        *pos = I[st];
        return x;
    }
    *pos = I[en];
    return y;
}

struct Areas
{
    ByteSink control;
    std::vector<uint8_t> diff;
    std::vector<uint8_t> extra;
};

bool diffBytes(const uint8_t* old, Index n, const uint8_t* nw, Index m, Areas* areas)
{
    // I[0] is the empty suffix; I[1 .. n] the suffix array of the old bytes.
    std::vector<int32_t> I(size_t(n) + 1);
    // The empty suffix sorts first, so index 0 is always a valid lower end for search.
    I[0] = int32_t(n);
    if (n > 0 && BuildSuffixArray(old, I.data() + 1, int32_t(n)) != 0)
        return false;
    // Every new byte lands in the diff area or the extra area, never both, so m + 1 bytes is room
    // enough for either; both are trimmed to their used length at the end.
    areas->diff.resize(size_t(m) + 1);
    areas->extra.resize(size_t(m) + 1);
    uint8_t* db = areas->diff.data();
    uint8_t* eb = areas->extra.data();
    Index dbLength = 0, ebLength = 0;

    // lastscan and lastpos are where the pending copy starts in new and old, and lastoffset is pos
    // - scan of the last chosen match, used to score the old alignment.
    Index scan = 0, len = 0, pos = 0, lastscan = 0, lastpos = 0, lastoffset = 0;
    while (scan < m) {
        Index oldscore = 0;
        Index scsc = scan += len;
        for (; scan < m; ++scan) {
            len = search(I.data(), old, n, nw + scan, m - scan, 0, n, &pos);
            // oldscore counts the bytes in [scsc, scan + len) that the previous alignment already
            // reproduces; scsc makes this counting incremental across scan steps.
            for (; scsc < scan + len; ++scsc) {
                if (scsc + lastoffset < n && old[scsc + lastoffset] == nw[scsc])
                    ++oldscore;
            }
            // For example, len 20 with oldscore 11 breaks, because 20 > 11 + 8. A very long match
            // breaks as soon as it beats the old alignment at all.
            if ((len == oldscore && len != 0) || len > oldscore + 8 || (len >= 10241 && len > oldscore))
                break;
            // Moving scan forward drops this byte from the window that oldscore covers.
            if (scan + lastoffset < n && old[scan + lastoffset] == nw[scan])
                --oldscore;
        }
        // A match that is no better than the running alignment earns no control triple; scanning
        // resumes after it.
        if (len == oldscore && scan != m)
            continue;

        // lenf is the forward extension of the previous match that maximises 2·matches − length.
        // For match, match, miss, miss the scores run 1, 2, 1, 0, so lenf is 2.
        Index s = 0, best = 0, lenf = 0;
        for (Index i = 0; lastscan + i < scan && lastpos + i < n;) {
            if (old[lastpos + i] == nw[lastscan + i])
                ++s;
            ++i;
            if (s * 2 - i > best * 2 - lenf) {
                best = s;
                lenf = i;
            }
        }
        Index lenb = 0;
        // At the end of new there is no next match to extend backward, so lenb stays 0.
        if (scan < m) {
            s = 0;
            best = 0;
            for (Index i = 1; scan >= lastscan + i && pos >= i; ++i) {
                if (old[pos - i] == nw[scan - i])
                    ++s;
                if (s * 2 - i > best * 2 - lenb) {
                    best = s;
                    lenb = i;
                }
            }
        }
        // When the two extensions overlap, the split point is where forward matches minus backward
        // matches peak. The first lens bytes of the overlap stay with the forward copy.
        if (lastscan + lenf > scan - lenb) {
            const Index overlap = (lastscan + lenf) - (scan - lenb);
            s = 0;
            best = 0;
            Index lens = 0;
            for (Index i = 0; i < overlap; ++i) {
                if (nw[lastscan + lenf - overlap + i] == old[lastpos + lenf - overlap + i])
                    ++s;
                if (nw[scan - lenb + i] == old[pos - lenb + i])
                    --s;
                if (s > best) {
                    best = s;
                    lens = i + 1;
                }
            }
            lenf += lens - overlap;
            lenb -= lens;
        }

        // Diff bytes are new minus old, mod 256; the applier adds the old bytes back.
        for (Index i = 0; i < lenf; ++i)
            db[dbLength + i] = uint8_t(nw[lastscan + i] - old[lastpos + i]);
        // The gap between the end of the forward copy and the start of the backward copy goes
        // verbatim into the extra area.
        const Index extraLength = (scan - lenb) - (lastscan + lenf);
        if (extraLength > 0)
            std::memcpy(eb + ebLength, nw + lastscan + lenf, size_t(extraLength));
        dbLength += lenf;
        ebLength += extraLength;

        // The adjustment moves the old position from the end of the forward copy (lastpos + lenf)
        // to the start of the next copy (pos - lenb). The applier adds copy count plus adjustment
        // to reach the same place.
        if (!areas->control.WriteSignedVarint(int32_t(lenf)) ||
            !areas->control.WriteSignedVarint(int32_t(extraLength)) ||
            !areas->control.WriteSignedVarint(int32_t((pos - lenb) - (lastpos + lenf))))
            return false;

        // The next step's forward copy starts at the backward-extended match.
        lastscan = scan - lenb;
        lastpos = pos - lenb;
        lastoffset = pos - scan;
    }
    areas->diff.resize(size_t(dbLength));
    areas->extra.resize(size_t(ebLength));
    return true;
}

bool writeUncompressedBody(const Areas& areas, ByteSink* out)
{
    // The order of lengths and areas is the one splitBody reads back.
    return out->WriteVarint(uint32_t(areas.control.length())) && out->WriteVarint(uint32_t(areas.diff.size())) &&
        out->WriteVarint(uint32_t(areas.extra.size())) &&
        out->WriteBytes(areas.control.data(), areas.control.length()) &&
        out->WriteBytes(areas.diff.data(), areas.diff.size()) &&
        out->WriteBytes(areas.extra.data(), areas.extra.size());
}

}  // namespace

bool CreateBsdiffPatch(ByteSource* old, ByteSource* newer, ByteSink* out, bool withHeader, BsdiffCompression method)
{
    const size_t n = old->RemainingBytes();
    const size_t m = newer->RemainingBytes();
    const uint8_t* oldBytes = old->cursor();
    const uint8_t* newBytes = newer->cursor();
    constexpr size_t kLimit = size_t(std::numeric_limits<int32_t>::max());
    // Every length and offset of the format is a 32-bit value; a larger input cannot be
    // described, so going on would write a corrupt patch.
    if (n > kLimit) {
        logError(" old stream too large");
        return false;
    }
    if (m > kLimit) {
        logError(" new stream too large");
        return false;
    }
    if (!old->SkipBytes(n)) {
        logError("error in old_stream size");
        return false;
    }
    if (!newer->SkipBytes(m)) {
        logError("error in new_stream size");
        return false;
    }
    if (method > BSDIFF_COMPRESSION_ONE_BLOCK)
        return false;

    // The checksum covers the whole new input and is checked by the applier only when a header is
    // written.
    const uint32_t crc = PatchCrc(newBytes, m);
    Areas areas;
    // ByteSink reports failure by its return value; here only the std::vector allocations in
    // diffBytes throw.
    try {
        if (!diffBytes(oldBytes, Index(n), newBytes, Index(m), &areas))
            return false;
    } catch (const std::bad_alloc&) {
        return false;  // the work arrays did not fit; out is untouched
    }

    // The header comes before the method byte, the order ApplyBsdiffPatchPieces reads.
    if (withHeader && (!out->WriteBytes(kBsdiffMagic, sizeof(kBsdiffMagic)) || !out->WriteVarint(crc)))
        return false;
    const uint8_t methodByte = method;
    if (!out->WriteBytes(&methodByte, 1) || !out->WriteVarint(uint32_t(m)))
        return false;
    switch (method) {
    case BSDIFF_COMPRESSION_NONE:
        return writeUncompressedBody(areas, out);
    case BSDIFF_COMPRESSION_THREE_BLOCKS:
        return CompressLzma2(areas.control.data(), areas.control.length(), out) &&
            CompressLzma2(areas.diff.data(), areas.diff.size(), out) &&
            CompressLzma2(areas.extra.data(), areas.extra.size(), out);
    case BSDIFF_COMPRESSION_ONE_BLOCK: {
        // This compresses the same body the uncompressed method writes, so the reader splits both
        // with one routine.
        ByteSink body;
        return writeUncompressedBody(areas, &body) && CompressLzma2(body.data(), body.length(), out);
    }
    }
    // Reached only by a method outside the three cases, which the check above already refuses.
    return false;
}

}  // namespace binpatch
