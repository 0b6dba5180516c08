// Memory for a whole picture, for the turns that read it in another order than it is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace quorvet {

struct FreeMemory {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
};
using PictureMemory = std::unique_ptr<uint8_t[], FreeMemory>;

// `bytes` of memory, left uninitialised; null when there is not that much.
PictureMemory picture_memory(size_t bytes);

}  // namespace quorvet
