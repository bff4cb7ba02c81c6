#pragma once
// Base of the format disassemblers: a one-shot object over borrowed bytes that checks the
// headers once (CheckHeader) and then turns the data into an InstructionProgram once
// (DisassembleTo). A rejected header leaves a constant reason text in the object; nothing
// shows or logs it.

#include "executablekind.h"

#include <boost/core/noncopyable.hpp>

#include <cstdint>

namespace binpatch {

class InstructionProgram;

class Disassembler : private boost::noncopyable
{
public:
    Disassembler(const void* start, uint32_t length);
    virtual ~Disassembler();

    virtual ExecutableKind GetKind() const { return EXE_UNKNOWN; }
    // Parses and checks the headers; ends with MarkGood() or MarkBad(reason).
    virtual bool CheckHeader() = 0;
    // Fills the program: the format's locations are collected, its instructions pushed and the
    // labels numbered. Refuses at once unless CheckHeader succeeded; a working list that cannot
    // grow fails it.
    virtual bool DisassembleTo(InstructionProgram* program);

    // None once the header was accepted; "uninitialized" before CheckHeader ran.
    const char* failureReason() const { return m_failureReason; }
    bool good() const { return m_failureReason == nullptr; }
    // Bytes the disassembler may look at; only ever shrinks.
    uint32_t length() const { return m_length; }
    const uint8_t* start() const { return m_start; }
    // Fixed at construction: start + the constructor's length, even after ShrinkLength.
    const uint8_t* end() const { return m_end; }

    // For a caller that only wants the program: working tables the disassembly walks once may
    // give their memory back as it passes them, and are not to be looked at afterwards.
    void SetReleaseTablesAsWalked(bool release) { m_releaseTablesAsWalked = release; }

protected:
    // The steps of DisassembleTo, each run once per disassembly (the per-location work stays
    // inside them). The program's image base, which its abs32 labels are relative to.
    virtual uint64_t ProgramImageBase() const { return 0; }
    // Finds the address-bearing locations of the accepted image.
    virtual bool CollectLocations() = 0;
    // Pushes the instructions over the locations found.
    virtual bool EmitSections(InstructionProgram* program) = 0;

    // Bytes from start() to end(), in 64 bits so that offset sums compared with it cannot wrap.
    uint64_t dataSize() const { return static_cast<uint64_t>(m_end - m_start); }
    // Pushes the data bytes [startOffset, endOffset) as one byte run. An empty range pushes
    // nothing; a range past the data or a failed push gives false.
    bool EmitBytes(uint64_t startOffset, uint64_t endOffset, InstructionProgram* program);
    // start + fileOffset, unchecked: every caller bounds the offset first.
    const uint8_t* PointerAt(uint32_t fileOffset) const { return m_start + fileOffset; }
    bool MarkGood();
    bool MarkBad(const char* reason);
    // Cuts the data to the end of the executable as its headers describe it.
    void ShrinkLength(uint32_t n);
    bool releaseTablesAsWalked() const { return m_releaseTablesAsWalked; }

private:
    const char* m_failureReason;
    uint32_t m_length;
    const uint8_t* m_start;
    const uint8_t* m_end;
    bool m_releaseTablesAsWalked = false;
};

}  // namespace binpatch
