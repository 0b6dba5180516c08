#include "picture_memory.h"

namespace quorvet {

// Windows gives large pages only to accounts with a privilege of their own; plain memory it is.
PictureMemory picture_memory(size_t bytes) {
    return PictureMemory(static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes)));
}

}  // namespace quorvet
