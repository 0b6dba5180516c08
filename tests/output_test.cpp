// The output side: where an output goes, the one plan of how it is written, and the output's life
// through the library (several outputs of one run, replacements and what they keep, copies into
// an existing file). The programs' runs over hostile surroundings are in image_files_test.cpp.
#include "output_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "output_path.h"
#include "output_plan.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "replace_linux.h"
#endif

using namespace test_support;

// Where a tool's output goes: beside the picture, under its file name with the tool's extension
// in place of its own. Only a "." in the file name starts its extension. On Linux a backslash is
// an ordinary character of a file name; on Windows it separates folders as "/" does, and so does
// a drive's ":". Both rule sets are checked on every system.
TEST(OutputPath, ExtensionReplacesTheFileNamesOwnOrIsAppended) {
    using bitmap::PathRules;
    struct Row {
        const char *source, *extension, *path, *stem;
        PathRules rules;
    };
    const std::vector<Row> rows = {
        {"logo.bmp", ".vhd", "logo.vhd", "logo", PathRules::posix},
        {"logo.bmp", ".vhd", "logo.vhd", "logo", PathRules::windows},
        {"img/my.logo.bmp", ".vhd", "img/my.logo.vhd", "my.logo", PathRules::posix},
        {"my.logo.bmp", ".raw", "my.logo.raw", "my.logo", PathRules::posix},
        {"logo", ".vhd", "logo.vhd", "logo", PathRules::posix},
        {"pic.", ".raw", "pic.raw", "pic", PathRules::posix},
        {"pic.", ".raw", "pic.raw", "pic", PathRules::windows},
        {".bmp", ".vhd", ".vhd", "", PathRules::posix},
        {"/abs/dir/pic_x.bmp", ".vhd", "/abs/dir/pic_x.vhd", "pic_x", PathRules::posix},
        {"/srv/old.files/pic", ".raw", "/srv/old.files/pic.raw", "pic", PathRules::posix},
        {"dir/", ".vhd", "dir/.vhd", "", PathRules::posix},
        {"john.doe/Pictures/logo", ".vhd", "john.doe/Pictures/logo.vhd", "logo", PathRules::posix},
        {"john.doe/Pictures/logo", ".raw", "john.doe/Pictures/logo.raw", "logo",
         PathRules::windows},
        {"../sub/logo", ".vhd", "../sub/logo.vhd", "logo", PathRules::posix},
        {"./logo", ".raw", "./logo.raw", "logo", PathRules::posix},
        {"..", ".vhd", "..vhd", ".", PathRules::posix},
        {"photos.old/logo", ".vhd", "photos.old/logo.vhd", "logo", PathRules::posix},
        {"photos.old\\logo", ".vhd", "photos.vhd", "photos", PathRules::posix},
        {"D:\\old.files\\pic", ".raw", "D:\\old.raw", "D:\\old", PathRules::posix},
        {"a\\b.bmp", ".vhd", "a\\b.vhd", "a\\b", PathRules::posix},
        {"C:logo.bmp", ".vhd", "C:logo.vhd", "C:logo", PathRules::posix},
        {"D:\\img\\logo.bmp", ".vhd", "D:\\img\\logo.vhd", "logo", PathRules::windows},
        {"photos.old\\logo", ".vhd", "photos.old\\logo.vhd", "logo", PathRules::windows},
        {"D:\\old.files\\pic", ".raw", "D:\\old.files\\pic.raw", "pic", PathRules::windows},
        {"C:\\Users\\first.last\\logo", ".vhd", "C:\\Users\\first.last\\logo.vhd", "logo",
         PathRules::windows},
        {"a.b\\c/d.e\\f", ".vhd", "a.b\\c/d.e\\f.vhd", "f", PathRules::windows},
        {".\\logo", ".vhd", ".\\logo.vhd", "logo", PathRules::windows},
        {"..\\sub\\logo", ".vhd", "..\\sub\\logo.vhd", "logo", PathRules::windows},
        {"C:logo.bmp", ".vhd", "C:logo.vhd", "logo", PathRules::windows},
        {"C:pic", ".raw", "C:pic.raw", "pic", PathRules::windows},
        {"C:.bmp", ".vhd", "C:.vhd", "", PathRules::windows},
        {"C:x.y", ".vhd", "C:x.vhd", "x", PathRules::windows},
        {"\\\\server\\share.old\\logo", ".vhd", "\\\\server\\share.old\\logo.vhd", "logo",
         PathRules::windows},
        {"\\\\?\\C:\\my.pics\\logo.bmp", ".vhd", "\\\\?\\C:\\my.pics\\logo.vhd", "logo",
         PathRules::windows},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.source) + " " + row.extension +
                     (row.rules == PathRules::windows ? " (Windows)" : " (Linux)"));
        const bitmap::OutputName name = bitmap::output_name(row.source, row.extension, row.rules);
        EXPECT_EQ(name.path, row.path);
        EXPECT_EQ(name.stem, row.stem);
    }
}

// The one decision of how an output is written, from the facts a platform gathers: every kind of
// path, the kernel's guards of shared folders kept even for root, and a picture that is its own
// output. Facts left out of a row are those of a free name in the runner's own folder.
TEST(OutputPlan, FactsMapToTheirPlan) {
    using A = bitmap::OutputAction;
    using R = bitmap::OutputRefusal;
    using K = bitmap::OutputKind;
    using O = bitmap::Owner;
    struct Row {
        const char* name;
        bitmap::OutputFacts facts;
        A action;
        R refusal = R::none;
        bool stage_in_folder = false;
    };
    const bitmap::LinkFacts others_link_in_tmp = {.owner = O::other, .in_shared_folder = true};
    const std::vector<Row> rows = {
        {"a new output", {}, A::publish_new},
        {"a new output in a folder the runner may not write", {.may_create = false}, A::refuse,
         R::may_not_create},
        {"the runner's file, one name", {.kind = K::regular}, A::replace_by_rename},
        {"the runner's file with a hard link", {.kind = K::regular, .hard_links = 2},
         A::copy_in_place, R::none, true},
        {"another user's writable file", {.kind = K::regular, .owner = O::other},
         A::copy_in_place, R::none, true},
        {"another user's file, as root", {.kind = K::regular, .owner = O::other, .privileged = true},
         A::replace_by_rename},
        {"a file with a hard link, as root",
         {.kind = K::regular, .hard_links = 3, .privileged = true}, A::copy_in_place, R::none,
         true},
        {"the runner's file in a folder they may not write",
         {.kind = K::regular, .may_create = false}, A::copy_in_place, R::none, false},
        {"a file the runner may not write", {.kind = K::regular, .writable = false}, A::refuse,
         R::not_writable},
        {"a FIFO", {.kind = K::fifo, .owner = O::other}, A::write_directly},
        {"a device", {.kind = K::device, .owner = O::other, .folder_shared = true},
         A::write_directly},
        {"a folder", {.kind = K::directory}, A::refuse, R::is_folder},
        {"a socket", {.kind = K::other}, A::refuse, R::not_a_file},
        {"a path that cannot be looked at", {.kind = K::unreachable}, A::refuse, R::unreachable},
        // fs.protected_symlinks: a link is followed in a sticky world-writable folder only when
        // it is the runner's or the folder owner's.
        {"the runner's link in a shared folder",
         {.kind = K::regular, .links = {{.owner = O::runner, .in_shared_folder = true}}},
         A::replace_by_rename},
        {"the folder owner's link in a shared folder",
         {.kind = K::none, .links = {{.owner = O::folder_owner, .in_shared_folder = true}}},
         A::publish_new},
        {"another user's link in a shared folder, as root",
         {.kind = K::regular, .links = {others_link_in_tmp}, .privileged = true}, A::refuse,
         R::guarded_link},
        {"another user's link to nothing in a shared folder",
         {.kind = K::none, .links = {others_link_in_tmp}}, A::refuse, R::guarded_link},
        {"another user's link in a sticky folder that is not world-writable",
         {.kind = K::regular, .links = {{.owner = O::other, .in_shared_folder = false}}},
         A::replace_by_rename},
        {"a chain whose second link is another user's in a shared folder",
         {.kind = K::regular, .links = {{}, others_link_in_tmp}}, A::refuse, R::guarded_link},
        // fs.protected_regular: another user's file in a sticky world-writable folder is neither
        // replaced nor written, even by root; the folder owner's is.
        {"another user's file in a shared folder, as root",
         {.kind = K::regular,
          .owner = O::other,
          .folder_sticky = true,
          .folder_shared = true,
          .privileged = true},
         A::refuse, R::guarded_file},
        {"the folder owner's file in a shared folder",
         {.kind = K::regular, .owner = O::folder_owner, .folder_sticky = true,
          .folder_shared = true},
         A::copy_in_place, R::none, true},
        {"the runner's own file in a shared folder",
         {.kind = K::regular, .folder_sticky = true, .folder_shared = true},
         A::replace_by_rename},
        // A picture that is its own output is replaced whole, or refused before any work.
        {"the picture", {.kind = K::regular, .hard_links = 2, .is_picture = true},
         A::replace_by_rename},
        {"the picture, read-only", {.kind = K::regular, .writable = false, .is_picture = true},
         A::refuse, R::not_writable},
        {"the picture in a folder the runner may not write",
         {.kind = K::regular, .is_picture = true, .may_create = false}, A::refuse,
         R::may_not_create},
        {"another user's picture in a sticky folder",
         {.kind = K::regular, .owner = O::other, .is_picture = true, .folder_sticky = true},
         A::refuse, R::sticky_folder},
        {"another user's picture in a sticky folder, as root",
         {.kind = K::regular,
          .owner = O::other,
          .is_picture = true,
          .folder_sticky = true,
          .privileged = true},
         A::replace_by_rename},
        {"another user's picture in a shared folder, as root",
         {.kind = K::regular,
          .owner = O::other,
          .is_picture = true,
          .folder_sticky = true,
          .folder_shared = true,
          .privileged = true},
         A::refuse, R::guarded_file},
        {"a FIFO that is the picture", {.kind = K::fifo, .is_picture = true}, A::refuse,
         R::not_a_file},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bitmap::OutputPlan plan = bitmap::plan_output(row.facts);
        EXPECT_EQ(plan.action, row.action);
        EXPECT_EQ(plan.refusal, row.refusal);
        if (row.action == A::copy_in_place) {
            EXPECT_EQ(plan.stage_in_folder, row.stage_in_folder);
        }
    }
}

#ifndef _WIN32

namespace {

// The stand-in for fsetxattr that fails for user.* attributes, as a file system that keeps none
// of them would.
int refuse_user_attributes(int fd, const char* name, const void* value, size_t size, int flags) {
    if (std::strncmp(name, "user.", 5) == 0) {
        errno = ENOTSUP;
        return -1;
    }
    return fsetxattr(fd, name, value, size, flags);
}

ino_t inode_of(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::string attribute(const std::string& path, const char* name) {
    char value[64];
    const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? "(none)" : std::string(value, static_cast<size_t>(size));
}

}  // namespace

// Several outputs of one run: each is completed (written, stored, its attributes carried over)
// before any is published, and when one fails none is: the old files stay as they were, and
// nothing the run made is left. An existing output is replaced by a new file that keeps its
// attributes, except one with other names (hard links), which is written in place; a user.*
// attribute that cannot be carried over is the attributes' failure, not a write's.
TEST(OutputFiles, OutputsArePublishedTogetherOnlyWhenAllAreComplete) {
    struct Row {
        const char* name;
        bool first_exists;
        bool second_exists;
        bool second_has_user_attribute;
        bool second_has_another_link;
        bool refuse_user_attributes;
        bool published;
        bitmap::OutputFailure second_failure;
    };
    using F = bitmap::OutputFailure;
    const std::vector<Row> rows = {
        {"two new outputs", false, false, false, false, false, true, F::none},
        {"two replaced outputs, attributes kept", true, true, true, false, false, true, F::none},
        {"an attribute that cannot be carried over", true, true, true, false, true, false,
         F::attributes},
        {"a new output beside one that fails", false, true, true, false, true, false,
         F::attributes},
        {"an output with another link is written in place", true, true, false, true, false, true,
         F::none},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        const std::string first = dir / "pic.raw";
        const std::string second = dir / "pic.preview.bmp";
        std::vector<std::string> names_before;
        if (row.first_exists) {
            write_file(first, "old first");
        }
        if (row.second_exists) {
            write_file(second, "old second");
            chmod(second.c_str(), 0640);
            if (row.second_has_user_attribute) {
                ASSERT_EQ(setxattr(second.c_str(), "user.origin", "camera", 6, 0), 0);
            }
            if (row.second_has_another_link) {
                ASSERT_EQ(link(second.c_str(), (dir / "other-name").c_str()), 0);
            }
        }
        const std::vector<std::string> before = names_in(dir.path);
        const ino_t second_inode = inode_of(second);
        bitmap::platform::set_attribute =
            row.refuse_user_attributes ? refuse_user_attributes : fsetxattr;
        bitmap::OutputFile out_first;
        bitmap::OutputFile out_second;
        ASSERT_TRUE(bitmap::output_open(out_first, first, bitmap::OutputMode::binary, {}));
        ASSERT_TRUE(bitmap::output_open(out_second, second, bitmap::OutputMode::binary, {}));
        bitmap::output_write(out_first, std::string(300000, 'a'));
        bitmap::output_write(out_second, std::string("new second"));
        bitmap::OutputFile* const outputs[] = {&out_first, &out_second};
        const bool published = bitmap::output_finish_all(outputs);
        bitmap::platform::set_attribute = fsetxattr;

        EXPECT_EQ(published, row.published);
        EXPECT_EQ(out_second.failure, row.second_failure);
        if (!row.published) {
            EXPECT_EQ(out_first.failure, F::withdrawn);
            EXPECT_EQ(names_in(dir.path), before) << "a file of the run is left";
            if (row.first_exists) {
                EXPECT_EQ(read_file(first), "old first");
            }
            EXPECT_EQ(read_file(second), "old second");
            EXPECT_EQ(attribute(second, "user.origin"), "camera");
            continue;
        }
        EXPECT_EQ(read_file(first), std::string(300000, 'a'));
        EXPECT_EQ(read_file(second), "new second");
        std::vector<std::string> after = before;
        for (const char* name : {"pic.raw", "pic.preview.bmp"}) {
            if (std::find(after.begin(), after.end(), name) == after.end()) {
                after.push_back(name);
            }
        }
        std::sort(after.begin(), after.end());
        EXPECT_EQ(names_in(dir.path), after);
        if (row.second_exists) {
            struct stat info {};
            stat(second.c_str(), &info);
            EXPECT_EQ(info.st_mode & 07777, 0640u);
            EXPECT_EQ(attribute(second, "user.origin"),
                      row.second_has_user_attribute ? "camera" : "(none)");
            EXPECT_EQ(inode_of(second) == second_inode, row.second_has_another_link)
                << "replaced where it should be written in place, or the other way round";
        }
        if (row.second_has_another_link) {
            EXPECT_EQ(read_file(dir / "other-name"), "new second");
        }
    }
}

// The kernel drops a file capability on any write, and so must a replacement, of the picture
// itself or of an older output: the new content never runs with the capability given to the old.
TEST(OutputFiles, ReplacementCarriesNoCapabilityOfTheOldContent) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "setting a file capability needs root";
    }
    for (const bool own_picture : {true, false}) {
        SCOPED_TRACE(own_picture ? "the picture itself" : "an older output");
        ScratchDir dir;
        const std::string path = dir / "pic.raw";
        write_file(path, "old");
        // cap_net_raw=ep, as setcap writes it: revision 2 with the effective bit, then the
        // permitted and inheritable sets.
        const uint32_t capability[5] = {0x02000001, 1u << 13, 0, 0, 0};
        if (setxattr(path.c_str(), "security.capability", capability, sizeof capability, 0) != 0) {
            GTEST_SKIP() << "this file system keeps no file capabilities";
        }
        ASSERT_EQ(setxattr(path.c_str(), "user.origin", "camera", 6, 0), 0);
        const bitmap::platform::FileIdentity source = own_picture
                                                          ? bitmap::platform::identity_of_path(path)
                                                          : bitmap::platform::FileIdentity{};
        bitmap::OutputFile out;
        ASSERT_TRUE(bitmap::output_open(out, path, bitmap::OutputMode::binary, source));
        bitmap::output_write(out, std::string("new"));
        ASSERT_TRUE(bitmap::output_finish(out));
        EXPECT_EQ(read_file(path), "new");
        EXPECT_EQ(getxattr(path.c_str(), "security.capability", nullptr, 0), -1);
        EXPECT_EQ(attribute(path, "user.origin"), "camera");
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"pic.raw"});
    }
}

#endif
