// What the image tools need of the operating system's files, declared once: reading the source
// picture, and creating, writing, publishing and removing the output. On Linux source_linux.cpp
// reads the picture, output_linux.cpp makes and publishes the output and replace_linux.cpp
// decides what a replacement keeps; file_win32.cpp does all of it on Windows. The loader and the
// output side above it are the same code on both.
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

// --- the output ---------------------------------------------------------------------------

// The identity of the file a path names, links followed; not valid when there is none.
FileIdentity identity_of_path(const std::string& path);
// Makes the output `path` names. On Linux an ordinary file is written as a new file with no name
// (the hidden file beside it where the file system cannot make one) that publish_output puts
// under its name once complete, over the old file if there was one: a run killed at any moment,
// even by SIGKILL, leaves the old file or none, never a short one. An existing file is replaced
// so only where a rename keeps what others rely on: the runner owns it (or is root) and it has a
// single link, and the runner may create a file in its folder. Another user's file that the
// runner may write, a file with hard links, and one in a folder where the runner may not create
// a file are emptied and written in place, as the one file they are; a device or FIFO is written
// directly. On Windows the file is made or emptied and written in place.
// A file written in place is removed should an interruption end the run before
// publish_output (on Windows the system deletes it as the process ends); a device or FIFO is
// never removed.
FileHandle create_output(const std::string& path, ErrorCode* error);
// Makes the file that is to take the place of the ordinary file `target` names (links followed),
// for a run whose output is its own picture, as create_output makes a replacement. Refused
// (null, `error` set), before anything is made, when `target` is not an ordinary file or its
// user could not replace it: a picture they may not write, a folder they may not write, a
// picture of another user in a folder where only owners may remove files.
FileHandle create_replacement(const std::string& target, ErrorCode* error);
// Writes all `count` bytes, however many calls that takes; false on the first error.
bool write_all(FileHandle file, const void* bytes, size_t count);
// Asks for `size` bytes of disk space at once; a hint, whose failure changes nothing. The file's
// size is not changed: a run that is killed leaves no longer file than it wrote.
void reserve_space(FileHandle file, uint64_t size);

enum class Completion {
    stored,
    write_failed,       // the data could not be stored
    attributes_failed,  // what a replacement keeps of the old file could not be carried over
};
// Completes everything of the output that can fail but its name: the data stored, and for a
// replacement what it keeps of the old file. On Linux that is every extended attribute the
// runner can read (the access control list, user.*, trusted.* as root, a security label) except
// security.capability, security.ima and security.evm, which belong to the old content; the owner
// and group as far as the system allows; and the mode, the set-user and set-group bits only where
// the owner and group were kept. On Windows a replacement of the picture keeps the hidden,
// system, archive and not-indexed flags (a read-only picture is never replaced); its owner and
// access control list are the folder's. After a failure the output is still to be discarded.
Completion complete_output(FileHandle file);
// Puts a completed output under its name (a replacement takes the old file's place in one step)
// and lets the handle go. False when it cannot; what the run wrote is then removed, and an old
// file stays as it was.
bool publish_output(FileHandle file);
// Closes the output and removes what the run wrote (a device or FIFO stays, and so does an old
// file that was to be replaced), and lets the handle go.
void discard_output(FileHandle file);

}  // namespace bitmap::platform
