// A turn writes the picture's pixels into rows thousands of bytes apart, one page of memory
// after another: in pages of 4 KiB every pixel costs a miss of the processor's page table cache,
// and the first touch of each page a fault. The memory is asked for in huge pages (2 MiB), where
// the kernel has them: a 4000x3000 turn took 0.2 s in small pages.
#include <sys/mman.h>

#include "picture_memory.h"

namespace quorvet {

namespace {

constexpr size_t kHugePage = 2 * 1024 * 1024;

}  // namespace

PictureMemory picture_memory(size_t bytes) {
    if (bytes < kHugePage) {
        return PictureMemory(static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes)));
    }
    const size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    PictureMemory memory(static_cast<uint8_t*>(std::aligned_alloc(kHugePage, whole)));
    if (memory) {
        // Only a hint: without huge pages the memory works the same, slower.
        madvise(memory.get(), whole, MADV_HUGEPAGE);
    }
    return memory;
}

}  // namespace quorvet
