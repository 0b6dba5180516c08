// The one rule by which the three programs read their command lines: the reader's table of cases,
// then each program run as a user runs it, with its options before, between and after the
// positional arguments, mistyped and bare options, and options that exclude each other.
#include "command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>

#include "test_support.h"

using namespace test_support;

namespace {

// The forms every row of the table test is read against; a form's index here is the number the
// rows write for it. --size has a value, so bare "--size" is a bare_option fault whose message
// ends "--size=N". --red and --blue share a clash text, so giving both is a clash fault named in
// the order given.
constexpr startup::OptionForm kForms[] = {
    {.name = "--flag"},
    {.name = "--size", .value = "N"},
    {.name = "--red", .clash = "choose the colour"},
    {.name = "--blue", .clash = "choose the colour"},
};

// Copies the texts into strings so that EXPECT_EQ compares their contents, not their pointers.
std::vector<std::string> strings(const std::vector<const char*>& texts) {
    return {texts.begin(), texts.end()};
}

// Puts "program" in front as the argument the reader skips, so a row lists only what a user types;
// `args` is taken by value, so the row itself stays as it was.
startup::ReadLine read(std::vector<const char*> args) {
    args.insert(args.begin(), "program");
    return startup::read_command_line(static_cast<int>(args.size()), args.data(), kForms);
}

// Brackets each argument so that a trailing blank, as in "--flag ", or an empty argument shows in
// a failure's trace.
std::string describe(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) {
        text += "[" + arg + "]";
    }
    return text;
}

// Every arrangement of `options` among `positionals` that keeps the positionals' order: each
// option before, between or after them.
std::vector<std::vector<std::string>> arrangements(const std::vector<std::string>& positionals,
                                                   const std::vector<std::string>& options) {
    // Each option is inserted at every position of every line built so far. For positionals {a, b}
    // and one option x this gives [x a b], [a x b], [a b x]; a second option then goes into each
    // of those 3 lines at 4 places, 12 lines in all, with the two options in either order.
    std::vector<std::vector<std::string>> lines = {positionals};
    for (const std::string& option : options) {
        std::vector<std::vector<std::string>> longer;
        for (const std::vector<std::string>& line : lines) {
            for (size_t at = 0; at <= line.size(); ++at) {
                std::vector<std::string> with = line;
                with.insert(with.begin() + static_cast<std::ptrdiff_t>(at), option);
                longer.push_back(with);
            }
        }
        lines = longer;
    }
    return lines;
}

// Runs in the scratch folder, so a relative picture name is found there and the output files land
// there.
RunResult run_tool(const char* exe, const ScratchDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), exe);
    return run_program(args, dir.path);
}

}  // namespace

// Each row gives the arguments after the program name, the positionals and options the reader must
// return in order, and the fault with its exact message; an option shows as its index in kForms,
// "=" and its value, so "--size=4" is "1=4" and "--flag" is "0=".
TEST(CommandLine, OptionsAnywherePositionalsInOrderAndFaults) {
    struct Row {
        std::vector<const char*> args;
        std::vector<const char*> positionals;
        std::vector<std::string> options;  // "form=value" for each option given, in order
        startup::LineFault fault;
        std::string error;
    };
    using enum startup::LineFault;
    const std::vector<Row> rows = {
        {{"a", "--flag", "b"}, {"a", "b"}, {"0="}, none, ""},
        {{"--size=4", "a", "--flag"}, {"a"}, {"1=4", "0="}, none, ""},
        {{"a", "--size=", "b"}, {"a", "b"}, {"1="}, none, ""},
        {{"a", "--size=x=y"}, {"a"}, {"1=x=y"}, none, ""},
        // Not options: a look-alike as the first positional is a path, and so is "--", which
        // ends nothing; one dash is positional anywhere.
        {{"--x.bmp", "-rgb"}, {"--x.bmp", "-rgb"}, {}, none, ""},
        {{"--flag", "--FLAG", "b"}, {"--FLAG", "b"}, {"0="}, none, ""},
        {{"--", "--flag", "-x", "/x"}, {"--", "-x", "/x"}, {"0="}, none, ""},
        {{"a", "--", "--flag"}, {"a"}, {"0="}, unknown_option, "unknown option \"--\""},
        {{"--help"}, {}, {}, none, ""},
        {{"a", "--x"}, {"a"}, {}, unknown_option, "unknown option \"--x\""},
        {{"a", "b", "--flag ", "c"},
         {"a", "b", "c"},
         {},
         unknown_option,
         "unknown option \"--flag \""},
        {{"--size"}, {}, {}, bare_option, "--size takes its value in the same argument: --size=N"},
        {{"a", "--size", "4"},
         {"a", "4"},
         {},
         bare_option,
         "--size takes its value in the same argument: --size=N"},
        {{"--flag", "a", "--flag"},
         {"a"},
         {"0=", "0="},
         given_twice,
         "--flag may be given only once"},
        {{"--size=1", "a", "--size=1"},
         {"a"},
         {"1=1", "1=1"},
         given_twice,
         "--size= may be given only once"},
        {{"--red", "a", "--blue"},
         {"a"},
         {"2=", "3="},
         clash,
         "--red and --blue both choose the colour"},
        {{"--blue", "--red", "a"},
         {"a"},
         {"3=", "2="},
         clash,
         "--blue and --red both choose the colour"},
        // The first fault is the one reported.
        {{"a", "--x", "--size"}, {"a"}, {}, unknown_option, "unknown option \"--x\""},
    };
    // Each row is read on its own; SCOPED_TRACE names the arguments of any row that fails.
    for (const Row& row : rows) {
        SCOPED_TRACE(describe(strings(row.args)));
        const startup::ReadLine line = read(row.args);
        EXPECT_EQ(strings(line.positionals), strings(row.positionals));
        std::vector<std::string> options;
        // A form without a value gives an empty value, hence "0=" for --flag.
        for (const startup::GivenOption& option : line.options) {
            options.push_back(std::to_string(option.form) + "=" + std::string(option.value));
        }
        EXPECT_EQ(options, row.options);
        EXPECT_EQ(line.fault, row.fault);
        EXPECT_EQ(line.error, row.error);
    }
    // The help and version requests are only recognised in their exact spelling, and a request
    // after a positional still counts, even when an unknown option follows it.
    EXPECT_TRUE(read({"a", "--help", "--x"}).help);
    EXPECT_TRUE(read({"a", "b", "--version"}).version);
    EXPECT_FALSE(read({"--HELP", "-h", "--help "}).help);
}

// The options of pelvane before, between and after the picture, -rgb and bits: the same run.
TEST(CommandLine, PelvaneOptionsStandAnywhere) {
    ScratchDir dir;
    write_file(dir / "logo.bmp", read_file(TEST_DATA_DIR "/logo.bmp"));
    const std::string done = kPelvaneBanner + "\ndone ...\n";
    struct Case {
        std::vector<std::string> positionals;
        std::string option;
        std::string output;
    };
    // Each case pairs one output option with the file it writes; the positionals include a count,
    // an uppercase -RGB and a bare -rgb.
    for (const Case& c : std::vector<Case>{{{"logo.bmp", "-rgb", "4"}, "--rom", "logo.vhd"},
                                           {{"logo.bmp", "-RGB", "3"}, "--mif", "logo.mif"},
                                           {{"logo.bmp"}, "--coe", "logo.coe"},
                                           {{"logo.bmp", "-rgb"}, "--mem", "logo.mem"}}) {
        // The first arrangement's file becomes the reference that every later arrangement's file
        // must equal.
        std::string expected;
        for (const std::vector<std::string>& args : arrangements(c.positionals, {c.option})) {
            SCOPED_TRACE(describe(args));
            RunResult result = run_tool(PELVANE_EXE, dir, args);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.output, done);
            const std::string written = read_file(dir / c.output);
            if (expected.empty()) {
                expected = written;
            }
            EXPECT_EQ(written, expected);
            // Removed so that the next arrangement's read sees what that run wrote, not what the
            // previous run left.
            std::filesystem::remove(dir / c.output);
        }
    }
}

// Unknown options after the picture, and two forms in either order, are refused before anything
// is read or written.
TEST(CommandLine, PelvaneRefusals) {
    ScratchDir dir;
    write_file(dir / "logo.bmp", read_file(TEST_DATA_DIR "/logo.bmp"));
    const std::string usage = kPelvaneBanner + kPelvaneUsage;
    // In the clash rows the two forms are named in the order they were given; the row with the
    // missing nowhere.bmp still fails on its option, so the options are read before the picture is
    // opened.
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"logo.bmp", "--rgb"}, "unknown option \"--rgb\""},
        {{"logo.bmp", "-rgb", "4", "--ROM"}, "unknown option \"--ROM\""},
        {{"nowhere.bmp", "--romm"}, "unknown option \"--romm\""},
        {{"--rom", "--mem", "logo.bmp"}, "--rom and --mem both choose the output"},
        {{"--mem", "logo.bmp", "--rom"}, "--mem and --rom both choose the output"},
        {{"logo.bmp", "--mif", "--coe"}, "--mif and --coe both choose the output"},
        {{"--coe", "logo.bmp", "-rgb", "--mif"}, "--coe and --mif both choose the output"},
        {{"--rom", "logo.bmp", "--rom"}, "--rom may be given only once"},
    };
    for (const auto& [args, message] : rows) {
        SCOPED_TRACE(describe(args));
        RunResult result = run_tool(PELVANE_EXE, dir, args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, usage + "Error - " + message + "!\n\n");
        // Only the picture is left: a refused run wrote nothing.
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"logo.bmp"});
    }
}

// quorvet's options before, between and after the picture and -r: the same bytes and console.
TEST(CommandLine, QuorvetOptionsStandAnywhere) {
    ScratchDir dir;
    write_file(dir / "pic.bmp", read_file(TEST_DATA_DIR "/logo.bmp"));
    struct Case {
        std::vector<std::string> positionals;
        std::vector<std::string> options;
        std::vector<std::string> outputs;
    };
    const std::vector<Case> cases = {
        {{"pic.bmp", "-r"}, {"--pix-fmt=rgb565be", "--hflip"}, {"pic.raw"}},
        {{"pic.bmp", "-ROTATE"}, {"--c-array", "--preview"}, {"pic.h", "pic.preview.bmp"}},
        {{"pic.bmp"}, {"--rotate=90", "--pix-fmt=mono-pages"}, {"pic.raw"}},
    };
    for (const Case& c : cases) {
        std::string expected_output;
        std::vector<std::string> expected;
        // Two options give 6 arrangements around one positional and 12 around two.
        for (const std::vector<std::string>& args : arrangements(c.positionals, c.options)) {
            SCOPED_TRACE(describe(args));
            RunResult result = run_tool(QUORVET_EXE, dir, args);
            EXPECT_EQ(result.status, 0) << result.output;
            std::vector<std::string> written;
            // Each output is read and then removed before the next arrangement runs.
            for (const std::string& output : c.outputs) {
                written.push_back(read_file(dir / output));
                std::filesystem::remove(dir / output);
            }
            if (expected.empty()) {
                expected = written;
                // Besides the files, the console text of the first arrangement is the reference
                // for the rest.
                expected_output = result.output;
            }
            EXPECT_EQ(written, expected);
            EXPECT_EQ(result.output, expected_output);
        }
    }
}

TEST(CommandLine, QuorvetRefusals) {
    ScratchDir dir;
    // This test reads pic.bmp from the test data, where the ones above copy logo.bmp.
    write_file(dir / "pic.bmp", read_file(TEST_DATA_DIR "/pic.bmp"));
    // Unknown and bare options are refused with the usage line. The other faults (-r with
    // --rotate=, a repeated option, an unknown pixel format) get the banner alone.
    const std::string usage = kQuorvetBanner + "usage: quorvet.exe bmp_path [-r/rotate]\n\n";
    const std::string plain = kQuorvetBanner + "\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"pic.bmp", "--pixfmt=rgb565be"}, usage + "Error - unknown option \"--pixfmt=rgb565be\"!"},
        {{"pic.bmp", "-r", "--preveiw"}, usage + "Error - unknown option \"--preveiw\"!"},
        {{"--pix-fmt", "rgb565be", "pic.bmp"},
         usage + "Error - --pix-fmt takes its value in the same argument: --pix-fmt=NAME!"},
        {{"pic.bmp", "--rotate", "90"},
         usage + "Error - --rotate takes its value in the same argument: --rotate=90|180|270!"},
        {{"pic.bmp", "-r", "--rotate=90"},
         plain + "Error - -r and --rotate= both turn the picture: give one!"},
        {{"pic.bmp", "--hflip", "--preview", "--hflip"},
         plain + "Error - --hflip may be given only once!"},
        {{"pic.bmp", "--pix-fmt=rgb565"},
         plain + "Error - --pix-fmt= takes bgr565le, bgr565be, rgb565le, rgb565be, rgb8, rgb24, "
                 "bgr24, gray, monob, monow, mono-pages, rgba, bgra, argb, abgr, not \"rgb565\"!"},
    };
    for (const auto& [args, message] : rows) {
        SCOPED_TRACE(describe(args));
        RunResult result = run_tool(QUORVET_EXE, dir, args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, message + "\n\n");
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"pic.bmp"});
    }
}

// An unknown option after the file is refused before the port or the file is opened: the
// pseudo-terminal's other side sees nothing, and nobody holds the port or the file.
TEST(CommandLine, LumbrixRefusesUnknownOptionsBeforeOpeningAnything) {
    ScratchDir dir;
    write_file(dir / "data.bin", "data");
    PtyPort pty;
    // The reader is running before any run, so a byte written to the port during a run would be
    // caught.
    PtyReader reader(pty.master);
    const std::string usage = kLumbrixBanner + kLumbrixUsage;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"data.bin", pty.slave_name, "9600", "--zmodem"},
          {"data.bin", "--fast", pty.slave_name, "9600"},
          {"data.bin", pty.slave_name, "9600", "-q", "--quiet"}}) {
        SCOPED_TRACE(describe(args));
        RunResult result = run_tool(LUMBRIX_EXE, dir, args);
        EXPECT_EQ(result.status, 1);
        // Only in the second case is the unknown option at index 1 ("--fast"); the other cases end
        // with it. In the third case "-q" passes, and "--quiet" at index 4 is the one refused.
        const std::string option = args[args[1].starts_with("--") ? 1 : args.size() - 1];
        EXPECT_EQ(result.output, usage + "Error - unknown option \"" + option + "\"!\n\n");
    }
    // No process still holds the port's device open.
    EXPECT_EQ(process_holding(pty.slave_name), "");
    // The master side received no bytes in any of the three runs.
    EXPECT_EQ(reader.finish(200), "");
    // As the first argument it is the file's name, as it always was.
    RunResult named = run_tool(LUMBRIX_EXE, dir, {"--fast", pty.slave_name, "9600"});
    EXPECT_EQ(named.status, 1);
    EXPECT_NE(named.output.find("Error - can't open source file!"), std::string::npos);
}
