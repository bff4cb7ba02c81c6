#pragma once
// The patcher of every element kind: the region is disassembled into an encoded program and
// rebuilt by assembling the corrected program. The format is found again by probing, so the
// kind in the element list is only validated.

#include "transformationpatcher.h"

#include <boost/core/noncopyable.hpp>

#include <cstdint>

namespace binpatch {

class PatcherX86_32 : public TransformationPatcher, private boost::noncopyable
{
public:
    PatcherX86_32(const uint8_t* oldStart, uint32_t oldLength);
    ~PatcherX86_32() override;

    // Base offset and length varints; the region must lie inside the old file (else
    // STATUS_BAD_BASE).
    PatchStatus ReadBase(ByteSource* elementList) override;
    // No parameters.
    PatchStatus ProposeParameters(ByteSinkSet* parameters) override;
    // Refuses any parameter bytes (STATUS_GENERAL_ERROR); otherwise the region's encoded program
    // into transformed.
    PatchStatus EncodeElement(ByteSourceSet* parameters, ByteSinkSet* transformed) override;
    // Loads the corrected program and appends its assembly to output.
    PatchStatus RebuildElement(ByteSourceSet* corrected, ByteSink* output) override;

    uint32_t baseOffset() const { return m_BaseOffset; }
    uint32_t baseLength() const { return m_BaseLength; }

private:
    const uint8_t* m_OldStart;
    uint32_t m_OldLength;
    uint32_t m_BaseOffset = 0;
    uint32_t m_BaseLength = 0;
};

}  // namespace binpatch
