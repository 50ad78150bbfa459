// "gsm": headerless GSM 06.10 full-rate frames as libgsm codes them, 33
// bytes for 160 samples. Several channels store one frame per channel in
// turn for each period of 160 samples; every channel has its own codec.
#include "../io.h"
#include "../messages.h"
#include "../stream.h"

#include <gsm.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr int MAX_CHANNELS = 16;
constexpr uint32_t FRAME_SAMPLES = 160;
constexpr uint32_t FRAME_BYTES = 33;

struct gsm_stream_state {
    int channel_count;
    // One period of interleaved samples, then one frame of scratch.
    int16_t *samples;
    uint32_t sample_pos;
    uint32_t sample_end;
    uint8_t *frames; // one coded frame per channel
    uint8_t failed;  // a frame would not decode; the data ends there
    // The failure's error is still to be returned with a -1: the read that
    // met the bad frame returned the samples before it.
    uint8_t failure_pending;
    gsm codecs[MAX_CHANNELS];
};

gsm_stream_state &state(sound_stream *s)
{
    return private_area<gsm_stream_state>(s);
}

int16_t *scratch(gsm_stream_state &st)
{
    return st.samples + st.sample_end;
}

int release(sound_stream *s)
{
    gsm_stream_state &st = state(s);
    for (gsm &codec : st.codecs) {
        if (codec)
            gsm_destroy(codec);
        codec = nullptr;
    }
    free(st.samples);
    free(st.frames);
    st.samples = nullptr;
    st.frames = nullptr;
    return STATUS_SUCCESS;
}

int gsm_start(sound_stream *s, bool reading)
{
    s->error_number = 0;
    s->info.encoding = ENCODING_GSM;
    s->info.size = SIZE_BYTE;
    if (s->info.rate == 0)
        s->info.rate = 8000;
    if (s->info.channels == -1)
        s->info.channels = 1;
    gsm_stream_state &st = state(s);
    st.channel_count = s->info.channels;
    if (st.channel_count < 1 || st.channel_count > MAX_CHANNELS) {
        fail_errno(s, ERR_FORMAT, "gsm: channels(%d) must be in 1-16", st.channel_count);
        return STATUS_EOF;
    }
    const size_t channels = static_cast<size_t>(st.channel_count);
    for (size_t c = 0; c < channels; c++) {
        st.codecs[c] = gsm_create();
        if (!st.codecs[c]) {
            release(s);
            fail_errno(s, ERR_NOMEM, "unable to create GSM stream");
            return STATUS_EOF;
        }
    }
    st.samples = static_cast<int16_t *>(calloc((channels + 1) * FRAME_SAMPLES, sizeof(int16_t)));
    st.frames = static_cast<uint8_t *>(calloc(channels, FRAME_BYTES));
    if (!st.samples || !st.frames) {
        release(s);
        fail_errno(s, ERR_NOMEM, "unable to create GSM stream");
        return STATUS_EOF;
    }
    st.sample_end = static_cast<uint32_t>(channels * FRAME_SAMPLES);
    st.sample_pos = reading ? st.sample_end : 0;
    st.failed = 0;
    st.failure_pending = 0;
    return STATUS_SUCCESS;
}

int gsm_startread(sound_stream *s)
{
    return gsm_start(s, true);
}
int gsm_startwrite(sound_stream *s)
{
    return gsm_start(s, false);
}

// The data ends at a failure, which is recorded to be returned later.
bool end_with_failure(sound_stream *s, int number, const char *text)
{
    gsm_stream_state &st = state(s);
    fail_errno(s, number, "%s", text);
    st.failed = 1;
    st.failure_pending = 1;
    return false;
}

// Reads and decodes one period; false at the end of the data, on a read
// error or on a bad frame (both recorded). A part block at the end of the
// file is dropped.
bool decode_period(sound_stream *s)
{
    gsm_stream_state &st = state(s);
    const size_t channels = static_cast<size_t>(st.channel_count);
    errno = 0;
    if (readbuf(s, st.frames, FRAME_BYTES, channels) != channels) {
        if (!io_error(s))
            return false;
        int number = errno ? errno : -1;
        return end_with_failure(s, number, number > 0 ? strerror(number) : PREMATURE_EOF_TEXT);
    }
    int16_t *frame = scratch(st);
    for (size_t c = 0; c < channels; c++) {
        errno = 0;
        if (gsm_decode(st.codecs[c], st.frames + c * FRAME_BYTES, frame) < 0)
            return end_with_failure(s, errno ? errno : -1, "error during GSM decode");
        for (size_t k = 0; k < FRAME_SAMPLES; k++)
            st.samples[c + k * channels] = frame[k];
    }
    st.sample_pos = 0;
    return true;
}

// After a bad frame every read ends the data. The first -1 carries the
// recorded error, so that it is shown once; later ones carry none.
long end_after_failure(sound_stream *s)
{
    gsm_stream_state &st = state(s);
    if (!st.failure_pending)
        s->error_number = 0;
    st.failure_pending = 0;
    return STATUS_EOF;
}

// A bad frame ends the data: the samples already handed out are returned,
// and the next call reports the failure.
long gsm_read(sound_stream *s, audio_sample *buf, long count)
{
    gsm_stream_state &st = state(s);
    if (st.failed)
        return end_after_failure(s);
    s->error_number = 0;
    if (count > 0)
        count -= count % st.channel_count;
    long done = 0;
    while (done < count) {
        if (st.sample_pos >= st.sample_end && !decode_period(s)) {
            if (st.failed && done == 0)
                return end_after_failure(s);
            break;
        }
        while (st.sample_pos < st.sample_end && done < count)
            buf[done++] =
                static_cast<audio_sample>(static_cast<uint32_t>(st.samples[st.sample_pos++]) << 16);
    }
    return done;
}

// Codes the period (zero-padded) and writes one frame per channel.
int encode_period(sound_stream *s)
{
    gsm_stream_state &st = state(s);
    const size_t channels = static_cast<size_t>(st.channel_count);
    memset(st.samples + st.sample_pos, 0, (st.sample_end - st.sample_pos) * sizeof(int16_t));
    st.sample_pos = 0;
    int16_t *frame = scratch(st);
    for (size_t c = 0; c < channels; c++) {
        for (size_t k = 0; k < FRAME_SAMPLES; k++)
            frame[k] = st.samples[c + k * channels];
        gsm_encode(st.codecs[c], frame, st.frames + c * FRAME_BYTES);
    }
    errno = 0;
    if (writebuf(s, st.frames, FRAME_BYTES, channels) != channels) {
        fail_errno(s, errno ? errno : -1, "write error");
        st.failed = 1;
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

long gsm_write(sound_stream *s, const audio_sample *buf, long count)
{
    gsm_stream_state &st = state(s);
    if (st.failed)
        return STATUS_EOF;
    s->error_number = 0;
    for (long i = 0; i < count; i++) {
        st.samples[st.sample_pos++] = static_cast<int16_t>(buf[i] >> 16);
        if (st.sample_pos == st.sample_end && encode_period(s) != 0)
            return STATUS_EOF;
    }
    return count < 0 ? 0 : count;
}

int gsm_stopread(sound_stream *s)
{
    s->error_number = 0;
    return release(s);
}

int gsm_stopwrite(sound_stream *s)
{
    gsm_stream_state &st = state(s);
    int result = st.failed ? STATUS_EOF : STATUS_SUCCESS;
    if (!st.failed) {
        s->error_number = 0;
        if (st.sample_pos > 0 && encode_period(s) != 0)
            result = STATUS_EOF;
    }
    release(s);
    return result;
}

const char *const gsm_names[] = {"gsm", nullptr};

} // namespace

extern const format_handler gsm_format = {
    .names = gsm_names,
    .flags = 0,
    .startread = gsm_startread,
    .read = gsm_read,
    .stopread = gsm_stopread,
    .startwrite = gsm_startwrite,
    .write = gsm_write,
    .stopwrite = gsm_stopwrite,
    .seek = format_no_seek,
};
