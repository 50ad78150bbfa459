/*
 * Gives tests three ways to exercise the code: running a program as a child process with its
 * streams on pipes, calling stream and effect handlers in-process, and checking files through
 * libsndfile or Python models. Input is built as byte strings by the packing and chunk functions,
 * put in a temp_dir with write_file, and results come back as sample vectors through the
 * unpackers. The in-process effect path needs getopts, start, flow, drain and stop in that order,
 * with effect_driver holding the state between them. Failures to set up a test throw, while
 * results of the code under test are returned for the caller to judge.
 */
#include "support.h"

#include "stream.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sndfile.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Forks and execs path, then serves all three pipes from one poll loop, so neither side can block
// for good on a full pipe while the other waits. path is handed to execv as it stands, with no
// PATH search, and may differ from argv[0].
static run_result run_path(const std::string &path, const std::vector<std::string> &argv,
                           const std::string &stdin_data)
{
    signal(SIGPIPE, SIG_IGN); // a child that stops reading must not kill the test
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // An ignored signal stays ignored across exec, so the default is put back for the child.
        signal(SIGPIPE, SIG_DFL);
        prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive a test that was killed
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The copies on 0, 1 and 2 are enough. If the child kept the write end of its own input
        // pipe, it would never see end of file there.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(path.c_str(), args.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // The parent drops the child's ends; while it held a write end of the output pipes, reading
    // them would never reach end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // A blocking write of more than the pipe holds would stall here while the child might itself
    // be stuck writing output that nobody reads.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    run_result r{0, "", ""};
    size_t written = 0;
    int in_fd = in_pipe[1];
    // With nothing to send, closing at once gives the child an immediate end of file.
    if (stdin_data.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    char chunk[65536];
    // Ends when both outputs reach end of file, not when the input is used up: a child may finish
    // without reading it all.
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        // Closed descriptors are left out of fds, so positions shift between rounds; -1 marks one
        // that is not polled in this round.
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) {
            fds[n] = {out_pipe[0], POLLIN, 0};
            out_i = n++;
        }
        if (err_open) {
            fds[n] = {err_pipe[0], POLLIN, 0};
            err_i = n++;
        }
        if (in_fd >= 0) {
            fds[n] = {in_fd, POLLOUT, 0};
            in_i = n++;
        }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // POLLERR shows that the read end is gone. The write then fails with EPIPE, SIGPIPE being
        // ignored, and the input is closed below.
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(in_fd, stdin_data.data() + written, stdin_data.size() - written);
            if (w > 0)
                written += static_cast<size_t>(w);
            // EAGAIN only means that the pipe is full, so the rest waits for the next round. Other
            // errors give up on the input but go on collecting output.
            if (w < 0 && errno != EAGAIN) {
                close(in_fd);
                in_fd = -1;
            } else if (written == stdin_data.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        // Takes one chunk at most per round. On POLLHUP data may still be waiting, so the pipe
        // counts as closed only once read returns 0 or fails.
        auto drain = [&](int idx, int fd, std::string &dest, bool &open) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR)))
                return;
            ssize_t got = read(fd, chunk, sizeof chunk);
            if (got > 0)
                dest.append(chunk, static_cast<size_t>(got));
            else
                open = false;
        };
        drain(out_i, out_pipe[0], r.out, out_open);
        drain(err_i, err_pipe[0], r.err, err_open);
    }
    if (in_fd >= 0)
        close(in_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    // Waiting comes after the outputs have closed; waiting first could hang on a child blocked by
    // a full pipe.
    waitpid(pid, &status, 0);
    // A child killed by SIGKILL (9) gives 137, as a shell would report it.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

run_result run_program(const std::vector<std::string> &argv, const std::string &stdin_data)
{
    // at() throws std::out_of_range on an empty argv.
    return run_path(argv.at(0), argv, stdin_data);
}

// Messages start with argv[0], so the program is run as plain "tarnel".
run_result run_tarnel(const std::vector<std::string> &args, const std::string &stdin_data)
{
    std::vector<std::string> argv{"tarnel"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_path(TARNEL_BINARY, argv, stdin_data);
}

temp_dir::temp_dir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnel-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

temp_dir::~temp_dir()
{
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// True for directories too, since only the success of stat counts.
bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Shifts an unsigned copy, so the result depends neither on the host's byte order nor on the sign.
// The 16-bit value 0x1234 becomes 34 12 with Big false and 12 34 with Big true.
template <class T, bool Big> static std::string pack(const std::vector<T> &v)
{
    std::string out;
    out.reserve(v.size() * sizeof(T));
    for (T x : v) {
        auto u = static_cast<std::make_unsigned_t<T>>(x);
        for (size_t i = 0; i < sizeof(T); i++) {
            size_t shift = Big ? (sizeof(T) - 1 - i) * 8 : i * 8;
            out.push_back(static_cast<char>((u >> shift) & 0xFF));
        }
    }
    return out;
}

// Inverse of pack with Big false. Bytes short of a full word at the end are dropped: 7 bytes give
// three 16-bit values.
template <class T> static std::vector<T> unpack_le(const std::string &bytes)
{
    std::vector<T> v(bytes.size() / sizeof(T));
    for (size_t k = 0; k < v.size(); k++) {
        std::make_unsigned_t<T> u = 0;
        for (size_t i = 0; i < sizeof(T); i++)
            u |= static_cast<std::make_unsigned_t<T>>(
                     static_cast<unsigned char>(bytes[k * sizeof(T) + i]))
                 << (i * 8);
        v[k] = static_cast<T>(u);
    }
    return v;
}

std::string pack_le16(const std::vector<int16_t> &v)
{
    return pack<int16_t, false>(v);
}
std::string pack_be16(const std::vector<int16_t> &v)
{
    return pack<int16_t, true>(v);
}
std::string pack_le32(const std::vector<int32_t> &v)
{
    return pack<int32_t, false>(v);
}
std::vector<int16_t> unpack_le16(const std::string &bytes)
{
    return unpack_le<int16_t>(bytes);
}
std::vector<int32_t> unpack_le32(const std::string &bytes)
{
    return unpack_le<int32_t>(bytes);
}

std::string le16(uint16_t v)
{
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
std::string be16(uint16_t v)
{
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}
std::string le32(uint32_t v)
{
    return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16));
}
std::string be32(uint32_t v)
{
    return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v));
}

// Stops at the first count of zero or less, so a read error ends the vector just as the end of the
// data does.
std::vector<int32_t> read_to_end(sound_stream *s)
{
    std::vector<int32_t> out;
    audio_sample block[1000];
    long n;
    while ((n = stream_read(s, block, 1000)) > 0)
        out.insert(out.end(), block, block + n);
    return out;
}

// word chooses the byte order of the length. The pad byte follows the real body size, not the
// stated length, and is not counted in it: a 3-byte body with length 3 makes 4 + 4 + 3 + 1 = 12
// bytes.
static std::string chunk_with(const std::string &id, const std::string &body, uint32_t length,
                              std::string (*word)(uint32_t))
{
    std::string c = id + word(length) + body;
    if (body.size() & 1)
        c.push_back('\0');
    return c;
}

std::string riff_chunk(const std::string &id, const std::string &body, uint32_t length)
{
    return chunk_with(id, body, length, le32);
}

std::string iff_chunk(const std::string &id, const std::string &body, uint32_t length)
{
    return chunk_with(id, body, length, be32);
}

std::string riff_chunk(const std::string &id, const std::string &body)
{
    return riff_chunk(id, body, static_cast<uint32_t>(body.size()));
}

std::string iff_chunk(const std::string &id, const std::string &body)
{
    return iff_chunk(id, body, static_cast<uint32_t>(body.size()));
}

std::string iff_form(const std::string &type, const std::string &chunks)
{
    // The length leaves out the 8 bytes of "FORM" and the length itself: a 4-character type with
    // 12 bytes of chunks states 16.
    return "FORM" + be32(static_cast<uint32_t>(type.size() + chunks.size())) + type + chunks;
}

std::string sun_header(uint32_t encoding, uint32_t rate, uint32_t channels, uint32_t data_size,
                       const std::string &info, uint32_t header_size)
{
    // 24 is the magic word plus five 4-byte words, so 4 bytes of info state 28. A nonzero
    // header_size is written as given, even if it disagrees with info.
    if (header_size == 0)
        header_size = 24 + static_cast<uint32_t>(info.size());
    return ".snd" + be32(header_size) + be32(data_size) + be32(encoding) + be32(rate) +
           be32(channels) + info;
}

// For positive values. 8000 is 0.9765625 * 2^13, so the exponent word is 12 + 16383 = 0x400B and
// the mantissa begins with FA00.
std::string extended80(double v)
{
    // Zero has no leading one bit to normalise, so it is written as ten zero bytes.
    if (v == 0)
        return std::string(10, '\0');
    int e;
    double m = std::frexp(v, &e); // 0.5 <= m < 1
    // As m is at least 0.5, scaling by 2^64 sets the top bit, the explicit leading one of the
    // format; m below 1 keeps it within 64 bits.
    uint64_t mantissa = static_cast<uint64_t>(std::ldexp(m, 64));
    // frexp puts m in [0.5, 1) while the format counts from [1, 2), hence e - 1; 16383 is the
    // exponent bias.
    return be16(static_cast<uint16_t>(e - 1 + 16383)) +
           be32(static_cast<uint32_t>(mantissa >> 32)) + be32(static_cast<uint32_t>(mantissa));
}

bool sndfile_write(const std::string &path, int format, int channels, int rate,
                   const std::vector<int16_t> &samples)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return false;
    // Counts single samples, not frames, so it should be a multiple of channels.
    sf_count_t n = static_cast<sf_count_t>(samples.size());
    bool ok;
    if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
        std::vector<float> scaled(samples.begin(), samples.end());
        // Maps -32768 to exactly -1 and 32767 to just under 1.
        for (float &x : scaled)
            x /= 32768.0f;
        ok = sf_write_float(f, scaled.data(), n) == n;
    } else {
        ok = sf_write_short(f, samples.data(), n) == n;
    }
    // sf_close stands first so that the file is closed even after a short write.
    return sf_close(f) == 0 && ok;
}

// Reads in blocks up to the frames the header states, or to the end of the
// data: the frame count of a header written on a pipe may be far beyond it.
template <class T, sf_count_t (*Read)(SNDFILE *, T *, sf_count_t)>
static std::vector<T> sndfile_decode_as(const std::string &path, SF_INFO *info_out)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return {};
    // A whole number of frames per block, as libsndfile requires of item counts. The vector grows
    // with the data read, not with the stated frame count, which may be huge.
    std::vector<T> v, block(4096 * static_cast<size_t>(info.channels));
    // No more than the frames the file states (libsndfile may give a
    // stray sample past them); fewer when the data ends first.
    uint64_t wanted = static_cast<uint64_t>(info.frames) * static_cast<uint64_t>(info.channels);
    sf_count_t got;
    while (v.size() < wanted && (got = Read(f, block.data(),
                                            static_cast<sf_count_t>(std::min<uint64_t>(
                                                block.size(), wanted - v.size())))) > 0)
        v.insert(v.end(), block.begin(), block.begin() + got);
    sf_close(f);
    // Left untouched when the file could not be opened.
    if (info_out)
        *info_out = info;
    return v;
}

std::vector<int> sndfile_decode(const std::string &path, SF_INFO *info_out)
{
    return sndfile_decode_as<int, sf_read_int>(path, info_out);
}

std::vector<int16_t> sndfile_decode16(const std::string &path, SF_INFO *info_out)
{
    return sndfile_decode_as<int16_t, sf_read_short>(path, info_out);
}

std::vector<double> sndfile_decode_double(const std::string &path)
{
    return sndfile_decode_as<double, sf_read_double>(path, nullptr);
}

// An error of 1 on samples of 1000 gives 10 * log10(1000000) = 60 dB. A shorter got is not
// penalised, so tests that care must compare lengths themselves.
template <class T> static double snr_of(const std::vector<int16_t> &ref, const std::vector<T> &got)
{
    size_t n = std::min(ref.size(), got.size());
    double signal = 0, noise = 0;
    for (size_t i = 0; i < n; i++) {
        double r = ref[i], d = static_cast<double>(got[i]) - r;
        signal += r * r;
        noise += d * d;
    }
    // The small term keeps identical signals finite. A silent reference, or no common samples,
    // gives minus infinity.
    return 10 * std::log10(signal / (noise + 1e-9));
}

double snr_db(const std::vector<int16_t> &ref, const std::vector<int16_t> &got)
{
    return snr_of(ref, got);
}

double snr_db(const std::vector<int16_t> &ref, const std::vector<double> &got)
{
    return snr_of(ref, got);
}

stream_readback read_back(const std::string &path, const char *type, const readback_how &how)
{
    stream_readback r;
    // Capture starts before the open so that messages about a refused file are kept, and ends
    // below whether or not the open succeeded.
    if (how.capture)
        testing::internal::CaptureStderr();
    sound_stream *s = open_read(path.c_str(), how.options, type);
    if (s) {
        r.opened = true;
        // Everything is copied out before the stream is freed; the comment in particular is
        // reached through a pointer held by the stream.
        r.info = s->info;
        r.length = s->length;
        r.has_comment = s->comment != nullptr;
        if (s->comment)
            r.comment = s->comment;
        r.instr = s->instr;
        memcpy(r.loops, s->loops, sizeof r.loops);
        if (how.seek_first)
            r.seek_result = stream_seek(s, 0, 0);
        // how.request must be positive: it sizes this buffer and is the count asked of each read.
        std::vector<audio_sample> block(static_cast<size_t>(how.request));
        long n;
        while ((n = stream_read(s, block.data(), how.request)) > 0)
            r.samples.insert(r.samples.end(), block.begin(), block.begin() + n);
        stream_close(s);
        stream_free(s);
    }
    if (how.capture)
        r.messages = testing::internal::GetCapturedStderr();
    return r;
}

int effect_driver::getopts(const std::string &name, std::vector<std::string> args)
{
    if (find_effect(&e, name.c_str()) != 0)
        throw std::runtime_error("no effect " + name);
    // The arguments stay alive until the driver goes, as the command line
    // does for the program: effects may keep them from getopts to start.
    words = std::move(args);
    argv.clear();
    for (std::string &a : words)
        argv.push_back(a.data());
    // The closing null is not counted in the argument count passed on. The effect's name is not
    // among the arguments either.
    argv.push_back(nullptr);
    run.getopts_result = e.handler->getopts(&e, static_cast<int>(words.size()), argv.data());
    return run.getopts_result;
}

int effect_driver::start(const signal_info &in_info, const signal_info &out_info)
{
    // The handler's start gets only the instance, so both signal descriptions must be in it before
    // the call.
    e.ininfo = in_info;
    e.outinfo = out_info;
    run.start_result = e.handler->start(&e);
    // Remembered so that stop leaves alone an effect that never started.
    started = run.start_result == STATUS_SUCCESS;
    return run.start_result;
}

// Input the effect did not take is offered again in the next call: with 10 samples and a block of
// 4, an effect taking everything sees 4, 4 and 2. Empty input makes no flow call at all.
void effect_driver::flow(const std::vector<int32_t> &in, size_t block, size_t room)
{
    std::vector<audio_sample> buffer(room);
    bool ended = false;
    while (run.consumed < in.size() && !ended) {
        // Both counts go in as what is offered and come back as what was taken and produced.
        size_t isamp = std::min(block, in.size() - run.consumed), osamp = room;
        int status = e.handler->flow(&e, in.data() + run.consumed, buffer.data(), &isamp, &osamp);
        run.flow_calls++;
        if (status != STATUS_SUCCESS && run.flow_status == STATUS_SUCCESS)
            run.flow_status = status;
        // Output is kept even from the call that ends the stream, before its status is acted on.
        run.out.insert(run.out.end(), buffer.begin(), buffer.begin() + static_cast<long>(osamp));
        run.consumed += isamp;
        ended = status != STATUS_SUCCESS || (isamp == 0 && osamp == 0);
    }
}

void effect_driver::drain(size_t room)
{
    std::vector<audio_sample> buffer(room);
    // The bound keeps an effect whose tail never ends from hanging the test.
    for (int rounds = 0; rounds < 1000000; rounds++) {
        size_t osamp = room;
        int status = e.handler->drain(&e, buffer.data(), &osamp);
        run.out.insert(run.out.end(), buffer.begin(), buffer.begin() + static_cast<long>(osamp));
        run.tail += osamp;
        // Checked after the append, since the call that reports the end may still deliver samples.
        if (status == STATUS_EOF || osamp == 0)
            break;
    }
}

void effect_driver::stop()
{
    if (started)
        e.handler->stop(&e);
    started = false;
}

effect_run run_one_effect(const std::string &name, std::vector<std::string> args,
                          const std::vector<int32_t> &in, const signal_info &in_info,
                          const signal_info &out_info, size_t block, size_t out_room)
{
    size_t room = out_room ? out_room : block;
    effect_driver d;
    testing::internal::CaptureStderr();
    // A failed getopts or start skips the rest, and its result stays in run. After a good start,
    // drain and stop run even if flow ended early.
    if (d.getopts(name, std::move(args)) == STATUS_SUCCESS &&
        d.start(in_info, out_info) == STATUS_SUCCESS) {
        d.flow(in, block, room);
        d.drain(room);
        d.stop();
    }
    d.run.messages = testing::internal::GetCapturedStderr();
    return d.run;
}

effect_program_run run_effect_program(const temp_dir &dir, const std::vector<int32_t> &in,
                                      int channels, const std::vector<std::string> &effect,
                                      bool output, const std::string &rate)
{
    // One file serves as both inputs; only the volume before it differs.
    write_file(dir.file("in.sl"), pack_le32(in));
    std::string ch = std::to_string(channels);
    std::vector<std::string> args = {
        "-v", "1", "-t", "sl", "-r", rate, "-c", ch, dir.file("in.sl"),
        "-v", "0", "-t", "sl", "-r", rate, "-c", ch, dir.file("in.sl")};
    if (output)
        args.insert(args.end(), {"-t", "sl", dir.file("out.sl")});
    else
        args.push_back("-e");
    // Effect words come last, after the output file or the -e that takes its place.
    args.insert(args.end(), effect.begin(), effect.end());
    effect_program_run p{run_tarnel(args), {}};
    // If the program left no output file, read_file gives an empty string and out stays empty.
    if (output)
        p.out = unpack_le32(read_file(dir.file("out.sl")));
    return p;
}

std::string model_script(const std::string &name)
{
    return std::string(TARNEL_SOURCE_DIR) + "/tests/models/" + name;
}

std::vector<int32_t> run_model(const std::string &name, const std::vector<std::string> &args,
                               const std::string &stdin_data)
{
    // The interpreter needs its full path because execv searches no directories.
    std::vector<std::string> argv = {"/usr/bin/python3", model_script(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    run_result r = run_program(argv, stdin_data);
    // Marks the test failed but does not stop it; whatever the model printed is still unpacked.
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    return unpack_le32(r.out);
}

namespace
{

// Owned by the stream that failing_after returns: close_failing closes from and deletes this.
struct failing_source {
    FILE *from;
    size_t left;
};

ssize_t read_until_failure(void *cookie, char *buf, size_t size)
{
    auto *f = static_cast<failing_source *>(cookie);
    if (f->left == 0) {
        errno = EIO;
        return -1;
    }
    // Capped at left so the failure falls at the exact byte: with 5000 left and requests of 4096,
    // reads give 4096, then 904, then EIO. If from ends sooner, the 0 returned is a plain end of
    // file.
    size_t got = fread(buf, 1, size < f->left ? size : f->left, f->from);
    f->left -= got;
    return static_cast<ssize_t>(got);
}

int close_failing(void *cookie)
{
    auto *f = static_cast<failing_source *>(cookie);
    fclose(f->from);
    delete f;
    return 0;
}

} // namespace

FILE *failing_after(FILE *from, size_t bytes)
{
    // The callbacks are read, write, seek and close. With no seek callback the stream cannot be
    // repositioned, so it behaves like a pipe. Bytes count from the current position of from.
    return fopencookie(new failing_source{from, bytes}, "rb",
                       {read_until_failure, nullptr, nullptr, close_failing});
}
