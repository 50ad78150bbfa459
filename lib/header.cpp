/*
 * Moves header fields between a stream and memory, stopping at the first failure, and converts
 * 80-bit extended numbers to and from double. Reads go through bytes, which asks take to check the
 * bound, fetches from the file and, when it comes up short, lets short_read settle the recorded
 * error. The writer sends words through the io routines and blocks through its own bytes, with ok_
 * guarding both. The word routines consult the stream's swap flag, so the byte order has to be set
 * before the first word passes.
 */
#include "header.h"

#include "io.h"
#include "messages.h"
#include "stream.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- Reading

bool header_reader::take(uint64_t n)
{
    if (failed_)
        return false;
    if (n > left_) {
        short_read();
        return false;
    }
    // NO_BOUND is a marker and must not be counted down. With a bound of 10, taking 4 leaves 6;
    // taking 7 next fails and still leaves 6.
    if (left_ != NO_BOUND)
        left_ -= n;
    // Counted before the file is touched, so a read that then comes up short has still advanced
    // this by the full n.
    consumed_ += n;
    return true;
}

// The word routines have recorded their own text; a header's own text for
// an early end replaces it.
void header_reader::short_read()
{
    failed_ = true;
    // Keeps an error number already in the stream and changes only the text; -1 stands in for 0,
    // which means no error.
    if (short_text_)
        fail_errno(s_, s_->error_number ? s_->error_number : -1, "%s", short_text_);
    else if (s_->error_number == 0)
        fail_errno(s_, -1, "%s", PREMATURE_EOF_TEXT);
}

// Formats first and passes the result on through "%s", so a percent sign in the finished text is
// not taken as a directive.
void header_reader::record(int number, const char *fmt, va_list ap)
{
    failed_ = true;
    char text[ERROR_TEXT_SIZE];
    vsnprintf(text, sizeof text, fmt, ap);
    fail_errno(s_, number, "%s", text);
}

int header_reader::fail(int number, const char *fmt, ...)
{
    if (!failed_) {
        va_list ap;
        va_start(ap, fmt);
        record(number, fmt, ap);
        va_end(ap);
    }
    return STATUS_EOF;
}

// Does not look at failed_, so it also replaces an earlier refusal. Later reads are turned away by
// take, which leaves this text alone.
int header_reader::refuse(int number, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record(number, fmt, ap);
    va_end(ap);
    return STATUS_EOF;
}

void header_reader::bytes(void *dest, size_t n)
{
    if (!take(n)) {
        memset(dest, 0, n);
        return;
    }
    errno = 0;
    if (readbuf(s_, dest, 1, n) != n) {
        memset(dest, 0, n);
        fail_errno(s_, (io_error(s_) && errno) ? errno : -1, "%s", PREMATURE_EOF_TEXT);
        short_read();
    }
}

uint8_t header_reader::byte()
{
    uint8_t v;
    bytes(&v, 1);
    return v;
}

uint16_t header_reader::word()
{
    uint16_t v;
    bytes(&v, 2);
    return s_->swap ? swapw(v) : v;
}

uint32_t header_reader::dword()
{
    uint32_t v;
    bytes(&v, 4);
    return s_->swap ? swapdw(v) : v;
}

float header_reader::single()
{
    uint32_t bits = dword();
    float v;
    memcpy(&v, &bits, 4);
    return v;
}

void header_reader::id(char *id)
{
    bytes(id, 4);
    id[4] = '\0';
}

double header_reader::extended()
{
    unsigned char b[10];
    // Put together from the most significant byte down, so neither the host's order nor the swap
    // flag matters.
    bytes(b, sizeof b);
    uint16_t sign_exponent = static_cast<uint16_t>(b[0] << 8 | b[1]);
    uint32_t high = static_cast<uint32_t>(b[2]) << 24 | b[3] << 16 | b[4] << 8 | b[5];
    uint32_t low = static_cast<uint32_t>(b[6]) << 24 | b[7] << 16 | b[8] << 8 | b[9];
    return extended_to_double(sign_exponent, high, low);
}

// On a regular file a seek past the end would succeed; it is refused here
// as the early end it is.
void header_reader::skip(uint64_t n)
{
    if (n == 0 || !take(n))
        return;
    // The size test comes first so that the cast to a signed offset cannot turn negative.
    if (n > static_cast<uint64_t>(INT64_MAX) || !file_holds(s_, n) ||
        io_seek(s_, static_cast<int64_t>(n), 1) != 0)
        short_read();
}

size_t header_reader::text(char *dest, size_t keep, uint64_t n)
{
    // With n = 10 and keep = 4, four bytes are stored and six skipped; with n = 3, three are
    // stored and skip(0) does nothing.
    size_t kept = n < keep ? static_cast<size_t>(n) : keep;
    bytes(dest, kept);
    dest[kept] = '\0';
    skip(n - kept);
    return failed_ ? 0 : strlen(dest);
}

void header_reader::comment(uint64_t n, size_t keep)
{
    size_t kept = n < keep ? static_cast<size_t>(n) : keep;
    char *buffer = static_cast<char *>(malloc(kept + 1));
    if (!buffer) {
        fail(ERR_NOMEM, "Unable to alloc resources");
        return;
    }
    text(buffer, kept, n);
    if (ok() && set_comment(s_, buffer) != 0)
        fail(ERR_NOMEM, "Unable to alloc resources");
    free(buffer);
}

bool file_holds(sound_stream *s, uint64_t n)
{
    if (!s->seekable)
        return true;
    // Negative when the position is already past the end; testing that before the cast keeps it
    // from becoming a huge count.
    int64_t left = file_size(s) - io_tell(s);
    return left >= 0 && static_cast<uint64_t>(left) >= n;
}

// ---- Writing

void header_writer::byte(uint8_t v)
{
    ok_ = ok_ && writeb(s_, v) == 0;
}
void header_writer::word(uint16_t v)
{
    ok_ = ok_ && writew(s_, v) == 0;
}
void header_writer::dword(uint32_t v)
{
    ok_ = ok_ && writedw(s_, v) == 0;
}

void header_writer::single(float v)
{
    uint32_t bits;
    memcpy(&bits, &v, 4);
    dword(bits);
}

void header_writer::bytes(const void *src, size_t n)
{
    if (!ok_ || n == 0)
        return;
    errno = 0;
    if (writebuf(s_, src, 1, n) != n) {
        record_write_error(s_);
        ok_ = false;
    }
}

void header_writer::text(const char *text)
{
    bytes(text, strlen(text));
}

void header_writer::field(const char *text, size_t n, char pad)
{
    // Looks at no more than n characters, so a text without a terminator inside the field is cut.
    // "abc" in a field of 5 gets two pads.
    size_t length = strnlen(text, n);
    bytes(text, length);
    for (size_t i = length; i < n; i++)
        byte(static_cast<uint8_t>(pad));
}

void header_writer::zeros(size_t n)
{
    static const unsigned char none[256] = {};
    // 600 zeros go out as 256, 256 and 88. After a failure bytes does nothing, but n still falls
    // and the loop ends.
    while (n > 0) {
        size_t part = n < sizeof none ? n : sizeof none;
        bytes(none, part);
        n -= part;
    }
}

void header_writer::extended(double v)
{
    uint16_t sign_exponent;
    uint32_t high, low;
    double_to_extended(v, &sign_exponent, &high, &low);
    unsigned char b[10] = {
        static_cast<unsigned char>(sign_exponent >> 8), static_cast<unsigned char>(sign_exponent),
        static_cast<unsigned char>(high >> 24),         static_cast<unsigned char>(high >> 16),
        static_cast<unsigned char>(high >> 8),          static_cast<unsigned char>(high),
        static_cast<unsigned char>(low >> 24),          static_cast<unsigned char>(low >> 16),
        static_cast<unsigned char>(low >> 8),           static_cast<unsigned char>(low)};
    bytes(b, sizeof b);
}

// ---- 80-bit extended numbers

double extended_to_double(uint16_t sign_exponent, uint32_t high, uint32_t low)
{
    int exponent = sign_exponent & 0x7FFF;
    if (exponent == 0 && high == 0 && low == 0)
        return 0.0;
    // For 0x400E with high 0xAC440000, the first shift is 16398 - 16383 - 31 = -16, which gives
    // 44100. The low word weighs 32 bits less.
    double value;
    if (exponent == 0x7FFF)
        value = HUGE_VAL;
    else
        value = ldexp(high, exponent - 16383 - 31) + ldexp(low, exponent - 16383 - 63);
    return (sign_exponent & 0x8000) ? -value : value;
}

void double_to_extended(double value, uint16_t *sign_exponent, uint32_t *high, uint32_t *low)
{
    uint16_t sign = 0;
    if (value < 0) {
        sign = 0x8000;
        value = -value;
    }
    *sign_exponent = sign;
    *high = *low = 0;
    if (value == 0)
        return;
    int e;
    // frexp gives m from 0.5 up to but below 1, while a normalized extended mantissa starts at 1,
    // hence 16382 below instead of 16383. For 44100, e is 16 and the biased exponent 16398.
    double m = frexp(value, &e);
    if (e > 16384 || !std::isfinite(value)) {
        *sign_exponent = static_cast<uint16_t>(sign | 0x7FFF);
        return;
    }
    int biased = e + 16382;
    if (biased < 0) {
        m = ldexp(m, biased);
        biased = 0;
    }
    // Since m is below 1, the whole part fits 32 bits, and the fraction left over supplies the low
    // word.
    m = ldexp(m, 32);
    double upper = floor(m);
    double lower = floor(ldexp(m - upper, 32));
    *sign_exponent = static_cast<uint16_t>(sign | biased);
    *high = static_cast<uint32_t>(upper);
    *low = static_cast<uint32_t>(lower);
}

// ---- Chores of header formats

void set_file_order(sound_stream *s, file_order order)
{
    bool host_big = is_bigendian() != 0;
    // Toggling keeps an option already in the flag, but a second call with an order foreign to the
    // host undoes the first.
    if (host_big != (order == file_order::big_endian))
        s->swap = !s->swap;
}

void set_header_order(sound_stream *s, file_order order)
{
    s->swap = 0;
    set_file_order(s, order);
}

int seek_frames(sound_stream *s, int64_t data_start, uint32_t offset)
{
    // Sizes and channel counts below 1 count as 1, so the division by frame cannot be by zero.
    int64_t size = s->info.size > 0 ? s->info.size : 1;
    int64_t frame = size * (s->info.channels > 0 ? s->info.channels : 1);
    // With size 2, two channels and offset 5: 10 bytes, frame 4, (10 + 3) / 4 * 4 = 12.
    int64_t bytes = (static_cast<int64_t>(offset) * size + frame - 1) / frame * frame;
    s->error_number = io_seek(s, bytes + data_start, 0);
    return s->error_number;
}

int rewrite_header(sound_stream *s, int (*write_header)(sound_stream *s),
                   const char *rewind_failure)
{
    if (s->seekable) {
        if (io_seek(s, 0, 0) != 0) {
            fail_errno(s, s->error_number ? s->error_number : -1, "%s", rewind_failure);
            return STATUS_EOF;
        }
        return write_header(s) == 0 ? STATUS_SUCCESS : STATUS_EOF;
    }
    // The first header stays; what was written must still reach the file.
    errno = 0;
    // errno was cleared just before, so the recorded number comes from this flush, or is -1.
    if (fflush(s->fp) != 0)
        return record_write_error(s);
    fail_errno(s, ERR_PERM, "Can't seek to fix header; file is not seekable");
    return STATUS_EOF;
}
