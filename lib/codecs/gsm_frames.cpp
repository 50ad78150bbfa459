/*
 * Turns 32-bit audio samples into WAV49 blocks and back, holding one block at a time in the state.
 * Reading decodes a whole block, then hands it out piecemeal across calls; writing collects
 * samples until the block is full, then encodes and writes it. Both directions move the same
 * index, so one state serves one direction at a time. Start comes first, and a writer needs finish
 * before release, or its last part block is lost.
 */
#include "gsm_frames.h"

#include "../io.h"
#include "../messages.h"

#include <cerrno>
#include <cstdlib>

namespace
{

// The second frame of a block starts inside the 33rd byte: libgsm reads it
// from byte 33 and writes it from byte 32.
constexpr uint16_t SECOND_FRAME_READ = 33;
constexpr uint16_t SECOND_FRAME_WRITE = 32;

int record_write_failure(sound_stream *s)
{
    // A short write may leave errno at zero, so -1 stands in; callers clear errno first to keep
    // out a stale value.
    fail_errno(s, errno ? errno : -1, "write error");
    return STATUS_EOF;
}

long hand_out(wav49_state *g, audio_sample *buf, long done, long count)
{
    // The shift is done unsigned because a sample may be negative: -1 becomes 0xFFFF0000.
    while (g->index < WAV49_BLOCK_SAMPLES && done < count)
        buf[done++] =
            static_cast<audio_sample>(static_cast<uint32_t>(g->samples[g->index++]) << 16);
    return done;
}

int write_block(sound_stream *s, wav49_state *g)
{
    for (uint32_t i = g->index; i < WAV49_BLOCK_SAMPLES; i++)
        g->samples[i] = 0;
    gsm_encode(g->handle, g->samples, g->block);
    gsm_encode(g->handle, g->samples + WAV49_BLOCK_SAMPLES / 2, g->block + SECOND_FRAME_WRITE);
    // Reset before the write, so a block that fails to go out is dropped, not retried.
    g->index = 0;
    errno = 0;
    if (writebuf(s, g->block, 1, WAV49_BLOCK_BYTES) != WAV49_BLOCK_BYTES)
        return record_write_failure(s);
    g->bytes += WAV49_BLOCK_BYTES;
    return STATUS_SUCCESS;
}

} // namespace

int wav49_start(sound_stream *s, wav49_state *g)
{
    g->bytes = 0;
    g->index = 0;
    g->failed = 0;
    g->handle = gsm_create();
    if (!g->handle) {
        fail_errno(s, -1, "cannot create GSM object");
        return STATUS_EOF;
    }
    int one = 1;
    if (gsm_option(g->handle, GSM_OPT_WAV49, &one) == -1) {
        fail_errno(s, -1,
                   "error setting gsm_option for WAV49 format. Recompile gsm library with "
                   "-DWAV49 option and relink kez");
        return STATUS_EOF;
    }
    g->samples = static_cast<int16_t *>(calloc(WAV49_BLOCK_SAMPLES, sizeof(int16_t)));
    // Stays null if samples is null, so the one test below catches either failure.
    g->block = g->samples ? static_cast<uint8_t *>(malloc(WAV49_BLOCK_BYTES)) : nullptr;
    if (!g->block) {
        fail_errno(s, ERR_NOMEM, "error allocating memory for gsm buffer");
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

void wav49_release(wav49_state *g)
{
    free(g->samples);
    free(g->block);
    g->samples = nullptr;
    g->block = nullptr;
    if (g->handle)
        gsm_destroy(g->handle);
    g->handle = nullptr;
}

long wav49_read(sound_stream *s, wav49_state *g, audio_sample *buf, long count)
{
    if (g->failed)
        return STATUS_EOF;
    long done = 0;
    if (g->index > 0)
        done = hand_out(g, buf, done, count);
    while (done < count) {
        // At end of data index stays 0, so a later call does not hand out the old block again.
        g->index = 0;
        size_t got = readbuf(s, g->block, 1, WAV49_BLOCK_BYTES);
        if (got == 0)
            break;
        if (got < WAV49_BLOCK_BYTES) {
            warn("invalid wav gsm frame size: %d bytes", static_cast<int>(got));
            break;
        }
        if (gsm_decode(g->handle, g->block, g->samples) < 0 ||
            gsm_decode(g->handle, g->block + SECOND_FRAME_READ,
                       g->samples + WAV49_BLOCK_SAMPLES / 2) < 0) {
            // Recorded at once, even when earlier samples are still returned; failed stops later
            // calls.
            fail_errno(s, -1, "error during gsm decode");
            g->failed = 1;
            g->index = WAV49_BLOCK_SAMPLES;
            return done > 0 ? done : STATUS_EOF;
        }
        done = hand_out(g, buf, done, count);
    }
    return done;
}

long wav49_write(sound_stream *s, wav49_state *g, const audio_sample *buf, long count)
{
    for (long i = 0; i < count; i++) {
        g->samples[g->index++] = static_cast<int16_t>(buf[i] >> 16);
        if (g->index == WAV49_BLOCK_SAMPLES && write_block(s, g) != 0)
            return STATUS_EOF;
    }
    return count;
}

int wav49_finish(sound_stream *s, wav49_state *g)
{
    if (g->index != 0 && write_block(s, g) != 0)
        return STATUS_EOF;
    // Blocks are 65 bytes, so an odd number of them needs the pad: three make 195, padded to 196.
    if (g->bytes & 1) {
        errno = 0;
        if (writeb(s, 0) != 0)
            return record_write_failure(s);
        g->bytes++;
    }
    return STATUS_SUCCESS;
}
