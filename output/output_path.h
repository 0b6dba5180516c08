// Where an image tool puts what it makes of a picture: beside the picture, under the picture's
// file name with the tool's extension in place of the picture's own.
#pragma once

#include <string>

namespace bitmap {

// What ends the folders of a path. On Linux only "/": a backslash is an ordinary character of a
// file name there. On Windows "/" and "\", and the ":" of a drive ("C:logo" is the file logo in
// the current folder of drive C:).
enum class PathRules {
    posix,
    windows,
};

#ifdef _WIN32
inline constexpr PathRules kSystemPathRules = PathRules::windows;
#else
inline constexpr PathRules kSystemPathRules = PathRules::posix;
#endif

struct OutputName {
    std::string path;  // the source path with its extension replaced by the tool's
    std::string stem;  // the file name without its folders and extension; may be empty
};

// Only a "." in the file name (the text after the folders) starts its extension, so that a
// folder such as john.doe/ or ../ never cuts the path: logo.bmp and logo. lose ".bmp" and ".",
// photos.old/logo keeps its whole text. `extension` (".vhd", ".raw") is then appended.
OutputName output_name(const std::string& source_path, const std::string& extension,
                       PathRules rules = kSystemPathRules);

}  // namespace bitmap
