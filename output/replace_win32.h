// Replacement on Windows: a complete new file put in the place of the old one, and what it
// keeps of the old file.
#pragma once

#include <windows.h>

#include <string>

namespace bitmap::platform {

// The flags a replacement keeps of the old file, given to it as it is made (its access control
// list is carried over by carry_access_over).
inline constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                         FILE_ATTRIBUTE_ARCHIVE |
                                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Sets or clears the deletion mark of the file `handle` has open with delete access: a marked
// file is deleted by the system when its last handle closes, however its process ends.
bool set_delete_pending(HANDLE handle, bool pending);

// Gives the file that `handle` has open (with delete access) the name `path`, in place of any
// file of that name when `replace` is true.
bool rename_open_file(HANDLE handle, const std::string& path, bool replace);

// Puts the complete new file in the place of the file `target` names. Windows puts no file in
// the place of one that is open, and a picture that is its own output is still open for
// reading; opened shared for deletion, it can be renamed aside, under its name with the process
// id and ".old", while the new file takes its name. The old file is then marked for deletion and
// goes when its last handle closes, at the latest when the process ends. Should the new file not
// take its place, the old one is given its name back.
bool put_in_place(HANDLE replacement, const std::string& target);

// Gives the new file (open with WRITE_DAC) the old file's access control list, and whether it is
// protected from the folder's inherited entries. Its owner stays the runner: only a privileged
// user may give a file away. A volume that keeps no security (FAT) has nothing to carry over.
// False when the list cannot be set.
bool carry_access_over(const std::string& old, HANDLE replacement);

}  // namespace bitmap::platform
