// A handler's own staging buffer in the stream's buffer fields, for codecs
// that move bytes one at a time (bit streams, 4-bit codes, text): filled by
// whole blocks on reading, written by whole blocks on writing.
#pragma once

#include "sound.h"

// Allocates a buffer of size bytes; on failure records ERR_NOMEM with
// nomem_text and returns STATUS_EOF.
int staging_start(sound_stream *s, uint32_t size, const char *nomem_text);

// Reading: refills the buffer from the file (buffer_pos = 0, buffer_count
// = bytes read); false when nothing more comes. A read error ends the data
// too, and is recorded (buffer_eof is then STAGING_FAILED).
constexpr uint8_t STAGING_FAILED = 2;
bool staging_refill(sound_stream *s);

// What a read returns after decoding done samples: done, or -1 once when
// the data ended at a read error with nothing decoded, so that the error
// recorded is shown instead of passing for the end of the file.
long staging_result(sound_stream *s, long done);

// Reading: the next byte into *byte; false at the end of the data.
inline bool staging_byte(sound_stream *s, uint8_t *byte)
{
    if (s->buffer_pos == s->buffer_count && !staging_refill(s))
        return false;
    *byte = s->buffer[s->buffer_pos++];
    return true;
}

// Writing: writes the buffer_count bytes collected and empties the buffer.
// A failure is recorded as a write error and returns STATUS_EOF.
int staging_flush(sound_stream *s);

void staging_release(sound_stream *s);
