#include "stream.h"

#include "codecs/raw.h"
#include "messages.h"
#include "registry.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char *const DEFAULT_COMMENT = "Processed by tarnel";

static char *copy_text(const char *text, size_t len = static_cast<size_t>(-1))
{
    size_t n = strnlen(text, len);
    char *copy = static_cast<char *>(malloc(n + 1));
    if (copy) {
        memcpy(copy, text, n);
        copy[n] = '\0';
    }
    return copy;
}

int set_comment(sound_stream *s, const char *text, size_t len)
{
    free(s->comment);
    s->comment = nullptr;
    if (!text)
        return 0;
    s->comment = copy_text(text, len);
    return s->comment ? 0 : -1;
}

static bool is_standard_stream(FILE *fp)
{
    return fp == stdin || fp == stdout;
}

void stream_free(sound_stream *s)
{
    if (!s)
        return;
    free(s->filename);
    free(s->filetype);
    free(s->comment);
    free(s->buffer);
    free(s);
}

// Releases a stream whose open failed part way: the file it opened is
// closed (the standard streams are left open) and the record freed.
static void abandon_stream(sound_stream *s)
{
    if (s->fp && !is_standard_stream(s->fp))
        fclose(s->fp);
    stream_free(s);
}

// The C library opens a directory for reading; only its reads fail, and
// a headerless reader would take that for the end of its data.
static bool is_directory(FILE *fp)
{
    struct stat st;
    return fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode);
}

static void remember_identity(sound_stream *s)
{
    struct stat st;
    s->identity_known = fstat(fileno(s->fp), &st) == 0;
    if (s->identity_known) {
        s->file_device = static_cast<uint64_t>(st.st_dev);
        s->file_inode = static_cast<uint64_t>(st.st_ino);
    }
}

static sound_stream *new_stream(const char *filename)
{
    auto *s = static_cast<sound_stream *>(calloc(1, sizeof(sound_stream)));
    if (!s)
        return nullptr;
    s->filename = copy_text(filename);
    return s;
}

static void apply_user_signal(sound_stream *s, const signal_info *info)
{
    s->info = SIGNAL_UNSET;
    if (info)
        s->info = *info;
    s->swap = s->info.reverse_bytes ? 1 : 0;
}

// A stream whose data goes through the raw engine (its start took the
// engine's staging buffer) with a size and encoding the engine cannot
// convert would move no sample and still end well: it is refused at open.
static bool raw_signal_refused(sound_stream *s)
{
    return s->buffer && kx_rawcheck(s) != 0;
}

sound_stream *open_read(const char *filename, const signal_info *info, const char *type)
{
    sound_stream *s = new_stream(filename);
    if (!s)
        return nullptr;
    s->filetype = copy_text(type ? type : "auto");
    if (!s->filename || !s->filetype) {
        stream_free(s);
        return nullptr;
    }
    if (find_format(s) != 0) {
        warn("Unknown input file format for '%s':  %s", filename, s->error_text);
        stream_free(s);
        return nullptr;
    }
    apply_user_signal(s, info);
    s->mode = 'r';
    if (!(s->handler->flags & FORMAT_NOFILE)) {
        if (strcmp(filename, "-") == 0) {
            s->fp = stdin;
        } else {
            s->fp = fopen(filename, "rb");
            if (!s->fp || is_directory(s->fp)) {
                warn("Can't open input file '%s': %s", filename, strerror(s->fp ? EISDIR : errno));
                abandon_stream(s);
                return nullptr;
            }
        }
        s->seekable = static_cast<uint8_t>(is_seekable(s));
        remember_identity(s);
    }
    if (s->handler->startread(s) != 0) {
        warn("Failed reading %s: %s", filename, s->error_text);
        abandon_stream(s);
        return nullptr;
    }
    if (s->info.channels == -1)
        s->info.channels = 1;
    if (check_signal(s) != 0) {
        warn("bad input format for file %s: %s", filename, s->error_text);
        s->handler->stopread(s);
        abandon_stream(s);
        return nullptr;
    }
    if (raw_signal_refused(s)) {
        warn("Failed reading %s: %s", filename, s->error_text);
        s->handler->stopread(s);
        abandon_stream(s);
        return nullptr;
    }
    return s;
}

// The type an output name's extension names: what follows the last "."
// after the last "/". Null when there is none.
static const char *extension_type(const char *filename)
{
    const char *p = filename + strlen(filename);
    while (p > filename && p[-1] != '.' && p[-1] != '/')
        p--;
    if (p > filename && p[-1] == '.')
        return p;
    return nullptr;
}

// The name of an open input that is the file `target` describes, or null.
// The identity taken at open is compared, not the handle's: a named pipe
// whose first bytes were looked at is read through a handle with no file.
static const char *input_behind(const struct stat &target, sound_stream *const *inputs, int count)
{
    for (int i = 0; i < count; i++)
        if (inputs[i] && inputs[i]->identity_known &&
            inputs[i]->file_device == static_cast<uint64_t>(target.st_dev) &&
            inputs[i]->file_inode == static_cast<uint64_t>(target.st_ino))
            return inputs[i]->filename;
    return nullptr;
}

// The name of an open input that the output would overwrite, or null: the
// file of that name, or for "-" the standard output, when it is a regular
// file or a named pipe (a shell's ">> input", or "1<> fifo" for an input
// fifo, would otherwise feed the output back into an input that then never
// ends). Devices are left out: "/dev/null" may well be both.
static const char *input_overwritten(const char *filename, sound_stream *const *inputs, int count)
{
    struct stat target;
    if (strcmp(filename, "-") == 0 ? fstat(fileno(stdout), &target) != 0
                                   : stat(filename, &target) != 0)
        return nullptr;
    if (!S_ISREG(target.st_mode) && !S_ISFIFO(target.st_mode))
        return nullptr;
    return input_behind(target, inputs, count);
}

static bool is_appending(FILE *fp)
{
    int flags = fcntl(fileno(fp), F_GETFL);
    return flags != -1 && (flags & O_APPEND);
}

static int open_output_file(sound_stream *s, sound_stream *const *inputs, int input_count)
{
    const char *filename = s->filename;
    if (const char *input = input_overwritten(filename, inputs, input_count)) {
        warn("Can't open output file '%s': it is the same file as input '%s'", filename, input);
        return -1;
    }
    if (strcmp(filename, "-") == 0) {
        s->fp = stdout;
    } else {
        s->fp = fopen(filename, "wb");
        if (!s->fp) {
            warn("Can't open output file '%s': %s", filename, strerror(errno));
            return -1;
        }
        struct stat st;
        s->created_file = fstat(fileno(s->fp), &st) == 0 && S_ISREG(st.st_mode);
        if (s->created_file) {
            s->created_device = static_cast<uint64_t>(st.st_dev);
            s->created_inode = static_cast<uint64_t>(st.st_ino);
        }
    }
    if (setvbuf(s->fp, nullptr, _IOFBF, 8192) != 0) {
        warn("Can't set write buffer");
        return -1;
    }
    // Every write to a file open for appending goes to its end, so a
    // header rewritten after a rewind would land behind the data: such an
    // output (a shell's ">>") is written as to a pipe.
    s->seekable = static_cast<uint8_t>(is_seekable(s) && !is_appending(s->fp));
    return 0;
}

void remove_created_output(const sound_stream *s)
{
    if (!s->created_file || !s->filename)
        return;
    // The name may be a symbolic link: the file removed is the one it
    // leads to, and only while that is still the file that was opened.
    char *resolved = realpath(s->filename, nullptr);
    if (!resolved)
        return;
    struct stat st;
    if (lstat(resolved, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_dev) == s->created_device &&
        static_cast<uint64_t>(st.st_ino) == s->created_inode)
        unlink(resolved);
    free(resolved);
}

// Gives up an output whose open failed after its file was created: the
// file is closed and, when this open created or truncated it, removed.
static void abandon_output(sound_stream *s)
{
    if (s->fp && !is_standard_stream(s->fp)) {
        fclose(s->fp);
        s->fp = nullptr;
        remove_created_output(s);
    }
    stream_free(s);
}

sound_stream *open_write(const char *filename, const signal_info *info, const char *type,
                         const char *comment, const instrument_info *instr, const loop_info *loops,
                         sound_stream *const *inputs, int input_count)
{
    sound_stream *s = new_stream(filename);
    if (!s)
        return nullptr;
    if (!s->filename) {
        warn("Unknown output file format for 'NULL'.");
        stream_free(s);
        return nullptr;
    }
    if (!type)
        type = extension_type(filename);
    if (type)
        s->filetype = copy_text(type);
    if (!s->filetype || find_format(s) != 0) {
        warn("Unknown output file format for '%s':  %s", filename,
             s->filetype ? s->error_text : "");
        stream_free(s);
        return nullptr;
    }
    apply_user_signal(s, info);
    s->mode = 'w';
    if (!(s->handler->flags & FORMAT_NOFILE) && open_output_file(s, inputs, input_count) != 0) {
        abandon_output(s);
        return nullptr;
    }
    if (set_comment(s, comment ? comment : DEFAULT_COMMENT) != 0) {
        abandon_output(s);
        return nullptr;
    }
    if (loops)
        memcpy(s->loops, loops, sizeof s->loops);
    if (instr)
        s->instr = *instr;
    s->swap = s->info.reverse_bytes ? 1 : 0;
    if (s->handler->startwrite(s) != 0) {
        warn("Failed writing %s: %s", filename, s->error_text);
        abandon_output(s);
        return nullptr;
    }
    if (check_signal(s) != 0) {
        warn("bad output format for file %s: %s", filename, s->error_text);
        s->handler->stopwrite(s);
        abandon_output(s);
        return nullptr;
    }
    if (raw_signal_refused(s)) {
        warn("Failed writing %s: %s", filename, s->error_text);
        s->handler->stopwrite(s);
        abandon_output(s);
        return nullptr;
    }
    return s;
}

int check_signal(sound_stream *s)
{
    s->error_number = 0;
    const signal_info &i = s->info;
    if (i.rate == 0)
        fail_errno(s, ERR_FORMAT, "sampling rate was not specified");
    else if (i.size == -1)
        fail_errno(s, ERR_FORMAT, "data size was not specified");
    else if (i.encoding == -1)
        fail_errno(s, ERR_FORMAT, "data encoding was not specified");
    else if (i.size < 1 || i.size > 8)
        fail_errno(s, ERR_FORMAT, "data size %i is invalid", i.size);
    else if (i.encoding < 1 || i.encoding > 12)
        fail_errno(s, ERR_FORMAT, "data encoding %i is invalid", i.encoding);
    else if (i.channels < 1)
        fail_errno(s, ERR_FORMAT, "channel count %i is invalid", i.channels);
    else
        return 0;
    return -1;
}

int is_seekable(sound_stream *s)
{
    struct stat st;
    if (!s->fp || fstat(fileno(s->fp), &st) != 0)
        return 0;
    return S_ISREG(st.st_mode) ? 1 : 0;
}

const format_handler *find_format_by_name(const char *name)
{
    for (const format_handler *const *h = format_list; *h; h++) {
        if (!(*h)->names)
            continue;
        for (const char *const *n = (*h)->names; *n; n++)
            if (strcmp_nocase(*n, name) == 0)
                return *h;
    }
    return nullptr;
}

int find_format(sound_stream *s)
{
    if (!s->filetype) {
        fail_errno(s, ERR_FORMAT, "Filetype was not specified");
        return ERR_FORMAT;
    }
    s->handler = find_format_by_name(s->filetype);
    if (!s->handler) {
        fail_errno(s, ERR_FORMAT, "File type '%s' is not known", s->filetype);
        return ERR_FORMAT;
    }
    return 0;
}

long stream_read(sound_stream *s, audio_sample *buf, long count)
{
    return s->handler->read(s, buf, count);
}

long stream_write(sound_stream *s, const audio_sample *buf, long count)
{
    return s->handler->write(s, buf, count);
}

int stream_flush(sound_stream *s)
{
    return s->handler->flush ? s->handler->flush(s) : 0;
}

// Several inputs may all be "-": the standard input is closed with the
// first of them only, as a second fclose of a stream is undefined.
static bool standard_input_closed = false;

int stream_close(sound_stream *s)
{
    int result = s->mode == 'r' ? s->handler->stopread(s) : s->handler->stopwrite(s);
    if (s->fp == stdin) {
        if (standard_input_closed)
            s->fp = nullptr;
        standard_input_closed = true;
    }
    if (!(s->handler->flags & FORMAT_NOFILE) && s->fp) {
        // Closing writes the last buffered bytes. Its failure outranks a
        // header that could not be fixed on a file that cannot seek, which
        // alone is no failure of the data.
        bool only_unfixable_header = result != 0 && s->error_number == ERR_PERM;
        errno = 0;
        if (fclose(s->fp) != 0 && (result == 0 || only_unfixable_header)) {
            int number = errno ? errno : -1;
            fail_errno(s, number, "%s", number > 0 ? strerror(number) : "close failed");
            result = -1;
        }
        s->fp = nullptr;
    }
    return result;
}

int stream_seek(sound_stream *s, uint32_t offset, int origin)
{
    if (origin != 0 || !s->seekable || !(s->handler->flags & FORMAT_SEEK))
        return -1;
    return s->handler->seek(s, offset);
}

const effect_handler *find_effect_by_name(const char *name)
{
    for (const effect_handler *const *h = effect_list; *h; h++)
        if ((*h)->name && strcmp_nocase((*h)->name, name) == 0)
            return *h;
    return nullptr;
}

int find_effect(effect_instance *e, const char *name)
{
    const effect_handler *h = find_effect_by_name(name);
    if (!h)
        return -1;
    e->name = h->name;
    e->handler = h;
    return 0;
}
