// The texts the front end shows besides messages: the information block of
// every input, the status line, the usage text and the effect usage listing.
#include "frontend.h"

#include "messages.h"
#include "registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Prints to stderr, so the block stays apart from anything on stdout. The stream at this index
// must already be open: its pointer is used without a check.
void show_file_info(int input)
{
    const sound_stream *s = input_streams[input];
    fprintf(stderr, "\nInput Filename : %s\n", s->filename);
    fprintf(stderr, "Sample Size    : %s\n", size_bits_name(s->info.size));
    fprintf(stderr, "Sample Encoding: %s\n", encoding_name(s->info.encoding));
    fprintf(stderr, "Channels       : %d\n", s->info.channels);
    fprintf(stderr, "Sample Rate    : %d\n", static_cast<int>(s->info.rate));
    // The comment may be null or an empty text; the heading is left out in both cases.
    if (s->comment && s->comment[0])
        fprintf(stderr, "Comments       :\n%s\n", s->comment);
    fputc('\n', stderr);
}

namespace
{

struct minutes_seconds {
    int minutes;
    double seconds;
};

minutes_seconds split_time(double t)
{
    int minutes = static_cast<int>(t / 60);
    return {minutes, t - minutes * 60.0};
}

} // namespace

// Redraws one line on stderr from the running sample counters. Rate and channels come from the
// first input alone, so that input must be open.
void show_status_line()
{
    const signal_info &info = input_streams[0]->info;
    // The counters count samples of all channels, so a second is rate times channels: 44100 Hz
    // stereo gives 88200, and 441000 samples read show as 5 seconds. The cast makes the product a
    // double, which cannot wrap at 32 bits.
    double per_second = static_cast<double>(info.rate) * info.channels;
    double elapsed = static_cast<double>(read_samples) / per_second;
    double total = 0, remaining = 0;
    float percent = 0;
    // A length of 0 leaves total, remaining and percent at 0, which also avoids dividing by zero.
    if (max_input_length != 0) {
        total = max_input_length / per_second;
        remaining = total - elapsed;
        // Once more has been read than the longest length, the time left stays at 0; the
        // percentage is not capped in the same way.
        if (remaining < 0)
            remaining = 0;
        percent = static_cast<float>(static_cast<double>(read_samples) / max_input_length * 100);
        if (percent < 0)
            percent = 0;
    }
    // Scales by powers of 1000, not 1024, trying the largest unit first: 2500000 becomes 2.50M and
    // 1500 becomes 1.50K.
    double amount = static_cast<double>(output_samples);
    char unit = ' ';
    if (amount / 1000000000 >= 1) {
        amount /= 1000000000;
        unit = 'G';
    } else if (amount / 1000000 >= 1) {
        amount /= 1000000;
        unit = 'M';
    } else {
        amount /= 1000;
        if (amount >= 1)
            unit = 'K';
    }
    minutes_seconds e = split_time(elapsed), r = split_time(remaining), t = split_time(total);
    // The carriage return and the missing newline make each call overwrite the line before. The
    // minimum field widths keep the length steady, so that no old characters remain; tarnel_main
    // starts its closing message with newlines for the same reason.
    fprintf(stderr,
            "\rTime: %02i:%05.2f [%02i:%05.2f] of %02i:%05.2f (% 5.1f%%) Output Buffer:% 7.2f%c",
            e.minutes, e.seconds, r.minutes, r.seconds, t.minutes, t.seconds,
            static_cast<double>(percent), amount, unit);
}

namespace
{

const char *const USAGE_LINE =
    "[ gopts ] [ fopts ] ifile1 [fopts] ifile2 [ fopts ] ofile [ effect [ effopts ] ]";

// Kept by hand: a change to the option letters or to apply_option has to be repeated here.
const char *const OPTIONS_TEXT =
    "Global options (gopts):\n"
    "\n"
    "Global options can be specified anywhere on the command\n"
    "\n"
    "-h              print version number and usage information\n"
    "--help          same as -h\n"
    "--help-efffect=name\n"
    "                print usage of specified effect.  use 'all' to print all\n"
    "-p              run in preview mode and run fast\n"
    "-q              run in quite mode.  Inverse of -S option\n"
    "-S              print status while processing audio data.\n"
    "--version       print version number of tarnel and exit\n"
    "-V              verbose mode.  print a description during processing phase\n"
    "\n"
    "Format options (fopts):\n"
    "\n"
    "Format options only need to be supplied on input files that are\n"
    "headerless otherwise they are obtained from the audio data's header.\n"
    "Output files will default to the same format options as the input\n"
    "file unless overriden on the command line.\n"
    "\n"
    "-c channels     number of channels in audio data\n"
    "-e              skip processing of this filename.  useful only\n"
    "                on output filename to prevent writing data.\n"
    "-r rate         sample rate of audio\n"
    "-t filetype     file type of audio\n"
    "-v volume       volume adjustment factor (floating point)\n"
    "-x              invert auto-detected endianess of data\n"
    "-s/-u/-U/-A/    sample encoding.  signed/unsigned/u-law/A-law\n"
    "  -a/-i/-g/-f   ADPCM/IMA_ADPCM/GSM/floating point\n"
    "-b/-w/-l/-d     sample size. byte(8-bits)/word(16-bits)/\n"
    "                long(32-bits)/double long(64-bits)\n"
    "\n"
    "\n";

} // namespace

// Does not return: it exits with status 1, even for plain help, where failure is null. Callers
// count on that; read_file_group would otherwise go on to use an argument past the end.
void show_usage(const char *failure)
{
    printf("%s: ", program_name);
    printf("Version %s\n\n", version_text());
    if (failure) {
        // The failure line belongs between the version and the usage line,
        // so what is already staged on stdout goes out first.
        fflush(stdout);
        fprintf(stderr, "Failed: %s\n\n", failure);
    }
    printf("Usage: %s\n\n", USAGE_LINE);
    fputs(OPTIONS_TEXT, stdout);
    fputs("Supported file formats: ", stdout);
    // Both lists end with a null pointer. A format is shown by its first name only, and one
    // without names is passed over.
    for (const format_handler *const *h = format_list; *h; h++)
        if ((*h)->names && (*h)->names[0])
            printf("%s ", (*h)->names[0]);
    fputs("\n\nSupported effects: ", stdout);
    for (const effect_handler *const *h = effect_list; *h; h++)
        printf("%s ", (*h)->name);
    fputs("\n\neffopts: depends on effect\n\n", stdout);
    exit(1);
}

// Does not return either; apply_option would otherwise fall into its default case. A name that
// matches no effect prints just the heading.
void show_effect_usage(const char *name)
{
    printf("%s: ", program_name);
    printf("v%s\n\n", version_text());
    fputs("Effect usage:\n\n", stdout);
    bool all = strcmp(name, "all") == 0;
    for (const effect_handler *const *h = effect_list; *h; h++) {
        if (!all && strcmp((*h)->name, name) != 0)
            continue;
        const char *usage = (*h)->usage ? (*h)->usage : "";
        // Drops the "Usage: " marker and whatever precedes it, as the heading already says it; a
        // text without the marker is printed whole.
        const char *after = strstr(usage, "Usage: ");
        printf("%s\n\n", after ? after + strlen("Usage: ") : usage);
    }
    exit(1);
}
