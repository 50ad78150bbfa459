/*
 * Moves whole blocks between a stream's file and a heap buffer, with buffer_eof holding 0 while
 * blocks may follow, 1 at the end, and STAGING_FAILED until staging_result has reported the read
 * error.
 */
#include "staging.h"

#include "io.h"
#include "messages.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

int staging_start(sound_stream *s, uint32_t size, const char *nomem_text)
{
    free(s->buffer);
    s->buffer = static_cast<uint8_t *>(malloc(size));
    s->buffer_size = s->buffer ? size : 0;
    s->buffer_count = s->buffer_pos = 0;
    s->buffer_eof = 0;
    if (!s->buffer) {
        fail_errno(s, ERR_NOMEM, "%s", nomem_text);
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

bool staging_refill(sound_stream *s)
{
    if (s->buffer_eof)
        return false;
    s->buffer_pos = 0;
    errno = 0;
    s->buffer_count = static_cast<uint32_t>(readbuf(s, s->buffer, 1, s->buffer_size));
    // A short block ends the data but is still handed out: 100 bytes read into 4096 return true,
    // and the next call returns false without reading.
    if (s->buffer_count < s->buffer_size) {
        s->buffer_eof = 1;
        if (io_error(s)) {
            int number = errno ? errno : -1;
            fail_errno(s, number, "%s", number > 0 ? strerror(number) : PREMATURE_EOF_TEXT);
            s->buffer_eof = STAGING_FAILED;
        }
    }
    return s->buffer_count > 0;
}

long staging_result(sound_stream *s, long done)
{
    // Samples decoded before the error go out first; the flag stays, so the next call with done 0
    // returns the error.
    if (done > 0 || s->buffer_eof != STAGING_FAILED)
        return done;
    s->buffer_eof = 1; // the error is returned once; later reads end quietly
    return STATUS_EOF;
}

int staging_flush(sound_stream *s)
{
    uint32_t n = s->buffer_count;
    // Cleared before the write, so a later flush does not repeat a failed block.
    s->buffer_count = 0;
    errno = 0;
    if (n > 0 && writebuf(s, s->buffer, 1, n) != n)
        return record_write_error(s);
    return STATUS_SUCCESS;
}

void staging_release(sound_stream *s)
{
    free(s->buffer);
    s->buffer = nullptr;
    s->buffer_size = s->buffer_count = s->buffer_pos = 0;
}
