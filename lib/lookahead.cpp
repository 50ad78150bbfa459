#include "lookahead.h"

#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

namespace
{

// What the replacement file reads from: the held bytes, then the file.
struct held_stream {
    FILE *source;
    size_t count;
    size_t pos;
    unsigned char bytes[LOOKAHEAD_MAX];
};

ssize_t read_held(void *cookie, char *buf, size_t size)
{
    auto *h = static_cast<held_stream *>(cookie);
    if (h->pos < h->count) {
        size_t n = h->count - h->pos < size ? h->count - h->pos : size;
        memcpy(buf, h->bytes + h->pos, n);
        h->pos += n;
        return static_cast<ssize_t>(n);
    }
    errno = 0;
    size_t got = fread(buf, 1, size, h->source);
    if (got == 0 && ferror(h->source)) {
        if (errno == 0)
            errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(got);
}

// The standard input stays open: the stream library closes it once, and
// other inputs may still be reading it.
int close_held(void *cookie)
{
    auto *h = static_cast<held_stream *>(cookie);
    int result = h->source == stdin ? 0 : fclose(h->source);
    free(h);
    return result;
}

} // namespace

long io_lookahead(sound_stream *s, void *dest, size_t n)
{
    if (n > LOOKAHEAD_MAX)
        n = LOOKAHEAD_MAX;
    auto *h = static_cast<held_stream *>(calloc(1, sizeof(held_stream)));
    if (!h) {
        fail_errno(s, ERR_NOMEM, "Unable to alloc resources");
        return -1;
    }
    h->source = s->fp;
    h->count = fread(h->bytes, 1, n, s->fp);
    if (h->count == 0) {
        // Nothing to hold back: the file is left as it is.
        free(h);
        return 0;
    }
    cookie_io_functions_t functions = {read_held, nullptr, nullptr, close_held};
    FILE *held = fopencookie(h, "rb", functions);
    if (!held) {
        free(h);
        fail_errno(s, ERR_NOMEM, "Unable to alloc resources");
        return -1;
    }
    memcpy(dest, h->bytes, h->count);
    s->fp = held;
    return static_cast<long>(h->count);
}
