// What the Windows files of the picture readers and of the output side (output/) share: paths as
// the system's wide calls take them, and a file's identity from its handle. Paths arrive in the
// code page of the command line (UTF-8 where the programs' manifest is honoured) and go to the
// system through its wide calls, which take paths as long as the system allows; the ANSI calls
// stop at 260 characters, even with "\\?\".
#pragma once

#include <windows.h>

#include <string>

#include "file_platform.h"

namespace bitmap::platform {

// Every file is opened so that others may read, write, rename and delete it meanwhile, as on
// Linux: in particular, the picture being read can be replaced by the tool's own output.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A path in the command line's code page as the wide calls take it, and back.
std::wstring wide(const std::string& path);
std::string narrow(const std::wstring& path);

FileIdentity identity_of_handle(HANDLE handle);

}  // namespace bitmap::platform
