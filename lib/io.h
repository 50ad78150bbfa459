// Byte-level input and output of a stream: blocks, bytes, 16- and 32-bit
// words in the stream's byte order, text, and the byte-position seek that
// also skips forward on files that cannot seek.
#pragma once

#include "sound.h"

#include <cstdint>

size_t readbuf(sound_stream *s, void *dest, size_t size, size_t count);
size_t writebuf(sound_stream *s, const void *src, size_t size, size_t count);
int64_t file_size(sound_stream *s);
int64_t io_tell(sound_stream *s);
int io_eof(sound_stream *s);
int io_error(sound_stream *s);
void io_rewind(sound_stream *s);
void io_clearerr(sound_stream *s);

int readb(sound_stream *s, uint8_t *value);
int writeb(sound_stream *s, uint8_t value);
int readw(sound_stream *s, uint16_t *value);
int writew(sound_stream *s, uint16_t value);
int readdw(sound_stream *s, uint32_t *value);
int writedw(sound_stream *s, uint32_t value);
// Reads up to n bytes, stopping at NUL or line feed; dest needs n + 1.
int reads(sound_stream *s, char *dest, size_t n);
int writes(sound_stream *s, const char *text);

inline uint16_t swapw(uint16_t v)
{
    return __builtin_bswap16(v);
}
inline uint32_t swapdw(uint32_t v)
{
    return __builtin_bswap32(v);
}
float swapf(float v);
double swapd(double v);

int is_bigendian();
int is_littleendian();

// origin 0 from the start, 1 from the current position, 2 from the end.
// Returns 0, or the error number now recorded in the stream.
int io_seek(sound_stream *s, int64_t offset, int origin);

// Records the C library's error number (or -1) and WRITE_ERROR_TEXT after
// a failed write; returns STATUS_EOF.
int record_write_error(sound_stream *s);

// Texts recorded by the word routines.
extern const char *const PREMATURE_EOF_TEXT;
extern const char *const WRITE_ERROR_TEXT;
