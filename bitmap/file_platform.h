// What the image tools need of the operating system's files, declared once: reading the source
// picture, and creating, writing, replacing and removing the output. file_posix.cpp implements it
// on Linux, file_win32.cpp on Windows; the loader and the output side above it are the same code
// on both.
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

// --- the output -----------------------------------------------------------------------------

// The identity of the file a path names, links followed; not valid when there is none.
FileIdentity identity_of_path(const std::string& path);
// Creates the file or empties an existing one, for writing.
FileHandle create_output(const std::string& path, ErrorCode* error);
// What to remove when writing the output that `path` opened fails: the file itself (behind any
// link) when it is an ordinary file; nothing (an empty text) for a device, a FIFO or the like,
// which a failed run must leave where it is.
std::string removable_path(FileHandle file, const std::string& path);
// Creates a new, private file in the folder of `target` (links followed), with the permissions
// and, as far as the system allows, the owner of the file `target` names; `temporary_path`
// receives its name. For replacing `target` whole; refused, as writing `target` itself would be,
// when `target` may not be written.
FileHandle create_beside(const std::string& target, std::string* temporary_path, ErrorCode* error);
// Writes all `count` bytes, however many calls that takes; false on the first error.
bool write_all(FileHandle file, const void* bytes, size_t count);
// Asks for `size` bytes of disk space at once; a hint, whose failure changes nothing.
void reserve_space(FileHandle file, uint64_t size);
// Closes the file; false when the last of its data could not be stored.
bool close_output(FileHandle file);
// Puts `replacement` in the place of the file `target` names (links followed), in one step.
bool replace_file(const std::string& replacement, const std::string& target);
void remove_file(const std::string& path);
// Removes `path` should the program be interrupted or terminated before forget_on_interrupt, so
// that neither a partial output nor a file meant to replace the picture is left behind.
void remove_on_interrupt(const std::string& path);
void forget_on_interrupt();

// "\n" where text files end their lines with a line feed, "\r\n" where they end them with a
// carriage return and a line feed.
extern const char* const kTextLineEnd;

}  // namespace bitmap::platform
