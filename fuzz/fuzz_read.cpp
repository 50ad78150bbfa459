// libFuzzer target: opens its input as a file of the type named by the
// environment variable TARNEL_FUZZ_TYPE, through the normal open path, and
// reads it to the end.
//
// The first input byte chooses the format options given with the file:
// 0 gives none; with the top bit set, the other bits give a rate, a sample
// size, an encoding and a channel count, as "-r", "-b/-w/-l/-d", the
// encoding letters and "-c" would. The rest of the input is the file.
//
// With TARNEL_FUZZ_PIPE set and not empty, the file is given on a pipe
// instead of a memory file, so that the readers' paths for files that
// cannot seek (the standard input) are fuzzed too. With the type "auto"
// that includes detection on a pipe: its look-ahead holds the first bytes
// back and the detected reader reads them through it.
// With TARNEL_FUZZ_VERBOSE set and not empty, the verbose reports are
// formatted as with -V: they print header fields (texts, names, counts) of
// their own.
#include "messages.h"
#include "registry.h"
#include "stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

static const char *fuzz_type = "auto";
static bool fuzz_pipe = false;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (getenv("TARNEL_FUZZ_LIST")) {
        // The reader types to fuzz: every registered format that reads a file.
        for (const format_handler *const *h = format_list; *h; h++)
            if (!((*h)->flags & FORMAT_NOFILE))
                printf("%s\n", (*h)->names[0]);
        exit(0);
    }
    if (const char *t = getenv("TARNEL_FUZZ_TYPE"))
        fuzz_type = t;
    const char *verbose_mode = getenv("TARNEL_FUZZ_VERBOSE");
    if (verbose_mode && *verbose_mode)
        verbose = 1;
    const char *pipe_mode = getenv("TARNEL_FUZZ_PIPE");
    fuzz_pipe = pipe_mode && *pipe_mode;
    return 0;
}

static signal_info options_from(uint8_t selector)
{
    static const int8_t sizes[4] = {SIZE_BYTE, SIZE_WORD, SIZE_DWORD, SIZE_DDWORD};
    signal_info info = SIGNAL_UNSET;
    info.rate = 8000u * (1u + (selector & 3u));
    info.size = sizes[(selector >> 2) & 3];
    info.encoding = static_cast<int8_t>(1 + ((selector >> 4) & 7));
    info.channels = static_cast<int8_t>(1 + ((selector >> 1) & 1));
    return info;
}

// A descriptor that reads the bytes: a memory file, or a pipe that holds
// them all (its buffer is enlarged first) with its writing end closed.
static int input_descriptor(const uint8_t *bytes, size_t n)
{
    int fd;
    int write_fd;
    if (fuzz_pipe) {
        int ends[2];
        if (pipe(ends) != 0)
            return -1;
        fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
        fd = ends[0];
        write_fd = ends[1];
    } else {
        fd = memfd_create("fuzz-input", 0);
        write_fd = fd;
    }
    if (fd < 0)
        return -1;
    bool written = write(write_fd, bytes, n) == static_cast<ssize_t>(n);
    if (write_fd != fd)
        close(write_fd);
    if (!written) {
        close(fd);
        return -1;
    }
    return fd;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int fd = input_descriptor(data + 1, size - 1);
    if (fd < 0)
        return 0;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    signal_info info = options_from(data[0]);
    sound_stream *s = open_read(path.c_str(), (data[0] & 0x80) ? &info : nullptr, fuzz_type);
    if (s) {
        static audio_sample block[8192];
        // Far more samples than any fuzz input can hold; stops a reader
        // that would never end.
        long budget = 1L << 24;
        for (;;) {
            long n = stream_read(s, block, 8192);
            if (n <= 0)
                break;
            budget -= n;
            if (budget <= 0)
                break;
        }
        stream_close(s);
        stream_free(s);
    }
    close(fd);
    return 0;
}
