#pragma once

// Makes the C library's allocator keep freed memory for reuse instead of handing it back to the
// system at once. Called first thing in main.
//
// The network stack reads every piece of a download into a freshly allocated buffer on its own
// thread, and the piece is freed on another thread once written and hashed. With the allocator's
// defaults each large piece is mapped and unmapped, or the heap is trimmed after it, so that the
// next piece lands on fresh pages: a page fault and a cleared page for every 4 KiB received,
// which cost more than the copying itself. Buffers up to a few MiB come from the heap and up to
// a bounded amount of free heap stays mapped.
void keepFreedMemoryForReuse();
