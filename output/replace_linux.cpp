// Replacement and attributes on Linux: what a new file carries over from the old one it
// replaces, through the extended attribute calls.
#include "replace_linux.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bitmap::platform {

SetAttribute set_attribute = fsetxattr;

namespace {

// A file name holds at most 255 bytes; a hidden name adds up to 30 to the name it stands beside.
constexpr size_t kLongestTemporaryStem = 200;

// A file capability, an integrity measure and its signature were given to the old content: the
// kernel drops a capability on any write, and the others would not match the new bytes.
bool belongs_to_the_content(const std::string& name) {
    return name == "security.capability" || name == "security.ima" || name == "security.evm";
}

// The names of a file's extended attributes; false when they cannot be read.
bool attribute_names(int fd, const char* path, std::vector<std::string>* names) {
    std::vector<char> list;
    for (;;) {
        const ssize_t size = path ? listxattr(path, nullptr, 0) : flistxattr(fd, nullptr, 0);
        if (size < 0) {
            // A file system without extended attributes has none to carry over.
            return errno == ENOTSUP;
        }
        list.resize(static_cast<size_t>(size));
        const ssize_t got = path ? listxattr(path, list.data(), list.size())
                                 : flistxattr(fd, list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE) {  // attributes added meanwhile: ask again
            return false;
        }
    }
    for (size_t start = 0; start < list.size();) {
        const std::string name = list.data() + start;
        start += name.size() + 1;
        names->push_back(name);
    }
    return true;
}

// The value of an attribute; false when there is none (any more) or it cannot be read.
bool attribute_value(int fd, const char* path, const std::string& name, std::string* value) {
    for (;;) {
        const ssize_t size = path ? getxattr(path, name.c_str(), nullptr, 0)
                                  : fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) {
            return false;
        }
        value->resize(static_cast<size_t>(size));
        const ssize_t got = path ? getxattr(path, name.c_str(), value->data(), value->size())
                                 : fgetxattr(fd, name.c_str(), value->data(), value->size());
        if (got >= 0) {
            value->resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
}

// Gives the new file exactly the old one's extended attributes but those of its content: those
// the old one has are set, unless the new file has them already with the same value (a security
// label the system gave it); those it lacks (an ACL inherited from the folder's default) are
// removed.
bool copy_attributes(const std::string& picture, int fd) {
    std::vector<std::string> wanted;
    std::vector<std::string> present;
    if (!attribute_names(-1, picture.c_str(), &wanted) || !attribute_names(fd, nullptr, &present)) {
        return false;
    }
    for (const std::string& name : present) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() &&
            fremovexattr(fd, name.c_str()) != 0) {
            return false;
        }
    }
    for (const std::string& name : wanted) {
        if (belongs_to_the_content(name)) {
            continue;
        }
        std::string value;
        std::string current;
        if (!attribute_value(-1, picture.c_str(), name, &value)) {
            if (errno == ENODATA) {
                continue;  // removed from the picture meanwhile
            }
            return false;
        }
        if (attribute_value(fd, nullptr, name, &current) && current == value) {
            continue;
        }
        if (set_attribute(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string hidden_name_beside(const std::string& path) {
    const std::string folder = folder_of(path);
    const size_t slash = path.rfind('/');
    return folder + "/." + path.substr(slash + 1, kLongestTemporaryStem) + ".";
}

bool runner_is_privileged() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    auto has = [&](int capability) {
        return (data[CAP_TO_INDEX(capability)].effective & CAP_TO_MASK(capability)) != 0;
    };
    return syscall(SYS_capget, &header, data) == 0 && has(CAP_CHOWN) && has(CAP_FOWNER);
}

// The old file's owner and group, as far as the system allows (only a privileged user may give
// a file away, and anyone else only to a group they belong to), then its attributes (false when
// they cannot be carried over), then its mode: last, since a change of owner, of the ACL or a
// write clears the set-user and set-group bits. A bit whose owner or group could not be kept is
// not carried over: it would run the file as the user who replaced it.
bool carry_attributes_over(const std::string& old, int fd) {
    struct stat info {};
    if (stat(old.c_str(), &info) != 0) {
        return false;
    }
    const bool owner_kept = fchown(fd, info.st_uid, info.st_gid) == 0;
    const bool group_kept = owner_kept || fchown(fd, static_cast<uid_t>(-1), info.st_gid) == 0;
    if (!copy_attributes(old, fd)) {
        return false;
    }
    mode_t mode = info.st_mode & 07777;
    if (!owner_kept) {
        mode &= static_cast<mode_t>(~S_ISUID);
    }
    if (!group_kept) {
        mode &= static_cast<mode_t>(~S_ISGID);
    }
    // As far as the file system allows, as the owner: a FAT file system holds no modes of its own
    // and refuses any but its mount's.
    fchmod(fd, mode);
    return true;
}

}  // namespace bitmap::platform
