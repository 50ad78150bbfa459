// The command line: file groups of options and names, the global options,
// opening the inputs, and the main sequence of a run.
#include "frontend.h"

#include "messages.h"
#include "stream.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <vector>

file_options file_opts[MAX_FILE_GROUPS];
int file_count = 0;
int input_count = 0;
int writing = 1;
int show_status = 0;
int preview = 0;
volatile sig_atomic_t user_abort = 0;

namespace
{

const char *const OPTION_LETTERS = "+r:v:t:c:phsuUAaigbwlfdxVSq";

enum { OPT_VERSION = 256, OPT_HELP_EFFECT };

const option LONG_OPTIONS[] = {
    {"version", no_argument, nullptr, OPT_VERSION},
    {"help", no_argument, nullptr, 'h'},
    {"help-effect", required_argument, nullptr, OPT_HELP_EFFECT},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] void fail_command_line(const char *message, const char *argument = nullptr)
{
    if (argument)
        fail(message, argument);
    else
        fail("%s", message);
    exit(1);
}

// A positive rate: digits, after blanks and an optional "+"; text after
// the number is ignored. A sign of "-" is refused rather than wrapped.
bool read_rate(const char *text, uint32_t *rate)
{
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    if (*p == '+')
        p++;
    if (*p < '0' || *p > '9')
        return false;
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > UINT32_MAX)
            return false;
    }
    *rate = static_cast<uint32_t>(value);
    return value != 0;
}

void set_channels(file_options &f, const char *text)
{
    char *end;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (end == text)
        fail_command_line("-c must be given a number");
    // The channel count is an 8-bit field: larger counts cannot be kept.
    if (value < 1 || value > 127 || errno == ERANGE)
        fail_command_line("-c must be given a positive number");
    f.info.channels = static_cast<int8_t>(value);
}

void set_volume(file_options &f, const char *text)
{
    double value;
    if (sscanf(text, "%lf", &value) != 1 || !is_finite(value))
        fail_command_line("Volume value '%s' is not a number", text);
    f.volume = value;
    f.volume_given = 1;
    if (value < 0)
        report("Volume adjustment is negative.  This will result in a phase change\n");
}

void set_encoding(file_options &f, int8_t encoding)
{
    f.info.encoding = encoding;
}

// G.711 words are bytes unless a size has been given already.
void set_companded(file_options &f, int8_t encoding)
{
    f.info.encoding = encoding;
    if (f.info.size == -1)
        f.info.size = SIZE_BYTE;
}

void apply_option(file_options &f, int letter)
{
    switch (letter) {
    case 'r':
        if (!read_rate(optarg, &f.info.rate))
            fail_command_line("-r must be given a positive integer");
        break;
    case 'c':
        set_channels(f, optarg);
        break;
    case 't':
        f.filetype = optarg[0] == '.' ? optarg + 1 : optarg;
        break;
    case 'v':
        set_volume(f, optarg);
        break;
    case 'x':
        f.info.reverse_bytes = 1;
        break;
    case 's':
        set_encoding(f, ENCODING_SIGNED);
        break;
    case 'u':
        set_encoding(f, ENCODING_UNSIGNED);
        break;
    case 'U':
        set_companded(f, ENCODING_ULAW);
        break;
    case 'A':
        set_companded(f, ENCODING_ALAW);
        break;
    case 'a':
        set_encoding(f, ENCODING_ADPCM);
        break;
    case 'i':
        set_encoding(f, ENCODING_IMA_ADPCM);
        break;
    case 'g':
        set_encoding(f, ENCODING_GSM);
        break;
    case 'f':
        set_encoding(f, ENCODING_FLOAT);
        break;
    case 'b':
        f.info.size = SIZE_BYTE;
        break;
    case 'w':
        f.info.size = SIZE_WORD;
        break;
    case 'l':
        f.info.size = SIZE_DWORD;
        break;
    case 'd':
        f.info.size = SIZE_DDWORD;
        break;
    case 'V':
        verbose = 1;
        break;
    case 'S':
        show_status = 1;
        break;
    case 'q':
        show_status = 0;
        break;
    case 'p':
        preview++;
        break;
    case OPT_VERSION:
        printf("%s: v%s\n", program_name, version_text());
        exit(0);
    case OPT_HELP_EFFECT:
        show_effect_usage(optarg);
    default: // 'h' and the parser's '?'
        show_usage(nullptr);
    }
}

file_options new_file_options()
{
    file_options f{};
    f.info = {0, -1, -1, -1, 0};
    f.volume = 1.0;
    return f;
}

// The position of the next argument to be examined, shared by the file
// groups and the effects that follow them.
int argument_index = 1;

// Parses the options of the group that starts at argv[first] and returns
// the index of the argument after them. Each group is parsed on its own
// copy of the remaining arguments with the parser fully reset: after a
// "--" the C library's parser keeps what it learnt about skipped
// arguments, and at a second "--" it permutes the vector so that the file
// name after it is taken for options. The copy starts with the program's
// name, which the parser's own diagnostics show.
int parse_group_options(file_options &f, int argc, char **argv, int first)
{
    std::vector<char *> slice;
    slice.reserve(static_cast<size_t>(argc - first) + 2);
    slice.push_back(argv[0]);
    slice.insert(slice.end(), argv + first, argv + argc);
    slice.push_back(nullptr);
    const int count = static_cast<int>(slice.size()) - 1;
    optind = 0; // 0, not 1: the parser forgets everything from before
    int letter;
    while ((letter = getopt_long(count, slice.data(), OPTION_LETTERS, LONG_OPTIONS, nullptr)) != -1)
        apply_option(f, letter);
    return first + optind - 1;
}

// One file group: its options, then its file name.
void read_file_group(int argc, char **argv)
{
    file_options &f = file_opts[file_count++];
    f = new_file_options();
    argument_index = parse_group_options(f, argc, argv, argument_index);
    if (argument_index >= argc)
        show_usage("missing filename");
    f.filename = strdup(argv[argument_index++]);
    if (!f.filename) {
        fail("could not allocate memory");
        exit(1);
    }
}

void read_file_groups(int argc, char **argv)
{
    argument_index = 1;
    while (argument_index < argc && is_effect_name(argv[argument_index]) != 0) {
        if (file_count == MAX_FILE_GROUPS) {
            fail("to many filenames. max of %d input files and 1 output files\n", MAX_INPUT_FILES);
            exit(1);
        }
        if (strcmp(argv[argument_index], "-e") == 0) {
            argument_index++;
            if (argument_index < argc && is_effect_name(argv[argument_index]) != 0)
                show_usage("Can only specify \"-e\" for output filenames");
            writing = 0;
            continue;
        }
        read_file_group(argc, argv);
    }
    input_count = writing ? file_count - 1 : file_count;
    if (input_count < 2)
        show_usage("Not enough input or output filenames specified");
}

void open_inputs()
{
    for (int i = 0; i < input_count; i++) {
        file_options &f = file_opts[i];
        if (!f.volume_given)
            f.volume = 1.0 / input_count;
        input_streams[i] = open_read(f.filename, &f.info, f.filetype);
        if (!input_streams[i])
            exit(2);
    }
}

void on_signal(int)
{
    user_abort = 1;
}

// An interrupt or termination signal asks the engine to finish cleanly; a
// second one ends the program at once.
void install_signal_handlers()
{
    struct sigaction action {
    };
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void release_streams()
{
    for (int i = 0; i < input_count; i++) {
        stream_free(input_streams[i]);
        input_streams[i] = nullptr;
    }
    stream_free(output_stream);
    output_stream = nullptr;
    for (int i = 0; i < file_count; i++) {
        free(file_opts[i].filename);
        file_opts[i].filename = nullptr;
    }
}

// A standard descriptor the caller closed would be handed to the next file
// opened, so that messages or the output went into a sound file. Each
// closed one is held by /dev/null, read-only: reading "-" then ends at
// once and writing there still fails.
void hold_closed_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int held = open("/dev/null", O_RDONLY);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
}

} // namespace

int tarnel_main(int argc, char **argv)
{
    hold_closed_standard_descriptors();
    program_name = argv[0];
    read_file_groups(argc, argv);
    open_inputs();
    parse_effects(argc, argv, &argument_index);
    install_signal_handlers();
    int status = run_mix();
    if (clipped_total != 0)
        report("Volume change clipped %lld samples", static_cast<long long>(clipped_total));
    release_streams();
    if (show_status)
        fputs(user_abort ? "\n\nAborted.\n" : "\n\nDone.\n", stderr);
    return status;
}
