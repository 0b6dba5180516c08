#include "output_plan.h"

namespace bitmap {

namespace {

OutputPlan refused(OutputRefusal refusal) {
    return {.action = OutputAction::refuse, .refusal = refusal};
}

// The kernel's guards of a sticky world-writable folder (fs.protected_symlinks and
// fs.protected_regular), kept by the tool itself: it looks links up and renames files on its
// own, where the kernel's checks of an open never apply. A link there is followed only when it
// is the runner's or the folder owner's; another user's file there is neither replaced nor
// written, even by root, who could otherwise be made to overwrite what a user planted.
OutputRefusal guard_of_shared_folders(const OutputFacts& facts) {
    for (const LinkFacts& link : facts.links) {
        if (link.in_shared_folder && link.owner == Owner::other) {
            return OutputRefusal::guarded_link;
        }
    }
    if (facts.kind == OutputKind::regular && facts.folder_shared && facts.owner == Owner::other) {
        return OutputRefusal::guarded_file;
    }
    return OutputRefusal::none;
}

// A picture that is its own output is read while the output is written: it is replaced by a new
// file, never written in place, and refused before any work when its user could not replace it.
// Another name of it (a hard link) keeps the old picture.
OutputPlan plan_for_picture(const OutputFacts& facts) {
    if (facts.kind != OutputKind::regular) {
        return refused(OutputRefusal::not_a_file);
    }
    if (!facts.writable) {
        return refused(OutputRefusal::not_writable);
    }
    if (!facts.may_create) {
        return refused(OutputRefusal::may_not_create);
    }
    if (facts.folder_sticky && facts.owner != Owner::runner && !facts.privileged) {
        return refused(OutputRefusal::sticky_folder);
    }
    return {.action = OutputAction::replace_by_rename};
}

// An existing ordinary file is replaced by a rename only where that keeps what others rely on:
// the runner owns it (or may give it back to its owner) and it has no other name. Otherwise it
// keeps its identity, and the complete output is copied into it.
OutputPlan plan_for_existing_file(const OutputFacts& facts) {
    if (!facts.writable) {
        return refused(OutputRefusal::not_writable);
    }
    const bool keeps_owner = facts.owner == Owner::runner || facts.privileged;
    if (facts.may_create && keeps_owner && facts.hard_links == 1) {
        return {.action = OutputAction::replace_by_rename};
    }
    return {.action = OutputAction::copy_in_place, .stage_in_folder = facts.may_create};
}

}  // namespace

OutputPlan plan_output(const OutputFacts& facts) {
    if (facts.kind == OutputKind::unreachable) {
        return refused(OutputRefusal::unreachable);
    }
    if (const OutputRefusal guard = guard_of_shared_folders(facts); guard != OutputRefusal::none) {
        return refused(guard);
    }
    if (facts.is_picture) {
        return plan_for_picture(facts);
    }
    switch (facts.kind) {
    case OutputKind::none:
        return facts.may_create ? OutputPlan{.action = OutputAction::publish_new}
                                : refused(OutputRefusal::may_not_create);
    case OutputKind::regular:
        return plan_for_existing_file(facts);
    case OutputKind::fifo:
    case OutputKind::device:
        return {.action = OutputAction::write_directly};
    case OutputKind::directory:
        return refused(OutputRefusal::is_folder);
    case OutputKind::other:
    case OutputKind::unreachable:
        break;
    }
    return refused(OutputRefusal::not_a_file);
}

}  // namespace bitmap
