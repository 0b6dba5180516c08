// How an output is written, decided once for every platform: each platform gathers the facts
// about the output's path into an OutputFacts record (output_platform.h), plan_output maps them
// to a plan, and the platform carries the plan out. What each plan promises is said in
// output_file.h.
#pragma once

#include <vector>

namespace bitmap {

// What the output's path names, links followed.
enum class OutputKind {
    none,         // nothing: the output is new
    regular,      // an ordinary file
    fifo,         // a named pipe
    device,       // a character or block device
    directory,    // a folder
    other,        // a socket, or what the system cannot write as a file
    unreachable,  // the path cannot be looked at (a folder missing or unreadable, a loop of links);
                  // the platform keeps the system's error
};

// Whose a file or link is, as the kernel's guards of shared folders see it: the runner's, the
// folder owner's (and not the runner's), or another user's.
enum class Owner {
    runner,
    folder_owner,
    other,
};

// A symbolic link on the way to the output's file.
struct LinkFacts {
    Owner owner = Owner::runner;
    // Its folder is sticky and world-writable (/tmp): a folder where anyone may plant a link.
    bool in_shared_folder = false;
};

struct OutputFacts {
    OutputKind kind = OutputKind::none;
    // The symbolic links the path goes through to its file, in order; empty when it names the
    // file itself.
    std::vector<LinkFacts> links = {};
    // Of an existing file:
    Owner owner = Owner::runner;
    unsigned hard_links = 1;  // its names, this one included
    bool writable = true;     // the runner may write it
    bool is_picture = false;  // it is the very file the picture is read from
    // Of the folder that holds (or is to hold) the file:
    bool may_create = true;          // the runner may make and remove names in it
    bool folder_sticky = false;      // only owners may remove names in it
    bool folder_shared = false;      // sticky and world-writable
    // The runner may give files to other users and override file owners (root).
    bool privileged = false;
};

enum class OutputAction {
    publish_new,        // written unnamed, then linked under the free name
    replace_by_rename,  // written unnamed, then renamed over the old file, keeping its attributes
    copy_in_place,      // written whole aside, then copied into the old file, which keeps its
                        // identity (its other names, its owner)
    write_directly,     // a FIFO or device, written as it is
    refuse,
};

// Why an output is refused; each platform turns it into its own error code.
enum class OutputRefusal {
    none,
    unreachable,     // the path cannot be looked at: the system's own error
    is_folder,       // a folder is never written over
    not_a_file,      // a socket; or, for a picture that is its own output, a FIFO or device,
                     // which is never replaced by a file
    not_writable,    // the runner may not write the file
    may_not_create,  // a new file, or a replacement, in a folder the runner may not write
    guarded_link,    // a link another user planted in a shared folder (fs.protected_symlinks)
    guarded_file,    // another user's file in a shared folder (fs.protected_regular)
    sticky_folder,   // another user's picture in a sticky folder, which only they may remove
};

struct OutputPlan {
    OutputAction action = OutputAction::refuse;
    OutputRefusal refusal = OutputRefusal::none;
    // For copy_in_place: whether the whole output is written aside in the file's own folder; when
    // the runner may not create a file there, it goes to the temporary folder.
    bool stage_in_folder = false;
};

OutputPlan plan_output(const OutputFacts& facts);

}  // namespace bitmap
