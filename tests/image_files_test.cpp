// The image tools' sources and outputs as hostile surroundings present them: sources that never
// end, claim pictures far bigger than they hold, or keep their writer open; and runs whose output
// is the very file they read, failing halfway on a full disk or a file-size limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "test_support.h"

using namespace test_support;

namespace {

// A limit for runs that could hang; under qemu-user the programs take several times as long.
#ifdef TOOLKIT_QEMU_USER
constexpr int kTimeLimitSeconds = 300;
#else
constexpr int kTimeLimitSeconds = 60;
#endif

// The whole address space a run may use: far below what a picture the header claims would
// need, far above what streaming its rows needs. Under qemu-user an address-space limit would
// bind QEMU itself, whose translations need more than that; there the program gets an address
// space of that size from QEMU instead (QEMU_RESERVED_VA). Two kinds of build run without the
// limit: sanitizer builds, which reserve terabytes of address space for themselves, and 32-bit
// ARM under qemu-user, where QEMU 7.2 aborts with any reserved size below the 4 GiB it gives by
// default and the JIT buffer it sizes by this machine's memory counts against any rlimit.
constexpr long long kAddressSpaceLimit = 64ll << 20;
#if defined(TOOLKIT_SANITIZE) || (defined(TOOLKIT_QEMU_USER) && defined(__arm__))
constexpr bool kRunsWithinAddressLimit = false;
#else
constexpr bool kRunsWithinAddressLimit = true;
#endif

std::vector<std::string> within_address_limit(const std::vector<std::string>& argv) {
    if (!kRunsWithinAddressLimit) {
        return argv;
    }
#ifdef TOOLKIT_QEMU_USER
    return run_through({"env", "QEMU_RESERVED_VA=" + std::to_string(kAddressSpaceLimit)}, argv);
#else
    return run_through({"prlimit", "--as=" + std::to_string(kAddressSpaceLimit), "--"}, argv);
#endif
}

struct ImageTool {
    std::string exe;
    std::string banner;
    std::string extension;
    std::vector<std::string> options;  // pelvane in monochrome mode: the shortest package
    std::string success(const std::string& source) const {
        if (extension == ".vhd") {
            return banner + "\ndone ...\n";
        }
        return banner + "\nsource: " + source + "\ndest.:  " + source.substr(0, source.rfind('.')) +
               ".raw\n\n";
    }
    std::string invalid_bitmap() const {
        if (extension == ".vhd") {
            return banner + kPelvaneUsage +
                   "Error - opening image failed with exception:\n\"Bitmap image is not "
                   "valid\"\n\n";
        }
        return banner +
               "\nError - opening bitmap failed with exception:\n\"Bitmap image is not valid\"\n\n";
    }
    std::string cannot_create() const {
        if (extension == ".vhd") {
            return banner + kPelvaneUsage + "Error - creating destination file failed!\n\n";
        }
        return banner + "\nError - can't create destination file!\n\n";
    }
    std::string write_failed() const {
        if (extension == ".vhd") {
            return banner + kPelvaneUsage + "Error - writing destination file failed!\n\n";
        }
        return banner + "\nsource: pic.raw\nError - can't write destination file!\n\n";
    }
};

std::vector<ImageTool> image_tools() {
    return {
        {PELVANE_EXE, kPelvaneBanner, ".vhd", {}},
        {QUORVET_EXE, kQuorvetBanner, ".raw", {}},
    };
}

std::vector<std::string> command(const ImageTool& tool, const std::string& source) {
    std::vector<std::string> argv = {tool.exe, source};
    argv.insert(argv.end(), tool.options.begin(), tool.options.end());
    return argv;
}

bool is_symlink(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

mode_t mode_of(const std::string& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// The names in a folder, sorted, without "." and "..".
std::string listing(const std::string& folder) {
    RunResult ls = run_program({"ls", "-A", folder});
    return ls.output;
}

}  // namespace

TEST(ImageSources, HostileSourcesEndAtOnceOrConvertInLittleMemory) {
    ScratchDir dir;
    const Picture dot = {{0x10, 0x20, 0x30}};
    write_file(dir / "tail.bmp", make_bmp(1, 1, dot));
    ASSERT_EQ(truncate((dir / "tail.bmp").c_str(), int64_t{30} << 30), 0);
    ASSERT_EQ(symlink("/dev/urandom", (dir / "random.bmp").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir / "zero.bmp").c_str()), 0);
    // 54 bytes that claim one row of 100 million pixels: 300 MB of rows, all missing.
    write_file(dir / "wide.bmp", make_bmp_header(100000000, 1, 24));
    for (const char* extension : {".vhd", ".raw"}) {
        ASSERT_EQ(symlink("/dev/null", (dir / (std::string("wide") + extension)).c_str()), 0);
    }
    struct Row {
        const char* name;
        std::string source;
        bool converts;
    };
    const std::vector<Row> rows = {
        {"1x1 picture with a 30 GiB sparse tail", "tail.bmp", true},
        {"/dev/urandom", "random.bmp", false},
        {"/dev/zero", "zero.bmp", false},
        {"100,000,000x1 claimed by 54 bytes, output to /dev/null", "wide.bmp", true},
    };
    for (const ImageTool& tool : image_tools()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(tool.exe + ": " + row.name);
            RunResult result = run_program(within_address_limit(command(tool, row.source)),
                                           dir.path, kTimeLimitSeconds);
            EXPECT_EQ(result.status, row.converts ? 0 : 1);
            EXPECT_EQ(result.output,
                      row.converts ? tool.success(row.source) : tool.invalid_bitmap());
        }
        const std::string tail_output = read_file(dir / ("tail" + tool.extension));
        if (tool.extension == ".raw") {
            EXPECT_EQ(tail_output, std::string("\x06\x11", 2));
        } else {
            EXPECT_NE(tail_output.find("\t\t   if (col=0   and row=0  ) then pix := '0';\n"),
                      std::string::npos);
        }
        EXPECT_FALSE(file_exists(dir / ("random" + tool.extension)));
    }
}

// A FIFO is converted as soon as its picture has arrived, even while its writer stays open, and
// whichever of the two starts first: a tool started before the writer waits for it.
TEST(ImageSources, FifoIsConvertedWhileItsWriterStaysOpen) {
    const Picture picture = random_picture(3, 2, 8);
    const std::string bytes = make_bmp(3, 2, picture);
    const std::vector<std::pair<const char*, int>> orders = {
        {"writer first", 0}, {"tool first", 300},  // the writer comes 300 ms after the tool started
    };
    for (const ImageTool& tool : image_tools()) {
        for (const auto& [order, writer_delay_ms] : orders) {
            SCOPED_TRACE(tool.exe + ": " + order);
            ScratchDir dir;
            ASSERT_EQ(mkfifo((dir / "pipe.bmp").c_str(), 0600), 0);
            // The writer holds the FIFO open until the run has ended.
            SideProcess writer([&, delay = writer_delay_ms](int release_fd) {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                int fd = open_pipe_writer(dir / "pipe.bmp");
                if (fd < 0) {
                    return 1;
                }
                const bool whole =
                    write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
                char released;
                (void)read(release_fd, &released, 1);
                close(fd);
                return whole ? 0 : 2;
            });
            RunResult result = run_program(command(tool, "pipe.bmp"), dir.path, 20);
            EXPECT_EQ(writer.finish(), 0) << "the tool never opened its source, or read too little";
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.output, tool.success("pipe.bmp"));
        }
    }
}

// A pipe can be read only once, so its rows are kept as they arrive: memory follows the bytes
// really sent, and a sender of more than memory allows meets the tools' own "Out of memory".
TEST(ImageSources, StreamBeyondMemoryEndsInOutOfMemory) {
    if (!kRunsWithinAddressLimit) {
        GTEST_SKIP() << "this build cannot run under an address-space limit";
    }
    signal(SIGPIPE, SIG_IGN);
    const std::vector<std::pair<std::string, std::string>> tools = {
        {PELVANE_EXE,
         kPelvaneUsage + "Error - opening image failed with exception:\n\"Out of memory\"\n\n"},
        {QUORVET_EXE, "\nError - opening bitmap failed with exception:\n\"Out of memory\"\n\n"},
    };
    for (const auto& [exe, message] : tools) {
        SCOPED_TRACE(exe);
        ScratchDir dir;
        ASSERT_EQ(mkfifo((dir / "pipe.bmp").c_str(), 0600), 0);
        SideProcess writer([&](int) {
            int fd = open_pipe_writer(dir / "pipe.bmp");
            if (fd < 0) {
                return 1;
            }
            const std::string header = make_bmp_header(30000, 20000, 24);  // 1.8 GB of rows
            bool open_end = write(fd, header.data(), header.size()) > 0;
            const std::string zeros(1 << 20, '\0');
            while (open_end) {
                open_end = write(fd, zeros.data(), zeros.size()) > 0;
            }
            close(fd);
            return 0;
        });
        RunResult result =
            run_program(within_address_limit({exe, "pipe.bmp"}), dir.path, kTimeLimitSeconds);
        EXPECT_EQ(writer.finish(), 0) << "the tool never opened its source";
        EXPECT_EQ(result.status, 1);
        ASSERT_GE(result.output.size(), message.size());
        EXPECT_EQ(result.output.substr(result.output.size() - message.size()), message);
    }
}

// Wherever the pixel offset puts the rows, quorvet writes the bytes ffmpeg writes from the same
// file, read from the file or from a FIFO. Where this loader does not trust the offset (0, inside
// the headers or the table, at or past the end), the rows are those right after the table and
// the peer is ffmpeg on the same picture stored plainly: ffmpeg refuses those files, or, for an
// offset inside a 24-bit picture's table, reads its rows from there.
TEST(ImageSources, RowsAtThePixelOffsetConvertAsFfmpegConvertsThem) {
    if (!have_program("ffmpeg")) {
        GTEST_FAIL() << "ffmpeg is missing: apt-get install ffmpeg";
    }
    signal(SIGPIPE, SIG_IGN);
    const int width = 7, height = 5;  // rows of 21 bytes and 3 of padding
    const Picture picture = random_picture(width, height, 29);
    const uint32_t rows_size = 24 * height;
    struct Row {
        const char* name;
        std::string bytes;
        bool ffmpeg_reads_it;  // false: ffmpeg's peer is the plain file
    };
    const std::vector<Row> rows = {
        {"gap of 2 bytes", make_bmp(width, height, picture, {.gap = 2}), true},
        {"gap of 4 bytes", make_bmp(width, height, picture, {.gap = 4}), true},
        {"gap of 16 bytes", make_bmp(width, height, picture, {.gap = 16}), true},
        {"core header with a table",
         make_bmp(width, height, picture, {.core_header = true, .colours = 5}), true},
        {"optional table of 300 colours and a gap",
         make_bmp(width, height, picture, {.colours = 300, .gap = 4}), true},
        {"rgb24largepal.bmp (300 colours)",
         read_file(TEST_DATA_DIR "/bmpsuite/q/rgb24largepal.bmp"), true},
        {"offset 0", make_bmp(width, height, picture, {.pixel_offset = 0}), false},
        {"offset inside the headers", make_bmp(width, height, picture, {.pixel_offset = 20}),
         false},
        {"offset inside the table",
         make_bmp(width, height, picture, {.colours = 4, .pixel_offset = 62}), false},
        {"offset at the end", make_bmp(width, height, picture, {.pixel_offset = 54 + rows_size}),
         false},
        {"offset past the end", make_bmp(width, height, picture, {.pixel_offset = 100000}), false},
    };
    auto ffmpeg = [](const ScratchDir& dir, const std::string& bytes) {
        write_file(dir / "peer.bmp", bytes);
        std::remove((dir / "peer.raw").c_str());
        RunResult peer = run_program(
            {"ffmpeg", "-loglevel", "quiet", "-y", "-i", "peer.bmp", "-vf",
             "scale=flags=neighbor+full_chroma_int+accurate_rnd:sws_dither=none,format=bgr565le",
             "-f", "rawvideo", "peer.raw"},
            dir.path);
        return peer.status == 0 ? read_file(dir / "peer.raw") : std::string();
    };
    const std::string plain_peer = [&] {
        ScratchDir dir;
        return ffmpeg(dir, make_bmp(width, height, picture));
    }();
    ASSERT_EQ(plain_peer.size(), 2u * width * height);
    for (const Row& row : rows) {
        ScratchDir dir;
        const std::string same_file_peer = ffmpeg(dir, row.bytes);
        const std::string& peer = row.ffmpeg_reads_it ? same_file_peer : plain_peer;
        ASSERT_FALSE(peer.empty()) << row.name;
        if (!row.ffmpeg_reads_it) {
            EXPECT_NE(same_file_peer, plain_peer) << row.name << ": ffmpeg reads it after all";
        }
        write_file(dir / "in.bmp", row.bytes);
        ASSERT_EQ(mkfifo((dir / "fifo.bmp").c_str(), 0600), 0);
        SideProcess writer(
            [&](int) { return write_fifo_when_opened(dir / "fifo.bmp", row.bytes); });
        for (const char* source : {"in", "fifo"}) {
            SCOPED_TRACE(std::string(row.name) + " from " + source);
            RunResult ours = run_program({QUORVET_EXE, source + std::string(".bmp")}, dir.path);
            EXPECT_EQ(ours.status, 0) << ours.output;
            EXPECT_TRUE(read_file(dir / (source + std::string(".raw"))) == peer);
        }
        EXPECT_EQ(writer.finish(), 0)
            << row.name << ": quorvet never opened the FIFO, or read too little";
    }
}

// Opening the output needs no memory: under any address-space limit, from one too small to start
// the program to one that lets it convert, a run either converts its picture or meets a limit
// elsewhere (the loader's "Out of memory", or the program not starting), never "can't create
// destination file!".
TEST(ImageOutputs, NoMemoryLimitKeepsTheOutputFromOpening) {
#if defined(TOOLKIT_SANITIZE) || defined(TOOLKIT_QEMU_USER)
    GTEST_SKIP() << "sanitizer builds, and QEMU's own translations, cannot run under an "
                    "address-space limit";
#endif
    ScratchDir dir;
    write_file(dir / "pic.bmp", make_bmp(40, 30, random_picture(40, 30, 14)));
    for (const ImageTool& tool : image_tools()) {
        SCOPED_TRACE(tool.exe);
        int converted = 0;
        int refused = 0;
        for (long long limit = 2 << 20; limit <= 5 << 20; limit += 32 << 10) {
            RunResult result =
                run_program(run_through({"prlimit", "--as=" + std::to_string(limit), "--"},
                                        command(tool, "pic.bmp")),
                            dir.path, kTimeLimitSeconds);
            if (result.output.find("destination file") != std::string::npos) {
                ADD_FAILURE() << "limit " << limit << ":\n" << result.output;
                break;
            }
            (result.status == 0 ? converted : refused) += 1;
        }
        EXPECT_GT(converted, 0);
        EXPECT_GT(refused, 0);
    }
}

// The output lands beside the picture, whatever dots the folders on the way hold: only a "." in
// the file name starts its extension.
TEST(ImageTools, OutputLandsBesideThePictureWhateverDotsTheFoldersHold) {
    const std::string logo = read_file(TEST_DATA_DIR "/logo.bmp");
    struct Row {
        const char* source;   // from run/
        const char* dest;     // as quorvet prints it, without the extension
        const char* output;   // from the top of the tree, without the extension
        const char* package;  // as pelvane names it
    };
    const std::vector<Row> rows = {
        {"john.doe/Pictures/logo", "john.doe/Pictures/logo", "run/john.doe/Pictures/logo", "logo"},
        {"../sub/logo", "../sub/logo", "sub/logo", "logo"},
        {"./logo", "./logo", "run/logo", "logo"},
        {"../photos.old/logo", "../photos.old/logo", "photos.old/logo", "logo"},
        {"../john.doe/logo.bmp", "../john.doe/logo", "john.doe/logo", "logo"},
        {"logo", "logo", "run/logo", "logo"},
        {"../john.doe/pic.", "../john.doe/pic", "john.doe/pic", "pic"},
        {"../john.doe/my.logo.bmp", "../john.doe/my.logo", "john.doe/my.logo", "\\my.logo\\"},
    };
    for (const ImageTool& tool : image_tools()) {
        const bool vhd = tool.extension == ".vhd";
        ScratchDir dir;
        for (const char* folder : {"run", "sub", "john.doe", "john.doe/Pictures", "photos.old"}) {
            ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
        }
        write_file(dir / "reference.bmp", logo);
        ASSERT_EQ(run_program(command(tool, "reference.bmp"), dir.path).status, 0);
        const std::string reference = read_file(dir / ("reference" + tool.extension));
        for (const Row& row : rows) {
            SCOPED_TRACE(tool.exe + ": " + row.source);
            const std::string source = dir / ("run/" + std::string(row.source));
            const std::string output = row.output + tool.extension;
            std::filesystem::create_directories(std::filesystem::path(source).parent_path());
            write_file(source, logo);
            const std::vector<std::string> before = files_below(dir.path);
            RunResult result = run_program(command(tool, row.source), dir / "run");
            EXPECT_EQ(result.status, 0) << result.output;
            EXPECT_EQ(result.output, vhd ? tool.banner + "\ndone ...\n"
                                         : tool.banner + "\nsource: " + row.source +
                                               "\ndest.:  " + row.dest + ".raw\n\n");
            std::vector<std::string> expected = before;
            expected.push_back(output);
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(files_below(dir.path), expected);
            const std::string written = read_file(dir / output);
            if (vhd) {
                EXPECT_NE(written.find("\npackage " + std::string(row.package) + " is\n"),
                          std::string::npos);
                EXPECT_NE(written.find("-- Source bitmap: " + std::string(row.source) + "\n"),
                          std::string::npos);
            } else {
                EXPECT_EQ(written, reference);
            }
            std::filesystem::remove(source);
            std::filesystem::remove(dir / output);
        }
    }
}

// --help and --version, spelled exactly so, answer wherever they stand and end with status 0,
// whatever else the line holds (--help before --version); a picture named --help is ./--help,
// and an argument that only looks like them is, as the first argument, a picture that is not
// there.
TEST(ImageTools, HelpAndVersionAnswerAndEveryOtherArgumentKeepsItsMeaning) {
    const std::string logo = read_file(TEST_DATA_DIR "/logo.bmp");
    for (const ImageTool& tool : image_tools()) {
        SCOPED_TRACE(tool.exe);
        const bool vhd = tool.extension == ".vhd";
        ScratchDir dir;
        write_file(dir / "--help", logo);
        const std::string help_start =
            tool.banner + (vhd ? kPelvaneUsage : "usage: quorvet.exe bmp_path [-r/rotate]\n\n");
        const std::string option = vhd ? "-rgb" : "-r";
        for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                     {"--help", option},
                                                     {"--help", "--version"},
                                                     {"--version", "--help"},
                                                     {"pic.bmp", "--help"},
                                                     {"pic.bmp", option, "--help"}}) {
            SCOPED_TRACE(args.size());
            std::vector<std::string> argv = {tool.exe};
            argv.insert(argv.end(), args.begin(), args.end());
            RunResult help = run_program(argv, dir.path);
            EXPECT_EQ(help.status, 0);
            EXPECT_EQ(help.output.substr(0, help_start.size()), help_start);
            EXPECT_GT(help.output.size(), help_start.size() + 100) << "no paragraph";
            if (vhd) {
                EXPECT_NE(help.output.find("-fsynopsys"), std::string::npos);
            }
            EXPECT_EQ(help.output.find("Error"), std::string::npos);
            EXPECT_EQ(help.output.back(), '\n');
        }
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--version"}, {"pic.bmp", "--version"}}) {
            std::vector<std::string> argv = {tool.exe};
            argv.insert(argv.end(), args.begin(), args.end());
            RunResult version = run_program(argv, dir.path);
            EXPECT_EQ(version.status, 0);
            EXPECT_EQ(version.output, tool.banner);
        }
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"--help"});

        std::vector<std::string> picture_argv = {tool.exe, "./--help"};
        if (vhd) {
            picture_argv.push_back(option);
        }
        RunResult picture = run_program(picture_argv, dir.path);
        EXPECT_EQ(picture.status, 0);
        EXPECT_EQ(picture.output,
                  vhd ? tool.banner + "\ndone ...\n"
                      : tool.banner + "\nsource: ./--help\ndest.:  ./--help.raw\n\n");
        const std::string written = read_file(dir / ("--help" + tool.extension));
        if (vhd) {
            EXPECT_NE(written.find("\npackage \\--help\\ is\n"), std::string::npos);
        } else {
            EXPECT_EQ(written.size(), 2u * 2 * 2);  // the 2x2 worked example
        }
        for (const char* other : {"--HELP", "-h", "--versio", "-help", "--help "}) {
            SCOPED_TRACE(other);
            RunResult result = run_program({tool.exe, other}, dir.path);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(
                result.output,
                tool.banner +
                    (vhd ? kPelvaneUsage + "Error - opening image" : "\nError - opening bitmap") +
                    " failed with exception:\n\"Cannot open file \"" + dir.path + "/" + other +
                    "\". No such file or directory\"\n\n");
        }
    }
}

// However the output's path names the source, a successful run replaces it with the output
// (keeping its permissions, and a link as a link), and the picture is read whole first: the
// output is byte for byte what the picture under another name gives.
TEST(ImageOutputs, OutputThatIsTheSourceIsReplacedWhole) {
    const std::string logo = read_file(TEST_DATA_DIR "/logo.bmp");
    struct Row {
        const char* name;
        std::string source;      // what the tool is given
        std::string output;      // the output path the tool derives, which is the source
        std::string link_setup;  // "hard" or "soft": output is a link to source; "" the same name
    };
    const std::vector<Row> rows = {
        {"same name", "pic", "pic", ""},
        {"spelled through a folder", "sub/../pic", "sub/../pic", ""},
        {"hard link", "pic.bmp", "pic", "hard"},
        {"symbolic link", "pic.bmp", "pic", "soft"},
    };
    for (const ImageTool& tool : image_tools()) {
        ScratchDir reference;
        write_file(reference / "pic.bmp", logo);
        ASSERT_EQ(run_program(command(tool, "pic.bmp"), reference.path).status, 0);
        for (const Row& row : rows) {
            SCOPED_TRACE(tool.exe + ": " + row.name);
            ScratchDir dir;
            mkdir((dir / "sub").c_str(), 0755);
            const std::string output = row.output + tool.extension;
            const std::string source = row.link_setup.empty() ? output : row.source;
            write_file(dir / source, logo);
            chmod((dir / source).c_str(), 0640);
            if (row.link_setup == "hard") {
                ASSERT_EQ(link((dir / source).c_str(), (dir / output).c_str()), 0);
            } else if (row.link_setup == "soft") {
                ASSERT_EQ(symlink(source.c_str(), (dir / output).c_str()), 0);
            }
            RunResult result = run_program(command(tool, source), dir.path);
            EXPECT_EQ(result.status, 0) << result.output;
            std::string expected = read_file(reference / ("pic" + tool.extension));
            if (tool.extension == ".vhd") {
                // The package's comment names the picture as it was given.
                expected.replace(expected.find("pic.bmp"), 7, source);
            }
            EXPECT_EQ(read_file(dir / output), expected);
            EXPECT_EQ(mode_of(dir / output), 0640u);
            if (row.link_setup == "hard") {
                EXPECT_EQ(read_file(dir / source), logo) << "the other name keeps the picture";
            }
            if (row.link_setup == "soft") {
                EXPECT_TRUE(is_symlink(dir / output));
            }
            EXPECT_EQ(listing(dir.path), row.link_setup.empty()
                                             ? "pic" + tool.extension + "\nsub\n"
                                             : "pic.bmp\npic" + tool.extension + "\nsub\n");
        }
    }
}

// An output that cannot be made is a failure with the tool's message, and nothing is left: a
// link into a folder that does not exist, and a folder in the output's place. A full disk and a
// folder without write permission are in the fault-run table.
TEST(ImageOutputs, OutputThatCannotBeCreatedIsAFailure) {
    const std::string logo = read_file(TEST_DATA_DIR "/logo.bmp");
    for (const ImageTool& tool : image_tools()) {
        for (const bool dangling_link : {true, false}) {
            SCOPED_TRACE(tool.exe + (dangling_link ? ": a link to nowhere" : ": a folder"));
            ScratchDir dir;
            write_file(dir / "pic.bmp", logo);
            const std::string output = dir / ("pic" + tool.extension);
            if (dangling_link) {
                ASSERT_EQ(symlink("/nonexistent/dir/x", output.c_str()), 0);
            } else {
                ASSERT_EQ(mkdir(output.c_str(), 0755), 0);
            }
            const std::vector<std::string> before = names_in(dir.path);
            RunResult cannot = run_program(command(tool, "pic.bmp"), dir.path);
            EXPECT_EQ(cannot.status, 1);
            EXPECT_EQ(cannot.output, tool.cannot_create());
            EXPECT_EQ(names_in(dir.path), before);
        }
    }
}

// A run whose output is its source and whose writing fails leaves the picture as it was, and no
// half-written file beside it: on a file-size limit (the write fails with EFBIG), and on a full
// file system (a 64 KiB tmpfs in a private mount namespace, which needs root).
TEST(ImageOutputs, FailedRunOverItsOwnSourceKeepsThePicture) {
    const Picture picture = random_picture(200, 100, 4);  // 60 kB of BMP, 40 kB of RAW
    const std::string bmp = make_bmp(200, 100, picture);
    for (const ImageTool& tool : image_tools()) {
        {
            SCOPED_TRACE(tool.exe + ": file-size limit");
            ScratchDir dir;
            const std::string name = "pic" + tool.extension;
            write_file(dir / name, bmp);
            const std::vector<std::string> argv =
                run_through({"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=4096 -- \"$@\"", "sh"},
                            command(tool, name));
            RunResult result = run_program(argv, dir.path, kTimeLimitSeconds);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.output, tool.write_failed());
            EXPECT_TRUE(read_file(dir / name) == bmp) << "the picture is gone";
            EXPECT_EQ(listing(dir.path), name + "\n");
        }
        {
            SCOPED_TRACE(tool.exe + ": full file system");
            if (geteuid() != 0) {
                std::cout << "a tmpfs in a private mount namespace needs root: not tried\n";
                continue;
            }
            ScratchDir dir;
            const std::string name = "pic" + tool.extension;
            mkdir((dir / "small").c_str(), 0755);
            write_file(dir / "original.bmp", bmp);
            // The tmpfs lives as long as the namespace: what is left in it is copied out.
            const std::string script =
                "mount -t tmpfs -o size=64k tmpfs small && cp original.bmp small/" + name +
                " && cd small && \"$@\"; status=$?; cd .. && cp small/" + name +
                " after.bin && ls -A small > listing.txt; exit $status";
            RunResult result = run_program(
                run_through({"unshare", "-m", "sh", "-c", script, "sh"}, command(tool, name)),
                dir.path, kTimeLimitSeconds);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.output, tool.write_failed());
            EXPECT_TRUE(read_file(dir / "after.bin") == bmp) << "the picture is gone";
            EXPECT_EQ(read_file(dir / "listing.txt"), name + "\n");
        }
    }
}

// What a failed run removes is the ordinary file it wrote, never a device, a FIFO or a link the
// user set up: a link keeps pointing where it did, and the partial file behind it goes.
TEST(ImageOutputs, FailedRunRemovesOnlyTheFileItWrote) {
    const Picture picture = random_picture(200, 100, 6);
    const std::string bmp = make_bmp(200, 100, picture);
    for (const ImageTool& tool : image_tools()) {
        SCOPED_TRACE(tool.exe);
        ScratchDir dir;
        write_file(dir / "linked.bmp", bmp);
        ASSERT_EQ(symlink("target.out", (dir / ("linked" + tool.extension)).c_str()), 0);
        write_file(dir / "device.bmp", bmp);
        ASSERT_EQ(symlink("/dev/full", (dir / ("device" + tool.extension)).c_str()), 0);
        for (const char* source : {"linked.bmp", "device.bmp"}) {
            // Without a trap for SIGXFSZ: the tools themselves keep the limit from killing them.
            const std::vector<std::string> argv = run_through(
                {"sh", "-c", "exec prlimit --fsize=4096 -- \"$@\"", "sh"}, command(tool, source));
            RunResult result = run_program(argv, dir.path, kTimeLimitSeconds);
            EXPECT_EQ(result.status, 1) << source;
        }
        EXPECT_TRUE(is_symlink(dir / ("linked" + tool.extension)));
        EXPECT_FALSE(file_exists(dir / "target.out")) << "the partial file behind the link";
        EXPECT_TRUE(is_symlink(dir / ("device" + tool.extension)));
        EXPECT_TRUE(file_exists("/dev/full"));
    }
}

namespace {

ino_t inode_of(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

uid_t owner_of(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

}  // namespace

// An output that must keep its identity is written whole aside and only then copied into the old
// file: another name of it (a hard link), another user's file the runner may write, and a file in
// a folder where the runner may not create one (written aside in the temporary folder). A run
// that fails on a file-size limit leaves the old content under every name and no file of its
// own; a run that succeeds leaves the same file (its inode, its owner, its other names) with the
// new content.
TEST(ImageOutputs, OutputThatKeepsItsIdentityIsCopiedInOnlyWhenWhole) {
    const Picture picture = random_picture(200, 100, 8);  // 60 kB of preview, 100 kB of C array
    const std::string bmp = make_bmp(200, 100, picture);
    const std::vector<std::string> run = {QUORVET_EXE, "--c-array", "--preview", "pic.bmp"};
    const std::vector<std::string> outputs = {"pic.h", "pic.preview.bmp"};
    struct Row {
        const char* name;
        bool hard_links;            // each old output has a second name
        bool as_unprivileged_user;  // the user "nobody" runs the tool
        uid_t old_owner;            // of the old outputs (0: the test's user)
        mode_t folder_mode;
    };
    const std::vector<Row> rows = {
        {"old outputs with hard links", true, false, 0, 0755},
        {"another user's writable files", false, true, 0, 0777},
        {"a folder the runner may not write", false, true, 65534, 0755},
    };
    ScratchDir reference;
    write_file(reference / "pic.bmp", bmp);
    ASSERT_EQ(run_program(run, reference.path).status, 0);
    for (const Row& row : rows) {
        for (const bool limited : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (limited ? ", on a file-size limit" : ""));
            if (row.as_unprivileged_user && geteuid() != 0) {
                std::cout << row.name << ": another user's files need root, not tried\n";
                continue;
            }
            ScratchDir dir;
            write_file(dir / "pic.bmp", bmp);
            std::vector<ino_t> inodes;
            for (const std::string& name : outputs) {
                write_file(dir / name, "old " + name);
                chmod((dir / name).c_str(), row.as_unprivileged_user ? 0666 : 0644);
                ASSERT_EQ(chown((dir / name).c_str(), row.old_owner, row.old_owner), 0);
                if (row.hard_links) {
                    ASSERT_EQ(link((dir / name).c_str(), (dir / (name + ".link")).c_str()), 0);
                }
                inodes.push_back(inode_of(dir / name));
            }
            chmod(dir.path.c_str(), row.folder_mode);
            const std::vector<std::string> before = names_in(dir.path);
            std::vector<std::string> argv = run;
            if (row.as_unprivileged_user) {
                argv = unprivileged(argv);
            }
            if (limited) {
                argv = run_through(
                    {"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=20000 -- \"$@\"", "sh"}, argv);
            }
            RunResult result = run_program(argv, dir.path, kTimeLimitSeconds);
            chmod(dir.path.c_str(), 0755);
            EXPECT_EQ(result.status, limited ? 1 : 0) << result.output;
            EXPECT_EQ(names_in(dir.path), before) << "a name was made or removed";
            for (size_t i = 0; i < outputs.size(); ++i) {
                const std::string& name = outputs[i];
                const std::string expected =
                    limited ? "old " + name : read_file(reference / name);
                EXPECT_TRUE(read_file(dir / name) == expected) << name;
                EXPECT_EQ(inode_of(dir / name), inodes[i]) << name << " was replaced";
                EXPECT_EQ(owner_of(dir / name), row.old_owner) << name;
                if (row.hard_links) {
                    EXPECT_TRUE(read_file(dir / (name + ".link")) == expected) << name;
                }
            }
        }
    }
}

// The kernel's guards of sticky world-writable folders (/tmp), kept by the tools themselves,
// which look links up and rename files on their own: even root's run neither follows another
// user's link there (`pic.raw -> ../victim/secret.cfg`) nor replaces or writes another user's
// file there; it is refused, with the message of an output that cannot be created, and nothing
// is written. The runner's own link and the folder owner's are followed.
TEST(ImageOutputs, SharedFolderGuardsHoldEvenForRoot) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "links and files of other users need root";
    }
    const std::string logo = read_file(TEST_DATA_DIR "/logo.bmp");
    struct Row {
        const char* name;
        bool link;      // the output is a link to ../victim/secret.cfg; else another user's file
        uid_t owner;    // of the link or the file
        uid_t folder_owner;
        bool refused;
    };
    const std::vector<Row> rows = {
        {"another user's link", true, 65534, 0, true},
        {"another user's file", false, 65534, 0, true},
        {"the runner's own link", true, 0, 0, false},
        {"the folder owner's link", true, 1234, 1234, false},
        {"the folder owner's file", false, 1234, 1234, false},
    };
    for (const ImageTool& tool : image_tools()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(tool.exe + ": " + row.name);
            ScratchDir dir;
            const std::string shared = dir / "shared";
            const std::string secret = dir / "victim/secret.cfg";
            const std::string output = shared + "/pic" + tool.extension;
            mkdir(shared.c_str(), 0755);
            mkdir((dir / "victim").c_str(), 0755);
            write_file(secret, "secret");
            write_file(shared + "/pic.bmp", logo);
            if (row.link) {
                ASSERT_EQ(symlink("../victim/secret.cfg", output.c_str()), 0);
                ASSERT_EQ(lchown(output.c_str(), row.owner, row.owner), 0);
            } else {
                write_file(output, "theirs");
                chmod(output.c_str(), 0666);
                ASSERT_EQ(chown(output.c_str(), row.owner, row.owner), 0);
            }
            ASSERT_EQ(chown(shared.c_str(), row.folder_owner, row.folder_owner), 0);
            ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
            const ino_t secret_inode = inode_of(secret);
            RunResult result = run_program(command(tool, "pic.bmp"), shared, kTimeLimitSeconds);
            EXPECT_EQ(result.status, row.refused ? 1 : 0) << result.output;
            if (row.refused) {
                EXPECT_EQ(result.output, tool.cannot_create());
            }
            EXPECT_EQ(is_symlink(output), row.link) << "the link was replaced";
            EXPECT_EQ(owner_of(output), row.owner);
            const bool secret_written = row.link && !row.refused;
            EXPECT_EQ(read_file(secret) == "secret", !secret_written);
            if (row.refused) {
                EXPECT_EQ(inode_of(secret), secret_inode) << "the file behind the link was replaced";
            }
            if (!row.link) {
                EXPECT_EQ(read_file(output) == "theirs", row.refused);
            }
            EXPECT_EQ(names_in(shared).size(), 2u) << "a file of the run is left";
        }
    }
}

// Replacing the picture keeps its owner (only root can run this), and a picture its user may not
// write is not replaced, as a file that is not the picture would not be written.
TEST(ImageOutputs, ReplacedPictureKeepsItsOwnerAndItsWriteProtection) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving files to other users needs root";
    }
    const std::string logo = read_file(TEST_DATA_DIR "/logo.bmp");
    for (const ImageTool& tool : image_tools()) {
        SCOPED_TRACE(tool.exe);
        ScratchDir dir;
        chmod(dir.path.c_str(), 0777);
        const std::string name = "pic" + tool.extension;
        write_file(dir / name, logo);
        ASSERT_EQ(chown((dir / name).c_str(), 1234, 5678), 0);
        ASSERT_EQ(run_program(command(tool, name), dir.path).status, 0);
        struct stat info {};
        ASSERT_EQ(stat((dir / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 1234u);
        EXPECT_EQ(info.st_gid, 5678u);

        write_file(dir / name, logo);
        ASSERT_EQ(chown((dir / name).c_str(), 65534, 65534), 0);
        chmod((dir / name).c_str(), 0444);
        RunResult refused = run_program(unprivileged(command(tool, name)), dir.path);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.output.find("destination file"), std::string::npos) << refused.output;
        EXPECT_EQ(read_file(dir / name), logo);
        EXPECT_EQ(listing(dir.path), name + "\n");
    }
}

namespace {

// The picture's access control list as getfacl shows it, without the header lines.
std::string acl_of(const std::string& path) {
    return run_program({"getfacl", "--omit-header", "--absolute-names", path}).output;
}

// The value of an extended attribute, or "(none)".
std::string attribute_of(const std::string& path, const char* name) {
    char value[256];
    const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? "(none)" : std::string(value, static_cast<size_t>(size));
}

}  // namespace

// A picture that is its own output keeps what the system records about it besides its bytes:
// its access control list (a group that could not write it cannot write the result, a named
// user who could still can), its user.* attributes, its set-user and set-group bits (which a
// write clears), and no ACL of its folder's default that the picture did not have.
TEST(ImageOutputs, OwnOutputKeepsItsAclAttributesAndMode) {
    if (!have_program("setfacl")) {
        GTEST_FAIL() << "setfacl is missing: bash tools/install-test-deps";
    }
    const std::string logo = read_file(TEST_DATA_DIR "/logo.bmp");
    struct Row {
        const char* name;
        std::function<bool(const std::string& folder, const std::string& picture)> set_up;
        bool as_unprivileged_user = false;  // the user "nobody", who owns the picture
        bool needs_root = false;            // to give the picture to another user
    };
    auto setfacl = [](std::vector<std::string> args) {
        args.insert(args.begin(), "setfacl");
        return run_program(args).status == 0;
    };
    const std::vector<Row> rows = {
        {"ACL with a named user and a mask wider than the group",
         [&](const std::string&, const std::string& picture) {
             return chmod(picture.c_str(), 0640) == 0 &&
                    setfacl({"-m", "u:nobody:rw-,g::r--,g:daemon:rw-,m::rw-", picture});
         }},
        {"user.* attributes",
         [](const std::string&, const std::string& picture) {
             return setxattr(picture.c_str(), "user.origin", "camera", 6, 0) == 0 &&
                    setxattr(picture.c_str(), "user.empty", "", 0, 0) == 0;
         }},
        {"set-user and set-group bits, 6755, another user's",
         [](const std::string&, const std::string& picture) {
             return chown(picture.c_str(), 1234, 5678) == 0 && chmod(picture.c_str(), 06755) == 0;
         },
         false, true},
        {"set-user and set-group bits, 6755, the runner's own",
         [](const std::string& folder, const std::string& picture) {
             return chmod(folder.c_str(), 0777) == 0 && chown(picture.c_str(), 65534, 65534) == 0 &&
                    chmod(picture.c_str(), 06755) == 0;
         },
         true, true},
        {"folder with a default ACL, picture without any",
         [&](const std::string& folder, const std::string& picture) {
             return setfacl({"-d", "-m", "u:nobody:rwx", folder}) &&
                    chmod(picture.c_str(), 0644) == 0;
         }},
    };
    for (const ImageTool& tool : image_tools()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(tool.exe + ": " + row.name);
            if (row.needs_root && geteuid() != 0) {
                std::cout << row.name << ": giving a file to another user needs root, not tried\n";
                continue;
            }
            ScratchDir dir;
            const std::string name = "pic" + tool.extension;
            write_file(dir / name, logo);
            ASSERT_TRUE(row.set_up(dir.path, dir / name)) << "set-up failed";
            struct stat before {};
            ASSERT_EQ(stat((dir / name).c_str(), &before), 0);
            const std::string acl = acl_of(dir / name);
            const std::string origin = attribute_of(dir / name, "user.origin");
            const std::string empty = attribute_of(dir / name, "user.empty");

            const std::vector<std::string> argv = command(tool, name);
            RunResult result =
                run_program(row.as_unprivileged_user ? unprivileged(argv) : argv, dir.path);
            EXPECT_EQ(result.status, 0) << result.output;
            EXPECT_NE(read_file(dir / name), logo) << "not replaced";
            struct stat after {};
            ASSERT_EQ(stat((dir / name).c_str(), &after), 0);
            EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
            EXPECT_EQ(acl_of(dir / name), acl);
            EXPECT_EQ(attribute_of(dir / name, "user.origin"), origin);
            EXPECT_EQ(attribute_of(dir / name, "user.empty"), empty);
            EXPECT_EQ(listing(dir.path), name + "\n");
        }
    }
}

// A picture that is its own output and cannot be replaced is refused at once, with the message
// of an output that cannot be created, before any pixel is converted: in a sticky folder (/tmp)
// the picture of another user, even one its runner may write; a picture in a folder its runner
// may not write; a FIFO, which is never replaced by a file.
TEST(ImageOutputs, OwnOutputThatCannotBeReplacedIsRefusedAtOnce) {
    const std::string logo = read_file(TEST_DATA_DIR "/logo.bmp");
    struct Row {
        const char* name;
        mode_t folder_mode;
        bool fifo;
        bool as_unprivileged_user;
    };
    const std::vector<Row> rows = {
        {"another user's picture in a sticky folder", 01777, false, true},
        {"a folder the runner may not write", 0555, false, true},
        {"a FIFO", 0755, true, false},
    };
    for (const ImageTool& tool : image_tools()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(tool.exe + ": " + row.name);
            if (row.as_unprivileged_user && geteuid() != 0) {
                std::cout << "a picture of another user needs root to be set up: not tried\n";
                continue;
            }
            ScratchDir dir;
            chmod(dir.path.c_str(), 0755);
            const std::string folder = dir / "shared";
            const std::string name = "pic" + tool.extension;
            const std::string picture = folder + "/" + name;
            mkdir(folder.c_str(), 0755);
            if (row.fifo) {
                ASSERT_EQ(mkfifo(picture.c_str(), 0666), 0);
            } else {
                write_file(picture, logo);
                chmod(picture.c_str(), 0666);  // anyone may write the picture itself
            }
            chmod(folder.c_str(), row.folder_mode);
            std::vector<std::string> argv = command(tool, name);
            if (row.as_unprivileged_user) {
                argv = unprivileged(argv);
            }
            SideProcess writer([&](int) {
                return row.fifo ? write_fifo_when_opened(picture, logo, kTimeLimitSeconds * 1000)
                                : 0;
            });
            RunResult result = run_program(argv, folder, kTimeLimitSeconds);
            EXPECT_EQ(writer.finish(), 0) << "the FIFO was never opened, or read too little";
            chmod(folder.c_str(), 0755);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(
                result.output,
                tool.extension == ".vhd"
                    ? tool.banner + kPelvaneUsage + "Error - creating destination file failed!\n\n"
                    : tool.banner + "\nError - can't create destination file!\n\n");
            struct stat left {};
            ASSERT_EQ(lstat(picture.c_str(), &left), 0);
            if (row.fifo) {
                EXPECT_TRUE(S_ISFIFO(left.st_mode)) << "the FIFO was replaced";
            } else {
                EXPECT_TRUE(read_file(picture) == logo) << "the picture changed";
            }
            EXPECT_EQ(listing(folder), name + "\n");
        }
    }
}

namespace {

// Whether process `pid` has a file in `folder` open other than `source`: its output, or the file
// that is to replace the picture, which may have no name yet ("#1234 (deleted)").
bool writes_a_file_in(pid_t pid, const std::string& folder, const std::string& source) {
    const std::string descriptors = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(descriptors, failed)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), failed).string();
        if (target.rfind(folder + "/", 0) == 0 && target != folder + "/" + source) {
            return true;
        }
    }
    return false;
}

}  // namespace

// A run ended by a signal leaves neither its partial output nor the file meant to replace the
// picture; the picture stays.
TEST(ImageOutputs, InterruptedRunLeavesNothingBehind) {
    const Picture picture = random_picture(2500, 2500, 9);  // about 900 MB of VHDL in colour
    const std::string bmp = make_bmp(2500, 2500, picture);
    for (const bool over_source : {false, true}) {
        SCOPED_TRACE(over_source ? "over its own source" : "new output");
        ScratchDir dir;
        const std::string source = over_source ? "pic.vhd" : "pic.bmp";
        write_file(dir / source, bmp);
        pid_t pid = fork();
        if (pid == 0) {
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, STDOUT_FILENO);
            if (chdir(dir.path.c_str()) == 0) {
                execl(PELVANE_EXE, PELVANE_EXE, source.c_str(), "-rgb", nullptr);
            }
            _exit(127);
        }
        // Wait until the output is being written, then end the run.
        for (int i = 0; i < 20000 && !writes_a_file_in(pid, dir.path, source); ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        EXPECT_EQ(listing(dir.path), source + "\n");
        EXPECT_TRUE(read_file(dir / source) == bmp);
    }
}

namespace {

// Keeps this test on one processor while it lives: a run started meanwhile by start_quietly with
// `behind` shares it at the lowest priority (nice 19, so that other work cannot starve it as
// SCHED_IDLE would). Whenever the test wakes to look at the run, the run stops, and a test held up
// by the machine's other work holds the run up too: what the test sees is the run's own progress,
// whatever the machine does.
struct OneProcessor {
    cpu_set_t before;
    OneProcessor() {
        sched_getaffinity(0, sizeof before, &before);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &before)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        sched_setaffinity(0, sizeof one, &one);
    }
    ~OneProcessor() { sched_setaffinity(0, sizeof before, &before); }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;
};

// Starts `argv` in `cwd` with /dev/null as its console, no core files (SIGQUIT would leave one
// in the folder) and no signal of this test blocked, behind the test (see OneProcessor) or not;
// its process id.
pid_t start_quietly(const std::vector<std::string>& argv, const std::string& cwd,
                    bool behind = false) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        const struct rlimit no_core { 0, 0 };
        setrlimit(RLIMIT_CORE, &no_core);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (behind) {
            setpriority(PRIO_PROCESS, 0, 19);
        }
        if (chdir(cwd.c_str()) == 0) {
            execv(args[0], args.data());
        }
        _exit(127);
    }
    return pid;
}

// Waits until process `pid` has its output open in `folder` (a file with no name yet has nothing
// for inotify to see), for at most `limit_ms`; whether it came to that.
bool wait_for_the_output(pid_t pid, const std::string& folder, const std::string& source,
                         int limit_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (writes_a_file_in(pid, folder, source)) {
            return true;
        }
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            return false;  // ended (not yet reaped)
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return false;
}

// The failures the running test has met so far: a table of many runs stops at its first bad one.
int failure_count() {
    return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

struct SignalCase {
    bool over_source;  // the output is the picture itself
    bool at_creation;  // the signal comes the moment the output is open, not after a random delay
    int runs;
};

// What is in the folder after a run: the source, and the output only when it is complete; a
// picture that is its own output is the picture or the complete output.
void expect_nothing_partial(const std::string& folder, const std::string& source,
                            const std::string& output, const std::string& bmp,
                            const std::string& complete) {
    const std::vector<std::string> names = names_in(folder);
    if (source == output) {
        EXPECT_EQ(names, std::vector<std::string>{source});
        const std::string left = read_file(folder + "/" + source);
        EXPECT_TRUE(left == bmp || left == complete) << "the picture is neither itself nor done";
        return;
    }
    if (names.size() == 2) {
        std::vector<std::string> both = {output, source};
        std::sort(both.begin(), both.end());
        EXPECT_EQ(names, both);
        EXPECT_TRUE(read_file(folder + "/" + output) == complete) << "a partial output is left";
    } else {
        EXPECT_EQ(names, std::vector<std::string>{source});
    }
}

}  // namespace

// The ending signals, at any moment of a run: after a random delay within the first
// milliseconds, and the moment the output is open (the output, or the file that is to replace the
// picture, which may have no name yet).
// Whatever moment it comes, the run leaves its output complete or not at all, and the picture as
// it was or completely replaced.
TEST(ImageOutputs, SignalAtAnyMomentLeavesNothingPartial) {
    const Picture picture = random_picture(40, 30, 12);
    const std::string bmp = make_bmp(40, 30, picture);
    const std::vector<int> signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU};
#ifdef TOOLKIT_SANITIZE
    // A sanitized run takes a large share of a second to start: the sanitizers look at the
    // clean-ups in a fifth of the runs, the plain suite takes them all.
    constexpr int kShare = 5;
#else
    constexpr int kShare = 1;
#endif
    const std::vector<SignalCase> cases = {{false, false, 150 / kShare},
                                           {false, true, 60 / kShare},
                                           {true, false, 150 / kShare},
                                           {true, true, 60 / kShare}};
    std::mt19937 random(20261215);
    for (const ImageTool& tool : image_tools()) {
        for (const SignalCase& c : cases) {
            SCOPED_TRACE(tool.exe + (c.over_source ? ", over its own source" : ", new output") +
                         (c.at_creation ? ", signal as the output opens" : ", signal at random"));
            const std::string source = c.over_source ? "pic" + tool.extension : "pic.bmp";
            const std::string output = "pic" + tool.extension;
            ScratchDir reference;
            write_file(reference / source, bmp);
            ASSERT_EQ(run_program(command(tool, source), reference.path).status, 0);
            const std::string complete = read_file(reference / output);
            int ended_by_signal = 0;
            int opened = 0;
            const int failures_before = failure_count();
            for (int run = 0; run < c.runs && failure_count() == failures_before; ++run) {
                const int signal_number = signals[static_cast<size_t>(run) % signals.size()];
                ScratchDir dir;
                write_file(dir / source, bmp);
                OneProcessor shared;
                const pid_t pid = start_quietly(command(tool, source), dir.path, c.at_creation);
                if (c.at_creation) {
                    opened += wait_for_the_output(pid, dir.path, source, 5000) ? 1 : 0;
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
                }
                kill(pid, signal_number);
                int status = 0;
                waitpid(pid, &status, 0);
                EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                            (WIFSIGNALED(status) && WTERMSIG(status) == signal_number))
                    << "status " << status;
                ended_by_signal += WIFSIGNALED(status) ? 1 : 0;
                expect_nothing_partial(dir.path, source, output, bmp, complete);
            }
            std::cout << ended_by_signal << " of " << c.runs << " runs ended by the signal\n";
            if (c.at_creation) {
                // A tiny picture's run may end before it is seen; the byte counts that must be
                // reached are those of KillAtAByteCountLeavesTheOldOutputOrNone.
                std::cout << opened << " of " << c.runs << " runs seen with their output open\n";
            }
        }
    }
}

namespace {

// The descriptor, as /proc shows it, of the file that process `pid` writes in `folder` (any but
// `source` and an old output `kept` that is written only once the new one is whole); its size is
// read through it, since a file with no name yet has nothing for inotify to watch. Empty while
// the process has none open.
std::string output_descriptor(pid_t pid, const std::string& folder, const std::string& source,
                              const std::string& kept) {
    const std::string descriptors = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(descriptors, failed)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), failed).string();
        struct stat info {};
        if (target.rfind(folder + "/", 0) == 0 && target != folder + "/" + source &&
            (kept.empty() || target != folder + "/" + kept) &&
            stat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            return entry.path();
        }
    }
    return {};
}

// Runs `argv` in `cwd` behind the test (see OneProcessor) and kills it with SIGKILL once the file
// it writes in `cwd` (other than `source` and `kept`) holds `threshold` bytes or more, read
// through its descriptor: the moment is the byte count, not a guess of the time. Returns the wait
// status and, in `seen`, the size at the kill (-1 when the run ended first).
int kill_at_byte_count(const std::vector<std::string>& argv, const std::string& cwd,
                       const std::string& source, long long threshold, long long* seen,
                       const std::string& kept = {}) {
    OneProcessor shared;
    const pid_t pid = start_quietly(argv, cwd, true);
    *seen = -1;
    int status = 0;
    std::string descriptor;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        if (descriptor.empty()) {
            descriptor = output_descriptor(pid, cwd, source, kept);
        }
        struct stat info {};
        if (!descriptor.empty() && stat(descriptor.c_str(), &info) == 0 &&
            info.st_size >= threshold) {
            *seen = info.st_size;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
    }
    return status;
}

struct KillCase {
    bool replacing;  // an older output of that name is there before the run
    int percent;     // of the complete output written when SIGKILL comes
};

}  // namespace

// SIGKILL cannot be caught, and the OOM killer and a power cut give no warning either: a run
// killed once a given share of its output is written (read through its descriptor, so that the
// moment is the byte count, not a guess of the time) leaves no file under the output's name, or
// the old output untouched, and never a short one; nothing else is left beside it. Most runs of
// each case must reach that byte count before the program ends by itself.
TEST(ImageOutputs, KillAtAByteCountLeavesTheOldOutputOrNone) {
    const std::vector<KillCase> cases = {{false, 25}, {false, 50}, {false, 90},
                                         {true, 25},  {true, 50},  {true, 90}};
#ifdef TOOLKIT_SANITIZE
    // A killed process runs no sanitizer check, and a sanitized run of 24 MB behind the watcher
    // takes seconds: the plain suite holds this.
    GTEST_SKIP() << "the plain suite kills the runs at their byte counts";
#endif
    constexpr int kRuns = 20;
    for (const ImageTool& tool : image_tools()) {
        // Some 24 MB of output for either tool.
        const int width = tool.extension == ".vhd" ? 440 : 4000;
        const int height = tool.extension == ".vhd" ? 440 : 3000;
        ScratchDir master;
        write_file(master / "pic.bmp", make_bmp(width, height, random_picture(width, height, 13)));
        const std::string output = "pic" + tool.extension;
        std::vector<std::string> argv = {tool.exe, "pic.bmp"};
        if (tool.extension == ".vhd") {
            argv.push_back("-rgb");
        }
        ASSERT_EQ(run_program(argv, master.path).status, 0);
        const std::string complete = read_file(master / output);
        ASSERT_GT(complete.size(), 20u << 20);
        const std::string old(100000, 'o');
        for (const KillCase& c : cases) {
            SCOPED_TRACE(tool.exe + (c.replacing ? ", replacing" : ", new output") + ", at " +
                         std::to_string(c.percent) + "%");
            const long long threshold = static_cast<long long>(complete.size()) * c.percent / 100;
            // A run that outpaces the watcher ends by itself and says nothing of the kill: such
            // runs are tried again, up to four times as many as asked for. The watcher samples
            // the size between the run's time slices, and pelvane writes the last tenth of its
            // package within about one slice of a busy machine, so at 90% a third to a half of
            // its runs get past the byte count there.
            int reached = 0;
            int tried = 0;
            const int failures_before = failure_count();
            for (; tried < 4 * kRuns && reached < kRuns && failure_count() == failures_before;
                 ++tried) {
                ScratchDir dir;
                std::filesystem::create_hard_link(master / "pic.bmp", dir / "pic.bmp");
                if (c.replacing) {
                    write_file(dir / output, old);
                }
                long long seen = -1;
                const int status = kill_at_byte_count(argv, dir.path, "pic.bmp", threshold, &seen);
                const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
                const bool short_when_killed =
                    killed && seen >= threshold && seen < static_cast<long long>(complete.size());
                reached += short_when_killed ? 1 : 0;
                std::vector<std::string> expected = {"pic.bmp"};
                if (c.replacing || !killed) {
                    expected.push_back(output);
                }
                const std::vector<std::string> names = names_in(dir.path);
                if (short_when_killed) {
                    // Nothing of the new output has a name before its last byte is written.
                    EXPECT_EQ(names, expected);
                }
                if (file_exists(dir / output)) {
                    const std::string left = read_file(dir / output);
                    EXPECT_TRUE(left == complete || (c.replacing && left == old))
                        << "a file of " << left.size() << " bytes under the output's name";
                }
            }
            std::cout << tool.exe << (c.replacing ? " replacing" : " new") << " at " << c.percent
                      << "%: " << reached << " of " << tried << " runs killed there\n";
            EXPECT_GE(reached, kRuns * 3 / 4) << "runs ended before the byte count";
        }
    }
}

// SIGKILL while an output that must keep its identity (here: one with a hard link) is being
// written: the new content is still aside, so the old file keeps its content under both names,
// and no other name is left. A few runs, each asserted to have reached half of its output; the
// next run copies the whole output in.
TEST(ImageOutputs, KillWhileAnOutputIsWrittenAsideKeepsTheOldFileUnderEveryName) {
#ifdef TOOLKIT_SANITIZE
    GTEST_SKIP() << "the plain suite kills the runs at their byte counts";
#endif
    constexpr int kRuns = 3;
    ScratchDir master;
    write_file(master / "pic.bmp", make_bmp(2000, 1500, random_picture(2000, 1500, 14)));
    const std::vector<std::string> argv = {QUORVET_EXE, "pic.bmp"};
    ASSERT_EQ(run_program(argv, master.path).status, 0);
    const std::string complete = read_file(master / "pic.raw");
    const std::string old(100000, 'o');
    ScratchDir dir;
    std::filesystem::create_hard_link(master / "pic.bmp", dir / "pic.bmp");
    write_file(dir / "pic.raw", old);
    ASSERT_EQ(link((dir / "pic.raw").c_str(), (dir / "other.raw").c_str()), 0);
    const std::vector<std::string> names = names_in(dir.path);
    const long long threshold = static_cast<long long>(complete.size()) / 2;
    int reached = 0;
    for (int tried = 0; tried < 4 * kRuns && reached < kRuns; ++tried) {
        // The old content again, in the same file, after a run that outpaced the watcher.
        write_file(dir / "pic.raw", old);
        long long seen = -1;
        const int status = kill_at_byte_count(argv, dir.path, "pic.bmp", threshold, &seen, "pic.raw");
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (killed && seen >= static_cast<long long>(complete.size())) {
            // The watcher saw the output only once it was whole aside: the kill came in the
            // copy's own short window, which promises nothing. Not a run of this test.
            continue;
        }
        reached += killed && seen >= threshold ? 1 : 0;
        const std::string& expected = killed ? old : complete;
        EXPECT_EQ(names_in(dir.path), names);
        EXPECT_TRUE(read_file(dir / "pic.raw") == expected) << "neither the old nor the new file";
        EXPECT_TRUE(read_file(dir / "other.raw") == expected) << "the other name differs";
    }
    EXPECT_EQ(reached, kRuns) << "runs ended before half of their output";
    ASSERT_EQ(run_program(argv, dir.path).status, 0);
    EXPECT_TRUE(read_file(dir / "pic.raw") == complete);
    EXPECT_TRUE(read_file(dir / "other.raw") == complete);
    EXPECT_EQ(names_in(dir.path), names);
}

namespace {

bool traced_by_another_process() {
    std::istringstream status(read_file("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("TracerPid:")) {
            return std::stol(line.substr(10)) != 0;
        }
    }
    return false;
}

}  // namespace

// A kill at the step that publishes an output (the one call that gives it its name, met through
// strace's fault injection): a new output, linked straight under its name, leaves nothing, never
// a hidden name; a replacement, killed at its rename, leaves its hidden name beside the old output
// for the moment, and the next run writing that output removes it. The next run also leaves the
// hidden names it does not own alone: another live process's, and names of another pattern.
TEST(ImageOutputs, KillAtThePublishingStepLeavesNoHiddenNameBehindTheNextRun) {
#ifdef TOOLKIT_QEMU_USER
    GTEST_SKIP() << "strace cannot trace a program under qemu-user";
#endif
    if (!have_program("strace")) {
        GTEST_FAIL() << "strace is missing: bash tools/install-test-deps";
    }
    // A process has one tracer at most: where the whole suite runs under strace (the plain
    // suite, whose opens tools/serial-safe records), this test's own strace cannot attach, and
    // the test runs in the suites that are not traced (the sanitized one).
    if (traced_by_another_process()) {
        GTEST_SKIP() << "this suite runs under a tracer";
    }
    struct Row {
        const char* name;
        bool replacing;
        const char* publishing_calls;
    };
    const std::vector<Row> rows = {
        {"new output, killed at its link", false, "link,linkat"},
        {"replacement, killed at its rename", true, "rename,renameat,renameat2"},
    };
    const std::string logo = read_file(TEST_DATA_DIR "/logo.bmp");
    for (const ImageTool& tool : image_tools()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(tool.exe + ": " + row.name);
            ScratchDir dir;
            const std::string output = "pic" + tool.extension;
            write_file(dir / "pic.bmp", logo);
            if (row.replacing) {
                write_file(dir / output, "old");
            }
            // Names no run of the tool may remove: the hidden name of a process that runs (this
            // test), one of another user (as root), and a name of another pattern; and one a run
            // writing the output removes, of a process that has ended.
            const pid_t ended = fork();
            if (ended == 0) {
                _exit(0);
            }
            waitpid(ended, nullptr, 0);
            const std::string hidden = "." + output + ".";
            const std::string live = hidden + std::to_string(getpid()) + "-0";
            const std::string foreign = hidden + "backup";
            const std::string theirs = hidden + std::to_string(ended) + "-8";
            const std::string dead = hidden + std::to_string(ended) + "-7";
            write_file(dir / live, "live");
            write_file(dir / foreign, "foreign");
            write_file(dir / dead, "dead");
            std::vector<std::string> kept = {foreign, live};
            if (geteuid() == 0) {
                write_file(dir / theirs, "theirs");
                ASSERT_EQ(chown((dir / theirs).c_str(), 65534, 65534), 0);
                kept.push_back(theirs);
            }
            const std::string calls = row.publishing_calls;
            // strace ends as its program did; the shell says how.
            const std::vector<std::string> argv = run_through(
                {"sh", "-c", "\"$@\"; echo \"ended $?\"", "sh", "strace", "-qq", "-f", "-o",
                 "/dev/null", "-e", "trace=" + calls, "-e", "inject=" + calls + ":signal=KILL"},
                command(tool, "pic.bmp"));
            RunResult killed = run_program(argv, dir.path, kTimeLimitSeconds);
            EXPECT_NE(killed.output.find("ended " + std::to_string(128 + SIGKILL)),
                      std::string::npos)
                << "the publishing call was never made: " << killed.output;
            std::vector<std::string> left = names_in(dir.path);
            // The ended process's name went at the start of the killed run, which wrote the same
            // output.
            std::vector<std::string> expected = kept;
            expected.push_back("pic.bmp");
            if (row.replacing) {
                expected.push_back(output);
                EXPECT_EQ(read_file(dir / output), "old");
                // The replacement's hidden name, complete, beside the old output.
                EXPECT_EQ(left.size(), expected.size() + 1);
            } else {
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(left, expected) << "a name of the killed run is left";
            }

            RunResult again = run_program(command(tool, "pic.bmp"), dir.path, kTimeLimitSeconds);
            EXPECT_EQ(again.status, 0) << again.output;
            expected = kept;
            expected.push_back(output);
            expected.push_back("pic.bmp");
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names_in(dir.path), expected);
        }
    }
}
