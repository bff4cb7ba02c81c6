/*
 * Passes the bytes straight to libdivsufsort; the assert keeps its index the width of int32_t.
 */
#include "suffixarray.h"

#include <divsufsort.h>

namespace binpatch {

int BuildSuffixArray(const uint8_t* bytes, int32_t* array, int32_t length)
{
    static_assert(sizeof(saidx_t) == sizeof(int32_t), "libdivsufsort's 32-bit index");
    return divsufsort(bytes, array, length);
}

}  // namespace binpatch
