// Replacement on Windows: a complete new file put in the place of the old one, and what it
// keeps of the old file, through the system's file information and security calls.
#include "replace_win32.h"

// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>

#include "path_win32.h"

namespace bitmap::platform {

// put_in_place sets this on the old file once it is renamed aside; passing false clears the mark.
bool set_delete_pending(HANDLE handle, bool pending) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = pending ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

bool rename_open_file(HANDLE handle, const std::string& path, bool replace) {
    const std::wstring name = wide(path);
    const size_t name_bytes = name.size() * sizeof(wchar_t);
    // The structure ends in the first character of the name; the rest, and a closing zero,
    // follow it.
    std::string storage(sizeof(FILE_RENAME_INFO) + name_bytes, '\0');
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    // The length is in bytes without the closing zero: "a.vhd" is 5 wide characters, 10 bytes, and
    // the zero-filled storage holds the terminator after them.
    rename->FileNameLength = static_cast<DWORD>(name_bytes);
    std::copy(name.begin(), name.end(), rename->FileName);
    return SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                      static_cast<DWORD>(storage.size())) != 0;
}

bool put_in_place(HANDLE replacement, const std::string& target) {
    // A replacing rename is tried first; it fails while the target is still open, as when the
    // picture is its own output.
    if (rename_open_file(replacement, target, true)) {
        return true;
    }
    HANDLE old = CreateFileW(wide(target).c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (old == INVALID_HANDLE_VALUE) {
        return false;
    }
    // With target "pic.vhd" and process 1234, the old file moves to "pic.vhd.1234.old".
    const std::string aside = target + "." + std::to_string(GetCurrentProcessId()) + ".old";
    bool placed = false;
    if (rename_open_file(old, aside, false)) {
        placed = rename_open_file(replacement, target, false);
        // If the mark cannot be set, the old file is deleted by its new name; if the new file did
        // not take the target's name, the old one gets it back.
        if (placed && !set_delete_pending(old, true)) {
            DeleteFileW(wide(aside).c_str());
        } else if (!placed) {
            rename_open_file(old, target, false);
        }
    }
    CloseHandle(old);
    return placed;
}

bool carry_access_over(const std::string& old, HANDLE replacement) {
    PACL access = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Any failure to read the old file's list counts as nothing to carry over, not as a failure.
    if (GetNamedSecurityInfoW(wide(old).c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, &access, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
        return true;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    // The old descriptor's control bits pick the protected or unprotected flag, so the new file
    // takes inherited entries only where the old one did.
    const SECURITY_INFORMATION which =
        DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0
                                         ? PROTECTED_DACL_SECURITY_INFORMATION
                                         : UNPROTECTED_DACL_SECURITY_INFORMATION);
    const DWORD set = access == nullptr ? ERROR_SUCCESS
                                        : SetSecurityInfo(replacement, SE_FILE_OBJECT, which,
                                                          nullptr, nullptr, access, nullptr);
    // The list points into the descriptor, so the descriptor is freed only after the list has been
    // set.
    LocalFree(descriptor);
    return set == ERROR_SUCCESS;
}

}  // namespace bitmap::platform
