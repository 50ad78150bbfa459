// Sample files of the Yamaha TX16W sampler: a 32-byte header ("LM8953",
// envelope, rate code, attack and loop lengths whose top bytes carry rate
// markers), then 12-bit mono samples packed two in three bytes. The sampler
// holds at most 262016 samples; longer output is cut there. The header is
// written at stop, and the sizes come from the file, so both directions need
// a seekable file.
#include "../header.h"
#include "../io.h"
#include "../messages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace
{

constexpr uint32_t TXW_HEADER_SIZE = 32;
constexpr uint32_t MAX_SAMPLES = 262016;
// Attack and loop lengths: the loop is at least MIN_LOOP samples, each part
// at most HALF_MEMORY; short sounds are padded to MIN_SOUND samples.
constexpr uint32_t HALF_MEMORY = 131008;
constexpr uint32_t MIN_LOOP = 64;
constexpr uint32_t MIN_SOUND = 128;
constexpr uint32_t FILE_BLOCK = 256;
constexpr uint8_t FORMAT_NOT_LOOPED = 0xC9;
constexpr uint8_t ENVELOPE[6] = {0, 0, 0x7F, 0x7F, 0x7F, 0x7F};
// Pairs of samples packed or unpacked per block.
constexpr size_t BLOCK_PAIRS = 2048;

// The three rates, by code, with the markers added to the top bytes of the
// attack and loop lengths (bit 0 of those bytes is bit 16 of the length).
struct txw_rate {
    uint8_t code;
    uint32_t rate;
    uint8_t attack_marker;
    uint8_t loop_marker;
};

const txw_rate txw_rates[] = {
    {1, 33333, 0x06, 0x52},
    {2, 50000, 0x10, 0x00},
    {3, 16667, 0xF6, 0x52},
};
const txw_rate &DEFAULT_RATE = txw_rates[0];

struct txw_state {
    uint32_t bytes_left;     // reading: data bytes not yet read
    uint32_t samples_stored; // writing: samples kept, at most MAX_SAMPLES
    uint64_t bytes_written;  // writing: header and data
    audio_sample held;       // writing: the first of a pair still to come
    uint8_t has_held;
};

txw_state &state(sound_stream *s)
{
    return private_area<txw_state>(s);
}

// The rate from its code or, for other codes, from the markers.
const txw_rate &rate_of(uint8_t code, uint8_t attack_top, uint8_t loop_top)
{
    for (const txw_rate &r : txw_rates)
        if (r.code == code)
            return r;
    for (const txw_rate &r : txw_rates)
        if ((attack_top & 0xFE) == r.attack_marker && (loop_top & 0xFE) == r.loop_marker)
            return r;
    report("Invalid sample rate identifier found %d", code);
    return DEFAULT_RATE;
}

int txw_startread(sound_stream *s)
{
    if (!s->seekable) {
        fail_errno(s, -1, "txw input file must be a file, not a pipe");
        return STATUS_EOF;
    }
    int64_t size = file_size(s);
    if (size < TXW_HEADER_SIZE) {
        fail_errno(s, ERR_HEADER, "txw input file is shorter than its 32-byte header");
        return STATUS_EOF;
    }
    header_reader r(s, TXW_HEADER_SIZE);
    char filetype[7]; // with the zero byte that follows it
    r.bytes(filetype, sizeof filetype);
    unsigned char unused[9 + 6 + 1];
    r.bytes(unused, sizeof unused); // zeros, envelope, format
    uint8_t code = r.byte();
    unsigned char attack[3], loop[3], tail[2];
    r.bytes(attack, 3);
    r.bytes(loop, 3);
    r.bytes(tail, 2);
    if (!r.ok())
        return STATUS_EOF;
    report("Found header filetype %.6s", filetype);
    if (memcmp(filetype, "LM8953", 7) != 0)
        return r.fail(ERR_HEADER, "Invalid filetype ID in input file header, != LM8953");
    s->info.rate = rate_of(code, attack[2], loop[2]).rate;
    report("Sample rate = %ld", static_cast<long>(s->info.rate));
    s->info.channels = 1;
    s->info.size = SIZE_WORD;
    s->info.encoding = ENCODING_SIGNED;
    uint64_t data = static_cast<uint64_t>(size) - TXW_HEADER_SIZE;
    state(s).bytes_left = data < UINT32_MAX ? static_cast<uint32_t>(data) : UINT32_MAX;
    return STATUS_SUCCESS;
}

// Two 12-bit samples in three bytes: the top 8 bits of a, the low 4 bits of
// a and of b, the top 8 bits of b.
void unpack_pairs(const unsigned char *src, size_t pairs, audio_sample *dest)
{
    for (size_t i = 0; i < pairs; i++, src += 3) {
        uint32_t a = static_cast<uint32_t>(src[0]) << 4 | src[1] >> 4;
        uint32_t b = static_cast<uint32_t>(src[2]) << 4 | (src[1] & 0x0F);
        *dest++ = static_cast<audio_sample>(a << 20);
        *dest++ = static_cast<audio_sample>(b << 20);
    }
}

void pack_pair(audio_sample first, audio_sample second, unsigned char *dest)
{
    uint32_t a = static_cast<uint32_t>(first) >> 20;
    uint32_t b = static_cast<uint32_t>(second) >> 20;
    dest[0] = static_cast<unsigned char>(a >> 4);
    dest[1] = static_cast<unsigned char>((a & 0x0F) << 4 | (b & 0x0F));
    dest[2] = static_cast<unsigned char>(b >> 4);
}

long txw_read(sound_stream *s, audio_sample *buf, long count)
{
    txw_state &st = state(s);
    unsigned char block[3 * BLOCK_PAIRS];
    long done = 0;
    while (count - done >= 2 && st.bytes_left >= 3) {
        size_t pairs = static_cast<size_t>(count - done) / 2;
        pairs = std::min({pairs, static_cast<size_t>(st.bytes_left / 3), BLOCK_PAIRS});
        errno = 0;
        size_t got = readbuf(s, block, 1, 3 * pairs);
        unpack_pairs(block, got / 3, buf + done);
        done += static_cast<long>(got / 3 * 2);
        if (got < 3 * pairs) {
            // The file ended early: what is left of a pair is dropped.
            st.bytes_left = 0;
            if (io_error(s))
                fail_errno(s, errno ? errno : -1, "%s", PREMATURE_EOF_TEXT);
            break;
        }
        st.bytes_left -= static_cast<uint32_t>(3 * pairs);
    }
    return done;
}

int write_bytes(sound_stream *s, const void *bytes, size_t n)
{
    errno = 0;
    if (writebuf(s, bytes, 1, n) != n)
        return record_write_error(s);
    state(s).bytes_written += n;
    return STATUS_SUCCESS;
}

int write_zeros(sound_stream *s, uint64_t n)
{
    static const unsigned char none[FILE_BLOCK] = {};
    for (; n > 0; n -= std::min<uint64_t>(n, sizeof none))
        if (write_bytes(s, none, std::min<uint64_t>(n, sizeof none)) != 0)
            return STATUS_EOF;
    return STATUS_SUCCESS;
}

int txw_startwrite(sound_stream *s)
{
    report("tx16w selected output");
    if (s->info.channels != 1)
        report("tx16w is overriding output format to 1 channel.");
    if (s->info.size != SIZE_WORD || s->info.encoding != ENCODING_SIGNED)
        report("tx16w is overriding output format to size Signed Word format.");
    s->info.channels = 1;
    s->info.size = SIZE_WORD;
    s->info.encoding = ENCODING_SIGNED;
    if (!s->seekable) {
        fail_errno(s, -1, "Output .txw file must be a file, not a pipe");
        return STATUS_EOF;
    }
    txw_state &st = state(s);
    st = txw_state{};
    return write_zeros(s, TXW_HEADER_SIZE);
}

// Keeps samples up to the sampler's limit, the rest is dropped; an odd
// sample waits for its partner in the next call (or for stop).
long txw_write(sound_stream *s, const audio_sample *buf, long count)
{
    txw_state &st = state(s);
    long kept = std::min<long>(count, MAX_SAMPLES - st.samples_stored);
    unsigned char block[3 * BLOCK_PAIRS];
    size_t filled = 0;
    for (long i = 0; i < kept; i++) {
        if (!st.has_held) {
            st.held = buf[i];
            st.has_held = 1;
            continue;
        }
        pack_pair(st.held, buf[i], block + filled);
        st.has_held = 0;
        filled += 3;
        if (filled == sizeof block) {
            if (write_bytes(s, block, filled) != 0)
                return STATUS_EOF;
            filled = 0;
        }
    }
    if (filled > 0 && write_bytes(s, block, filled) != 0)
        return STATUS_EOF;
    st.samples_stored += static_cast<uint32_t>(kept);
    return count;
}

struct loop_lengths {
    uint32_t attack;
    uint32_t loop;
};

// The sound plays its attack once and repeats its loop: the whole of
// shorter sounds but the last MIN_LOOP samples is attack.
loop_lengths lengths_for(uint32_t samples)
{
    if (samples >= MAX_SAMPLES)
        return {HALF_MEMORY, HALF_MEMORY};
    if (samples >= HALF_MEMORY) {
        if (samples - HALF_MEMORY < MIN_LOOP)
            return {HALF_MEMORY - MIN_LOOP, samples - (HALF_MEMORY - MIN_LOOP)};
        return {HALF_MEMORY, samples - HALF_MEMORY};
    }
    if (samples >= MIN_SOUND)
        return {samples - MIN_LOOP, MIN_LOOP};
    return {MIN_LOOP, MIN_LOOP};
}

const txw_rate &rate_for_output(uint32_t rate)
{
    if (rate < 24000)
        return txw_rates[2];
    if (rate < 41000)
        return txw_rates[0];
    return txw_rates[1];
}

void write_length(header_writer &w, uint32_t length, uint8_t marker)
{
    w.byte(static_cast<uint8_t>(length));
    w.byte(static_cast<uint8_t>(length >> 8));
    w.byte(static_cast<uint8_t>(((length >> 16) & 1) + marker));
}

int write_header(sound_stream *s)
{
    loop_lengths l = lengths_for(state(s).samples_stored);
    const txw_rate &rate = rate_for_output(s->info.rate);
    header_writer w(s);
    w.text("LM8953");
    w.zeros(10);
    w.bytes(ENVELOPE, sizeof ENVELOPE);
    w.byte(FORMAT_NOT_LOOPED);
    w.byte(rate.code);
    write_length(w, l.attack, rate.attack_marker);
    write_length(w, l.loop, rate.loop_marker);
    w.zeros(2);
    return w.status();
}

int txw_stopwrite(sound_stream *s)
{
    report("tx16w:output finished");
    txw_state &st = state(s);
    if (st.has_held) {
        unsigned char pair[3];
        pack_pair(st.held, 0, pair);
        st.has_held = 0;
        if (write_bytes(s, pair, sizeof pair) != 0)
            return STATUS_EOF;
    }
    if (st.samples_stored >= MAX_SAMPLES)
        warn("Sound too large for TX16W. Truncating, Loop Off\n");
    // Three bytes for each sample short of the shortest sound, then whole
    // blocks of the sampler's memory.
    if (st.samples_stored < MIN_SOUND && write_zeros(s, 3 * (MIN_SOUND - st.samples_stored)) != 0)
        return STATUS_EOF;
    if (write_zeros(s, (FILE_BLOCK - st.bytes_written % FILE_BLOCK) % FILE_BLOCK) != 0)
        return STATUS_EOF;
    return rewrite_header(s, write_header, "Can't rewind output file to rewrite TX16W header");
}

const char *const txw_names[] = {"txw", nullptr};

} // namespace

extern const format_handler txw_format = {
    .names = txw_names,
    .flags = 0,
    .startread = txw_startread,
    .read = txw_read,
    .stopread = format_nothing,
    .startwrite = txw_startwrite,
    .write = txw_write,
    .stopwrite = txw_stopwrite,
    .seek = format_no_seek,
};
