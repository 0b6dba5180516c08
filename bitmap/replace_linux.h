// Replacement and attributes on Linux: whether a run may put a new file in the place of an
// existing one, and what the new file carries over from the old.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace bitmap::platform {

// The path with its links resolved, so that a replacement lands beside the real file and the
// link keeps pointing at it. A path that cannot be resolved is used as given.
std::string real_path(const std::string& path);
// The folder of a path, "." when it names none.
std::string folder_of(const std::string& path);
// A name beside `real` for a hidden file: "." and its name (shortened when long) and "."; the
// caller adds what makes it unique.
std::string hidden_name_beside(const std::string& real);

// Why this user may not put a new file in the place of the picture `real` (links resolved), as
// an errno value, or 0 when they may. Asked before any work, so that a run that could never
// complete is refused at once. Renaming over a file needs no permission on the file itself; the
// replacement is held to what writing the picture in place would need, and to what removing it
// from its folder needs: a folder the user may write, and in a folder whose sticky bit is set
// (/tmp), the picture or the folder their own.
int replace_refusal(const std::string& real, const struct stat& picture);

// Whether an existing output `info` is replaced by a new file rather than written in place: only
// where a rename keeps what others rely on. The runner owns it (or is root), so that its owner
// stays; it has one link, so that no other name of it keeps the old content.
bool replace_by_rename(const struct stat& info);

// Gives the new file `fd` what the old file `old` had that its content does not decide: every
// extended attribute the runner can read (the access control list, user.*, trusted.* as root, a
// security label), except security.capability, security.ima and security.evm, which belong to
// the old content; the owner and group as far as the system allows; the mode, the set-user and
// set-group bits only where the owner and group were kept. False when an attribute cannot be
// carried over.
bool carry_attributes_over(const std::string& old, int fd);

// The call that sets an attribute on the new file: fsetxattr, or a test's stand-in that fails
// where the test wants a fault.
using SetAttribute = int (*)(int fd, const char* name, const void* value, size_t size, int flags);
extern SetAttribute set_attribute;

}  // namespace bitmap::platform
