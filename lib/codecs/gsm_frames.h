// GSM 06.10 full-rate speech in the WAV49 framing of WAV files: blocks of
// 320 samples coded as two frames packed in 65 bytes, through libgsm with
// its GSM_OPT_WAV49 option.
#pragma once

#include "../sound.h"

#include <gsm.h>

#include <cstdint>

constexpr uint16_t WAV49_BLOCK_BYTES = 65;
constexpr uint16_t WAV49_BLOCK_SAMPLES = 320;

// Kept in a handler's private area: a handle, two buffers and counts.
struct wav49_state {
    gsm handle;
    int16_t *samples; // one block of samples
    uint8_t *block;   // one coded block
    uint32_t index;   // next sample of the block to hand out or fill
    uint32_t bytes;   // bytes written
    uint8_t failed;   // a frame would not decode
};

// Creates the codec and its buffers; a failure is recorded in s.
int wav49_start(sound_stream *s, wav49_state *g);
void wav49_release(wav49_state *g);

// Decodes up to count samples. A block cut short ends the data with a
// warning; a bad frame ends it too: the samples already decoded are
// returned and the next call records the failure (STATUS_EOF).
long wav49_read(sound_stream *s, wav49_state *g, audio_sample *buf, long count);

// Codes count samples; STATUS_EOF after a write error, recorded in s.
long wav49_write(sound_stream *s, wav49_state *g, const audio_sample *buf, long count);
// Writes the last part block (zero-filled) and the pad byte that keeps the
// data chunk even.
int wav49_finish(sound_stream *s, wav49_state *g);
