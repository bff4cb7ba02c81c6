/*
 * Builds altered release material for end-to-end tests out of good inputs: line edits of a product
 * ini, an LZMA2 container whose payload is a program plus a binary diff, a plain container that
 * repeats one compressed run of zeros, and a patch made against an old file other than the
 * installed one. The ini helpers split the text on '\n', find a section body with sectionBody, and
 * rewrite or insert lines, so every untouched line keeps its exact bytes. The container builders
 * write a header with a checksum, a preprocessing directive varint and then the payload, all
 * through binpatch byte sinks.
 */
#include "hostilerelease.h"

#include "bytesink.h"
#include "bytesinkset.h"
#include "encodedprogram.h"
#include "ensemblewriter.h"
#include "lzmaioout.h"
#include "patchcrc.h"
#include "preprocessedlzma.h"
#include "sinkbytes.h"

#include <QStringList>

#include <zlib.h>

namespace e2e {

namespace {

using Bytes = std::vector<uint8_t>;

Bytes toBytes(const QByteArray& b)
{
    return Bytes(reinterpret_cast<const uint8_t*>(b.constData()),
                 reinterpret_cast<const uint8_t*>(b.constData()) + b.size());
}

QByteArray fromBytes(const Bytes& b)
{
    return QByteArray(reinterpret_cast<const char*>(b.data()), int(b.size()));
}

// Qt's ini writer spells "/" in a key as "\"; the demo's keys need no other escape.
QString writtenKey(const QString& key)
{
    QString k = key;
    return k.replace('/', '\\');
}

// [start, end) of the lines of a section's body, or -1 when there is no such section.
int sectionBody(const QStringList& lines, const QString& group, int* end)
{
    // Only the first line exactly equal to "[group]" counts, and the body runs up to the next line
    // starting with '['. For lines "[a]", "x=1", "", "[b]" and group "a", the result is 1 and *end
    // is 3.
    for (int i = 0; i < lines.size(); ++i) {
        if (lines[i] != "[" + group + "]")
            continue;
        int j = i + 1;
        while (j < lines.size() && !lines[j].startsWith('['))
            ++j;
        *end = j;
        return i + 1;
    }
    return -1;
}

}  // namespace

QString iniValue(const QByteArray& ini, const QString& group, const QString& key)
{
    const QStringList lines = QString::fromUtf8(ini).split('\n');
    int end = 0;
    const int start = sectionBody(lines, group, &end);
    // The start >= 0 test makes a missing section give no iterations, and the first matching line
    // in the body wins. For key "a/b" the prefix searched for is "a\b=".
    for (int i = start; start >= 0 && i < end; ++i) {
        if (lines[i].startsWith(writtenKey(key) + "="))
            return lines[i].mid(writtenKey(key).size() + 1);
    }
    return {};
}

QByteArray replaceIniValue(const QByteArray& ini, const QString& group, const QString& key, const QString& value)
{
    QStringList lines = QString::fromUtf8(ini).split('\n');
    int end = 0;
    const int start = sectionBody(lines, group, &end);
    // Every matching line in the section is rewritten, not only the first. With no match the lines
    // are joined back unchanged, and a trailing empty element from a final '\n' keeps that
    // newline.
    for (int i = start; start >= 0 && i < end; ++i) {
        if (lines[i].startsWith(writtenKey(key) + "="))
            lines[i] = writtenKey(key) + "=" + value;
    }
    return lines.join('\n').toUtf8();
}

QByteArray addIniLine(const QByteArray& ini, const QString& group, const QString& rawKey, const QString& rawValue)
{
    QStringList lines = QString::fromUtf8(ini).split('\n');
    int end = 0;
    const int start = sectionBody(lines, group, &end);
    const QString line = rawKey + "=" + rawValue;
    // A missing section goes at the end, and the closing "" makes the joined text end with a
    // newline.
    if (start < 0) {
        lines << "[" + group + "]" << line << "";
    } else {
        // Before the blank line that ends the section, if there is one.
        int at = end;
        // For a body "k=1", "" that ends before the next header, at steps back over the blank
        // line, so the new line lands right after "k=1".
        while (at > start && lines[at - 1].isEmpty())
            --at;
        lines.insert(at, line);
    }
    return lines.join('\n').toUtf8();
}

QByteArray disAndDiffContainer(const QByteArray& file)
{
    const Bytes whole = toBytes(file);
    // This keeps the first size/2 bytes, so a 5-byte file gives a 2-byte half.
    const Bytes half(whole.begin(), whole.begin() + whole.size() / 2);
    binpatch::EncodedProgram program;
    program.AddCopy(uint32_t(half.size()), half.data());
    binpatch::ByteSinkSet streams;
    binpatch::ByteSink flatProgram;
    // The program is saved into a set of streams and flattened into one sink, and any failure
    // gives an empty QByteArray.
    if (binpatch::SaveEncodedProgram(&program, &streams) != binpatch::STATUS_OK || !streams.FlattenTo(&flatProgram))
        return {};
    // The payload is a flat set of two entries: the program's bytes, then a bsdiff patch from the
    // half to the whole file.
    const Bytes payload =
        ensembletest::flatSet({binpatchtest::sinkBytes(flatProgram), ensembletest::bsdiffPatch(half, whole)});
    binpatch::ByteSink out;
    // The header carries PatchCrc of the whole file, not the half, followed by the dis-and-diff
    // directive and the LZMA2-compressed payload.
    if (!binpatch::WriteLzmaHeader(&out, binpatch::PatchCrc(whole.data(), whole.size())) ||
        !out.WriteVarint(binpatch::PREPROCESS_DIS_AND_DIFF) ||
        !binpatch::CompressLzma2(payload.data(), payload.size(), &out))
        return {};
    return fromBytes(binpatchtest::sinkBytes(out));
}

QByteArray zeroBombContainer(quint32 claimedBytes)
{
    const quint32 chunkBytes = 2 * 1024 * 1024;
    const Bytes zeros(chunkBytes, 0);
    binpatch::ByteSink block;
    if (!binpatch::CompressLzma2(zeros.data(), zeros.size(), &block))
        return {};
    const Bytes b = binpatchtest::sinkBytes(block);
    // Block: property byte, varint size, then the chunks and the end marker 0x00.
    size_t at = 1;
    while (at < b.size() && (b[at] & 0x80))
        ++at;
    ++at;
    const size_t streamStart = at;
    // Walk the chunks: each LZMA chunk is control, two size fields, maybe properties, data.
    Bytes chunks;
    bool first = true;
    while (at < b.size() && b[at] != 0x00) {
        const uint8_t control = b[at];
        if (control < 0x80)
            return {};  // the encoder stored zeros uncompressed: not expected
        // The packed size sits in bytes 3 and 4 and is stored minus one. Controls at 0xC0 and
        // above carry a property byte, giving a 6-byte header. For example, control 0xE0 with 0x01
        // 0x2F gives 304 packed bytes, so the chunk spans 310 bytes.
        const size_t packed = (size_t(b[at + 3]) << 8 | b[at + 4]) + 1;
        const size_t header = control >= 0xC0 ? 6 : 5;
        Bytes chunk(b.begin() + long(at), b.begin() + long(at + header + packed));
        // The first chunk must have control 0xE0 or above, which is the dictionary reset, or
        // nothing is built.
        if (first && control < 0xE0)
            return {};
        first = false;
        chunks.insert(chunks.end(), chunk.begin(), chunk.end());
        at += header + packed;
    }
    // If no chunk was found, the result is empty.
    if (streamStart == at)
        return {};
    // The first chunk resets the dictionary and sets the properties, so the whole 2 MiB run
    // decodes the same wherever it stands.
    Bytes stream;
    // The copy count is claimedBytes / chunkBytes, so 6 MiB gives 3 copies and any remainder below
    // 2 MiB is dropped. A single 0x00 end marker follows.
    for (quint32 n = 0; n < claimedBytes / chunkBytes; ++n)
        stream.insert(stream.end(), chunks.begin(), chunks.end());
    stream.push_back(0x00);

    // The CRC-32 runs over as many zero chunks as were copied and is passed to the header
    // bitwise-inverted.
    uLong crc = crc32(0L, Z_NULL, 0);
    for (quint32 n = 0; n < claimedBytes / chunkBytes; ++n)
        crc = crc32(crc, zeros.data(), uInt(zeros.size()));
    binpatch::ByteSink out;
    // This writes the header, the plain directive, the encoder's own property byte b[0], the
    // claimed size as a varint, and the repeated chunk stream.
    if (!binpatch::WriteLzmaHeader(&out, ~uint32_t(crc)) || !out.WriteVarint(binpatch::PREPROCESS_PLAIN) ||
        !out.WriteBytes(&b[0], 1) || !out.WriteVarint(claimedBytes) || !out.WriteBytes(stream.data(), stream.size()))
        return {};
    return fromBytes(binpatchtest::sinkBytes(out));
}

QByteArray patchFrom(const QByteArray& wrongOld, const QByteArray& newFile)
{
    // The element list is empty and the error text is dropped, so a failure shows only as an empty
    // array.
    std::string error;
    return fromBytes(ensembletest::makeEnsemblePatch(toBytes(wrongOld), toBytes(newFile), {}, &error));
}

}  // namespace e2e
