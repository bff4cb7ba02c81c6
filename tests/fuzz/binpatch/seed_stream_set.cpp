/*
 * Writes the seed corpus for fuzz_stream_set. It builds ByteSinkSets of four shapes and writes
 * each one flattened as a seed: empty, sparse unsigned streams, a parent holding two nested sets,
 * and a set whose stream count is set ahead of its one written stream.
 */
#include "bytesink.h"
#include "bytesinkset.h"
#include "seedwriter.h"

#include <string>

using namespace binpatch;

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string dir = argv[1];
    int n = 0;
    auto flatten = [&](ByteSinkSet& set) {
        ByteSink flat;
        return set.FlattenTo(&flat) && writeSeed(dir, "seed" + std::to_string(n++), flat);
    };
    ByteSinkSet empty;
    if (!flatten(empty))
        return 1;

    ByteSinkSet plain;
    // Streams 0, 3, 6 and 9 only, so the indexes in between stay empty. The values range from 0 up
    // to large multiples, giving varints of several lengths.
    for (uint32_t i = 0; i < 10; i += 3)
        for (uint32_t v = 0; v < 20; ++v)
            plain.StreamAt(i)->WriteVarint(v * 1000003u * (i + 1));
    if (!flatten(plain))
        return 1;

    ByteSinkSet parent;
    for (int nested = 0; nested < 2; ++nested) {
        ByteSinkSet inner;
        // The nested sets have 3 and 7 streams. j * -77 makes most values negative, for example j
        // = 2 with nested 1 gives -153.
        for (uint32_t j = 0; j < uint32_t(3 + nested * 4); ++j)
            inner.StreamAt(j)->WriteSignedVarint(int32_t(j) * -77 + nested);
        if (!parent.WriteNestedSet(&inner))
            return 1;
    }
    if (!flatten(parent))
        return 1;

    ByteSinkSet few;
    // Two streams are declared, but only stream 1 gets bytes.
    few.SetStreamCount(2);
    few.StreamAt(1)->WriteBytes("xyz", 3);
    return flatten(few) ? 0 : 1;
}
