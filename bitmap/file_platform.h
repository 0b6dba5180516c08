// What the picture readers need of the operating system's files, declared once: reading the
// source picture, and the paths and texts their messages quote (source_linux.cpp,
// source_win32.cpp). The readers above it are the same code on both. A file's identity is
// declared here too: the output side (output/) asks whether its output is the picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bitmap::platform {

struct File;
using FileHandle = File*;  // null: no file

// A file as the system identifies it, whatever path names it; `valid` is false when the system
// could not tell.
struct FileIdentity {
    bool valid = false;
    uint64_t volume = 0;
    uint64_t index = 0;
    bool same_as(const FileIdentity& other) const {
        return valid && other.valid && volume == other.volume && index == other.index;
    }
};

// The system's error number of the last failed call, kept by each operation that fails.
using ErrorCode = uint32_t;

// --- the source ----------------------------------------------------------------------------

// Opens a file for reading; null on failure with `error` set. Refuses a directory. The open
// itself never waits; a named pipe opened before its writer is waited for until the writer has
// come, as any reader of a named pipe does.
FileHandle open_source(const std::string& path, ErrorCode* error);
// True for files that can be read at any offset (regular files, disks): they are read with
// read_at. Pipes, FIFOs and character devices are read from the front, once, with read_next.
bool source_is_seekable(FileHandle file);
// Reads up to `count` bytes at `offset` of a seekable file. Returns the bytes read, fewer only
// at the end of the file, or -1 on an error.
int64_t read_at(FileHandle file, uint64_t offset, void* into, size_t count);
// Reads the next `count` bytes of a stream, waiting for them as they arrive. Returns the bytes
// read, fewer only when the stream has ended, or -1 on an error.
int64_t read_next(FileHandle file, void* into, size_t count);
FileIdentity identity_of(FileHandle file);
// The identity of the file a path names, links followed; not valid when there is none.
FileIdentity identity_of_path(const std::string& path);
void close_file(FileHandle file);

// --- what the loader's messages quote ---------------------------------------------------------

// The absolute path the system makes of `path` from the current folder, as a message shows it;
// the path as given when there is none to make.
std::string full_path(const std::string& path);
// The system's own words for an error code, as the system gives them.
std::string error_description(ErrorCode code);

enum class StorageRefusal {
    invalid_size,  // zero or negative width or height
    too_large,     // 2 GiB of pixels or more
};
// The system's error code for pixel storage it would refuse in that way.
ErrorCode refusal_code(StorageRefusal refusal);

}  // namespace bitmap::platform
