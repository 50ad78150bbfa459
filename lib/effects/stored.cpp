// "repeat" and "reverse": effects that keep the whole input of their
// channel in an anonymous temporary file while it arrives, and give all of
// their output from the drain. Each sample is stored as the 4 bytes of the
// audio_sample in memory order. A temporary-file error fails the run: the
// output would otherwise end early and look complete.
#include "../effect_util.h"
#include "../messages.h"
#include "../sound.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace
{

constexpr size_t SAMPLE_BYTES = sizeof(audio_sample);

// Appends the offered samples to the file; false after a short write.
bool store(FILE *file, const audio_sample *ibuf, size_t n)
{
    return fwrite(ibuf, SAMPLE_BYTES, n, file) == n;
}

// The samples the file holds, or -1 when its length is not whole samples.
int64_t stored_samples(FILE *file)
{
    if (fflush(file) != 0 || fseeko(file, 0, SEEK_END) != 0)
        return -1;
    off_t bytes = ftello(file);
    if (bytes < 0 || bytes % static_cast<off_t>(SAMPLE_BYTES) != 0)
        return -1;
    return bytes / static_cast<off_t>(SAMPLE_BYTES);
}

// The anonymous file of one instance, removed when closed.
int open_store(FILE **file, const char *failure)
{
    *file = tmpfile();
    if (*file)
        return STATUS_SUCCESS;
    fail("%s", failure);
    return STATUS_EOF;
}

void close_store(FILE **file)
{
    if (*file)
        fclose(*file);
    *file = nullptr;
}

int fail_run(const char *message)
{
    fail("%s", message);
    return STATUS_FAIL;
}

// ---- "repeat"

struct repeat_state {
    FILE *temp_file;
    int initial_drain;
    uint64_t pass_len;  // samples in the file
    uint64_t pass_left; // samples still to read in the current pass
    int repeats_left;
};

repeat_state &repeat(effect_instance *e)
{
    return private_area<repeat_state>(e);
}

int repeat_getopts(effect_instance *e, int argc, char **argv)
{
    repeat_state &st = repeat(e);
    st = {};
    if (argc != 1)
        return usage_refusal(e);
    if (sscanf(argv[0], "%i", &st.repeats_left) != 1) {
        fail("repeat: could not parse repeat parameter");
        return STATUS_EOF;
    }
    if (st.repeats_left < 0) {
        fail("repeat: repeat parameter must be positive");
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

int repeat_start(effect_instance *e)
{
    repeat_state &st = repeat(e);
    st.initial_drain = 1;
    return open_store(&st.temp_file, "repeat: could not create temporary file");
}

int repeat_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *, size_t *isamp,
                size_t *osamp)
{
    *osamp = 0;
    if (!store(repeat(e).temp_file, ibuf, *isamp))
        return fail_run("repeat: write error on temporary file\n");
    return STATUS_SUCCESS;
}

// Reads n samples of the current pass; the C library's text and the
// numbered message on a short read.
bool read_pass(repeat_state &st, audio_sample *dest, size_t n, const char *message)
{
    errno = 0;
    if (fread(dest, SAMPLE_BYTES, n, st.temp_file) == n)
        return true;
    perror(program_name);
    fail("%s", message);
    return false;
}

int repeat_drain(effect_instance *e, audio_sample *obuf, size_t *osamp)
{
    repeat_state &st = repeat(e);
    size_t room = *osamp;
    *osamp = 0;
    if (st.initial_drain) {
        st.initial_drain = 0;
        int64_t samples = stored_samples(st.temp_file);
        if (samples < 0)
            return fail_run("repeat: corrupted temporary file\n");
        st.pass_len = st.pass_left = static_cast<uint64_t>(samples);
        rewind(st.temp_file);
    }
    // An empty input repeats to nothing, however many times.
    if (st.pass_len == 0)
        return STATUS_EOF;
    if (st.pass_left == 0) {
        if (st.repeats_left == 0)
            return STATUS_EOF;
        st.repeats_left--;
        rewind(st.temp_file);
        st.pass_left = st.pass_len;
    }
    size_t done;
    if (st.pass_left < room) {
        done = static_cast<size_t>(st.pass_left);
        if (!read_pass(st, obuf, done, "repeat1: read error on temporary file\n"))
            return STATUS_FAIL;
        st.pass_left = 0;
        while (st.repeats_left > 0 && done < room) {
            st.repeats_left--;
            rewind(st.temp_file);
            size_t k = room - done < st.pass_len ? room - done : static_cast<size_t>(st.pass_len);
            if (!read_pass(st, obuf + done, k, "repeat2: read error on temporary file\n"))
                return STATUS_FAIL;
            st.pass_left = st.pass_len - k;
            done += k;
        }
    } else {
        done = room;
        if (!read_pass(st, obuf, done, "repeat3: read error on temporary file\n"))
            return STATUS_FAIL;
        st.pass_left -= done;
    }
    *osamp = done;
    return st.pass_left == 0 && st.repeats_left == 0 ? STATUS_EOF : STATUS_SUCCESS;
}

int repeat_stop(effect_instance *e)
{
    close_store(&repeat(e).temp_file);
    return STATUS_SUCCESS;
}

// ---- "reverse"

struct reverse_state {
    FILE *temp_file;
    uint64_t bytes_left; // bytes not yet played back, counted from the start
    int phase;           // 0 while storing, 1 while playing back
};

reverse_state &reverse(effect_instance *e)
{
    return private_area<reverse_state>(e);
}

int reverse_getopts(effect_instance *e, int argc, char **)
{
    reverse(e) = {};
    return argc == 0 ? STATUS_SUCCESS : usage_refusal(e);
}

int reverse_start(effect_instance *e)
{
    reverse_state &st = reverse(e);
    st.phase = 0;
    return open_store(&st.temp_file, "Reverse effect can't create temporary file\n");
}

int reverse_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *, size_t *isamp,
                 size_t *osamp)
{
    reverse_state &st = reverse(e);
    *osamp = 0;
    if (st.phase != 0) {
        fail("Internal error: reverse_flow called in wrong phase");
        return STATUS_EOF;
    }
    if (!store(st.temp_file, ibuf, *isamp))
        return fail_run("Reverse effect write error on temporary file\n");
    return STATUS_SUCCESS;
}

int reverse_drain(effect_instance *e, audio_sample *obuf, size_t *osamp)
{
    reverse_state &st = reverse(e);
    size_t room = *osamp;
    *osamp = 0;
    if (st.phase == 0) {
        int64_t samples = stored_samples(st.temp_file);
        if (samples < 0)
            return fail_run("Reverse effect finds odd temporary file\n");
        st.bytes_left = static_cast<uint64_t>(samples) * SAMPLE_BYTES;
        st.phase = 1;
    }
    uint64_t left = st.bytes_left / SAMPLE_BYTES;
    size_t n = left < room ? static_cast<size_t>(left) : room;
    st.bytes_left -= n * SAMPLE_BYTES;
    if (fseeko(st.temp_file, static_cast<off_t>(st.bytes_left), SEEK_SET) != 0 ||
        fread(obuf, SAMPLE_BYTES, n, st.temp_file) != n)
        return fail_run("Reverse effect read error from temporary file\n");
    for (size_t i = 0, j = n; i + 1 < j; i++, j--) {
        audio_sample t = obuf[i];
        obuf[i] = obuf[j - 1];
        obuf[j - 1] = t;
    }
    *osamp = n;
    return st.bytes_left != 0 ? STATUS_SUCCESS : STATUS_EOF;
}

int reverse_stop(effect_instance *e)
{
    close_store(&reverse(e).temp_file);
    return STATUS_SUCCESS;
}

} // namespace

extern const effect_handler repeat_effect = {
    .name = "repeat",
    .usage = "Usage: repeat count",
    .flags = 0,
    .getopts = repeat_getopts,
    .start = repeat_start,
    .flow = repeat_flow,
    .drain = repeat_drain,
    .stop = repeat_stop,
};

extern const effect_handler reverse_effect = {
    .name = "reverse",
    .usage = "Usage: Reverse effect takes no options",
    .flags = 0,
    .getopts = reverse_getopts,
    .start = reverse_start,
    .flow = reverse_flow,
    .drain = reverse_drain,
    .stop = reverse_stop,
};
