#include <windows.h>

#include "platform.h"

namespace lumbrix {

void pause_ms(uint32_t milliseconds) {
    Sleep(milliseconds);
}

// Windows opens no directory as a stream, so every stream here is a file to measure.
bool measure_source(std::FILE* source, int64_t* size) {
    fseeko(source, 0, SEEK_END);
    *size = ftello(source);
    fseeko(source, 0, SEEK_SET);
    return true;
}

const char* base_name(const char* path) {
    const char* name = path;
    for (const char* at = path; *at != '\0'; ++at) {
        if (*at == '/' || *at == '\\' || *at == ':') {
            name = at + 1;
        }
    }
    return name;
}

}  // namespace lumbrix
