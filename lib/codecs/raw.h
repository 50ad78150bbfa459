// The shared buffered reader and writer for data areas that are a plain run
// of uniform samples, and the conversions between stored sample words and
// the internal sample.
#pragma once

#include "../sound.h"

int kx_rawstartread(sound_stream *s);
int kx_rawstartwrite(sound_stream *s);
long kx_rawread(sound_stream *s, audio_sample *buf, long count);
long kx_rawwrite(sound_stream *s, const audio_sample *buf, long count);
int kx_rawstopread(sound_stream *s);
// Flushes and frees the staging buffer; -1 when any flush failed.
int kx_rawstopwrite(sound_stream *s);
int kx_rawseek(sound_stream *s, uint32_t offset);
// 0 when the engine has a routine for the stream's size and encoding, or
// when either is still unset; else -1 with the error a read or write
// would record.
int kx_rawcheck(sound_stream *s);

// One conversion routine for a size/encoding/byte-order triple; each
// converts a whole run of n samples with no per-sample dispatch.
using raw_decoder = void (*)(audio_sample *dest, const uint8_t *src, size_t n);
using raw_encoder = void (*)(uint8_t *dest, const audio_sample *src, size_t n);

// The routine for a stored size and encoding, or null when there is none.
raw_decoder raw_decoder_for(int size, int encoding, bool swap);
raw_encoder raw_encoder_for(int size, int encoding, bool swap);
