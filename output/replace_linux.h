// Replacement and attributes on Linux: the names beside an output, the runner's privilege, and
// what a new file carries over from the old one it replaces.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace bitmap::platform {

// The folder of a path, "." when it names none.
std::string folder_of(const std::string& path);
// A name beside `path` for a hidden file: "." and its name (shortened when long) and "."; the
// caller adds what makes it unique.
std::string hidden_name_beside(const std::string& path);

// Whether the runner may give files to other users and override file owners' rights (root):
// CAP_CHOWN and CAP_FOWNER.
bool runner_is_privileged();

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
