// Walking the chunks of IFF-style files (AIFF, 8SVX, MAUD; RIFF too): an id
// of four characters and a 32-bit length in the stream's byte order, then
// the body, padded to an even length. The walk reads forward only.
#pragma once

#include "header.h"
#include "sound.h"

#include <cstdint>
#include <cstring>

struct chunk_header {
    char id[5];
    uint32_t length;
    // Bytes from the body's start to the next chunk header: the length and
    // its pad byte, unless the chunk's reader knows better.
    uint64_t extent;
};

enum class chunk_step {
    next, // go on with the following chunk
    stop, // the walk is over (the data follows, or the file ended)
    fail, // a failure is recorded in the stream
};

// Reads the next chunk header; false when the file ends first. The id and
// the length may also be read one after the other.
bool read_chunk_header(sound_stream *s, chunk_header *c);
bool read_chunk_id(sound_stream *s, chunk_header *c);
bool read_chunk_length(sound_stream *s, chunk_header *c);

// Skips what is left of a chunk after `consumed` bytes of its body; false
// when the file ends first.
bool skip_chunk_rest(sound_stream *s, const chunk_header &c, uint64_t consumed);

// A chunk's reader gets the body through a reader bounded by its length;
// whatever it leaves is skipped.
template <class Context> struct chunk_entry {
    const char *id; // nullptr: every id not in the table
    chunk_step (*read)(sound_stream *s, header_reader &body, chunk_header &c, Context &ctx);
};

template <class Context, size_t N>
const chunk_entry<Context> *find_chunk_entry(const chunk_entry<Context> (&table)[N], const char *id)
{
    const chunk_entry<Context> *other = nullptr;
    for (const chunk_entry<Context> &e : table) {
        if (!e.id)
            other = &e;
        else if (memcmp(e.id, id, 4) == 0)
            return &e;
    }
    return other;
}

// Walks chunks until a reader stops or fails, or the file ends (stop).
// Unknown chunks go to the table's nullptr entry, or are skipped.
template <class Context, size_t N>
chunk_step walk_chunks(sound_stream *s, const chunk_entry<Context> (&table)[N], Context &ctx)
{
    for (;;) {
        chunk_header c;
        if (!read_chunk_header(s, &c))
            return chunk_step::stop;
        const chunk_entry<Context> *entry = find_chunk_entry(table, c.id);
        header_reader body(s, c.length);
        chunk_step step = entry ? entry->read(s, body, c, ctx) : chunk_step::next;
        if (step != chunk_step::next)
            return step;
        if (!skip_chunk_rest(s, c, body.consumed()))
            return chunk_step::stop;
    }
}
