#include "disassembler.h"

namespace binpatch {

Disassembler::Disassembler(const void* start, uint32_t length)
    : m_failureReason("uninitialized"),
      m_length(length),
      m_start(static_cast<const uint8_t*>(start)),
      m_end(static_cast<const uint8_t*>(start) + length) {}

Disassembler::~Disassembler() = default;

bool Disassembler::MarkGood() {
  m_failureReason = nullptr;
  return true;
}

bool Disassembler::MarkBad(const char* reason) {
  m_failureReason = reason;
  return false;
}

void Disassembler::ShrinkLength(uint32_t n) {
  if (n < m_length) {
    m_length = n;
  }
}

}  // namespace binpatch
