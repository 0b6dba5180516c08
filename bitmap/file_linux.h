// What the Linux files of the image tools share: the file behind a FileHandle. The source side
// (source_linux.cpp) uses its descriptor; the output side (output_linux.cpp) also what a failed
// run removes and the name a complete output takes.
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
    // An output's: the named file that a failed or interrupted run removes (empty for a device, a
    // FIFO or a file that has no name yet), and its registration for removal on an interruption.
    std::string removable;
    int cleanup = -1;
    // An output that takes its name when it is complete: the path it is published under (links
    // resolved), whether it is still unnamed, and whether it replaces a file there whose
    // attributes it carries over.
    std::string target;
    bool unnamed = false;
    bool replaces = false;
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
