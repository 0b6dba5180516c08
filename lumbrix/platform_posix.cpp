#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "platform.h"

namespace lumbrix {

void pause_ms(uint32_t milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal ends the sleep early; the rest is slept all the same.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool measure_source(std::FILE* source, int64_t* size) {
    struct stat info {};
    if (fstat(fileno(source), &info) != 0 || S_ISDIR(info.st_mode)) {
        return false;
    }
    // The end as a seek finds it, as on Windows: a block device has its size this way too.
    fseeko(source, 0, SEEK_END);
    *size = ftello(source);
    fseeko(source, 0, SEEK_SET);
    return true;
}

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

}  // namespace lumbrix
