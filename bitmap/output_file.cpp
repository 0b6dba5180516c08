/*
 * Carries an image tool's output from its buffer to disk, turning new-lines into the system's text
 * line end when the output is text. output_open picks the buffer and the file, output_room and
 * output_advance or output_write fill the buffer, and output_flush empties it. output_finish or
 * output_finish_all then close and keep the file, or remove it when any write failed. A write that
 * fails sets `failed`, and later flushes stop writing.
 */
#include "output_file.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace bitmap {

namespace {

bool text_needs_translation(const OutputFile& out) {
    return out.text && std::strcmp(platform::kTextLineEnd, "\n") != 0;
}

// Writes `count` bytes with every new-line turned into the system's text line end, a block at a
// time.
bool write_text(platform::FileHandle file, const char* bytes, size_t count) {
    // Translation goes through this fixed block, and a long text becomes several write_all calls.
    char translated[64 * 1024];
    const size_t end_size = std::strlen(platform::kTextLineEnd);
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        // Checked before each byte, so even a full line end fits and the memcpy never runs past
        // the block.
        if (used + end_size > sizeof translated) {
            if (!platform::write_all(file, translated, used)) {
                return false;
            }
            used = 0;
        }
        if (bytes[i] == '\n') {
            std::memcpy(translated + used, platform::kTextLineEnd, end_size);
            used += end_size;
        } else {
            translated[used++] = bytes[i];
        }
    }
    return platform::write_all(file, translated, used);
}

bool write_out(OutputFile& out, const char* bytes, size_t count) {
    return text_needs_translation(out) ? write_text(out.file, bytes, count)
                                       : platform::write_all(out.file, bytes, count);
}

}  // namespace

// An output that was opened but never finished is removed.
OutputFile::~OutputFile() {
    if (file != nullptr) {
        platform::discard_output(file);
    }
}

bool output_open(OutputFile& out, const std::string& path, OutputMode mode,
                 const platform::FileIdentity& source) {
    // Without memory for the large buffer, the 64 KiB reserve inside the object is used instead,
    // and opening still succeeds.
    out.large.reset(new (std::nothrow) char[kOutputBufferBytes]);
    out.buffer = out.large ? out.large.get() : out.reserve;
    out.capacity = out.large ? kOutputBufferBytes : sizeof out.reserve;
    out.text = mode == OutputMode::text;
    platform::ErrorCode error = 0;
    // When the output is the picture being read, the content goes to a file that replaces the
    // picture only once finished.
    out.file = source.same_as(platform::identity_of_path(path))
                   ? platform::create_replacement(path, &error)
                   : platform::create_output(path, &error);
    return out.file != nullptr;
}

void output_reserve(OutputFile& out, uint64_t size) {
    platform::reserve_space(out.file, size);
}

void output_flush(OutputFile& out) {
    // After a failure the buffer is still emptied, so output_room keeps finding room while nothing
    // more is written.
    if (out.used > 0 && !out.failed && !write_out(out, out.buffer, out.used)) {
        out.failed = true;
    }
    out.used = 0;
}

void output_write(OutputFile& out, const void* bytes, size_t count) {
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        // Pieces are limited to kOutputRoomBytes, so each one fits even the reserve buffer right
        // after a flush.
        const size_t piece = std::min(count, kOutputRoomBytes);
        std::memcpy(output_room(out, piece), next, piece);
        output_advance(out, piece);
        next += piece;
        count -= piece;
    }
}

bool output_finish(OutputFile& out) {
    output_flush(out);
    platform::FileHandle file = out.file;
    // Cleared first, so the destructor does not discard a file that has already been handed over.
    out.file = nullptr;
    // A full disk shows up in the writes or only when the file is closed; either way the file is
    // useless.
    if (out.failed) {
        platform::discard_output(file);
        return false;
    }
    return platform::finish_output(file);
}

bool output_finish_all(std::span<OutputFile* const> outputs) {
    bool written = true;
    for (OutputFile* out : outputs) {
        // Every output is flushed before any is finished, so one failed write removes them all.
        output_flush(*out);
        written = written && !out->failed;
    }
    if (!written) {
        for (OutputFile* out : outputs) {
            if (out->file != nullptr) {
                platform::discard_output(out->file);
                out->file = nullptr;
            }
        }
        return false;
    }
    bool finished = true;
    for (OutputFile* out : outputs) {
        // After the first failed finish, the outputs that remain are discarded, while those
        // already finished stay.
        if (!finished) {
            platform::discard_output(out->file);
            out->file = nullptr;
        } else {
            finished = output_finish(*out);
        }
    }
    return finished;
}

}  // namespace bitmap
