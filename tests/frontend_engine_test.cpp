// The mixing engine end to end: volumes and sums, clipping, inputs of
// different lengths, output failures, interruption, the clean-up after a
// fatal error, and the chain's flow and drain with effects made for these
// tests (run in a child process through the front-end library).
#include "frontend.h"
#include "messages.h"
#include "stream.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// The engine's arithmetic: product in double, clipped, truncated.
int32_t scaled(int32_t x, double v)
{
    // The clamp has to come before the cast, because converting an out-of-range double to int32_t
    // is undefined. For example, 2000000000 * 2.0 gives 4e9 and becomes 2147483647, while -3 * 0.5
    // gives -1.5 and the cast cuts it towards zero to -1.
    double y = std::clamp(x * v, -2147483648.0, 2147483647.0);
    return static_cast<int32_t>(y);
}

// The 64-bit parameters keep the addition itself from overflowing: 2000000000 + 2000000000 is
// formed as 4000000000 and only then limited to 2147483647.
int32_t clipped_sum(int64_t a, int64_t b)
{
    return static_cast<int32_t>(std::clamp<int64_t>(a + b, INT32_MIN, INT32_MAX));
}

// Computes each element in 64 bits and then narrows it, so a steep ramp wraps round instead of
// saturating. With start 2000000000 and step -611113, element 6999 is -2277179887, which does not
// fit and becomes 2017787409. Tests can thus use long ramps that cover both signs.
std::vector<int32_t> ramp(size_t n, int32_t start, int32_t step)
{
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<int32_t>(start + static_cast<int64_t>(step) * static_cast<int64_t>(i));
    return v;
}

// The expected mix of inputs with their volumes and the output's volume.
std::vector<int32_t> expected_mix(const std::vector<std::vector<int32_t>> &inputs,
                                  const std::vector<double> &volumes, double out_volume)
{
    // The mix is as long as its longest input; an input that has ended adds nothing from there on.
    // At least one input and one volume per input are required, since index 0 is read
    // unconditionally.
    size_t longest = 0;
    for (const auto &in : inputs)
        longest = std::max(longest, in.size());
    std::vector<int32_t> out(longest, 0);
    for (size_t s = 0; s < longest; s++) {
        // Input 0 starts the sum and the others are added in order, with a clip after each
        // addition. The order therefore matters: 2000000000 + 2000000000 - 2000000000 gives
        // 147483647, because the first sum is cut to 2147483647 before the subtraction.
        int32_t sum = s < inputs[0].size() ? scaled(inputs[0][s], volumes[0]) : 0;
        for (size_t i = 1; i < inputs.size(); i++)
            if (s < inputs[i].size())
                sum = clipped_sum(sum, scaled(inputs[i][s], volumes[i]));
        // The output volume is applied to the sum that has already been clipped, so a small output
        // volume does not bring back what the clipping cut off.
        out[s] = out_volume == 1.0 ? sum : scaled(sum, out_volume);
    }
    return out;
}

// One command line and the arithmetic it should lead to. The first two lists hold option words,
// while volumes and out_volume are what expected_mix computes with; volumes needs one entry for
// each input used.
struct mix_case {
    const char *name;
    std::vector<std::string> leading; // options before the first input
    std::vector<std::string> before_output;
    size_t inputs;
    std::vector<double> volumes;
    double out_volume;
};

// Without -v each of n inputs gets 1/n. A -v affects only the file that follows it, so in the
// third case the second input stays at 0.5. In the last case the first sample is -1000000000 * 2 +
// 2000000000 * 0.5 = -1000000000, and the output volume halves it to -500000000.
TEST(FrontendMix, VolumesDefaultToEqualSharesAndScaleTheOutput)
{
    const std::vector<mix_case> cases = {
        {"two inputs at 1/2", {}, {}, 2, {0.5, 0.5}, 1.0},
        {"three inputs at 1/3", {}, {}, 3, {1.0 / 3, 1.0 / 3, 1.0 / 3}, 1.0},
        {"-v on the first only", {"-v", "0.8"}, {}, 2, {0.8, 0.5}, 1.0},
        {"-v on the output", {"-v", "2"}, {"-v", "0.5"}, 2, {2.0, 0.5}, 0.5},
    };
    temp_dir dir;
    // The three lengths differ, so a mix goes on after one or two of its inputs have ended. The
    // second and third ramps also run past the 32-bit range and wrap, which gives loud samples of
    // both signs.
    std::vector<std::vector<int32_t>> data = {
        ramp(20000, -1000000000, 99991), ramp(7000, 2000000000, -611113), ramp(12345, 5, 170000)};
    for (size_t i = 0; i < data.size(); i++)
        write_file(dir.file("in" + std::to_string(i)), pack_le32(data[i]));
    for (const mix_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.leading;
        for (size_t i = 0; i < c.inputs; i++) {
            args.insert(args.end(), {"-t", "sl", dir.file("in" + std::to_string(i))});
        }
        args.insert(args.end(), c.before_output.begin(), c.before_output.end());
        args.insert(args.end(), {"-t", "sl", dir.file("out")});
        run_result r = run_tarnel(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The expectation may only see the inputs named on this command line; with all three
        // vectors, expected_mix would index past the end of a two-entry volume list.
        std::vector<std::vector<int32_t>> used(data.begin(), data.begin() + c.inputs);
        EXPECT_EQ(unpack_le32(read_file(dir.file("out"))),
                  expected_mix(used, c.volumes, c.out_volume));
    }
}

// At volume 1 the file is added to itself. 4000000000, -4000000000 and 4294967294 leave the 32-bit
// range and 5 + 5 = 10 does not, hence three clipped samples out of four.
TEST(FrontendMix, ClippedSumsAreCountedAndReportedInVerboseMode)
{
    temp_dir dir;
    std::vector<int32_t> loud = {2000000000, -2000000000, 5, 2147483647};
    write_file(dir.file("a"), pack_le32(loud));
    write_file(dir.file("b"), pack_le32(loud));
    run_result r = run_tarnel({"-V", "-v", "1", "-t", "sl", dir.file("a"), "-v", "1", "-t", "sl",
                               dir.file("b"), "-t", "sl", dir.file("out")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(unpack_le32(read_file(dir.file("out"))),
              (std::vector<int32_t>{INT32_MAX, INT32_MIN, 10, INT32_MAX}));
    EXPECT_NE(r.err.find("tarnel: Volume change clipped 3 samples\n"), std::string::npos) << r.err;
    // The same mix without -V still clips, but nothing about it may reach the standard error.
    run_result quiet = run_tarnel({"-v", "1", "-t", "sl", dir.file("a"), "-v", "1", "-t", "sl",
                                   dir.file("b"), "-t", "sl", dir.file("out")});
    EXPECT_EQ(quiet.err, "");
}

// The file run is the reference. The piped run must match it byte for byte, and so must the run
// that reads its first input from the standard input.
TEST(FrontendMix, StandardOutputGetsTheSameBytesAsAFile)
{
    temp_dir dir;
    write_file(dir.file("a"), pack_le32(ramp(30000, 0, 7000)));
    write_file(dir.file("b"), pack_le32(ramp(100, 1 << 20, 3)));
    run_result file = run_tarnel(
        {"-t", "sl", dir.file("a"), "-t", "sl", dir.file("b"), "-t", "sl", dir.file("out")});
    run_result pipe =
        run_tarnel({"-t", "sl", dir.file("a"), "-t", "sl", dir.file("b"), "-t", "sl", "-"});
    ASSERT_EQ(file.status, 0);
    ASSERT_EQ(pipe.status, 0) << pipe.err;
    EXPECT_EQ(pipe.out, read_file(dir.file("out")));
    // "-" as an input reads the standard input.
    run_result in = run_tarnel({"-t", "sl", "-", "-t", "sl", dir.file("b"), "-t", "sl", "-"},
                               read_file(dir.file("a")));
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(in.out, pipe.out);
}

// Each write to /dev/full fails with ENOSPC. With 100000 samples per input the error comes up
// while the mix is being written, in both the 32-bit and the 16-bit sample format.
TEST(FrontendMix, AFullDiskEndsTheRunWithStatus2)
{
    temp_dir dir;
    write_file(dir.file("a"), pack_le32(ramp(100000, 0, 3)));
    write_file(dir.file("b"), pack_le32(ramp(100000, 0, 5)));
    for (const char *type : {"sl", "sw"}) {
        run_result r = run_tarnel(
            {"-t", "sl", dir.file("a"), "-t", "sl", dir.file("b"), "-t", type, "/dev/full"});
        EXPECT_EQ(r.status, 2) << type;
        EXPECT_NE(r.err.find("tarnel: Error writing: "), std::string::npos) << r.err;
    }
    // A short output fails only when it is closed: still a failure.
    write_file(dir.file("short"), pack_le32({1, 2, 3}));
    run_result r = run_tarnel(
        {"-t", "sl", dir.file("short"), "-t", "sl", dir.file("short"), "-t", "sl", "/dev/full"});
    EXPECT_EQ(r.status, 2) << r.err;
}

// Writes 16-bit frames as a sound file of the given libsndfile format.
void write_with_libsndfile(const std::string &path, int format, const std::vector<int16_t> &v,
                           int channels)
{
    // ASSERT_TRUE returns only from this helper, which is why the helper must return void. The
    // calling test carries on after a failure here, so a later message about a missing file can
    // have its cause at this point.
    ASSERT_TRUE(sndfile_write(path, format | SF_FORMAT_PCM_16, channels, 8000, v))
        << sf_strerror(nullptr);
}

// Returns the samples with the channels interleaved, so the vector's size is frames times
// channels. The channel count goes back through the pointer, which must not be null.
std::vector<int16_t> read_with_libsndfile(const std::string &path, int *channels)
{
    SF_INFO info{};
    std::vector<int16_t> v = sndfile_decode16(path, &info);
    *channels = info.channels;
    return v;
}

TEST(FrontendPipe, HeaderFormatsOnAPipeSucceedAndAFullDeviceFails)
{
    struct header_format {
        const char *type;
        int sndfile_format;
    };
    const std::vector<header_format> cases = {{"wav", SF_FORMAT_WAV}, {"aiff", SF_FORMAT_AIFF}};
    temp_dir dir;
    std::vector<int16_t> a(30000), b(30000);
    // Both sequences stay within 16 bits: a runs from -30000 to 29999 and b from -19999 to 20000.
    // Written as stereo, the 30000 samples make 15000 frames.
    for (size_t i = 0; i < a.size(); i++) {
        a[i] = static_cast<int16_t>((i * 37) % 60000 - 30000);
        b[i] = static_cast<int16_t>(20000 - (i * 11) % 40000);
    }
    std::vector<int16_t> expected(a.size());
    // A 16-bit sample sits in the upper half of the 32-bit one, so half of it is a * 32768 and the
    // sum's upper half is (a + b) >> 1. For i = 1 that is (-29963 + 19989) >> 1 = -4987. Both
    // terms have the parity of i, so their sum is even and the shift loses nothing.
    for (size_t i = 0; i < a.size(); i++) // halves summed, then the low 16 bits dropped
        expected[i] = static_cast<int16_t>((static_cast<int32_t>(a[i]) + b[i]) >> 1);
    for (const header_format &c : cases) {
        if (!find_format_by_name(c.type))
            continue; // not in this build
        SCOPED_TRACE(c.type);
        std::string in_a = dir.file(std::string("a.") + c.type);
        std::string in_b = dir.file(std::string("b.") + c.type);
        write_with_libsndfile(in_a, c.sndfile_format, a, 2);
        write_with_libsndfile(in_b, c.sndfile_format, b, 2);
        run_result r = run_tarnel({in_a, in_b, "-t", c.type, "-"});
        EXPECT_EQ(r.status, 0) << r.err;
        // A pipe cannot be rewound to put the final lengths into the header. The captured bytes
        // are stored as a file so that libsndfile, an independent reader, decides whether the
        // header works as it was sent.
        std::string piped = dir.file(std::string("piped.") + c.type);
        write_file(piped, r.out);
        int channels = 0;
        EXPECT_EQ(read_with_libsndfile(piped, &channels), expected);
        EXPECT_EQ(channels, 2);
        // The same inputs and format now go to a device that refuses the data, so a failed write
        // must give status 2 for header formats too.
        run_result full = run_tarnel({in_a, in_b, "-t", c.type, "/dev/full"});
        EXPECT_EQ(full.status, 2);
        EXPECT_NE(full.err.find("tarnel: Error writing: "), std::string::npos) << full.err;
    }
}

// Runs the program with its standard error on a file and sends it a
// signal once it has written some output.
struct interrupted_run {
    // The exit code if the run ended by itself, or 128 plus the signal number if a signal killed
    // it; a run killed by SIGTERM would show 143.
    int status;
    std::string err;
};

// The watched file must not exist before the call. If an earlier run left it behind, its size
// would satisfy the wait below at once and the signal could arrive before this run has written
// anything.
interrupted_run run_and_signal(const std::vector<std::string> &args, const std::string &watch,
                               const std::string &err_path, int signal_number)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The run never ends by itself: it must not outlive the test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The child's standard error goes to a file rather than a pipe, so the child cannot block
        // on a full pipe while the parent only polls and waits.
        int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        std::vector<char *> argv = {const_cast<char *>("tarnel")};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        // execv finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        execv(TARNEL_BINARY, argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which exit would run and flush a second time.
        _exit(127);
    }
    struct stat st;
    // Polls every 2 ms, for about one second at most, until the output holds 100000 bytes, so that
    // the signal lands in the middle of the work. If the time runs out the signal is sent anyway.
    for (int i = 0; i < 500 && (stat(watch.c_str(), &st) != 0 || st.st_size < 100000); i++)
        usleep(2000);
    kill(pid, signal_number);
    int status = 0;
    // A run that ignores the signal is killed after 10 s, so it cannot
    // fill the disk.
    bool ended = false;
    // WNOHANG makes waitpid return 0 while the child still runs, so this loop checks up to 1000
    // times with 10 ms between the checks.
    for (int i = 0; i < 1000 && !ended; i++) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            usleep(10000);
    }
    if (!ended) {
        // SIGKILL cannot be handled or ignored, so the blocking waitpid after it returns and
        // leaves no zombie. The status then reads 137, and the recorded failure tells why.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the run did not end after the signal";
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(err_path)};
}

// AIFF output carries the time of writing in its comment chunk: two runs a
// second apart differ there and nowhere else.
std::string without_time_stamp(std::string bytes)
{
    // The stamp starts 10 bytes into the chunk: 4 for the id, 4 for the length and 2 for the
    // count. The size check keeps the replacement inside the string, and bytes without such a
    // chunk come back unchanged, so the caller can use this for all formats.
    size_t comt = bytes.find("COMT");
    if (comt != std::string::npos && comt + 14 <= bytes.size())
        bytes.replace(comt + 10, 4, 4, '\0'); // id, length, count, then the stamp
    return bytes;
}

// Writes to a file open for appending all go to its end, so a header
// format appended with ">>" is written as to a pipe: the file grows by
// exactly the bytes a pipe gets, one header and the data.
TEST(FrontendPipe, AnOutputOpenForAppendingGetsOneHeader)
{
    temp_dir dir;
    const std::string a = dir.file("a.sw");
    write_file(a, pack_le16({100, -200, 300, -400, 500, -600}));
    const std::string appended = dir.file("existing");
    for (const char *type : {"wav", "au", "aiff", "sw"}) {
        SCOPED_TRACE(type);
        // Both inputs are the same headerless file, so rate and channels are stated for each. The
        // final "-" sends the result to the standard output, which is a pipe in the first run and
        // the appended file in the second.
        const std::vector<std::string> args = {"-t", "sw", "-r", "8000", "-c",   "1",
                                               a,    "-t", "sw", "-r",   "8000", "-c",
                                               "1",  a,    "-t", type,   "-"};
        run_result piped = run_tarnel(args);
        ASSERT_EQ(piped.status, 0) << piped.err;
        const std::string before = "earlier contents";
        // Rewritten for each type, so the file holds exactly these 16 bytes before the run and
        // nothing from the previous format.
        write_file(appended, before);
        // The word after the script becomes $0 and the path after that $1. The script saves the
        // path and shifts it away, which leaves the program and its arguments in "$@". The exec
        // then runs the program with its standard output opened by ">>".
        std::vector<std::string> shell = {
            "/bin/sh", "-c",     "out=$1; shift; exec \"$@\" >>\"$out\"",
            "sh",      appended, TARNEL_BINARY};
        shell.insert(shell.end(), args.begin(), args.end());
        run_result r = run_program(shell);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(without_time_stamp(read_file(appended)) ==
                    without_time_stamp(before + piped.out));
    }
}

// For both signals the run has to stop by itself, say so on the standard error, return status 0
// and leave an output that ends on a sample boundary.
TEST(FrontendMix, AnInterruptEndsTheRunCleanlyWithStatus0)
{
    temp_dir dir;
    write_file(dir.file("b"), pack_le32({1, 2}));
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        // run_and_signal watches this file's size, so the output of the previous signal's run has
        // to be gone first.
        unlink(dir.file("out").c_str());
        // "nul" yields silence without end: only the signal stops the run.
        interrupted_run r = run_and_signal(
            {"-S", "-t", "nul", "-c", "1",  "-r",   "8000",        "-l", "-s", "x",
             "-t", "sl", "-c",  "1",  "-r", "8000", dir.file("b"), "-t", "sl", dir.file("out")},
            dir.file("out"), dir.file("err"), sig);
        // On failure only the last 300 characters of the standard error are shown; the condition
        // keeps the start position from wrapping below zero when the text is shorter.
        EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
        // The expected ending is 11 characters long. The size is checked first, because the
        // unsigned subtraction in compare would wrap on a shorter text and throw.
        EXPECT_TRUE(r.err.size() >= 11 &&
                    r.err.compare(r.err.size() - 11, 11, "\n\nAborted.\n") == 0)
            << r.err;
        // Samples are 4 bytes wide, so any remainder would mean that the interrupt cut one in two.
        EXPECT_EQ(read_file(dir.file("out")).size() % 4, 0u);
    }
    if (!find_format_by_name("wav"))
        return;
    // A header format gets its final header: a reader sees every frame written.
    unlink(dir.file("out").c_str());
    interrupted_run r =
        run_and_signal({"-t", "nul", "-c", "2", "-r", "8000", "-w", "-s", "x", "-t", "sw", "-c",
                        "2", "-r", "8000", dir.file("b"), "-t", "wav", dir.file("out")},
                       dir.file("out"), dir.file("err"), SIGTERM);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string wav = read_file(dir.file("out"));
    // memcpy reads the field at any alignment. The bytes are taken in the host's order, so the
    // value matches the little-endian WAV field on a little-endian host. The caller has to make
    // sure that four bytes exist at the offset.
    auto le32 = [&](size_t at) {
        uint32_t v;
        memcpy(&v, wav.data() + at, 4);
        return v;
    };
    // Stops here if there is nothing beyond a minimal PCM WAV header of 44 bytes; the header reads
    // below rely on this size.
    ASSERT_GT(wav.size(), 44u);
    // The RIFF length at offset 4 counts what follows the first 8 bytes. A header left as it was
    // at the start of the run would not match the final size.
    EXPECT_EQ(le32(4), wav.size() - 8);
    size_t data = wav.find("data");
    ASSERT_NE(data, std::string::npos);
    // The data chunk's length must reach exactly to the end of the file; the 8 bytes subtracted
    // are the chunk's id and its length field.
    EXPECT_EQ(le32(data + 4), wav.size() - data - 8);
    int channels = 0;
    // The decoded samples take 2 bytes each, so this equality means that libsndfile reads as much
    // audio as the header announces.
    EXPECT_EQ(read_with_libsndfile(dir.file("out"), &channels).size() * 2, wav.size() - data - 8);
    EXPECT_EQ(channels, 2);
}

// Effects made for these tests.

// "tailer": one channel each (no EFFECT_MCHAN). The channel's first sample
// (in units of 65536) chooses a delay D up to 4000: output lags input by D
// samples, and the drain gives the D held samples followed by D samples of
// 7 * 65536, at most 100 per call. A first sample of 32767 units makes the
// instance a sink that consumes everything and gives nothing.
struct tailer_state {
    // A ring buffer allocated in tailer_start and freed in tailer_stop.
    int32_t *fifo;
    // head is the index of the oldest sample and size the number held; the next free slot is (head
    // + size) modulo the capacity.
    uint32_t head, size;
    int32_t delay;
    // Tail samples still to be given by the drain. It starts equal to the delay and can only go
    // down, so the drain comes to an end.
    uint32_t tail_left;
    // known is set once the first sample has been read, so that later samples cannot change the
    // delay or the sink choice.
    int known, sink;
};
// Must stay above the largest delay of 4000. Otherwise the buffer would fill before tailer_pop may
// release anything, and the flow would take and give nothing.
constexpr uint32_t TAILER_CAPACITY = 8192;
constexpr int32_t TAIL_VALUE = 7 << 16;

// Clears the whole state. tailer_start sets only the buffer pointer and relies on the counters and
// flags being zero from here.
int tailer_getopts(effect_instance *e, int, char **)
{
    private_area<tailer_state>(e) = {};
    return STATUS_SUCCESS;
}

// The memory is left uninitialised, which is fine because tailer_pop reads only slots that
// tailer_flow has filled.
int tailer_start(effect_instance *e)
{
    tailer_state &st = private_area<tailer_state>(e);
    st.fifo = static_cast<int32_t *>(malloc(TAILER_CAPACITY * sizeof(int32_t)));
    return st.fifo ? STATUS_SUCCESS : STATUS_EOF;
}

// Releases the oldest samples but holds back the last st.delay of them: with 5 held and a delay of
// 3, two go out. produced is the caller's running count, so repeated calls append to the same
// output, and room is the limit for the total rather than for one call.
void tailer_pop(tailer_state &st, audio_sample *out, size_t &produced, size_t room)
{
    while (st.size > static_cast<uint32_t>(st.delay) && produced < room) {
        out[produced++] = st.fifo[st.head];
        st.head = (st.head + 1) % TAILER_CAPACITY;
        st.size--;
    }
}

int tailer_flow(effect_instance *e, const audio_sample *in, audio_sample *out, size_t *isamp,
                size_t *osamp)
{
    tailer_state &st = private_area<tailer_state>(e);
    size_t consumed = 0, produced = 0;
    for (; consumed < *isamp; consumed++) {
        // The first sample sets up the instance: channel_content stores the delay shifted left by
        // 16, and the shift back recovers it. A delay of 300 arrives as 19660800 and gives 300
        // again.
        if (!st.known) {
            int32_t units = in[consumed] >> 16;
            st.known = 1;
            st.sink = units == 32767;
            st.delay = st.sink ? 0 : std::clamp(units, 0, 4000);
            st.tail_left = static_cast<uint32_t>(st.delay);
        }
        // A sink counts the sample as consumed but stores nothing, so the call reports all the
        // input taken and no output.
        if (st.sink)
            continue;
        // With the buffer full the loop ends early, and consumed tells the caller how much was
        // taken; the remaining input has to be offered again.
        if (st.size == TAILER_CAPACITY)
            break;
        st.fifo[(st.head + st.size) % TAILER_CAPACITY] = in[consumed];
        st.size++;
        tailer_pop(st, out, produced, *osamp);
    }
    // Needed when the loop popped nothing, either because there was no input or because the buffer
    // was already full on entry. It makes room, so the next call can take input again.
    tailer_pop(st, out, produced, *osamp);
    *isamp = consumed;
    *osamp = produced;
    return STATUS_SUCCESS;
}

// Gives the held samples first and then the tail, in small pieces. With a delay of 300 and 300
// samples held, that takes six calls of 100. The sixth returns STATUS_EOF together with its last
// 100 samples, so the caller must use the output before it acts on the status.
int tailer_drain(effect_instance *e, audio_sample *out, size_t *osamp)
{
    tailer_state &st = private_area<tailer_state>(e);
    size_t limit = std::min<size_t>(*osamp, 100), n = 0;
    // With the delay at zero, tailer_pop no longer holds anything back.
    st.delay = 0;
    tailer_pop(st, out, n, limit);
    for (; n < limit && st.tail_left > 0; st.tail_left--)
        out[n++] = TAIL_VALUE;
    *osamp = n;
    return st.size == 0 && st.tail_left == 0 ? STATUS_EOF : STATUS_SUCCESS;
}

int tailer_stop(effect_instance *e)
{
    free(private_area<tailer_state>(e).fifo);
    return STATUS_SUCCESS;
}

const effect_handler tailer_effect = {
    .name = "tailer",
    .usage = "Usage: tailer",
    .flags = 0,
    .getopts = tailer_getopts,
    .start = tailer_start,
    .flow = tailer_flow,
    .drain = tailer_drain,
    .stop = tailer_stop,
};

int refuse_start(effect_instance *)
{
    fail("failstart refuses to start");
    return STATUS_EOF;
}
int no_options(effect_instance *, int, char **)
{
    return STATUS_SUCCESS;
}

// Its start reports failure each time, so no instance gets as far as needing the three null
// handlers.
const effect_handler failstart_effect = {
    .name = "failstart",
    .usage = "Usage: failstart",
    .flags = EFFECT_MCHAN,
    .getopts = no_options,
    .start = refuse_start,
    .flow = nullptr,
    .drain = nullptr,
    .stop = nullptr,
};

// "stopper": passes samples on and takes no more input after 10002 of
// them (5001 stereo frames), while its own output may still wait in its buffer.
struct counter_state {
    // Shared by two effects: "stopper" uses only in, while "counter" uses all the fields.
    uint64_t in, out;
    int tail_given;
};
constexpr uint64_t STOPPER_LIMIT = 10002;

// no_options leaves the private area untouched, so the counters have to be cleared here, before
// the first flow.
int counter_start(effect_instance *e)
{
    private_area<counter_state>(e) = {};
    return STATUS_SUCCESS;
}

int stopper_flow(effect_instance *e, const audio_sample *in, audio_sample *out, size_t *isamp,
                 size_t *osamp)
{
    counter_state &st = private_area<counter_state>(e);
    // The third bound is what remains up to the limit. in cannot pass the limit, so the unsigned
    // subtraction does not wrap, and a call after the limit copies nothing.
    size_t n = std::min<size_t>({*isamp, *osamp, STOPPER_LIMIT - st.in});
    memcpy(out, in, n * sizeof *out);
    st.in += n;
    *isamp = *osamp = n;
    // The end is reported in the same call that gives the last samples. With blocks of 8192, the
    // second call passes on 1810 samples and returns STATUS_EOF, and the engine must not drop
    // those.
    return st.in == STOPPER_LIMIT ? STATUS_EOF : STATUS_SUCCESS;
}

const effect_handler stopper_effect = {
    .name = "stopper",
    .usage = "Usage: stopper",
    .flags = EFFECT_MCHAN,
    .getopts = no_options,
    .start = counter_start,
    .flow = stopper_flow,
    .drain = effect_nothing_drain,
    .stop = effect_nothing,
};

// "counter": passes samples on, drains a tail of 500 samples and tells at
// its stop how much it took and gave.
int counter_flow(effect_instance *e, const audio_sample *in, audio_sample *out, size_t *isamp,
                 size_t *osamp)
{
    counter_state &st = private_area<counter_state>(e);
    size_t n = std::min(*isamp, *osamp);
    memcpy(out, in, n * sizeof *out);
    st.in += n;
    st.out += n;
    *isamp = *osamp = n;
    return STATUS_SUCCESS;
}

int counter_drain(effect_instance *e, audio_sample *out, size_t *osamp)
{
    counter_state &st = private_area<counter_state>(e);
    // The tail comes in one piece on the first call, and each call returns STATUS_EOF. A buffer
    // with room for fewer than 500 samples would shorten the tail, so the totals expected in the
    // tests depend on at least that much room.
    size_t n = st.tail_given ? 0 : std::min<size_t>(*osamp, 500);
    std::fill(out, out + n, 1 << 16);
    st.tail_given = 1;
    st.out += n;
    *osamp = n;
    return STATUS_EOF;
}

// Prints one line per instance, so the order of the lines on the standard error shows the order in
// which the chain stops its effects.
int counter_stop(effect_instance *e)
{
    const counter_state &st = private_area<counter_state>(e);
    fprintf(stderr, "counter: in=%llu out=%llu\n", static_cast<unsigned long long>(st.in),
            static_cast<unsigned long long>(st.out));
    return STATUS_SUCCESS;
}

const effect_handler counter_effect = {
    .name = "counter",
    .usage = "Usage: counter",
    .flags = EFFECT_MCHAN,
    .getopts = no_options,
    .start = counter_start,
    .flow = counter_flow,
    .drain = counter_drain,
    .stop = counter_stop,
};

// "stuck": takes nothing and gives nothing.
int stuck_flow(effect_instance *, const audio_sample *, audio_sample *, size_t *isamp,
               size_t *osamp)
{
    *isamp = *osamp = 0;
    // Success with both counts at zero is no error by itself; the engine has to notice the lack of
    // progress, or it would call this flow for ever.
    return STATUS_SUCCESS;
}

const effect_handler stuck_effect = {
    .name = "stuck",
    .usage = "Usage: stuck",
    .flags = EFFECT_MCHAN,
    .getopts = no_options,
    .start = effect_nothing,
    .flow = stuck_flow,
    .drain = effect_nothing_drain,
    .stop = effect_nothing,
};

// "failer": passes samples on, then fails: in flow after 10000 samples of
// its channel, or in its drain when given "drain". One instance per
// channel, so stereo input fails through the split entries.
struct failer_state {
    // Counts per instance, so for stereo input each channel reaches the limit on its own.
    uint64_t passed;
    int in_drain;
};

// argv holds only the effect's options, without its name, so "drain" is looked for at index 0.
// Anything else selects the failure in flow.
int failer_getopts(effect_instance *e, int argc, char **argv)
{
    private_area<failer_state>(e) = {0, argc > 0 && strcmp(argv[0], "drain") == 0};
    return STATUS_SUCCESS;
}

int failer_flow(effect_instance *e, const audio_sample *in, audio_sample *out, size_t *isamp,
                size_t *osamp)
{
    failer_state &st = private_area<failer_state>(e);
    // Checked before a block is copied, so the failure comes with the first call after 10000
    // samples have passed, and more than 10000 may have gone through by then.
    if (!st.in_drain && st.passed >= 10000) {
        fail("failer gives up");
        return STATUS_FAIL;
    }
    size_t n = std::min(*isamp, *osamp);
    memcpy(out, in, n * sizeof *out);
    st.passed += n;
    *isamp = *osamp = n;
    return STATUS_SUCCESS;
}

int failer_drain(effect_instance *e, audio_sample *, size_t *osamp)
{
    *osamp = 0;
    // An instance set to fail in its flow ends its drain normally and gives no samples, so the two
    // failures cannot be mixed up.
    if (!private_area<failer_state>(e).in_drain)
        return STATUS_EOF;
    fail("failer gives up in its drain");
    return STATUS_FAIL;
}

// These values go by position: name, usage, flags, getopts, start, flow, drain, stop. A member
// added to effect_handler would have to be matched here by hand.
const effect_handler failer_effect = {"failer",       "Usage: failer [drain]", 0,
                                      failer_getopts, effect_nothing,          failer_flow,
                                      failer_drain,   effect_nothing};

// The null pointer at the end marks the end of the list, which carries no count.
const effect_handler *const test_effects[] = {&tailer_effect,  &failstart_effect, &stopper_effect,
                                              &counter_effect, &stuck_effect,     &failer_effect,
                                              nullptr};

// Runs the front end in a child process that also knows the test effects.
run_result run_with_test_effects(const std::vector<std::string> &args, const temp_dir &dir)
{
    std::string out_path = dir.file("child.out"), err_path = dir.file("child.err");
    // Empties the stdio buffers before the fork. The child leaves through exit, which flushes its
    // copies, so text still pending here would also turn up in the child's output file.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        // Set only in the child, so the test process keeps its own value and the tests do not
        // influence one another.
        extra_effects = test_effects;
        std::vector<std::string> words = {"tarnel"};
        words.insert(words.end(), args.begin(), args.end());
        // The pointers lead into the strings in words, so words must not change from here on; it
        // stays alive because the child leaves through exit inside this block.
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        // exit rather than _exit, so that whatever tarnel_main left in stdio buffers reaches the
        // two files before the parent reads them.
        exit(tarnel_main(static_cast<int>(words.size()), argv.data()));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Follows the same rule as run_and_signal: the exit code, or 128 plus the signal number. A
    // crash in the engine thus shows up as a status and leaves the test process running.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(out_path),
            read_file(err_path)};
}

// Takes the frame count from the first channel, so all the channels must be equally long. {1, 2}
// and {3, 4} become 1, 3, 2, 4.
std::vector<int32_t> interleave(const std::vector<std::vector<int32_t>> &channels)
{
    std::vector<int32_t> out;
    for (size_t f = 0; f < channels[0].size(); f++)
        for (const auto &c : channels)
            out.push_back(c[f]);
    return out;
}

// One channel of content whose first sample chooses the tailer's delay.
std::vector<int32_t> channel_content(size_t frames, int32_t delay, int32_t seed)
{
    std::vector<int32_t> v = ramp(frames, seed, 65536 * 3 + seed);
    // Replaces the first ramp value with the delay in units of 65536, the form tailer_flow
    // decodes; frames must therefore be at least 1. The sink value 32767 still fits, as
    // 2147418112.
    v[0] = delay << 16;
    return v;
}

struct tail_case {
    const char *name;
    // One entry per channel; the number of entries also sets the channel count of the run.
    std::vector<int32_t> delays;
    size_t frames;
};

// "tailer" handles one channel per instance, so the engine has to split the frames, run an
// instance for each channel and interleave the results, even when the instances finish at
// different times.
TEST(FrontendSplit, EveryChannelGetsItsOwnInstanceAndTheLongerTailIsKept)
{
    const std::vector<tail_case> cases = {
        {"stereo, right tail longer", {300, 1000}, 20000},
        {"stereo, left tail longer", {3999, 7}, 9001},
        {"four channels", {10, 2000, 0, 500}, 9000},
        {"three channels", {1, 2, 3}, 5000},
    };
    for (const tail_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        size_t k = c.delays.size();
        std::vector<std::vector<int32_t>> channels;
        // The seed ch + 1 changes both start and step, so swapped or mixed-up channels would be
        // noticed.
        for (size_t ch = 0; ch < k; ch++)
            channels.push_back(
                channel_content(c.frames, c.delays[ch], static_cast<int32_t>(ch + 1)));
        write_file(dir.file("a"), pack_le32(interleave(channels)));
        // One frame of silence as the second input leaves the mix equal to the first.
        write_file(dir.file("b"), pack_le32(std::vector<int32_t>(k, 0)));
        std::string kc = std::to_string(k);
        // -v 1 replaces the default share of 1/2. Without it the first samples would be halved,
        // and with them the delays they stand for.
        run_result r = run_with_test_effects({"-v", "1", "-t", "sl", "-c", kc, dir.file("a"), "-v",
                                              "1", "-t", "sl", "-c", kc, dir.file("b"), "-t", "sl",
                                              dir.file("out"), "tailer"},
                                             dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        int32_t longest = *std::max_element(c.delays.begin(), c.delays.end());
        for (size_t ch = 0; ch < k; ch++) {
            // Each channel gets its own tail and then zeros up to the longest one. For delays 300
            // and 1000 with 20000 frames, the left channel has 300 tail samples and 700 zeros, and
            // both end at 21000 frames.
            channels[ch].insert(channels[ch].end(), static_cast<size_t>(c.delays[ch]), TAIL_VALUE);
            channels[ch].resize(c.frames + static_cast<size_t>(longest), 0);
        }
        EXPECT_EQ(unpack_le32(read_file(dir.file("out"))), interleave(channels));
    }
}

// The second channel's first sample turns its instance into a sink, so one channel gives samples
// and the other none. Such halves cannot be joined into frames: the run must fail and remove its
// output.
TEST(FrontendSplit, AChannelThatNeverGivesOutputIsAnEffectFailure)
{
    temp_dir dir;
    std::vector<std::vector<int32_t>> channels = {channel_content(30000, 0, 1),
                                                  channel_content(30000, 32767, 2)};
    write_file(dir.file("a"), pack_le32(interleave(channels)));
    write_file(dir.file("b"), pack_le32({0, 0}));
    run_result r =
        run_with_test_effects({"-v", "1", "-t", "sl", "-c", "2", dir.file("a"), "-t", "sl", "-c",
                               "2", dir.file("b"), "-t", "sl", dir.file("out"), "tailer"},
                              dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("tarnel: Effect tailer gave different amounts of samples for its "
                         "channels\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(file_exists(dir.file("out")));
}

TEST(FrontendSplit, ATrailingPartialFrameIsDroppedWithAWarning)
{
    temp_dir dir;
    std::vector<int32_t> a = interleave({channel_content(5000, 0, 1), channel_content(5000, 0, 2)});
    std::vector<int32_t> odd = a;
    // A nonzero extra sample makes 10001 for two channels. Both delays are 0, so without the
    // dropped sample the output must equal the input exactly.
    odd.push_back(12345 << 8);
    write_file(dir.file("a"), pack_le32(odd));
    write_file(dir.file("b"), pack_le32({0, 0}));
    run_result r = run_with_test_effects({"-v", "1", "-t", "sl", "-c", "2", dir.file("a"), "-v",
                                          "1", "-t", "sl", "-c", "2", dir.file("b"), "-t", "sl",
                                          dir.file("out"), "tailer"},
                                         dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tarnel: Received buffer with incomplete amount of samples.\n");
    EXPECT_EQ(unpack_le32(read_file(dir.file("out"))), a);
}

TEST(FrontendChain, OutputHeldByAnEffectThatStoppedTakingInputStillFlowsOn)
{
    temp_dir dir;
    // 264600 samples, far more than the stopper's 10002, so the chain has to end while there is
    // plenty of input left.
    std::vector<int32_t> a = ramp(44100 * 2 * 3, 0, 1001);
    write_file(dir.file("a"), pack_le32(a));
    write_file(dir.file("b"), pack_le32({0}));
    // The stopper stands first, last and between other effects, so the samples it still holds have
    // to travel through different numbers of later effects.
    for (const std::vector<std::string> &effects : {std::vector<std::string>{"stopper", "copy"},
                                                    {"stopper", "vol", "1"},
                                                    {"stopper"},
                                                    {"copy", "stopper", "copy", "copy"}}) {
        std::vector<std::string> args = {
            "-v",    "1",           "-t",    "sl",          "-c", "2",  "-r",
            "44100", dir.file("a"), "-v",    "1",           "-t", "sl", "-c",
            "2",     "-r",          "44100", dir.file("b"), "-t", "sl", dir.file("out")};
        args.insert(args.end(), effects.begin(), effects.end());
        run_result r = run_with_test_effects(args, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<int32_t> out = unpack_le32(read_file(dir.file("out")));
        // Compares the whole content: fewer samples would mean that held output was lost, and more
        // that input got through after the stop.
        EXPECT_EQ(out, std::vector<int32_t>(a.begin(), a.begin() + STOPPER_LIMIT)) << effects[0];
    }
}

// The longer input sets the count, 30001 samples, and the first counter adds its tail of 500. The
// second counter receives that tail as ordinary input, 30501 samples, and adds its own 500 to
// reach 31001, or 124004 bytes in the file.
TEST(FrontendChain, TheChainIsDrainedWithOrWithoutAnOutput)
{
    temp_dir dir;
    write_file(dir.file("a"), pack_le32(ramp(30001, 0, 3)));
    write_file(dir.file("b"), pack_le32(ramp(17, 0, 3)));
    run_result none = run_with_test_effects(
        {"-t", "sl", dir.file("a"), "-t", "sl", dir.file("b"), "-e", "counter"}, dir);
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.err, "counter: in=30001 out=30501\n");
    run_result file =
        run_with_test_effects({"-t", "sl", dir.file("a"), "-t", "sl", dir.file("b"), "-t", "sl",
                               dir.file("out"), "counter", "copy", "counter"},
                              dir);
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.err, "counter: in=30001 out=30501\ncounter: in=30501 out=31001\n");
    EXPECT_EQ(read_file(dir.file("out")).size(), 31001u * 4);
}

TEST(FrontendChain, AFatalErrorRemovesOnlyAFileThisRunCreated)
{
    temp_dir dir;
    write_file(dir.file("a"), pack_le32({1, 2, 3}));
    write_file(dir.file("b"), pack_le32({1, 2, 3}));
    const std::string notes = "notes that must survive\n";
    write_file(dir.file("notes.txt"), notes);
    // With the type "nul" the named file holds none of this run's data, so the clean-up after the
    // failed start must leave it as it was.
    run_result nul = run_with_test_effects({"-t", "sl", dir.file("a"), "-t", "sl", dir.file("b"),
                                            "-t", "nul", dir.file("notes.txt"), "failstart"},
                                           dir);
    EXPECT_EQ(nul.status, 2);
    EXPECT_EQ(nul.err, "tarnel: failstart refuses to start\n");
    EXPECT_EQ(read_file(dir.file("notes.txt")), notes);

    // Here the output is a regular file that did not exist before, so the failed run has to take
    // it away again.
    run_result regular =
        run_with_test_effects({"-t", "sl", dir.file("a"), "-t", "sl", dir.file("b"), "-t", "sl",
                               dir.file("new.raw"), "failstart"},
                              dir);
    EXPECT_EQ(regular.status, 2);
    EXPECT_FALSE(file_exists(dir.file("new.raw")));
}

// A failing run whose output name is a symbolic link removes the file the
// link leads to (this run truncated or created it) and keeps the link.
// Standard output, devices and "nul" names are never touched.
TEST(FrontendChain, AFatalErrorNeverRemovesASymbolicLink)
{
    temp_dir dir;
    const std::string mono = dir.file("mono.sw");
    write_file(mono, pack_le16({1, 2, 3, 4}));
    const std::string target = dir.file("target.sw");
    const std::string link = dir.file("link.sw");
    // "swap" rejects mono data, which gives a fatal error whatever the output name is. The lambda
    // checks status and message; what is left on disk is for the caller to check.
    auto fail_swapping_into = [&](const std::string &output) {
        run_result r = run_tarnel({"-t", "sw", "-r", "8000", "-c", "1", mono, "-t", "sw", "-r",
                                   "8000", "-c", "1", mono, "-t", "sw", output, "swap"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "tarnel: Can't swap channels on mono data.\n");
    };
    struct stat st;
    // The order matters: the run in the first pass removes the target, and since the second pass
    // does not write it again, the link then leads nowhere.
    for (bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
        if (!dangling)
            write_file(target, "audio that was there");
        // The relative target is resolved from the link's own directory, so it means the same file
        // as target.
        ASSERT_EQ(symlink("target.sw", link.c_str()), 0);
        fail_swapping_into(link);
        // lstat looks at the link itself; stat would follow it and fail, because the target is
        // gone.
        EXPECT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_FALSE(file_exists(target));
        // Clears the way for the next pass, since symlink fails when the name already exists.
        remove(link.c_str());
    }
    const std::string regular = dir.file("regular.sw");
    write_file(regular, "old");
    fail_swapping_into(regular);
    EXPECT_FALSE(file_exists(regular));
    // A device must survive the clean-up: it has to exist still and be a character device
    // afterwards.
    fail_swapping_into("/dev/null");
    EXPECT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// "copy" in front makes the stuck effect a later member of the chain, so the lack of progress has
// to be noticed beyond the first effect.
TEST(FrontendChain, AnEffectThatTakesAndGivesNothingIsFatal)
{
    temp_dir dir;
    write_file(dir.file("a"), pack_le32({1, 2, 3}));
    run_result r = run_with_test_effects({"-t", "sl", dir.file("a"), "-t", "sl", dir.file("a"),
                                          "-t", "sl", dir.file("out"), "copy", "stuck"},
                                         dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tarnel: Effect took & gave no samples!\n");
    EXPECT_FALSE(file_exists(dir.file("out")));
}

} // namespace

namespace
{

TEST(FrontendChain, FourteenEffectsAndBothConversionsFitTheChain)
{
    if (!find_effect_by_name("avg") || !find_effect_by_name("resample"))
        GTEST_SKIP() << "the conversion effects are not in this build";
    temp_dir dir;
    std::vector<int32_t> a(16000);
    for (size_t i = 0; i < a.size(); i++)
        a[i] = static_cast<int32_t>(std::sin(i * 0.01) * 1e9);
    write_file(dir.file("a"), pack_le32(a));
    std::vector<std::string> files = {"-t", "sl", "-c", "2", dir.file("a"),
                                      "-t", "sl", "-c", "2", dir.file("a")};
    // One output reduces the channels from 2 to 1 and the other raises them to 4, each with a rate
    // of its own, so conversions in both channel directions share the chain with the 14 effects.
    for (const std::vector<std::string> &output :
         {std::vector<std::string>{"-c", "1", "-r", "4000"}, {"-c", "4", "-r", "16000"}}) {
        std::vector<std::string> plain = files;
        plain.insert(plain.end(), {"-t", "sl"});
        plain.insert(plain.end(), output.begin(), output.end());
        plain.push_back(dir.file("plain"));
        std::vector<std::string> copied = plain;
        // The output name is still the last word at this point; it has to be replaced before the
        // effect names are added after it.
        copied.back() = dir.file("copied");
        // "vol" and "copy" take turns, seven of each. With no option given, "vol" is expected to
        // leave the samples alone, so the result must equal that of the plain run.
        for (int i = 0; i < 14; i++)
            copied.push_back(i % 2 ? "copy" : "vol");
        run_result p = run_tarnel(plain), c = run_tarnel(copied);
        ASSERT_EQ(p.status, 0) << p.err;
        ASSERT_EQ(c.status, 0) << c.err;
        // Without this check two empty files would pass as equal.
        EXPECT_GT(read_file(dir.file("plain")).size(), 0u);
        EXPECT_EQ(read_file(dir.file("copied")), read_file(dir.file("plain"))) << output[1];
    }
}

} // namespace

namespace
{

TEST(FrontendScale, EveryFactorGivesTheTruncatedClippedProduct)
{
    // The values lie at the edges of the arithmetic. 1073741825 * 2 = 2147483650 is just above the
    // range and -1073741825 * 2 just below it, while the small odd numbers show the cut towards
    // zero when halved.
    std::vector<int32_t> samples = {INT32_MIN,  INT32_MIN + 1, -1073741825, -3, -2, -1, 0, 1, 2, 3,
                                    1073741825, INT32_MAX - 1, INT32_MAX};
    for (int i = 0; i < 3000; i++) // a block long enough for the vector loops
        samples.push_back(static_cast<int32_t>(static_cast<uint32_t>(i) * 2654435761u));
    // Some factors sit at a limit. INT32_MIN * -1.0 is 2147483648, one too many, and must clip.
    // With 2 to the power of -31, INT32_MIN gives exactly -1 and INT32_MAX is cut to 0. 1e300
    // drives each nonzero sample to a limit but leaves 0 at 0.
    for (double factor : {0.5, 0.25, 0.125, 1.0 / 32, std::ldexp(1.0, -31), 1.0 / 3, 0.8, -1.0,
                          -0.5, 2.0, 1e300, -1e-300, 0.0}) {
        // scale_block works in place, so it gets a copy; the originals are needed below to compute
        // the expected values.
        std::vector<int32_t> got = samples;
        int64_t clipped = scale_block(got.data(), got.size(), factor);
        int64_t expected_clips = 0;
        for (size_t i = 0; i < samples.size(); i++) {
            double x = samples[i] * factor;
            // Strict comparisons: a product exactly on a limit fits and is not counted. The
            // comparison adds 1 or 0 to the count.
            expected_clips += x > 2147483647.0 || x < -2147483648.0;
            ASSERT_EQ(got[i], scaled(samples[i], factor)) << factor << " " << samples[i];
        }
        EXPECT_EQ(clipped, expected_clips) << factor;
    }
}

} // namespace

TEST(FrontendMix, AnEffectThatFailsEndsTheRunWithStatus2AndNoOutput)
{
    for (const char *channels : {"1", "2"}) {
        for (const char *where : {"flow", "drain"}) {
            SCOPED_TRACE(std::string(channels) + " channel(s), failing in " + where);
            temp_dir dir;
            // 60000 samples are 60000 per instance in mono and 30000 in stereo, well past the
            // 10000 at which "failer" gives up in its flow.
            write_file(dir.file("a"), pack_le32(std::vector<int32_t>(60000, 7)));
            std::vector<std::string> args = {
                "-t",     "sl",          "-c", channels, dir.file("a"),   "-t",    "sl", "-c",
                channels, dir.file("a"), "-t", "sl",     dir.file("out"), "failer"};
            // The option follows the effect's name and selects the failure in the drain, which
            // comes after all the input has passed through.
            if (std::string(where) == "drain")
                args.push_back("drain");
            run_result r = run_with_test_effects(args, dir);
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(std::string("tarnel: failer gives up") +
                                 (std::string(where) == "drain" ? " in its drain\n" : "\n")),
                      std::string::npos)
                << r.err;
            // Samples had already gone through the chain when the failure came, yet a partial
            // output must not remain.
            EXPECT_FALSE(file_exists(dir.file("out")));
        }
    }
}
