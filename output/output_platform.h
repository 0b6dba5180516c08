// What the output side needs of the operating system, declared once and carried out by
// output_linux.cpp (with replace_linux.cpp for what a replacement keeps) and output_win32.cpp:
// the facts about an output's path, and the output's life under the plan made of them (made,
// written, completed, then published or discarded). What each plan promises is said once, in
// output_file.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "file_platform.h"
#include "output_plan.h"

namespace bitmap::platform {

struct Output;
using OutputHandle = Output*;  // null: no output

// An output's path as the platform found it.
struct OutputTarget {
    OutputFacts facts;
    // The file's path, its own links followed (where the plan lets them be): a replacement lands
    // beside the file and a link keeps pointing at it.
    std::string path;
    // The system's error when the path could not be looked at (OutputKind::unreachable).
    ErrorCode lookup_error = 0;
};

// Gathers the facts about the output `path`, once; `source` is the picture being read.
OutputTarget look_at_output(const std::string& path, const FileIdentity& source);

// Makes the output as `plan` says; null with `error` set when it is refused or cannot be made.
// Nothing is written under a name the user sees until publish_output.
OutputHandle create_output(const OutputTarget& target, const OutputPlan& plan, ErrorCode* error);
// Writes all `count` bytes, however many calls that takes; false on the first error.
bool write_all(OutputHandle output, const void* bytes, size_t count);
// Asks for `size` bytes of disk space at once; a hint, whose failure changes nothing. The file's
// size is not changed: a run that is killed leaves no longer file than it wrote.
void reserve_space(OutputHandle output, uint64_t size);

enum class Completion {
    stored,
    write_failed,       // the data could not be stored
    attributes_failed,  // what a replacement keeps of the old file could not be carried over
};
// Completes everything of the output that can fail before it is published: the data stored,
// what a replacement keeps of the old file, and the room a copy into the old file needs. After
// a failure the output is still to be discarded.
Completion complete_output(OutputHandle output);
// Puts a completed output under its name and lets the handle go. False when it cannot; what the
// run wrote is then removed.
bool publish_output(OutputHandle output);
// Removes what the run wrote (never a name it did not create) and lets the handle go.
void discard_output(OutputHandle output);

// The error code a refusal stands for, as an open of the output would have given it.
ErrorCode refusal_error(OutputRefusal refusal);

}  // namespace bitmap::platform
