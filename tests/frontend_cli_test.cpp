// The command line: option letters and their refusals, file groups and
// their limits, exit statuses, the usage text, the effect usage listing,
// the version line, file information and the status line.
#include "frontend.h"
#include "messages.h"
#include "registry.h"
#include "stream.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{

// Fixture with two small raw inputs, since the program takes no fewer. The member dir must stay
// declared before a and b: members are initialised in that order, and both paths are made from it.
struct cli_dir {
    temp_dir dir;
    std::string a, b;
    cli_dir() : a(dir.file("a.raw")), b(dir.file("b.raw"))
    {
        // Four 32-bit samples here and two in b, so the inputs are 16 and 8 bytes long and one
        // ends before the other.
        write_file(a, pack_le32({1 << 20, 2 << 20, 3 << 20, 4 << 20}));
        write_file(b, pack_le32({5 << 20, 6 << 20}));
    }
};

struct refusal {
    std::vector<std::string> options; // placed before the first input
    // The complete standard error, compared for equality.
    const char *message;
};

// These refusals print one line and no usage text, unlike the mistakes in the test further down
// that print all of it.
TEST(FrontendOptions, BadOptionArgumentsAreRefusedWithStatus1)
{
    // The rows cover zero, negative, unparsable and oversized values. 99999999999 does not fit in
    // 32 bits, 128 is one more than a signed byte can hold, and 1e999 overflows a double to
    // infinity, so it is refused like "-inf". For -c, text and out-of-range numbers get different
    // messages.
    const std::vector<refusal> cases = {
        {{"-r", "0"}, "tarnel: -r must be given a positive integer\n"},
        {{"-r", "x"}, "tarnel: -r must be given a positive integer\n"},
        {{"-r", "-8000"}, "tarnel: -r must be given a positive integer\n"},
        {{"-r", "99999999999"}, "tarnel: -r must be given a positive integer\n"},
        {{"-c", "0"}, "tarnel: -c must be given a positive number\n"},
        {{"-c", "-2"}, "tarnel: -c must be given a positive number\n"},
        {{"-c", "128"}, "tarnel: -c must be given a positive number\n"},
        {{"-c", "x"}, "tarnel: -c must be given a number\n"},
        {{"-v", "loud"}, "tarnel: Volume value 'loud' is not a number\n"},
        {{"-v", "nan"}, "tarnel: Volume value 'nan' is not a number\n"},
        {{"-v", "-inf"}, "tarnel: Volume value '-inf' is not a number\n"},
        {{"-v", "1e999"}, "tarnel: Volume value '1e999' is not a number\n"},
    };
    cli_dir d;
    for (const refusal &c : cases) {
        std::vector<std::string> args = c.options;
        // Everything after the option under test is a valid command line, so only that option can
        // cause the refusal.
        args.insert(args.end(), {"-t", "sl", d.a, "-t", "sl", d.b, "-t", "sl", d.dir.file("o")});
        run_result r = run_tarnel(args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
}

// The usage text as the program prints it on the standard output.
std::string usage_text()
{
    // This line says "Version" before the number, whereas --version prints a "v" directly in front
    // of it.
    std::string t = "tarnel: Version " + std::string(version_text()) + "\n\n";
    t += "Usage: [ gopts ] [ fopts ] ifile1 [fopts] ifile2 [ fopts ] ofile [ effect [ effopts ] "
         "]\n\n";
    // The text is compared byte for byte, so spelling, spacing and blank lines must stay as the
    // program prints them.
    const char *lines[] = {
        "Global options (gopts):",
        "",
        "Global options can be specified anywhere on the command",
        "",
        "-h              print version number and usage information",
        "--help          same as -h",
        "--help-efffect=name",
        "                print usage of specified effect.  use 'all' to print all",
        "-p              run in preview mode and run fast",
        "-q              run in quite mode.  Inverse of -S option",
        "-S              print status while processing audio data.",
        "--version       print version number of tarnel and exit",
        "-V              verbose mode.  print a description during processing phase",
        "",
        "Format options (fopts):",
        "",
        "Format options only need to be supplied on input files that are",
        "headerless otherwise they are obtained from the audio data's header.",
        "Output files will default to the same format options as the input",
        "file unless overriden on the command line.",
        "",
        "-c channels     number of channels in audio data",
        "-e              skip processing of this filename.  useful only",
        "                on output filename to prevent writing data.",
        "-r rate         sample rate of audio",
        "-t filetype     file type of audio",
        "-v volume       volume adjustment factor (floating point)",
        "-x              invert auto-detected endianess of data",
        "-s/-u/-U/-A/    sample encoding.  signed/unsigned/u-law/A-law",
        "  -a/-i/-g/-f   ADPCM/IMA_ADPCM/GSM/floating point",
        "-b/-w/-l/-d     sample size. byte(8-bits)/word(16-bits)/",
        "                long(32-bits)/double long(64-bits)",
        "",
        "",
    };
    for (const char *line : lines)
        t += std::string(line) + "\n";
    t += "Supported file formats: ";
    // The list ends with a null pointer. Only a format's first name is printed, not its aliases,
    // and a space follows each name, the last one too. Because the test walks the same table as
    // the program, a new format needs no change here.
    for (const format_handler *const *h = format_list; *h; h++)
        t += std::string((*h)->names[0]) + " ";
    t += "\n\nSupported effects: ";
    for (const effect_handler *const *h = effect_list; *h; h++)
        t += std::string((*h)->name) + " ";
    t += "\n\neffopts: depends on effect\n\n";
    return t;
}

// A command line that must end in the usage text on standard output, with or without a reason on
// standard error.
struct usage_case {
    std::vector<std::string> args;
    const char *failure; // the "Failed" line on stderr, or empty
};

TEST(FrontendOptions, CommandLineMistakesPrintTheUsageTextWithStatus1)
{
    cli_dir d;
    std::string o = d.dir.file("o");
    // Asking for help counts as a mistake as far as the status goes: -h also ends with 1, but with
    // nothing on standard error. "-e" stands in for the output file, so one input with "-e" is
    // still one file short, and a file after "-e" is an error of its own.
    const std::vector<usage_case> cases = {
        {{"-h"}, ""},
        {{"--help"}, ""},
        {{"-t", "sl", d.a, o}, "Not enough input or output filenames specified"},
        {{"-t", "sl", d.a, "-e"}, "Not enough input or output filenames specified"},
        {{"-t", "sl", d.a, "-e", d.b}, "Can only specify \"-e\" for output filenames"},
        {{"-t", "sl", d.a, "-t", "sl", d.b, "-t", "sl", o, "-V"}, "missing filename"},
        // A name that is an effect's ends the file list: here "b" is the output.
        {{"-t", "sl", d.a, "-t", "sl", d.b, "vol", "2"},
         "Not enough input or output filenames specified"},
    };
    const std::string usage = usage_text();
    for (const usage_case &c : cases) {
        // Names the row in each failure message; it relies on each row having at least one
        // argument.
        SCOPED_TRACE(c.args[0] + " " + c.failure);
        run_result r = run_tarnel(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, usage);
        // An empty failure text means standard error must be empty as well, not that it goes
        // unchecked.
        EXPECT_EQ(r.err, c.failure[0] ? "Failed: " + std::string(c.failure) + "\n\n" : "");
    }
    // The parser's own diagnostics come before the usage text.
    for (const std::vector<std::string> &bad :
         {std::vector<std::string>{"-z", d.a}, std::vector<std::string>{d.a, "-r"},
          std::vector<std::string>{"--he", d.a}}) {
        // The three lines are an unknown letter, an option without its argument, and "--he", which
        // could be the start of --help as well as of --help-effect.
        run_result r = run_tarnel(bad);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, usage);
        // A search with rfind limited to position 0 is a "starts with" test. The wording after the
        // prefix is left open.
        EXPECT_EQ(r.err.rfind("tarnel: ", 0), 0u) << r.err;
    }
}

TEST(FrontendOptions, VersionAndEffectUsage)
{
    std::string version = "tarnel: v" + std::string(version_text()) + "\n";
    // A long option may be shortened as long as it stays unambiguous.
    for (const char *opt : {"--version", "--vers"}) {
        run_result r = run_tarnel({opt});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, version);
    }
    // Printed ahead of the listing in every case, even when no effect matches the name.
    std::string header = "tarnel: v" + std::string(version_text()) + "\n\nEffect usage:\n\n";
    struct listing {
        std::vector<std::string> args;
        std::string body;
    };
    // Written out in full, while the "all" case is computed from the table, so that one listing is
    // checked against fixed text.
    const std::string vol_usage = "vol gain [ type [ limitergain ] ]       (default "
                                  "type=amplitude: 1.0 is constant, <0.0 change phase;\n       "
                                  "type=power 1.0 is constant; type=dB: 0.0 is constant, +6 "
                                  "doubles ampl.)\n       The peak limiter has a gain much less "
                                  "than 1.0 (ie 0.05 or 0.02) which is only\n       used on "
                                  "peaks to prevent clipping. (default is no limiter)\n\n";
    std::string all;
    for (const effect_handler *const *h = effect_list; *h; h++) {
        // Drops everything up to and including "Usage: ", which is 7 characters long, so "Usage:
        // Copy effect takes no options" is listed as "Copy effect takes no options". A text
        // without that marker is listed whole.
        const char *u = strstr((*h)->usage, "Usage: ");
        all += std::string(u ? u + 7 : (*h)->usage) + "\n\n";
    }
    // The name has to match in lower case here: "VOL" finds nothing, just like an unknown name,
    // and only the header appears. In an effect list "COPY" is recognised, as the chain failures
    // below show.
    const std::vector<listing> cases = {
        {{"--help-effect=vol"}, vol_usage},
        {{"--help-effect", "vol"}, vol_usage},
        {{"--help-e=copy"}, "Copy effect takes no options\n\n"},
        {{"--help-effect=VOL"}, ""},
        {{"--help-effect=nothing"}, ""},
        {{"--help-effect=all"}, all},
    };
    for (const listing &c : cases) {
        run_result r = run_tarnel(c.args);
        // The listing ends with status 1 even when the effect was found; only the version line
        // returns 0.
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, header + c.body) << c.args[0];
    }
}

TEST(FrontendOptions, FormatOptionsDescribeHeaderlessFiles)
{
    cli_dir d;
    std::string o = d.dir.file("o");
    // u-law bytes unless a size was given first; a later size wins. The
    // raw engine has no 16-bit u-law, so such an input is refused at open.
    write_file(d.a, std::string("\x00\x80\xff\x7f", 4));
    // The name of the first input is part of the message, so the text must be built after the
    // fixture.
    const std::string no_16_bit_ulaw =
        "tarnel: Failed reading " + d.a + ": Do not support this encoding for this data size\n";
    struct described {
        std::vector<std::string> options;
        std::string size_line; // empty: refused
    };
    // The last two rows also show that letters may be joined, as in "-sb", and that an argument
    // may follow its letter directly, as in "-r8000".
    const std::vector<described> cases = {
        {{"-U"}, "Sample Size    : 8-bits\nSample Encoding: u-law\n"},
        {{"-w", "-U"}, ""},
        {{"-U", "-w"}, ""},
        {{"-A"}, "Sample Size    : 8-bits\nSample Encoding: a-law\n"},
        {{"-sb"}, "Sample Size    : 8-bits\nSample Encoding: signed (2's complement)\n"},
        {{"-r8000", "-ub"}, "Sample Size    : 8-bits\nSample Encoding: unsigned\n"},
    };
    for (const described &c : cases) {
        // The type is given as ".raw" for the first input and "raw" for the second, so both
        // spellings must lead to the same format.
        std::vector<std::string> args = {"-S", "-t", ".raw", "-r", "8000"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"--", d.a, "-t", "raw", "-r", "8000"});
        // The second input repeats the options because the inputs must agree in rate, channels,
        // size and encoding. With different ones the run would stop for that reason instead.
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {d.a, "-e"});
        run_result r = run_tarnel(args);
        if (c.size_line.empty()) {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, no_16_bit_ulaw);
            // A refused input never reaches the information block, so there is nothing more to
            // look for.
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        // Searched for rather than compared, since -S writes other lines around it.
        EXPECT_NE(r.err.find(c.size_line), std::string::npos) << r.err;
    }
}

TEST(FrontendOptions, FileGroupLimits)
{
    temp_dir dir;
    std::vector<std::string> args;
    // 33 names fill the limits exactly. The last name on the line is the output, so 32.sl is first
    // written as a file like the others and then replaced by the run.
    for (int i = 0; i < 33; i++) {
        std::string name = dir.file(std::to_string(i) + ".sl");
        write_file(name, pack_le32({i << 20, i << 21}));
        args.insert(args.end(), {"-t", "sl", name});
    }
    run_result ok = run_tarnel(args); // 32 inputs and an output
    ASSERT_EQ(ok.status, 0) << ok.err;
    // Two 32-bit samples make 8 bytes: mixing 32 inputs of equal length does not lengthen the
    // result.
    EXPECT_EQ(read_file(dir.file("32.sl")).size(), 8u);
    std::vector<std::string> too_many = args;
    // The 34th name turns 32.sl into a 33rd input, one more than allowed.
    too_many.push_back(dir.file("34.sl"));
    const char *message = "tarnel: to many filenames. max of 32 input files and 1 output files\n\n";
    run_result r = run_tarnel(too_many);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message);
    std::vector<std::string> no_output = args;
    // "-e" takes the place of the output, so here too all 33 named files count as inputs and the
    // message is the same.
    no_output.push_back("-e");
    r = run_tarnel(no_output);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message);
}

// Failures in opening files or building the effect chain give status 2, but inputs that do not
// match each other give 1. That is why the status is part of each row.
TEST(FrontendOptions, OpenAndChainFailuresExitWithStatus2)
{
    cli_dir d;
    std::string o = d.dir.file("o");
    struct failing {
        std::vector<std::string> args;
        // Only the beginning of standard error, so a row may leave out what varies or follows.
        const char *message;
        int status;
    };
    std::vector<std::string> files = {"-t", "sl", d.a, "-t", "sl", d.b, "-t", "sl", o};
    // Appends effects to a command line that is valid up to there, working on a copy so that the
    // rows do not affect each other.
    auto with = [&](std::vector<std::string> effects) {
        std::vector<std::string> v = files;
        v.insert(v.end(), effects.begin(), effects.end());
        return v;
    };
    std::vector<std::string> fifteen;
    for (int i = 0; i < 15; i++)
        fifteen.push_back("copy");
    // "COPY" must be recognised in upper case to reach that effect's own complaint about "x". The
    // last two rows differ in one property each: 8000 against 8001 Hz, and 32-bit against 16-bit
    // samples.
    const std::vector<failing> cases = {
        {{"-t", "sl", d.dir.file("missing"), "-t", "sl", d.b, "-t", "sl", o},
         "tarnel: Can't open input file",
         2},
        {{"-t", "sl", d.a, "-t", "sl", d.b, "-t", "nosuchtype", o},
         "tarnel: Unknown output file format",
         2},
        {with(fifteen), "tarnel: To many effects specified.\n\n", 2},
        {with({"vol", "loud"}), "tarnel: Usage: vol gain", 2},
        {with({"COPY", "x"}), "tarnel: Usage: Copy effect takes no options\n", 2},
        {{"-t", "sl", "-r", "8000", d.a, "-t", "sl", "-r", "8001", d.b, "-t", "sl", o},
         "tarnel: Input files must have the same rate, channels, data size, and encoding\n",
         1},
        {{"-t", "sl", d.a, "-t", "sw", d.b, "-t", "sl", o},
         "tarnel: Input files must have the same rate, channels, data size, and encoding\n",
         1},
    };
    for (const failing &c : cases) {
        run_result r = run_tarnel(c.args);
        EXPECT_EQ(r.status, c.status) << c.message;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        // All rows share the path, so an output created by one of them would be noticed in the
        // later ones too.
        EXPECT_FALSE(file_exists(o)) << c.message;
    }
}

// Runs the test's children in a directory, so that file names may begin
// with "-"; the test's own directory comes back afterwards.
class working_directory
{
  public:
    // get_current_dir_name returns memory from malloc, which this object owns until the destructor
    // frees it.
    explicit working_directory(const std::string &path) : saved_(get_current_dir_name())
    {
        // A failure is recorded but the test goes on, because the ASSERT macros return from the
        // function and cannot be used in a constructor.
        if (chdir(path.c_str()) != 0)
            ADD_FAILURE() << "cannot enter " << path;
    }
    ~working_directory()
    {
        if (chdir(saved_) != 0)
            ADD_FAILURE() << "cannot return to " << saved_;
        free(saved_);
    }
    // A copy would hold the same pointer, and saved_ would be freed twice.
    working_directory(const working_directory &) = delete;
    working_directory &operator=(const working_directory &) = delete;

  private:
    char *saved_;
};

TEST(FrontendOptions, DoubleDashEndsTheOptionsOfEveryGroup)
{
    // The first input at volume 1 and the second at 0: the output is the
    // first input, whichever group names which file after a "--".
    temp_dir dir;
    // Declared after dir, so it is destroyed first: the process leaves the directory before
    // temp_dir is destroyed.
    working_directory here(dir.path());
    const std::string first("\x10\x20\x30\x40", 4);
    // Each input exists with and without the leading dash, so every row can choose which of its
    // groups needs a "--".
    write_file("-a.sb", first);
    write_file("a.sb", first);
    write_file("-b.sb", std::string("\x01\x02", 2));
    write_file("b.sb", std::string("\x01\x02", 2));
    // An 8-bit sample becomes the top byte of a 32-bit one: 0x10 turns into 0x10000000. The values
    // stay below 0x80, so the shift fits in an int. Four samples are expected although the second
    // input has only two, since mixing goes on to the end of the longer one.
    const std::string expected = pack_le32({0x10 << 24, 0x20 << 24, 0x30 << 24, 0x40 << 24});
    struct dashed {
        std::vector<std::string> args;
        const char *output;
    };
    // The fifth row joins the options to their arguments. The last one names the first input "-",
    // which stands for standard input even after a "--".
    const std::vector<dashed> cases = {
        {{"-v", "1", "-t", "sb", "--", "-a.sb", "-v", "0", "-t", "sb", "--", "-b.sb", "-t", "sl",
          "out.sl"},
         "out.sl"},
        {{"-v", "1", "-t", "sb", "--", "-a.sb", "-v", "0", "-t", "sb", "b.sb", "-t", "sl",
          "out.sl"},
         "out.sl"},
        {{"-v", "1", "-t", "sb", "a.sb", "-v", "0", "-t", "sb", "--", "-b.sb", "-t", "sl",
          "out.sl"},
         "out.sl"},
        {{"-v", "1", "-t", "sb", "a.sb", "-v", "0", "-t", "sb", "b.sb", "-t", "sl", "--", "-o.sl"},
         "-o.sl"},
        {{"-v1", "-tsb", "--", "-a.sb", "-v0", "-tsb", "--", "-b.sb", "-tsl", "--", "-o.sl"},
         "-o.sl"},
        {{"-v", "1", "-t", "sb", "--", "-", "-v", "0", "-t", "sb", "--", "-b.sb", "-t", "sl", "--",
          "-o.sl"},
         "-o.sl"},
    };
    for (const dashed &c : cases) {
        std::string line;
        for (const std::string &a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        // Removes the result of the previous row, which has the same content and would hide a run
        // that wrote nothing.
        remove(c.output);
        // The same four bytes are offered on standard input to every row, though only the one with
        // "-" reads them.
        run_result r = run_tarnel(c.args, first);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(c.output), expected);
    }
}

TEST(FrontendTexts, OutputsOfCommentlessInputsSayTheyWereProcessedByTarnel)
{
    cli_dir d;
    std::string o = d.dir.file("o.au");
    run_result r = run_tarnel({"-t", "sl", d.a, "-t", "sl", d.b, "-w", o});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string info = "Processed by tarnel";
    // A .au header has 24 fixed bytes, then the text and a terminating zero: 24 + 19 + 1 = 44
    // bytes here.
    std::string header = read_file(o).substr(0, 24 + info.size() + 1);
    // Bytes 4 to 7 hold the offset of the sample data, big-endian, so it must count the text and
    // its zero.
    EXPECT_EQ(header.substr(4, 4), be32(static_cast<uint32_t>(24 + info.size() + 1)));
    EXPECT_EQ(header.substr(24), info + std::string(1, '\0'));
}

TEST(FrontendOptions, GlobalOptionsMayStandInAnyGroup)
{
    cli_dir d;
    // -S stands in the second file group, yet the report covers the first input as well.
    run_result r = run_tarnel({"-t", "sl", d.a, "-S", "-t", "sl", d.b, "-e"});
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("\nInput Filename : " + d.a + "\n"), std::string::npos);
    // The closing text is exactly 8 characters long, so this compares the very end of the output.
    EXPECT_EQ(r.err.substr(r.err.size() - 8), "\n\nDone.\n");
    // A later -q cancels an earlier -S, even from another group.
    r = run_tarnel({"-S", "-t", "sl", d.a, "-q", "-t", "sl", d.b, "-e"});
    EXPECT_EQ(r.err, "");
    // "-1" is taken as the argument of -v although it begins with a dash.
    r = run_tarnel({"-V", "-v", "-1", "-t", "sl", d.a, "-t", "sl", d.b, "-e"});
    EXPECT_NE(r.err.find("tarnel: Volume adjustment is negative.  This will result in a phase "
                         "change\n\n"),
              std::string::npos);
}

TEST(FrontendTexts, FileInformationBlock)
{
    cli_dir d;
    run_result r = run_tarnel({"-S", "-t", "sl", "-r", "11025", "-c", "2", d.a, "-t", "sl", "-r",
                               "11025", "-c", "2", d.b, "-e"});
    ASSERT_EQ(r.status, 0);
    std::string block = "\nInput Filename : " + d.a +
                        "\nSample Size    : 32-bits\nSample Encoding: signed (2's complement)\n"
                        "Channels       : 2\nSample Rate    : 11025\n\n";
    // Only the start is compared: the first input's block must come before anything else, with its
    // leading newline.
    EXPECT_EQ(r.err.rfind(block, 0), 0u) << r.err;
}

// Prints the status line for the given counters and returns it.
std::string status_line(uint64_t read, uint64_t output, uint32_t length)
{
    sound_stream s{};
    // Two channels at 8000 Hz make 16000 samples a second, the unit in which the cases below are
    // written.
    s.info = {8000, SIZE_WORD, ENCODING_SIGNED, 2, 0};
    // The status line is computed from global variables, so a stream on the stack is lent to the
    // first slot. It must be taken out again before returning, or the slot would point at a dead
    // object.
    input_streams[0] = &s;
    read_samples = read;
    output_samples = output;
    max_input_length = length;
    // Capturing has to begin before the call, since the line goes straight to standard error.
    testing::internal::CaptureStderr();
    show_status_line();
    std::string text = testing::internal::GetCapturedStderr();
    input_streams[0] = nullptr;
    return text;
}

TEST(FrontendTexts, StatusLine)
{
    struct line_case {
        uint64_t read, output;
        uint32_t length;
        const char *text;
    };
    // 16000 * 90 samples read are 90 seconds, or 01:30.00; of 120 seconds that leaves 30 and makes
    // 75.0%. Reading past the expected length, 130 of 120 seconds, keeps the remaining time at
    // zero while the percentage rises to 108.3. A length of 0 gives 0.0% rather than a division by
    // zero. Output counts are scaled by powers of 1000, so 1500 becomes 1.50K.
    const std::vector<line_case> cases = {
        {0, 0, 0, "\rTime: 00:00.00 [00:00.00] of 00:00.00 (  0.0%) Output Buffer:   0.00 "},
        {16000, 1500, 0, "\rTime: 00:01.00 [00:00.00] of 00:00.00 (  0.0%) Output Buffer:   1.50K"},
        {16000 * 90, 2500000, 16000 * 120,
         "\rTime: 01:30.00 [00:30.00] of 02:00.00 ( 75.0%) Output Buffer:   2.50M"},
        {16000 * 130, 3000000000u, 16000 * 120,
         "\rTime: 02:10.00 [00:00.00] of 02:00.00 ( 108.3%) Output Buffer:   3.00G"},
    };
    for (const line_case &c : cases)
        EXPECT_EQ(status_line(c.read, c.output, c.length), c.text);
}

} // namespace
