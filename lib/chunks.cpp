/*
 * Reads IFF-style chunk headers and skips unread chunk bodies, the steps walk_chunks repeats.
 */
#include "chunks.h"

#include "io.h"

bool read_chunk_id(sound_stream *s, chunk_header *c)
{
    c->id[4] = '\0';
    return readbuf(s, c->id, 1, 4) == 4;
}

bool read_chunk_length(sound_stream *s, chunk_header *c)
{
    if (readdw(s, &c->length) != 0)
        return false;
    // Odd lengths gain a pad byte: 5 gives 6. Widening first keeps the largest length from
    // wrapping to 0.
    c->extent = static_cast<uint64_t>(c->length) + (c->length & 1);
    return true;
}

bool read_chunk_header(sound_stream *s, chunk_header *c)
{
    return read_chunk_id(s, c) && read_chunk_length(s, c);
}

bool skip_chunk_rest(sound_stream *s, const chunk_header &c, uint64_t consumed)
{
    // Returning here keeps the unsigned subtraction below from wrapping.
    if (c.extent <= consumed)
        return true;
    uint64_t rest = c.extent - consumed;
    return file_holds(s, rest) && io_seek(s, static_cast<int64_t>(rest), 1) == 0;
}
