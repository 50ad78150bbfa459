// "vox": headerless OKI/Dialogic 4-bit ADPCM, one 12-bit mono sample per
// code and two codes to a byte, the first in the high nibble. The file
// holds nothing but codes: the rate comes from the format options and the
// coder starts from silence with the smallest step.
#include "../io.h"
#include "../messages.h"
#include "../staging.h"

#include <array>

namespace
{

constexpr uint32_t VOX_BUFFER_SIZE = 8192;
constexpr int STEP_COUNT = 49;

constexpr int16_t VOX_STEPS[STEP_COUNT] = {
    16,  17,  19,  21,  23,  25,  28,  31,  34,  37,  41,   45,   50,   55,   60,  66,  73,
    80,  88,  97,  107, 118, 130, 143, 157, 173, 190, 209,  230,  253,  279,  307, 337, 371,
    408, 449, 494, 544, 598, 658, 724, 796, 876, 963, 1060, 1166, 1282, 1411, 1552};

constexpr int8_t VOX_INDEX_ADJUST[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// The signed difference a code adds at a step index and the index that
// follows it: the sum of the truncated parts of the step, as the Dialogic
// decoder forms it (not the rounded (2m + 1) * step / 8).
struct code_effect {
    int16_t difference;
    int8_t next_index;
};

constexpr std::array<code_effect, STEP_COUNT * 16> build_code_effects()
{
    std::array<code_effect, STEP_COUNT * 16> table{};
    for (int index = 0; index < STEP_COUNT; index++) {
        for (int code = 0; code < 16; code++) {
            int step = VOX_STEPS[index];
            int d = step / 8;
            if (code & 1)
                d += step / 4;
            if (code & 2)
                d += step / 2;
            if (code & 4)
                d += step;
            if (code & 8)
                d = -d;
            int next = index + VOX_INDEX_ADJUST[code & 7];
            next = next < 0 ? 0 : next > STEP_COUNT - 1 ? STEP_COUNT - 1 : next;
            table[static_cast<size_t>(index * 16 + code)] = {static_cast<int16_t>(d),
                                                             static_cast<int8_t>(next)};
        }
    }
    return table;
}

constexpr std::array<code_effect, STEP_COUNT * 16> CODE_EFFECTS = build_code_effects();

struct vox_state {
    int16_t last;       // last decoded 12-bit value, -2048 .. 2047
    int16_t step_index; // 0 .. 48
    uint8_t pending_code;
    uint8_t nibble_odd; // writer: one code of the current byte is done
    uint8_t failed;     // writer: a write failed; the output is lost
};

vox_state &state(sound_stream *s)
{
    return private_area<vox_state>(s);
}

// Decodes one code, advancing the state; returns the new 12-bit value.
inline int decode_code(vox_state &st, unsigned code)
{
    const code_effect &e = CODE_EFFECTS[static_cast<size_t>(st.step_index) * 16 + code];
    int value = st.last + e.difference;
    value = value < -2048 ? -2048 : value > 2047 ? 2047 : value;
    st.last = static_cast<int16_t>(value);
    st.step_index = e.next_index;
    return value;
}

// Codes one 12-bit value, then decodes the code so that the state follows
// exactly what a decoder will reconstruct.
inline unsigned encode_value(vox_state &st, int value)
{
    int step = VOX_STEPS[st.step_index];
    int e = value - st.last;
    unsigned code = 0;
    if (e < 0) {
        code = 8;
        e = -e;
    }
    if (e >= step) {
        code |= 4;
        e -= step;
    }
    if (e >= step / 2) {
        code |= 2;
        e -= step / 2;
    }
    if (e >= step / 4)
        code |= 1;
    decode_code(st, code);
    return code;
}

int vox_start(sound_stream *s)
{
    if (staging_start(s, VOX_BUFFER_SIZE, "Unable to allocate internal buffer memory") != 0)
        return STATUS_EOF;
    s->info.size = SIZE_WORD;
    s->info.encoding = ENCODING_SIGNED;
    s->info.channels = 1;
    state(s) = {};
    return STATUS_SUCCESS;
}

inline audio_sample to_audio(int value)
{
    return static_cast<audio_sample>(static_cast<uint32_t>(value) << 20);
}

long vox_read(sound_stream *s, audio_sample *buf, long count)
{
    vox_state &st = state(s);
    long pairs = count > 0 ? count / 2 : 0;
    long done = 0;
    uint8_t byte;
    while (done < pairs * 2 && staging_byte(s, &byte)) {
        buf[done++] = to_audio(decode_code(st, byte >> 4));
        buf[done++] = to_audio(decode_code(st, byte & 0x0F));
    }
    return staging_result(s, done);
}

// A failed write loses the output: every later call fails.
int flush(sound_stream *s)
{
    if (staging_flush(s) == 0)
        return STATUS_SUCCESS;
    state(s).failed = 1;
    return STATUS_EOF;
}

// Adds a code: the first of a pair waits in the low nibble, the second
// completes the byte with the first moved to the high nibble.
int put_code(sound_stream *s, unsigned code)
{
    vox_state &st = state(s);
    st.pending_code = static_cast<uint8_t>(st.pending_code << 4 | code);
    st.nibble_odd ^= 1;
    if (st.nibble_odd)
        return STATUS_SUCCESS;
    s->buffer[s->buffer_count++] = st.pending_code;
    return s->buffer_count == s->buffer_size ? flush(s) : STATUS_SUCCESS;
}

long vox_write(sound_stream *s, const audio_sample *buf, long count)
{
    vox_state &st = state(s);
    if (st.failed)
        return STATUS_EOF;
    for (long i = 0; i < count; i++) {
        // The top 16 bits, divided by 16 toward zero: a 12-bit value.
        int value = static_cast<int16_t>(buf[i] >> 16) / 16;
        if (put_code(s, encode_value(st, value)) != 0)
            return STATUS_EOF;
    }
    return count > 0 ? count : 0;
}

int vox_stopread(sound_stream *s)
{
    staging_release(s);
    return STATUS_SUCCESS;
}

// A lone last code is completed with the code of a 0 value.
int vox_stopwrite(sound_stream *s)
{
    vox_state &st = state(s);
    int result = STATUS_EOF;
    if (!st.failed && (!st.nibble_odd || put_code(s, encode_value(st, 0)) == 0))
        result = flush(s);
    staging_release(s);
    return result;
}

const char *const vox_names[] = {"vox", nullptr};

} // namespace

extern const format_handler vox_format = {.names = vox_names,
                                          .flags = 0,
                                          .startread = vox_start,
                                          .read = vox_read,
                                          .stopread = vox_stopread,
                                          .startwrite = vox_start,
                                          .write = vox_write,
                                          .stopwrite = vox_stopwrite,
                                          .seek = format_no_seek};
