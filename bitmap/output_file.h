// The output side that both image tools share: the file they write, opened, filled through one
// buffer in large blocks, and closed with every error checked.
//
// A run that fails leaves no partial output behind (a device or FIFO named as the output is left
// alone, and so is a link: the file behind it is what is removed). A run whose output is the very
// file it reads its picture from (however the two paths are spelled) writes a new file beside it
// and puts that in its place only when it is complete, so the picture survives any failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "file_platform.h"

namespace bitmap {

enum class OutputMode {
    text,    // line ends as the system's text files have them
    binary,  // bytes as they are
};

// The most bytes one call of output_room may ask for.
inline constexpr size_t kOutputRoomBytes = 64 * 1024;
// The buffer: big enough that each write(2) moves a lot (a package written in 64 KiB blocks
// takes half as long again), small enough to stay in the processor's cache.
inline constexpr size_t kOutputBufferBytes = 256 * 1024;

struct OutputFile {
    platform::FileHandle file = nullptr;  // null once finished, or when it could not be opened
    bool text = false;
    bool failed = false;
    char* buffer = nullptr;  // `large` when there was memory for it, `reserve` otherwise
    size_t capacity = 0;
    size_t used = 0;
    std::unique_ptr<char[]> large;
    // Part of the output itself, so that opening one never fails for want of memory: a run that
    // has just enough for its picture still writes it, in smaller blocks.
    char reserve[kOutputRoomBytes];

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Removes what an unfinished run wrote.
    ~OutputFile();
};

// Creates the output, or empties it; when it is the file `source` (the picture being read), the
// new content goes to a new file that takes the picture's place when it is complete. False when
// it cannot be created, or when it is the picture and the picture cannot be replaced (or is not
// an ordinary file).
bool output_open(OutputFile& out, const std::string& path, OutputMode mode,
                 const platform::FileIdentity& source);

// The final size, when it is known: the space is asked for at once.
void output_reserve(OutputFile& out, uint64_t size);

// Writes the buffer out; what failed is remembered and shown by output_finish.
void output_flush(OutputFile& out);

// Room for `count` bytes (at most kOutputRoomBytes) at the end of the buffer: fill some of it,
// then output_advance by the bytes used.
inline char* output_room(OutputFile& out, size_t count);
inline void output_advance(OutputFile& out, size_t count) {
    out.used += count;
}

void output_write(OutputFile& out, const void* bytes, size_t count);
inline void output_write(OutputFile& out, const std::string& text) {
    output_write(out, text.data(), text.size());
}

// Writes what is left, closes the file and, for a replacement, puts it in the source's place.
// False when any write or the close failed; the output is then removed.
bool output_finish(OutputFile& out);

// Finishes the outputs of one run as one: when any of them fails, none is left. Every output is
// written out before any is finished, so a failed write or a full disk removes them all; a close
// or a rename that fails after others have been finished leaves those (a limitation of this
// first form, which finishes them one after another).
bool output_finish_all(std::span<OutputFile* const> outputs);

inline char* output_room(OutputFile& out, size_t count) {
    if (out.used + count > out.capacity) {
        output_flush(out);
    }
    return out.buffer + out.used;
}

}  // namespace bitmap
