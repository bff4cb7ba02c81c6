#pragma once
// Element patchers of the ensemble patch. Each element of the old file gets one; it reads its
// region from the element list, proposes the parameters its transformation wants, turns the
// region into transformed streams, and rebuilds the element's bytes from corrected streams.

#include "patchstatus.h"

namespace binpatch {

class ByteSink;
class ByteSinkSet;
class ByteSource;
class ByteSourceSet;

class TransformationPatcher
{
public:
    virtual ~TransformationPatcher() = default;
    virtual PatchStatus ReadBase(ByteSource* elementList) = 0;
    virtual PatchStatus ProposeParameters(ByteSinkSet* parameters) = 0;
    virtual PatchStatus EncodeElement(ByteSourceSet* parameters, ByteSinkSet* transformed) = 0;
    virtual PatchStatus RebuildElement(ByteSourceSet* corrected, ByteSink* output) = 0;
};

}  // namespace binpatch
