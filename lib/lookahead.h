// Looking at the first bytes of a stream that cannot seek without taking
// them from the handler that reads it next.
#pragma once

#include "sound.h"

#include <cstddef>

// The most bytes one look-ahead may hold back.
constexpr size_t LOOKAHEAD_MAX = 256;

// Reads up to n (at most LOOKAHEAD_MAX) bytes from the current position of
// the stream's file into dest and holds them back: the stream's file is
// replaced by one whose reads return those bytes first and then go on with
// the file, so the next reader sees the stream unchanged. Returns how many
// bytes were read (fewer at the end of the data), or -1 with the error
// recorded when the bytes cannot be held.
long io_lookahead(sound_stream *s, void *dest, size_t n);
