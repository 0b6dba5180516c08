// The output side that both image tools share: the file they write, opened, filled through one
// buffer in large blocks, and closed with every error checked.
//
// The promise, on every platform: a run that fails, is interrupted or is killed (SIGKILL,
// TerminateProcess, the end of the session) leaves the old output untouched, or no output,
// never a short one under the output's name; a name the run did not create is never removed.
// output_open decides how, once (output_plan.h), from the facts about the output's path:
// - a new output is written unnamed and linked under its name when complete;
// - an existing ordinary file that only the runner relies on (theirs, or root's to give back,
//   with no other name) is replaced by a complete new file, which keeps its attributes;
// - an existing file that must keep its identity (another name of it, another user's file the
//   runner may write, a folder where the runner may not create a file) is written whole aside
//   first, in its folder or else in the temporary folder, and only then copied into it: only a
//   kill in the moment of that copy can leave it short (never longer, never mixed);
// - a FIFO or device is written as it is;
// - a link another user planted in a sticky world-writable folder, another user's file in such
//   a folder (even for root), a folder, and a picture that is its own output and that its user
//   could not replace are refused before anything is written.
// A run whose output is the very file it reads its picture from (however the two paths are
// spelled) replaces the picture with a new file, and another name of the picture keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "output_platform.h"

namespace bitmap {

enum class OutputMode {
    text,    // line ends as the system's text files have them
    binary,  // bytes as they are
};

// The most bytes one call of output_room may ask for.
inline constexpr size_t kOutputRoomBytes = 64 * 1024;
// Whether a text output's new-lines become the system's carriage return and line feed: on
// Windows. They are turned so as they enter the buffer, which then leaves in whole blocks.
#ifdef _WIN32
inline constexpr bool kTextLinesTranslated = true;
#else
inline constexpr bool kTextLinesTranslated = false;
#endif
// The room a request of `count` bytes takes at most in the buffer.
inline constexpr size_t kRoomFactor = kTextLinesTranslated ? 2 : 1;
// The buffer: big enough that each write(2) moves a lot (a package written in 64 KiB blocks
// takes half as long again), small enough to stay in the processor's cache.
inline constexpr size_t kOutputBufferBytes = 256 * 1024;

// Why output_finish failed.
enum class OutputFailure {
    none,
    write,       // a write, the close or the new name failed: "can't write"
    attributes,  // what a replacement keeps of the old file could not be carried over
    withdrawn,   // this output was complete, but another of the run's outputs failed
};

struct OutputFile {
    platform::OutputHandle file = nullptr;  // null once finished, or when it could not be opened
    bool text = false;
    bool failed = false;
    OutputFailure failure = OutputFailure::none;  // set by output_finish
    // Why output_open failed: the plan's refusal (none when the plan was carried out but the
    // system refused), and the system's error.
    OutputRefusal refusal = OutputRefusal::none;
    platform::ErrorCode error = 0;
    char* buffer = nullptr;  // `large` when there was memory for it, `reserve` otherwise
    size_t capacity = 0;
    size_t used = 0;
    std::unique_ptr<char[]> large;
    // Part of the output itself, so that opening one never fails for want of memory: a run that
    // has just enough for its picture still writes it, in smaller blocks.
    char reserve[kOutputRoomBytes * kRoomFactor];

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Removes what an unfinished run wrote.
    ~OutputFile();
};

// Makes the output as its plan says; `source` is the picture being read. False, with `refusal`
// and `error` set and nothing made, when it is refused or cannot be created.
bool output_open(OutputFile& out, const std::string& path, OutputMode mode,
                 const platform::FileIdentity& source);

// The final size, when it is known: the space is asked for at once.
void output_reserve(OutputFile& out, uint64_t size);

// Writes the buffer out; what failed is remembered and shown by output_finish.
void output_flush(OutputFile& out);

// Room for `count` bytes (at most kOutputRoomBytes) at the end of the buffer: fill some of it,
// then output_advance by the bytes used.
inline char* output_room(OutputFile& out, size_t count);
inline void output_advance(OutputFile& out, size_t count);

void output_write(OutputFile& out, const void* bytes, size_t count);
inline void output_write(OutputFile& out, const std::string& text) {
    output_write(out, text.data(), text.size());
}

// Writes what is left, stores the data and carries over what a replacement keeps, and then puts
// the output under its name. False when any of it failed (`failure` says what); what the run
// wrote is then removed, and an old file stays as it was (but for a copy into it that failed
// halfway, which its room, asked for before, leaves to an error of the disk itself).
bool output_finish(OutputFile& out);

// output_finish for a run that makes several outputs: every one is completed (written, stored,
// its attributes carried over) before any is published, and they are published only when all
// are complete. When one fails, none is published: what the run wrote is removed and the old
// files stay. (A name that cannot be given after others were, which a complete file in its own
// folder hardly meets, leaves those others published.)
bool output_finish_all(std::span<OutputFile* const> outputs);

// Turns the new-lines of the `count` bytes just put at the end of the buffer into the system's
// line ends, and counts them in.
void output_advance_translated(OutputFile& out, size_t count);

inline char* output_room(OutputFile& out, size_t count) {
    const size_t room = kTextLinesTranslated && out.text ? count * kRoomFactor : count;
    if (out.used + room > out.capacity) {
        output_flush(out);
    }
    return out.buffer + out.used;
}

inline void output_advance(OutputFile& out, size_t count) {
    if constexpr (kTextLinesTranslated) {
        if (out.text) {
            output_advance_translated(out, count);
            return;
        }
    }
    out.used += count;
}

}  // namespace bitmap
