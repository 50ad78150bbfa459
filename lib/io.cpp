/*
 * Moves bytes between memory and a stream's C file and records failures in the stream. The
 * fixed-size reads and writes share two helpers that clear errno, transfer and record a short
 * count; the word routines add the byte swap when s->swap is set. readbuf and writebuf record
 * nothing, so their callers must compare the returned count. A successful seek also resets the
 * stream's error number and buffer fields.
 */
#include "io.h"

#include "messages.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

const char *const PREMATURE_EOF_TEXT = "Premature EOF while reading sample file.";
const char *const WRITE_ERROR_TEXT =
    "Error writing sample file.  You are probably out of disk space.";

size_t readbuf(sound_stream *s, void *dest, size_t size, size_t count)
{
    return fread(dest, size, count, s->fp);
}

size_t writebuf(sound_stream *s, const void *src, size_t size, size_t count)
{
    return fwrite(src, size, count, s->fp);
}

int64_t file_size(sound_stream *s)
{
    struct stat st;
    // A failed fstat gives 0, which callers cannot tell from an empty file.
    if (fstat(fileno(s->fp), &st) != 0)
        return 0;
    return st.st_size;
}

int64_t io_tell(sound_stream *s)
{
    return ftello(s->fp);
}
int io_eof(sound_stream *s)
{
    return feof(s->fp) ? 1 : 0;
}
int io_error(sound_stream *s)
{
    return ferror(s->fp) ? 1 : 0;
}
void io_rewind(sound_stream *s)
{
    rewind(s->fp);
}
void io_clearerr(sound_stream *s)
{
    clearerr(s->fp);
}

// A short read at a plain end of file has no C library error number; -1
// keeps error_number 0 meaning "no error".
static void record_short_read(sound_stream *s)
{
    // errno counts only when the file reports an error, and callers clear it before the transfer
    // so that a leftover number is not recorded.
    int number = (ferror(s->fp) && errno != 0) ? errno : -1;
    fail_errno(s, number, "%s", PREMATURE_EOF_TEXT);
}

int record_write_error(sound_stream *s)
{
    int number = errno != 0 ? errno : -1;
    fail_errno(s, number, "%s", WRITE_ERROR_TEXT);
    return STATUS_EOF;
}

static int read_bytes(sound_stream *s, void *dest, size_t n)
{
    errno = 0;
    if (fread(dest, 1, n, s->fp) != n) {
        record_short_read(s);
        return -1;
    }
    return 0;
}

static int write_bytes(sound_stream *s, const void *src, size_t n)
{
    errno = 0;
    if (fwrite(src, 1, n, s->fp) != n) {
        record_write_error(s);
        return -1;
    }
    return 0;
}

int readb(sound_stream *s, uint8_t *value)
{
    return read_bytes(s, value, 1);
}
int writeb(sound_stream *s, uint8_t value)
{
    return write_bytes(s, &value, 1);
}

int readw(sound_stream *s, uint16_t *value)
{
    uint16_t v;
    // On failure *value is left as it was.
    if (read_bytes(s, &v, 2) != 0)
        return -1;
    *value = s->swap ? swapw(v) : v;
    return 0;
}

int writew(sound_stream *s, uint16_t value)
{
    uint16_t v = s->swap ? swapw(value) : value;
    return write_bytes(s, &v, 2);
}

int readdw(sound_stream *s, uint32_t *value)
{
    uint32_t v;
    if (read_bytes(s, &v, 4) != 0)
        return -1;
    *value = s->swap ? swapdw(v) : v;
    return 0;
}

int writedw(sound_stream *s, uint32_t value)
{
    uint32_t v = s->swap ? swapdw(value) : value;
    return write_bytes(s, &v, 4);
}

// The NUL or line feed that ends the text is consumed but not stored. After n characters the loop
// ends without reading further, so a terminator there stays in the file. At an early end dest
// still holds what was read, terminated, and the result is -1.
int reads(sound_stream *s, char *dest, size_t n)
{
    size_t stored = 0;
    while (stored < n) {
        errno = 0;
        int c = getc(s->fp);
        if (c == EOF) {
            dest[stored] = '\0';
            record_short_read(s);
            return -1;
        }
        if (c == '\0' || c == '\n')
            break;
        dest[stored++] = static_cast<char>(c);
    }
    dest[stored] = '\0';
    return 0;
}

int writes(sound_stream *s, const char *text)
{
    return write_bytes(s, text, strlen(text));
}

float swapf(float v)
{
    uint32_t bits;
    // Goes through an integer because the bits must be reversed as they stand, not converted as a
    // number.
    memcpy(&bits, &v, 4);
    bits = swapdw(bits);
    memcpy(&v, &bits, 4);
    return v;
}

double swapd(double v)
{
    uint64_t bits;
    memcpy(&bits, &v, 8);
    bits = __builtin_bswap64(bits);
    memcpy(&v, &bits, 8);
    return v;
}

int is_bigendian()
{
    const uint32_t one = 1;
    unsigned char first;
    // The first byte in memory of the value 1 is 0 where the most significant byte comes first.
    memcpy(&first, &one, 1);
    return first == 0;
}

int is_littleendian()
{
    return !is_bigendian();
}

// Skips forward on a file that cannot seek by reading and dropping bytes.
static int skip_forward(sound_stream *s, int64_t offset)
{
    char scratch[4096];
    // 10000 bytes are dropped as 4096, 4096 and 1808; a short count ends the skip with an error.
    while (offset > 0) {
        size_t want = offset < static_cast<int64_t>(sizeof scratch) ? static_cast<size_t>(offset)
                                                                    : sizeof scratch;
        size_t got = fread(scratch, 1, want, s->fp);
        offset -= static_cast<int64_t>(got);
        if (got < want) {
            fail_errno(s, -1, "offset past eof");
            return -1;
        }
    }
    return 0;
}

int io_seek(sound_stream *s, int64_t offset, int origin)
{
    if (s->seekable) {
        int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
        if (fseeko(s->fp, offset, whence) != 0) {
            // Saved at once, because the calls that follow may change errno.
            int number = errno;
            fail_errno(s, number, "%s", strerror(number));
            return number;
        }
    } else if (origin == 1 && offset >= 0) {
        // An offset of 0 reads nothing and succeeds, even at the end of the file.
        if (skip_forward(s, offset) != 0)
            return -1;
    } else {
        fail_errno(s, ERR_PERM, "File not seekable");
        return ERR_PERM;
    }
    // Reached only on success: an earlier error is cleared, and the buffer fields are emptied
    // because they describe data from before the move.
    s->error_number = 0;
    s->buffer_count = 0;
    s->buffer_pos = 0;
    s->buffer_eof = 0;
    return 0;
}
