/*
 * Buffers an output and carries its plan through the platform layer: output_open picks the heap
 * buffer or the built-in reserve and creates the file, writes fill the buffer in pieces of at most
 * kOutputRoomBytes, and output_finish_all completes every output before publishing any. A failed
 * write only sets `failed`, so later flushes drop their bytes and the failure surfaces at finish.
 */
#include "output_file.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace bitmap {

// On Windows only, where a text output's new-lines become carriage returns and line feeds.
void output_advance_translated(OutputFile& out, size_t count) {
    char* const start = out.buffer + out.used;
    size_t new_lines = 0;
    for (size_t i = 0; i < count; ++i) {
        new_lines += start[i] == '\n' ? 1 : 0;
    }
    // For "a\nb": count 3, one new-line, translated 4; going back, b lands at 3, the new-line at 2
    // and the carriage return at 1, and the loop stops since "a" needs no move. output_room
    // reserved twice count, so this fits.
    const size_t translated = count + new_lines;
    // From the end backwards, in place: each byte moves by the new-lines before it.
    for (size_t i = count, moved = translated; new_lines > 0;) {
        const char c = start[--i];
        start[--moved] = c;
        if (c == '\n') {
            start[--moved] = '\r';
            --new_lines;
        }
    }
    out.used += translated;
}

OutputFile::~OutputFile() {
    if (file != nullptr) {
        platform::discard_output(file);
    }
}

bool output_open(OutputFile& out, const std::string& path, OutputMode mode,
                 const platform::FileIdentity& source) {
    out.large.reset(new (std::nothrow) char[kOutputBufferBytes]);
    // A failed nothrow allocation leaves `large` null, so the reserve serves and opening never
    // fails for memory.
    out.buffer = out.large ? out.large.get() : out.reserve;
    out.capacity = out.large ? kOutputBufferBytes : sizeof out.reserve;
    out.text = mode == OutputMode::text;
    const platform::OutputTarget target = platform::look_at_output(path, source);
    const OutputPlan plan = plan_output(target.facts);
    out.refusal = plan.refusal;
    out.file = platform::create_output(target, plan, &out.error);
    return out.file != nullptr;
}

void output_reserve(OutputFile& out, uint64_t size) {
    platform::reserve_space(out.file, size);
}

void output_flush(OutputFile& out) {
    if (out.used > 0 && !out.failed && !platform::write_all(out.file, out.buffer, out.used)) {
        out.failed = true;
    }
    // Emptied even after a failure, so later writes keep finding room.
    out.used = 0;
}

void output_write(OutputFile& out, const void* bytes, size_t count) {
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        // Keeps each request within what output_room allows.
        const size_t piece = std::min(count, kOutputRoomBytes);
        std::memcpy(output_room(out, piece), next, piece);
        output_advance(out, piece);
        next += piece;
        count -= piece;
    }
}

bool output_finish(OutputFile& out) {
    OutputFile* const outputs[] = {&out};
    return output_finish_all(outputs);
}

bool output_finish_all(std::span<OutputFile* const> outputs) {
    bool complete = true;
    for (OutputFile* out : outputs) {
        output_flush(*out);
        if (out->file == nullptr || out->failed) {
            out->failure = OutputFailure::write;
        } else if (const platform::Completion done = platform::complete_output(out->file);
                   done != platform::Completion::stored) {
            out->failure = done == platform::Completion::attributes_failed
                               ? OutputFailure::attributes
                               : OutputFailure::write;
        }
        complete = complete && out->failure == OutputFailure::none;
    }
    bool published = complete;
    for (OutputFile* out : outputs) {
        platform::OutputHandle file = out->file;
        // Cleared first, so the destructor never discards a file already published or discarded
        // here.
        out->file = nullptr;
        if (file == nullptr) {
            continue;
        }
        if (!published) {
            if (out->failure == OutputFailure::none) {
                out->failure = OutputFailure::withdrawn;
            }
            platform::discard_output(file);
        } else if (!platform::publish_output(file)) {
            out->failure = OutputFailure::write;
            // Later outputs are then discarded, while those published before it stay published.
            published = false;
        }
    }
    return published;
}

}  // namespace bitmap
