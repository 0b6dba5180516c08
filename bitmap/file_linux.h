// The file behind a FileHandle on Linux: a descriptor, read by source_linux.cpp.
#pragma once

#include <sys/stat.h>

#include <string>

#include "file_platform.h"

namespace bitmap::platform {

// Pictures and their files may pass 2 GiB and 4 GiB: offsets must have 64 bits even on 32-bit
// systems (the build defines _FILE_OFFSET_BITS=64).
static_assert(sizeof(off_t) == 8);

struct File {
    int fd = -1;
    bool seekable = false;
};

inline FileHandle adopt(int fd) {
    File* file = new File;
    file->fd = fd;
    return file;
}

inline FileIdentity identity_from(const struct stat& info) {
    return {true, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

}  // namespace bitmap::platform
