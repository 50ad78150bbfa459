/*
 * Converts runs of fixed-width stored samples to and from audio_sample, staging the bytes in a
 * buffer owned by the stream. Per-word functions are built into whole-run loops, and a table keyed
 * by size and encoding picks the loop once per call. A start function must allocate the buffer
 * first; reads refill it, writes flush it when full, and the stop functions free it. Both
 * directions share its fields: buffer_pos counts bytes consumed when reading but bytes pending
 * when writing, and buffer_eof marks the end of input or a failed write.
 */
#include "raw.h"

#include "../io.h"
#include "../messages.h"
#include "g711.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{

// Copies through memcpy because p may have any alignment; dereferencing a cast pointer would be
// undefined for the wider words.
template <class W> W load(const uint8_t *p)
{
    W w;
    memcpy(&w, p, sizeof w);
    return w;
}

template <class W> void store(uint8_t *p, W w)
{
    memcpy(p, &w, sizeof w);
}

// The identity overload lets the swapped loops compile for one-byte words, so both slots of a
// table entry are filled at every size.
inline uint8_t byte_swap(uint8_t w)
{
    return w;
}
inline uint16_t byte_swap(uint16_t w)
{
    return __builtin_bswap16(w);
}
inline uint32_t byte_swap(uint32_t w)
{
    return __builtin_bswap32(w);
}
inline uint64_t byte_swap(uint64_t w)
{
    return __builtin_bswap64(w);
}

// Shifts as unsigned so that negative table values can be passed in: -4 arrives as 0xFFFFFFFC, and
// shifted by 16 gives 0xFFFC0000, which is -4 * 65536.
inline audio_sample shl(uint32_t v, int n)
{
    return static_cast<audio_sample>(v << n);
}

// A stored float scaled by 2^31 - 1 in double precision; values beyond
// full scale saturate and NaN becomes 0.
inline audio_sample from_unit(double v)
{
    return to_sample(v * 2147483647.0);
}

// A power of two, so multiplying a 32-bit sample by it is exact in double; only the narrowing to
// float in enc_f32 can round.
constexpr double TO_UNIT = 1.0 / 2147483648.0;

// Stored word -> sample, one function per encoding; the loops below apply
// the byte order first.
inline audio_sample dec_u8(uint8_t w)
{
    // Flipping the top bit moves the unsigned midpoint to zero: 0x80 becomes 0, 0x00 the most
    // negative sample and 0xFF becomes 0x7F000000.
    return shl(w ^ 0x80u, 24);
}
inline audio_sample dec_s8(uint8_t w)
{
    return shl(w, 24);
}
inline audio_sample dec_ulaw(uint8_t w)
{
    return shl(static_cast<uint32_t>(ulaw_to_linear[w]), 16);
}
inline audio_sample dec_alaw(uint8_t w)
{
    return shl(static_cast<uint32_t>(alaw_to_linear[w]), 16);
}
inline audio_sample dec_inv_ulaw(uint8_t w)
{
    return dec_ulaw(bit_reverse[w]);
}
inline audio_sample dec_inv_alaw(uint8_t w)
{
    return dec_alaw(bit_reverse[w]);
}
inline audio_sample dec_u16(uint16_t w)
{
    return shl(w ^ 0x8000u, 16);
}
inline audio_sample dec_s16(uint16_t w)
{
    return shl(w, 16);
}
inline audio_sample dec_u32(uint32_t w)
{
    return static_cast<audio_sample>(w ^ 0x80000000u);
}
inline audio_sample dec_s32(uint32_t w)
{
    return static_cast<audio_sample>(w);
}
inline audio_sample dec_f32(uint32_t w)
{
    float f;
    memcpy(&f, &w, 4);
    return from_unit(f);
}
inline audio_sample dec_f64(uint64_t w)
{
    double d;
    memcpy(&d, &w, 8);
    return from_unit(d);
}

// Sample -> stored word: narrowing keeps the upper bits, no rounding.
inline uint8_t enc_u8(audio_sample x)
{
    // The shift rounds towards minus infinity, so 0 is stored as 0x80 but -1 as 0x7F.
    return static_cast<uint8_t>((x >> 24) ^ 0x80);
}
inline uint8_t enc_s8(audio_sample x)
{
    return static_cast<uint8_t>(x >> 24);
}
inline uint8_t enc_ulaw(audio_sample x)
{
    // The index keeps the sample's top 14 bits with their sign, from -8192 to 8191, so the table
    // has to accept negative indexes.
    return linear_to_ulaw[x >> 18];
}
inline uint8_t enc_alaw(audio_sample x)
{
    // One bit fewer than for u-law: the signed index runs from -4096 to 4095.
    return linear_to_alaw[x >> 19];
}
inline uint8_t enc_inv_ulaw(audio_sample x)
{
    return bit_reverse[enc_ulaw(x)];
}
inline uint8_t enc_inv_alaw(audio_sample x)
{
    return bit_reverse[enc_alaw(x)];
}
inline uint16_t enc_u16(audio_sample x)
{
    return static_cast<uint16_t>((x >> 16) ^ 0x8000);
}
inline uint16_t enc_s16(audio_sample x)
{
    return static_cast<uint16_t>(x >> 16);
}
inline uint32_t enc_u32(audio_sample x)
{
    return static_cast<uint32_t>(x) ^ 0x80000000u;
}
inline uint32_t enc_s32(audio_sample x)
{
    return static_cast<uint32_t>(x);
}
inline uint32_t enc_f32(audio_sample x)
{
    // Float has 24 significant bits, so samples close to the positive limit round up to exactly
    // 1.0, which from_unit reads back as 2147483647.
    float f = static_cast<float>(x * TO_UNIT);
    uint32_t w;
    memcpy(&w, &f, 4);
    return w;
}
inline uint64_t enc_f64(audio_sample x)
{
    double d = x * TO_UNIT;
    uint64_t w;
    memcpy(&w, &d, 8);
    return w;
}

// Decode and Swap are template arguments, so each instance is a loop of its own with the
// conversion known at compile time and no byte-order test per sample.
template <class W, bool Swap, audio_sample (*Decode)(W)>
void decode_run(audio_sample *dest, const uint8_t *src, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        W w = load<W>(src + i * sizeof(W));
        if constexpr (Swap)
            w = byte_swap(w);
        dest[i] = Decode(w);
    }
}

template <class W, bool Swap, W (*Encode)(audio_sample)>
void encode_run(uint8_t *dest, const audio_sample *src, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        // The byte order is applied after encoding, the reverse of decode_run, since Encode yields
        // a word in the machine's own order.
        W w = Encode(src[i]);
        if constexpr (Swap)
            w = byte_swap(w);
        store<W>(dest + i * sizeof(W), w);
    }
}

struct codec_entry {
    int8_t size;
    int8_t encoding;
    raw_decoder decode[2]; // [swap]
    raw_encoder encode[2];
};

// Names both byte orders of a codec, unswapped first, to match the indexing of the two arrays by
// the swap flag.
#define RAW_CODEC(size, encoding, W, dec, enc)                                                     \
    {                                                                                              \
        size, encoding, {decode_run<W, false, dec>, decode_run<W, true, dec>},                     \
        {                                                                                          \
            encode_run<W, false, enc>, encode_run<W, true, enc>                                    \
        }                                                                                          \
    }

const codec_entry codecs[] = {
    RAW_CODEC(1, ENCODING_UNSIGNED, uint8_t, dec_u8, enc_u8),
    RAW_CODEC(1, ENCODING_SIGNED, uint8_t, dec_s8, enc_s8),
    RAW_CODEC(1, ENCODING_ULAW, uint8_t, dec_ulaw, enc_ulaw),
    RAW_CODEC(1, ENCODING_ALAW, uint8_t, dec_alaw, enc_alaw),
    RAW_CODEC(1, ENCODING_INV_ULAW, uint8_t, dec_inv_ulaw, enc_inv_ulaw),
    RAW_CODEC(1, ENCODING_INV_ALAW, uint8_t, dec_inv_alaw, enc_inv_alaw),
    RAW_CODEC(2, ENCODING_UNSIGNED, uint16_t, dec_u16, enc_u16),
    RAW_CODEC(2, ENCODING_SIGNED, uint16_t, dec_s16, enc_s16),
    RAW_CODEC(4, ENCODING_UNSIGNED, uint32_t, dec_u32, enc_u32),
    RAW_CODEC(4, ENCODING_SIGNED, uint32_t, dec_s32, enc_s32),
    RAW_CODEC(4, ENCODING_FLOAT, uint32_t, dec_f32, enc_f32),
    RAW_CODEC(8, ENCODING_FLOAT, uint64_t, dec_f64, enc_f64),
};

// Records no error itself, so the lookups by size and encoding can return null quietly while
// stream_codec adds the message.
const codec_entry *find_codec(int size, int encoding)
{
    for (const codec_entry &c : codecs)
        if (c.size == size && c.encoding == encoding)
            return &c;
    return nullptr;
}

bool is_raw_size(int size)
{
    return size == 1 || size == 2 || size == 4 || size == 8;
}

// Finds the codec for the stream's current size and encoding, recording
// why there is none.
const codec_entry *stream_codec(sound_stream *s)
{
    if (!is_raw_size(s->info.size)) {
        fail_errno(s, ERR_FORMAT, "Do not support this data size for this handler");
        return nullptr;
    }
    const codec_entry *c = find_codec(s->info.size, s->info.encoding);
    if (!c)
        fail_errno(s, ERR_FORMAT, "Do not support this encoding for this data size");
    return c;
}

// Frees any earlier buffer, so starting twice does not leak. If the allocation fails the pointer
// stays null, which later reads and writes detect and refuse.
int start_buffer(sound_stream *s)
{
    free(s->buffer);
    s->buffer = static_cast<uint8_t *>(malloc(RAW_BUFFER_SIZE));
    if (!s->buffer) {
        fail_errno(s, ERR_NOMEM, "Unable to alloc resources");
        return STATUS_EOF;
    }
    s->buffer_size = RAW_BUFFER_SIZE;
    s->buffer_count = 0;
    s->buffer_pos = 0;
    s->buffer_eof = 0;
    return STATUS_SUCCESS;
}

// Moves the unconverted tail to the front and reads behind it. A short read
// ends the data; one caused by a read error also records why.
void refill(sound_stream *s)
{
    uint32_t tail = s->buffer_count - s->buffer_pos;
    memmove(s->buffer, s->buffer + s->buffer_pos, tail);
    s->buffer_pos = 0;
    size_t want = s->buffer_size - tail;
    // Cleared first so that a value left by an earlier call is not reported as the cause of this
    // read's error.
    errno = 0;
    size_t got = readbuf(s, s->buffer + tail, 1, want);
    s->buffer_count = tail + static_cast<uint32_t>(got);
    if (got < want) {
        s->buffer_eof = 1;
        if (io_error(s)) {
            int number = errno ? errno : -1;
            fail_errno(s, number, "%s", number > 0 ? strerror(number) : PREMATURE_EOF_TEXT);
        }
    }
}

// Empties the buffer even when the write falls short, so those bytes are not tried again. The
// failure stays in buffer_eof, which stops further writes and decides the result of
// kx_rawstopwrite.
void flush(sound_stream *s)
{
    errno = 0;
    if (writebuf(s, s->buffer, 1, s->buffer_pos) < s->buffer_pos) {
        s->buffer_eof = 1;
        record_write_error(s);
    }
    s->buffer_pos = 0;
}

} // namespace

raw_decoder raw_decoder_for(int size, int encoding, bool swap)
{
    const codec_entry *c = find_codec(size, encoding);
    return c ? c->decode[swap] : nullptr;
}

raw_encoder raw_encoder_for(int size, int encoding, bool swap)
{
    const codec_entry *c = find_codec(size, encoding);
    return c ? c->encode[swap] : nullptr;
}

int kx_rawstartread(sound_stream *s)
{
    return start_buffer(s);
}
int kx_rawstartwrite(sound_stream *s)
{
    return start_buffer(s);
}

long kx_rawread(sound_stream *s, audio_sample *buf, long count)
{
    if (count < 0) {
        fail_errno(s, ERR_INVAL, "kx_rawread requires positive sizes");
        return STATUS_EOF;
    }
    const codec_entry *c = stream_codec(s);
    if (!c)
        return STATUS_EOF;
    if (!s->buffer) {
        fail_errno(s, ERR_INVAL, "kx_rawread called before kx_rawstartread");
        return STATUS_EOF;
    }
    raw_decoder decode = c->decode[s->swap ? 1 : 0];
    const uint32_t size = static_cast<uint32_t>(s->info.size);
    const size_t wanted = static_cast<size_t>(count);
    size_t done = 0;
    for (;;) {
        // Counts whole samples only. With 4-byte samples, 10 held bytes give 2, and refill moves
        // the other 2 bytes to the front to be joined by the rest of their sample.
        size_t held = (s->buffer_count - s->buffer_pos) / size;
        size_t n = held < wanted - done ? held : wanted - done;
        decode(buf + done, s->buffer + s->buffer_pos, n);
        s->buffer_pos += static_cast<uint32_t>(n * size);
        done += n;
        // Tested after decoding, because the refill that meets the end of the data may also have
        // brought in samples. Leftover bytes too few for a sample are dropped.
        if (done == wanted || s->buffer_eof)
            break;
        refill(s);
    }
    // Samples obtained before the end are returned as a short count; STATUS_EOF comes only from a
    // call that got none.
    if (done == 0 && s->buffer_eof)
        return STATUS_EOF;
    return static_cast<long>(done);
}

long kx_rawwrite(sound_stream *s, const audio_sample *buf, long count)
{
    if (count < 0) {
        fail_errno(s, ERR_INVAL, "kx_rawwrite requires positive sizes");
        return STATUS_EOF;
    }
    const codec_entry *c = stream_codec(s);
    if (!c)
        return STATUS_EOF;
    if (!s->buffer) {
        fail_errno(s, ERR_INVAL, "kx_rawwrite called before kx_rawstartwrite");
        return STATUS_EOF;
    }
    raw_encoder encode = c->encode[s->swap ? 1 : 0];
    const uint32_t size = static_cast<uint32_t>(s->info.size);
    const size_t wanted = static_cast<size_t>(count);
    size_t done = 0;
    while (done < wanted && !s->buffer_eof) {
        // Flushes only when not even one more sample fits, so room below is at least 1 and each
        // pass makes progress.
        if (s->buffer_pos > s->buffer_size - size) {
            flush(s);
            if (s->buffer_eof)
                break;
        }
        size_t room = (s->buffer_size - s->buffer_pos) / size;
        size_t n = room < wanted - done ? room : wanted - done;
        encode(s->buffer + s->buffer_pos, buf + done, n);
        s->buffer_pos += static_cast<uint32_t>(n * size);
        done += n;
    }
    return static_cast<long>(done);
}

int kx_rawcheck(sound_stream *s)
{
    if (s->info.size == -1 || s->info.encoding == -1)
        return STATUS_SUCCESS;
    return stream_codec(s) ? STATUS_SUCCESS : STATUS_EOF;
}

int kx_rawstopread(sound_stream *s)
{
    free(s->buffer);
    s->buffer = nullptr;
    return STATUS_SUCCESS;
}

int kx_rawstopwrite(sound_stream *s)
{
    // After a failed flush the pending bytes are discarded, as writing them would put them after a
    // gap.
    if (s->buffer && s->buffer_pos > 0 && !s->buffer_eof)
        flush(s);
    free(s->buffer);
    s->buffer = nullptr;
    return s->buffer_eof ? STATUS_EOF : STATUS_SUCCESS;
}

int kx_rawseek(sound_stream *s, uint32_t offset)
{
    // Also protects the division below, since a size of 0 would make the frame length 0.
    if (!is_raw_size(s->info.size)) {
        fail_errno(s, ERR_NOTSUP, "Can't seek this data size");
        return s->error_number;
    }
    int64_t size = s->info.size;
    int64_t frame = size * (s->info.channels > 0 ? s->info.channels : 1);
    int64_t bytes = static_cast<int64_t>(offset) * size;
    // Rounds up to a whole frame so that reading resumes on the first channel: offset 3 in 16-bit
    // stereo is byte 6, which becomes 8.
    bytes = (bytes + frame - 1) / frame * frame;
    s->error_number = io_seek(s, bytes, 0);
    return s->error_number;
}
