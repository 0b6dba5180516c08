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
// Creates the file or empties an existing one, for writing. An ordinary file made or emptied here
// is removed should the program be ended by a signal (SIGINT, SIGTERM ...) or, on Windows, by
// its console (Ctrl+C, Ctrl+Break, the window closed) before finish_output: the ending signals
// are held from before the file exists until it is registered. A device or FIFO named as the
// output is written and never removed.
FileHandle create_output(const std::string& path, ErrorCode* error);
// Creates the file that is to take the place of the ordinary file `target` names (links
// followed), for a run whose output is its own picture. Where the system allows, the new file
// has no name until finish_output gives it the picture's, so that nothing of it outlives the
// process; elsewhere it is a hidden file beside the picture, removed as create_output's file is.
// Refused (null, `error` set), before anything is made, when `target` is not an ordinary file or
// its user could not replace it: a picture they may not write, a folder they may not write, a
// picture of another user in a folder where only owners may remove files.
FileHandle create_replacement(const std::string& target, ErrorCode* error);
// Writes all `count` bytes, however many calls that takes; false on the first error.
bool write_all(FileHandle file, const void* bytes, size_t count);
// Asks for `size` bytes of disk space at once; a hint, whose failure changes nothing. The file's
// size is not changed: a run that is killed leaves no longer file than it wrote.
void reserve_space(FileHandle file, uint64_t size);
// Ends the output with its data stored: a replacement gets the picture's owner and group (as far
// as the system allows), its extended attributes and access control list, and then its mode,
// and takes its place in one step. False when the data, the attributes or the new name could not
// be stored; what was written is then removed, as by discard_output, and a picture stays as it
// was.
bool finish_output(FileHandle file);
// Closes the output and removes what the run wrote (a device or FIFO stays).
void discard_output(FileHandle file);

// "\n" where text files end their lines with a line feed, "\r\n" where they end them with a
// carriage return and a line feed.
extern const char* const kTextLineEnd;

}  // namespace bitmap::platform
