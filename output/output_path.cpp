/*
 * Turns a picture's path into the output path and its bare file name: file_name_start finds where
 * the name begins under the given rules, and output_name drops an extension only when its dot lies
 * inside that name.
 */
#include "output_path.h"

namespace bitmap {

namespace {

bool is_drive_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Where the file name begins: after the last folder separator, or at the start.
size_t file_name_start(const std::string& path, PathRules rules) {
    if (rules == PathRules::posix) {
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? 0 : slash + 1;
    }
    const size_t separator = path.find_last_of("/\\");
    if (separator != std::string::npos) {
        return separator + 1;
    }
    // With no separator, "C:logo.bmp" names logo.bmp on drive C:, so the name starts at 2.
    return path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':' ? 2 : 0;
}

}  // namespace

OutputName output_name(const std::string& source_path, const std::string& extension,
                       PathRules rules) {
    const size_t name_start = file_name_start(source_path, rules);
    const size_t dot = source_path.rfind('.');
    // For "photos.old/logo" the dot is at 6 and the name starts at 11, so the whole text is kept.
    const size_t name_end =
        dot != std::string::npos && dot >= name_start ? dot : source_path.size();
    // ".bmp" gives an empty stem and a path that is the extension alone.
    return {source_path.substr(0, name_end) + extension,
            source_path.substr(name_start, name_end - name_start)};
}

}  // namespace bitmap
