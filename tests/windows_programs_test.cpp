// The three Windows programs run as a user runs them, each in a fresh folder: the worked
// examples with their CR LF text, RAW files as bytes, every error message with the system's own
// path and words, and a picture that is its own output. The programs' console is a pipe, which
// the C runtime writes in text mode as it does a console window.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_support.h"

using namespace test_support;

namespace {

// The programs sit beside this test's folder in the build tree: ..\pelvane\pelvane.exe.
std::string program(const std::string& name) {
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string tests_folder(self, length);
    tests_folder.resize(tests_folder.rfind('\\'));
    return tests_folder + "\\..\\" + name + "\\" + name + ".exe";
}

// TEST_DATA_DIR is the folder as Wine shows it to Windows programs: this machine's / is drive Z:.
std::string test_data(const std::string& name) {
    return read_file(TEST_DATA_DIR "/" + name);
}

std::string full_path(const std::string& path) {
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    return std::string(full, length);
}

RunResult run(const std::string& name, const ScratchDir& dir, const std::vector<std::string>& args,
              Console console = Console::captured) {
    std::vector<std::string> argv = {program(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, dir.path, 60, {}, console);
}

// The RAW 5-6-5 bytes of a picture, from the format's formula: blue in the top five bits, green
// in the middle six, red in the low five, low byte first, top row first or all turned round.
std::string raw565(const Picture& picture, bool rotate) {
    std::string raw;
    for (const Pixel& p : picture) {
        const uint16_t word =
            static_cast<uint16_t>((p.blue >> 3) << 11 | (p.green >> 2) << 5 | (p.red >> 3));
        raw.push_back(static_cast<char>(word & 0xFF));
        raw.push_back(static_cast<char>(word >> 8));
    }
    if (rotate) {
        std::string turned;
        for (size_t i = raw.size(); i >= 2; i -= 2) {
            turned.append(raw, i - 2, 2);
        }
        raw = turned;
    }
    return raw;
}

// A folder and everything in it, through the system's wide calls (the C runtime's stop at 260
// characters under Wine).
void remove_tree(const std::wstring& folder) {
    WIN32_FIND_DATAW entry{};
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_tree(folder + L"\\" + name);
            } else {
                DeleteFileW((folder + L"\\" + name).c_str());
            }
        } while (FindNextFileW(search, &entry));
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

// This test, like the programs, runs with the UTF-8 code page (its manifest); these helpers go
// through the wide calls, which take paths past 260 characters where the ANSI calls stop.
std::wstring wide(const std::string& utf8) {
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring converted(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), converted.data(),
                        length);
    return converted;
}

void write_wide(const std::string& path, const std::string& bytes) {
    std::ofstream out(std::filesystem::path(wide(path)), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string read_wide(const std::string& path) {
    std::ifstream in(std::filesystem::path(wide(path)), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace

TEST(PelvaneExe, WorkedExamplesHaveCrLfOnTheConsoleAndInThePackage) {
    ScratchDir dir;
    write_file(dir / "logo.bmp", test_data("logo.bmp"));
    RunResult colour = run("pelvane", dir, {"logo.bmp", "-rgb"});
    EXPECT_EQ(colour.status, 0);
    EXPECT_EQ(colour.output, crlf(kPelvaneBanner + "\ndone ...\n"));
    EXPECT_TRUE(read_file(dir / "logo.vhd") == crlf(test_data("logo_rgb8.vhd")));

    RunResult mono = run("pelvane", dir, {"logo.bmp"});
    EXPECT_EQ(mono.status, 0);
    EXPECT_TRUE(read_file(dir / "logo.vhd") == crlf(test_data("logo_mono.vhd")));
}

TEST(QuorvetExe, RawFilesAreTheFormulasBytesInBothOrders) {
    ScratchDir dir;
    // Enough pixels that words holding the bytes of CR and LF occur many times over.
    const Picture picture = random_picture(97, 61, 7);
    write_file(dir / "pic.bmp", make_bmp(97, 61, picture));
    for (bool rotate : {false, true}) {
        SCOPED_TRACE(rotate);
        const std::string expected = raw565(picture, rotate);
        ASSERT_NE(expected.find("\n"), std::string::npos);
        RunResult result = run("quorvet", dir,
                               rotate ? std::vector<std::string>{"pic.bmp", "-r"}
                                      : std::vector<std::string>{"pic.bmp"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, crlf(kQuorvetBanner + "\nsource: pic.bmp\ndest.:  pic.raw\n\n"));
        EXPECT_TRUE(read_file(dir / "pic.raw") == expected);
    }
}

TEST(ImageToolsExe, FailuresPrintTheirMessagesWithTheSystemsWordsAndLeaveNoFile) {
    ScratchDir dir;
    write_file(dir / "empty.bmp", "");
    write_file(dir / "five.bmp", "BM\x01\x02\x03");
    write_file(dir / "eight.bmp", make_bmp_header(4, 4, 8) + std::string(1024 + 16, '\0'));
    write_file(dir / "text.bmp", "this is not a picture at all");
    write_file(dir / "zero.bmp", make_bmp_header(0, 4, 24));
    write_file(dir / "huge.bmp", make_bmp_header(40000, 20000, 24));
    write_file(dir / "logo.bmp", test_data("logo.bmp"));
    ASSERT_TRUE(CreateDirectoryA((dir / "folder.bmp").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((dir / "logo.vhd").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((dir / "logo.raw").c_str(), nullptr));

    // The component's message, as each tool frames it.
    auto pelvane_error = [](const std::string& component) {
        return kPelvaneBanner + kPelvaneUsage + "Error - opening image failed with exception:\n\"" +
               component + "\"\n\n";
    };
    auto quorvet_error = [](const std::string& component) {
        return kQuorvetBanner + "\nError - opening bitmap failed with exception:\n\"" + component +
               "\"\n\n";
    };
    auto cannot_open = [&](const std::string& path, DWORD code) {
        return "Cannot open file \"" + full_path(dir / path) + "\". " + system_text(code);
    };
    // The component's "\r\n" becomes CR CR LF on the console, as any "\n" gains its CR.
    const std::string invalid_size =
        "System Error.  Code: 87.\r\n" + system_text(ERROR_INVALID_PARAMETER);
    const std::string too_large =
        "System Error.  Code: 8.\r\n" + system_text(ERROR_NOT_ENOUGH_MEMORY);
    const std::string invalid_format = "Error - invalid format, image must be 24-bit raster!\n";

    struct Row {
        std::string program;
        std::vector<std::string> args;
        std::string output;  // with "\n" where the console gets CR LF
        std::string absent;
    };
    const std::vector<Row> rows = {
        {"pelvane", {}, kPelvaneBanner + kPelvaneUsage + "Error - missing parameter!\n\n", ""},
        {"quorvet",
         {},
         kQuorvetBanner +
             "usage: quorvet.exe bmp_path [-r/rotate]\n\nError - missing parameters!\n\n",
         ""},
        {"pelvane",
         {"empty.bmp"},
         kPelvaneBanner + kPelvaneUsage + invalid_format + "\n",
         "empty.vhd"},
        {"quorvet", {"eight.bmp"}, kQuorvetBanner + "\n" + invalid_format + "\n", "eight.raw"},
        {"pelvane", {"five.bmp"}, pelvane_error("Stream read error"), "five.vhd"},
        {"quorvet", {"text.bmp"}, quorvet_error("Bitmap image is not valid"), "text.raw"},
        {"pelvane",
         {"missing.bmp"},
         pelvane_error(cannot_open("missing.bmp", ERROR_FILE_NOT_FOUND)),
         "missing.vhd"},
        {"quorvet",
         {"nowhere\\missing.bmp"},
         quorvet_error(cannot_open("nowhere\\missing.bmp", ERROR_PATH_NOT_FOUND)),
         ""},
        {"pelvane",
         {"folder.bmp"},
         pelvane_error(cannot_open("folder.bmp", ERROR_ACCESS_DENIED)),
         "folder.vhd"},
        {"pelvane", {"zero.bmp", "-rgb"}, pelvane_error(invalid_size), "zero.vhd"},
        {"quorvet", {"zero.bmp"}, quorvet_error(invalid_size), "zero.raw"},
        {"pelvane", {"huge.bmp"}, pelvane_error(too_large), "huge.vhd"},
        {"quorvet", {"huge.bmp", "-r"}, quorvet_error(too_large), "huge.raw"},
        {"pelvane",
         {"logo.bmp"},
         kPelvaneBanner + kPelvaneUsage + "Error - creating destination file failed!\n\n",
         ""},
        {"quorvet",
         {"logo.bmp"},
         kQuorvetBanner + "\nError - can't create destination file!\n\n",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.program + " " + (row.args.empty() ? "" : row.args[0]));
        RunResult result = run(row.program, dir, row.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, crlf(row.output));
        if (!row.absent.empty()) {
            EXPECT_FALSE(file_exists(dir / row.absent));
        }
    }
}

// The source stays open while its own output is written: the output goes to a new file beside
// it, which then takes its place.
TEST(ImageToolsExe, APictureMayBeItsOwnOutput) {
    ScratchDir dir;
    const Picture picture = random_picture(13, 5, 3);
    const std::string bmp = make_bmp(13, 5, picture);
    write_file(dir / "self.raw", bmp);
    RunResult raw = run("quorvet", dir, {"self.raw", "-rotate"});
    EXPECT_EQ(raw.status, 0);
    EXPECT_TRUE(read_file(dir / "self.raw") == raw565(picture, true));

    write_file(dir / "logo.vhd", test_data("logo.bmp"));
    RunResult vhd = run("pelvane", dir, {"logo.vhd", "-rgb"});
    EXPECT_EQ(vhd.status, 0);
    std::string expected = test_data("logo_rgb8.vhd");
    expected.replace(expected.find("logo.bmp"), 8, "logo.vhd");
    EXPECT_TRUE(read_file(dir / "logo.vhd") == crlf(expected));

    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"logo.vhd", "self.raw"}));
}

// The output goes beside the picture whatever dots its folders hold, with "\" or "/" between
// them, from a relative path, a full one with its drive, or the current folder of a drive
// ("C:logo"). Each run starts in run\ of a tree that holds nothing else, so a file written
// anywhere else shows.
TEST(ImageToolsExe, OutputLandsBesideThePictureWhateverDotsTheFoldersHold) {
    ScratchDir dir;
    for (const char* folder :
         {"run", "first.last", "photos.old", "run\\john.doe", "run\\john.doe\\Pictures"}) {
        ASSERT_TRUE(CreateDirectoryA((dir / folder).c_str(), nullptr)) << folder;
    }
    const std::string drive = full_path(dir.path).substr(0, 2);
    ASSERT_EQ(drive[1], ':');
    const std::string logo = test_data("logo.bmp");
    struct Row {
        std::string program;
        std::string source;  // as typed in run\ (of which `picture` is the file)
        std::string picture;
        std::string output;  // from the top of the tree
        std::string named;   // the package's name, or the destination quorvet prints
    };
    const std::vector<Row> rows = {
        {"pelvane", "..\\first.last\\logo", "first.last\\logo", "first.last\\logo.vhd", "logo"},
        {"quorvet", "john.doe/Pictures/logo", "run\\john.doe\\Pictures\\logo",
         "run\\john.doe\\Pictures\\logo.raw", "john.doe/Pictures/logo.raw"},
        {"pelvane", ".\\logo", "run\\logo", "run\\logo.vhd", "logo"},
        {"quorvet", full_path(dir / "photos.old\\logo"), "photos.old\\logo", "photos.old\\logo.raw",
         full_path(dir / "photos.old\\logo.raw")},
        {"pelvane", drive + "logo", "run\\logo", "run\\logo.vhd", "logo"},
        {"quorvet", drive + "my.logo.bmp", "run\\my.logo.bmp", "run\\my.logo.raw",
         drive + "my.logo.raw"},
        {"pelvane", "../photos.old\\my.logo.bmp", "photos.old\\my.logo.bmp",
         "photos.old\\my.logo.vhd", "\\my.logo\\"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.program + " " + row.source);
        write_file(dir / row.picture, logo);
        const std::vector<std::string> before = files_below(dir.path);
        RunResult result = run_program({program(row.program), row.source}, dir / "run");
        EXPECT_EQ(result.status, 0) << result.output;
        std::vector<std::string> expected = before;
        expected.push_back(row.output);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files_below(dir.path), expected);
        if (row.program == "pelvane") {
            EXPECT_NE(read_file(dir / row.output).find("\r\npackage " + row.named + " is\r\n"),
                      std::string::npos);
        } else {
            EXPECT_NE(result.output.find("\r\ndest.:  " + row.named + "\r\n"), std::string::npos)
                << result.output;
        }
        std::filesystem::remove(dir / row.picture);
        std::filesystem::remove(dir / row.output);
    }
}

// --help and --version, spelled exactly so, answer with status 0.
TEST(ImageToolsExe, HelpAndVersionOfEveryProgram) {
    ScratchDir dir;
    struct Row {
        std::string program;
        std::string banner, usage;
    };
    const std::vector<Row> rows = {
        {"pelvane", kPelvaneBanner, kPelvaneUsage},
        {"quorvet", kQuorvetBanner, "usage: quorvet.exe bmp_path [-r/rotate]\n\n"},
        {"lumbrix", kLumbrixBanner, kLumbrixUsage},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.program);
        RunResult help = run(row.program, dir, {"--help"});
        EXPECT_EQ(help.status, 0);
        const std::string start = crlf(row.banner + row.usage);
        EXPECT_EQ(help.output.substr(0, start.size()), start);
        EXPECT_GT(help.output.size(), start.size() + 100) << "no paragraph";
        EXPECT_EQ(help.output.substr(help.output.size() - 2), "\r\n");
        RunResult version = run(row.program, dir, {"--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.output, crlf(row.banner));
    }
}

namespace {

// Starts a program in `cwd`, on this test's console, with NUL as its standard handles.
PROCESS_INFORMATION start_program(const std::vector<std::string>& argv, const std::string& cwd,
                                  DWORD flags) {
    std::string command_line;
    for (const std::string& argument : argv) {
        command_line += (command_line.empty() ? "\"" : " \"") + argument + "\"";
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE null_device =
        CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = null_device;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        cwd.c_str(), &startup, &process)) {
        process.hProcess = nullptr;
    }
    CloseHandle(null_device);
    return process;
}

// This test's own answer to the events it sends to its whole console: carry on.
BOOL WINAPI carry_on(DWORD) {
    return TRUE;
}

}  // namespace

// Ctrl+C and Ctrl+Break, sent to the program's console the moment its output (or the file that
// is to replace the picture) appears, end it with status 1 and leave no part of the output: the
// folder holds the picture, as it was, and nothing else. A closed console window sends the same
// handler another event, which no program can send.
TEST(ImageToolsExe, ConsoleEventsEndTheRunWithNothingPartialLeft) {
    // A console of the test's own, which the programs it starts share: the one a test run from
    // ctest's pipes has under Wine cannot carry events.
    FreeConsole();
    ASSERT_TRUE(AllocConsole());
    const Picture picture = random_picture(300, 300, 5);  // 12 MB of VHDL in colour
    const std::string bmp = make_bmp(300, 300, picture);
    struct Row {
        const char* name;
        DWORD event;
        bool over_source;
    };
    const std::vector<Row> rows = {
        {"Ctrl+C, new output", CTRL_C_EVENT, false},
        {"Ctrl+C, over its own source", CTRL_C_EVENT, true},
        {"Ctrl+Break, new output", CTRL_BREAK_EVENT, false},
        {"Ctrl+Break, over its own source", CTRL_BREAK_EVENT, true},
    };
    ASSERT_TRUE(SetConsoleCtrlHandler(carry_on, TRUE));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        const std::string source = row.over_source ? "pic.vhd" : "pic.bmp";
        write_file(dir / source, bmp);
        // Ctrl+Break goes to a process group: the program is given one of its own. Ctrl+C goes to
        // every process on the console, this test included.
        const DWORD flags = row.event == CTRL_BREAK_EVENT ? CREATE_NEW_PROCESS_GROUP : 0;
        PROCESS_INFORMATION process =
            start_program({program("pelvane"), source, "-rgb"}, dir.path, flags);
        ASSERT_NE(process.hProcess, nullptr);
        // The moment the output, or the file meant to replace the picture, appears.
        for (int i = 0; i < 30000 && names_in(dir.path).size() < 2; ++i) {
            Sleep(1);
        }
        if (!GenerateConsoleCtrlEvent(row.event,
                                      row.event == CTRL_BREAK_EVENT ? process.dwProcessId : 0)) {
            // Wine 8 sends Ctrl+C only; the programs answer both events alike.
            EXPECT_EQ(row.event, static_cast<DWORD>(CTRL_BREAK_EVENT)) << GetLastError();
            std::cout << row.name << ": the system cannot send this event, not tried\n";
            TerminateProcess(process.hProcess, 255);
            WaitForSingleObject(process.hProcess, INFINITE);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
            continue;
        }
        EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
        DWORD status = 0;
        GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        EXPECT_EQ(status, 1u);
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{source});
        EXPECT_TRUE(read_file(dir / source) == bmp) << "the picture changed";
    }
    SetConsoleCtrlHandler(carry_on, FALSE);
}

// A read-only picture that is its own output is refused, as one its user may not write, before
// any work; it stays as it was, read-only, and nothing is left beside it.
TEST(ImageToolsExe, AReadOnlyPictureThatIsItsOwnOutputIsRefused) {
    ScratchDir dir;
    const std::string bmp = make_bmp(13, 5, random_picture(13, 5, 4));
    const std::vector<std::pair<std::string, std::string>> runs = {
        {"quorvet", kQuorvetBanner + "\nError - can't create destination file!\n\n"},
        {"pelvane",
         kPelvaneBanner + kPelvaneUsage + "Error - creating destination file failed!\n\n"},
    };
    for (const auto& [name, message] : runs) {
        SCOPED_TRACE(name);
        const std::string picture = name == "quorvet" ? "ro.raw" : "ro.vhd";
        write_file(dir / picture, bmp);
        ASSERT_TRUE(SetFileAttributesA((dir / picture).c_str(), FILE_ATTRIBUTE_READONLY));
        RunResult result = run(name, dir, {picture});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, crlf(message));
        EXPECT_TRUE(read_file(dir / picture) == bmp) << "the picture changed";
        EXPECT_NE(GetFileAttributesA((dir / picture).c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    }
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"ro.raw", "ro.vhd"}));
    for (const char* picture : {"ro.raw", "ro.vhd"}) {
        SetFileAttributesA((dir / picture).c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

// A program started without a console, or whose console reader has gone, does its work all the
// same, and nothing of its console text gets into its output.
TEST(ImageToolsExe, AConsoleThatIsClosedOrGoneNeitherEntersNorEndsTheWork) {
    ScratchDir dir;
    write_file(dir / "logo.bmp", test_data("logo.bmp"));
    const Picture picture = random_picture(31, 7, 11);
    write_file(dir / "pic.bmp", make_bmp(31, 7, picture));
    const std::string package = crlf(test_data("logo_rgb8.vhd"));
    for (Console console : {Console::stdout_closed, Console::all_closed, Console::reader_gone}) {
        SCOPED_TRACE(static_cast<int>(console));
        RunResult vhd = run("pelvane", dir, {"logo.bmp", "-rgb"}, console);
        EXPECT_EQ(vhd.status, 0);
        EXPECT_TRUE(read_file(dir / "logo.vhd") == package);
        RunResult raw = run("quorvet", dir, {"pic.bmp"}, console);
        EXPECT_EQ(raw.status, 0);
        EXPECT_TRUE(read_file(dir / "pic.raw") == raw565(picture, false));
    }
}

TEST(LumbrixExe, ArgumentErrorsWithCrLf) {
    ScratchDir dir;
    write_file(dir / "f.bin", "x");
    struct Row {
        std::vector<std::string> args;
        std::string output;
    };
    const std::vector<Row> rows = {
        {{}, kLumbrixBanner + kLumbrixUsage + "Error - not enough parameters!\n\n"},
        {{"f.bin", "0", "9600"},
         kLumbrixBanner + kLumbrixBanner + kLumbrixUsage + "Error - invalid COM port number!\n\n"},
        {{"f.bin", "3", "299", "-q"},
         kLumbrixBanner + kLumbrixUsage + "Error - invalid baud rate!\n\n"},
    };
    for (const Row& row : rows) {
        RunResult result = run("lumbrix", dir, row.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, crlf(row.output));
    }
}

// Folders and pictures named in Cyrillic and Chinese, and paths of more than 300 characters, also
// as "\\?\" paths: each tool finds its picture, writes its output beside it and prints both
// paths as given; an error names the full path as the system makes it.
TEST(ImageToolsExe, NamesInAnyScriptAndPathsPast260Characters) {
    ScratchDir dir;
    // The scratch folder's own removal stops at 260 characters; this goes first.
    struct LongRemoval {
        std::string path;
        ~LongRemoval() { remove_tree(wide(path)); }
    } removal{dir.path};
    // Five folders of 64 characters each, one inside the other.
    std::string segment;
    for (int i = 0; i < 4; ++i) {
        segment += "Картинки图片folder";
    }
    std::string deep = segment;
    for (int i = 0; i < 4; ++i) {
        deep += "\\" + segment;
    }
    for (const std::string& folder : {std::string("Картинки"), std::string("图片"), deep}) {
        std::filesystem::create_directories(std::filesystem::path(wide(dir / folder)));
    }
    const std::string deep_full = dir.path + "\\" + deep;
    ASSERT_GT(wide(deep_full).size(), 300u);

    const Picture picture = random_picture(19, 7, 5);
    const std::string bmp = make_bmp(19, 7, picture);
    const std::string logo = test_data("logo.bmp");
    for (const std::string& folder : {std::string("Картинки"), std::string("图片"), deep}) {
        write_wide(dir / folder + "\\лого.bmp", bmp);
        write_wide(dir / folder + "\\标志.bmp", bmp);
        write_wide(dir / folder + "\\logo.bmp", logo);
    }

    struct Row {
        std::string program;
        std::string source;  // as given on the command line
        std::string output;  // the file it must write
    };
    const std::vector<Row> rows = {
        {"quorvet", "Картинки\\лого.bmp", "Картинки\\лого.raw"},
        {"quorvet", "图片/标志.bmp", "图片/标志.raw"},
        {"pelvane", "Картинки\\logo.bmp", "Картинки\\logo.vhd"},
        {"pelvane", "图片/logo.bmp", "图片/logo.vhd"},
        {"quorvet", deep + "\\标志.bmp", deep + "\\标志.raw"},
        {"pelvane", deep + "\\logo.bmp", deep + "\\logo.vhd"},
        {"quorvet", "\\\\?\\" + deep_full + "\\лого.bmp", "\\\\?\\" + deep_full + "\\лого.raw"},
        {"pelvane", "\\\\?\\" + deep_full + "\\logo.bmp", "\\\\?\\" + deep_full + "\\logo.vhd"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.program + " " + row.source);
        RunResult result = run(row.program, dir, {row.source});
        EXPECT_EQ(result.status, 0);
        const bool absolute = row.output.starts_with("\\\\?\\");
        const std::string output_file = absolute ? row.output : dir / row.output;
        if (row.program == "quorvet") {
            EXPECT_EQ(result.output, crlf(kQuorvetBanner + "\nsource: " + row.source +
                                          "\ndest.:  " + row.output + "\n\n"));
            EXPECT_TRUE(read_wide(output_file) == raw565(picture, false));
        } else {
            EXPECT_EQ(result.output, crlf(kPelvaneBanner + "\ndone ...\n"));
            std::string expected = test_data("logo_mono.vhd");
            // The path stands in a comment of the package, where the bytes of ISO 8859-1's
            // control characters (0x80-0x9F, inside many UTF-8 letters) become "?".
            std::string comment = row.source;
            for (char& c : comment) {
                const auto code = static_cast<unsigned char>(c);
                if (code >= 0x7F && code <= 0x9F) {
                    c = '?';
                }
            }
            expected.replace(expected.find("logo.bmp"), 8, comment);
            EXPECT_TRUE(read_wide(output_file) == crlf(expected));
        }
    }

    // Pictures that are not there, in the same folders.
    struct Missing {
        std::string program;
        std::string source;     // as given on the command line
        std::string full_path;  // as the message names it
    };
    const std::vector<Missing> missing = {
        {"pelvane", "Картинки\\нет.bmp", dir.path + "\\Картинки\\нет.bmp"},
        {"quorvet", deep + "\\无.bmp", deep_full + "\\无.bmp"},
        {"pelvane", "\\\\?\\" + deep_full + "\\无.bmp", "\\\\?\\" + deep_full + "\\无.bmp"},
    };
    for (const Missing& row : missing) {
        SCOPED_TRACE(row.program + " " + row.source);
        RunResult result = run(row.program, dir, {row.source});
        EXPECT_EQ(result.status, 1);
        const std::string message =
            "Cannot open file \"" + row.full_path + "\". " + system_text(ERROR_FILE_NOT_FOUND);
        EXPECT_NE(result.output.find("\"" + message + "\""), std::string::npos) << result.output;
    }
}
