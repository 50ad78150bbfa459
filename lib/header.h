// Reading and writing the headers of format handlers, and the chores every
// header format shares: the file's byte order, a frame-rounded seek from the
// data start, and the header rewrite at stop.
#pragma once

#include "sound.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Reads header fields in the stream's byte order (its swap flag), in file
// order. The first failure sticks: it is recorded in the stream once and
// every later read returns zeros without touching the file, so a header can
// be read field by field and checked once. A reader may be bounded by the
// chunk or header it reads; a read past the bound fails without reading.
class header_reader
{
  public:
    static constexpr uint64_t NO_BOUND = UINT64_MAX;

    explicit header_reader(sound_stream *s, uint64_t bound = NO_BOUND) : s_(s), left_(bound) {}

    // The text recorded when the file ends early or a read passes the
    // bound; the word routines' own text ("Premature EOF while reading
    // sample file.") when none is given.
    void on_short(const char *text) { short_text_ = text; }

    uint8_t byte();
    uint16_t word();
    uint32_t dword();
    // 32-bit IEEE single in the stream's byte order.
    float single();
    // Four bytes as a NUL-terminated identifier; id must hold 5 bytes.
    void id(char *id);
    // The 80-bit IEEE extended number of AIFF, always big-endian.
    double extended();
    void bytes(void *dest, size_t n);
    // Skips n bytes forward (reading on a pipe). Never seeks backwards, and
    // never past the end of a regular file.
    void skip(uint64_t n);
    // Reads n bytes of text: the first min(n, keep) are stored in dest,
    // which must hold keep + 1 bytes, NUL-terminated at the first NUL or
    // after them; the rest is skipped. Returns the length of what was kept.
    size_t text(char *dest, size_t keep, uint64_t n);
    // The same into the stream's comment (replacing it); an allocation
    // failure is recorded as ERR_NOMEM.
    void comment(uint64_t n, size_t keep);

    // Records a failure of the header's own (number, message) unless one is
    // recorded already; returns STATUS_EOF so that a check can end with it.
    int fail(int number, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

    // Records this failure even over an early end already recorded: for
    // fields whose every failure, a short file included, means "not this
    // format" (magic words). Returns STATUS_EOF.
    int refuse(int number, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

    bool ok() const { return !failed_; }
    int status() const { return failed_ ? STATUS_EOF : STATUS_SUCCESS; }
    // Bytes the bound still allows.
    uint64_t left() const { return left_; }
    // Bytes read or skipped through this reader.
    uint64_t consumed() const { return consumed_; }

  private:
    bool take(uint64_t n);
    void short_read();
    void record(int number, const char *fmt, va_list ap);

    sound_stream *s_;
    uint64_t left_;
    uint64_t consumed_ = 0;
    const char *short_text_ = nullptr;
    bool failed_ = false;
};

// Writes header fields in order in the stream's byte order and stops at the
// first failure, which the word routines have recorded in the stream.
class header_writer
{
  public:
    explicit header_writer(sound_stream *s) : s_(s) {}

    void byte(uint8_t v);
    void word(uint16_t v);
    void dword(uint32_t v);
    void single(float v);
    // The characters of text without its terminator (ids, fixed texts).
    void text(const char *text);
    // text in a field of exactly n bytes, cut or padded with pad.
    void field(const char *text, size_t n, char pad = '\0');
    void bytes(const void *src, size_t n);
    void zeros(size_t n);
    // The 80-bit IEEE extended number of AIFF, always big-endian.
    void extended(double v);

    bool ok() const { return ok_; }
    int status() const { return ok_ ? STATUS_SUCCESS : STATUS_EOF; }

  private:
    sound_stream *s_;
    bool ok_ = true;
};

// The 80-bit IEEE extended number: conversions both ways (sign and 15-bit
// exponent, then the 64-bit mantissa with its explicit leading bit).
double extended_to_double(uint16_t sign_exponent, uint32_t high, uint32_t low);
void double_to_extended(double value, uint16_t *sign_exponent, uint32_t *high, uint32_t *low);

// True unless the regular file s ends within the next n bytes (a file that
// cannot seek is not known to end: true).
bool file_holds(sound_stream *s, uint64_t n);

// A count for a 32-bit header field: saturated at its largest value.
inline uint32_t saturate_u32(uint64_t v)
{
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

enum class file_order { big_endian, little_endian };

// Sets the stream's swap flag for a file stored in the given byte order.
// A user's byte-order option, already in the flag, reverses it again.
void set_file_order(sound_stream *s, file_order order);

// For a format whose header has one byte order and no swapped form: sets
// the swap flag for its header words, leaving out the user's byte-swap
// option ("-x"), which is meant for the samples alone.
void set_header_order(sound_stream *s, file_order order);

// The swap flag for the samples of such a format, while s->swap holds its
// header's order: that order, reversed by the user's byte-swap option.
inline bool sample_swap(const sound_stream *s)
{
    return (s->swap != 0) != (s->info.reverse_bytes != 0);
}

// Seeks to the sample offset (all channels) counted from data_start,
// rounded up to a whole frame of the stream's size and channels. Returns 0,
// or the error number, which is also left in s->error_number.
int seek_frames(sound_stream *s, int64_t data_start, uint32_t offset);

// Rewrites a header at stop: on a seekable file, rewinds (recording
// rewind_failure as the error when that fails) and calls write_header; on a
// file that cannot seek, flushes what was written (a failed flush is a write
// error) and records ERR_PERM "Can't seek to fix header; file is not
// seekable", the result the front end takes as "header left as first
// written". Returns 0 or STATUS_EOF.
int rewrite_header(sound_stream *s, int (*write_header)(sound_stream *s),
                   const char *rewind_failure);
