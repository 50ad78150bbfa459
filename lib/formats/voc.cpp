// Creative Voice files: a file header, then typed blocks (sound data,
// continuations, silence, markers, text, repeat loops, extended rate
// information, typed sound data) up to a terminator block. All numbers are
// little-endian; the byte-swap option swaps only 16-bit samples. Reading takes 8-bit unsigned and
// signed, A-law, u-law and 16-bit data and turns silence blocks into zero samples; writing stores
// one sound-data block, continued in type 2 blocks past its 24-bit length.
#include "../codecs/raw.h"
#include "../header.h"
#include "../io.h"
#include "../messages.h"

#include <cerrno>
#include <cstring>

namespace
{

constexpr char VOC_MAGIC[] = "Creative Voice File"; // then the byte 0x1A
constexpr size_t VOC_MAGIC_LENGTH = 19;
constexpr uint16_t VOC_FIRST_BLOCK = 26;
constexpr uint16_t VOC_VERSION = 0x010A;
constexpr uint16_t VOC_CHECK = 0x1129;
// The header bytes read before the offset of the first block.
constexpr uint16_t VOC_FIXED_HEADER = 22;
constexpr uint32_t MAX_BLOCK_LENGTH = 0xFFFFFF;
constexpr uint8_t MAX_CHANNELS = 127;

enum : uint8_t {
    BLOCK_TERMINATOR = 0,
    BLOCK_SOUND = 1,
    BLOCK_CONTINUATION = 2,
    BLOCK_SILENCE = 3,
    BLOCK_MARKER = 4,
    BLOCK_TEXT = 5,
    BLOCK_LOOP = 6,
    BLOCK_LOOP_END = 7,
    BLOCK_EXTENDED = 8,
    BLOCK_TYPED_SOUND = 9,
};

// Bytes of the fields that open a block's body, before its samples.
constexpr uint32_t SOUND_FIELDS = 2;
constexpr uint32_t SILENCE_FIELDS = 3;
constexpr uint32_t MARKER_FIELDS = 2;
constexpr uint32_t EXTENDED_FIELDS = 4;
constexpr uint32_t TYPED_FIELDS = 12;

enum : uint16_t {
    FORMAT_UNSIGNED = 0,
    FORMAT_ADPCM4 = 1,
    FORMAT_ADPCM3 = 2,
    FORMAT_ADPCM2 = 3,
    FORMAT_SIGNED = 4,
    FORMAT_ALAW = 6,
    FORMAT_ULAW = 7,
    FORMAT_ADPCM4A = 0x200,
};

// 8-bit rates whose time constant 256 - 1000000 / rate fits its byte.
constexpr uint32_t MIN_CONSTANT_RATE = 3922;
constexpr uint32_t MAX_CONSTANT_RATE = 1000000;

// What set the file's rate code: a time constant of a type 1 or 3 block,
// the 16-bit constant of a type 8 block, or the rate of a type 9 block.
enum class code_source : uint8_t { none, time_constant, extended, typed };

struct voc_state {
    // Reading: bytes (or silence samples) left in the current block.
    uint32_t block_left;
    int64_t rate_code; // -1 until a block sets it
    code_source source;
    bool silent;
    bool extended; // a type 8 block describes the next type 1 block
    bool failed;   // a block header was refused; the data ends there
    uint16_t format;
    uint8_t size;
    uint8_t channels;
    // Writing.
    int64_t length_pos; // the current block's length field; 0 before any
    uint32_t block_fields;
    uint32_t block_bytes;
    uint32_t block_capacity;
    uint64_t samples_written;
};

voc_state &state(sound_stream *s)
{
    return private_area<voc_state>(s);
}

uint32_t read_length24(header_reader &h)
{
    uint8_t b[3];
    h.bytes(b, 3);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16;
}

void write_length24(header_writer &w, uint32_t length)
{
    const uint8_t b[3] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                          static_cast<uint8_t>(length >> 16)};
    w.bytes(b, 3);
}

// A block's body must hold the fields its type begins with.
int check_fields(sound_stream *s, header_reader &h, uint32_t length, uint32_t fields)
{
    if (length < fields)
        return h.fail(ERR_HEADER, "File %s: VOC block too short", s->filename);
    return STATUS_SUCCESS;
}

// A rate code from a block: it must not be zero and must agree with the
// code already set.
int take_rate_code(sound_stream *s, header_reader &h, int64_t code, code_source source)
{
    voc_state &st = state(s);
    if (code == 0)
        return h.fail(ERR_FORMAT, "File %s: Sample rate is zero?", s->filename);
    if (st.rate_code != -1 && st.rate_code != code)
        return h.fail(ERR_FORMAT, "File %s: sample rate codes differ: %d != %d", s->filename,
                      static_cast<int>(st.rate_code), static_cast<int>(code));
    st.rate_code = code;
    st.source = source;
    return STATUS_SUCCESS;
}

int check_pack(sound_stream *s, header_reader &h, uint8_t pack)
{
    if (pack != 0)
        return h.fail(ERR_FORMAT, "File %s: only interpret 8-bit data!", s->filename);
    return STATUS_SUCCESS;
}

int read_sound_block(sound_stream *s, header_reader &h, uint32_t length)
{
    voc_state &st = state(s);
    if (check_fields(s, h, length, SOUND_FIELDS) != 0)
        return STATUS_EOF;
    uint8_t constant = h.byte();
    if (!h.ok())
        return STATUS_EOF;
    if (!st.extended) {
        if (take_rate_code(s, h, constant, code_source::time_constant) != 0)
            return STATUS_EOF;
        s->info.rate = 1000000 / (256 - constant);
        st.channels = 1;
    }
    if (check_pack(s, h, h.byte()) != 0 || !h.ok())
        return STATUS_EOF;
    st.extended = false;
    st.format = FORMAT_UNSIGNED;
    st.size = SIZE_BYTE;
    st.block_left = length - SOUND_FIELDS;
    return STATUS_SUCCESS;
}

// Silence at another rate than the data's is rescaled to the data's rate:
// by the time constants when both are type 1 constants, else by the rates.
uint64_t rescaled_silence(sound_stream *s, uint64_t samples, uint8_t constant)
{
    const voc_state &st = state(s);
    if (st.source == code_source::time_constant)
        return samples * (256 - constant) / static_cast<uint64_t>(256 - st.rate_code);
    uint64_t silence_rate = 1000000 / (256 - constant);
    return samples * s->info.rate / silence_rate;
}

int read_silence_block(sound_stream *s, header_reader &h, uint32_t length)
{
    voc_state &st = state(s);
    if (check_fields(s, h, length, SILENCE_FIELDS) != 0)
        return STATUS_EOF;
    uint64_t samples = h.word();
    uint8_t constant = h.byte();
    if (!h.ok())
        return STATUS_EOF;
    if (constant == 0)
        return h.fail(ERR_FORMAT, "File %s: Silence sample rate is zero", s->filename);
    if (st.rate_code == -1) {
        st.rate_code = constant;
        st.source = code_source::time_constant;
        s->info.rate = 1000000 / (256 - constant);
    } else if (st.source != code_source::time_constant || st.rate_code != constant) {
        samples = rescaled_silence(s, samples, constant);
    }
    h.skip(length - SILENCE_FIELDS);
    st.silent = true;
    st.block_left = samples < UINT32_MAX ? static_cast<uint32_t>(samples) : UINT32_MAX;
    return h.status();
}

void show_text(header_reader &h, uint32_t length)
{
    if (!verbose) {
        h.skip(length);
        return;
    }
    char piece[512];
    while (length > 0 && h.ok()) {
        uint32_t n = length < sizeof piece ? length : sizeof piece;
        h.bytes(piece, n);
        for (uint32_t i = 0; i < n && h.ok(); i++)
            if (piece[i] != '\0' && piece[i] != '\r')
                fputc(piece[i], stderr);
        length -= n;
    }
}

int read_extended_block(sound_stream *s, header_reader &h, uint32_t length)
{
    voc_state &st = state(s);
    if (check_fields(s, h, length, EXTENDED_FIELDS) != 0)
        return STATUS_EOF;
    st.extended = true;
    uint16_t constant = h.word();
    if (!h.ok() || take_rate_code(s, h, constant, code_source::extended) != 0)
        return STATUS_EOF;
    if (check_pack(s, h, h.byte()) != 0)
        return STATUS_EOF;
    uint8_t mode = h.byte();
    h.skip(length - EXTENDED_FIELDS);
    if (!h.ok())
        return STATUS_EOF;
    st.channels = mode != 0 ? 2 : 1;
    s->info.rate = 256000000 / (65536 - constant) / st.channels;
    return STATUS_SUCCESS;
}

int read_typed_block(sound_stream *s, header_reader &h, uint32_t length)
{
    voc_state &st = state(s);
    if (check_fields(s, h, length, TYPED_FIELDS) != 0)
        return STATUS_EOF;
    uint32_t rate = h.dword();
    if (!h.ok() || take_rate_code(s, h, rate, code_source::typed) != 0)
        return STATUS_EOF;
    s->info.rate = rate;
    uint8_t bits = h.byte();
    if (bits != 8 && bits != 16)
        return h.fail(ERR_FORMAT, "Don't understand size %d", bits);
    st.size = bits == 8 ? SIZE_BYTE : SIZE_WORD;
    // The stream keeps a channel count of 1 to 127: 128 and above would
    // turn negative (255 into -1, which reads as "not given").
    st.channels = h.byte();
    if (h.ok() && (st.channels < 1 || st.channels > MAX_CHANNELS))
        return h.fail(ERR_FORMAT, "File %s: VOC channel count %d is invalid", s->filename,
                      st.channels);
    st.format = h.word();
    h.skip(4);
    st.block_left = length - TYPED_FIELDS;
    return h.status();
}

// Reads block headers up to the next block with samples (or silence) in
// it. STATUS_EOF at the end of the data, or on a failure it has recorded.
int next_block(sound_stream *s)
{
    voc_state &st = state(s);
    st.silent = false;
    st.block_left = 0;
    while (st.block_left == 0) {
        uint8_t type;
        if (readbuf(s, &type, 1, 1) != 1 || type == BLOCK_TERMINATOR)
            return STATUS_EOF;
        header_reader h(s);
        uint32_t length = read_length24(h);
        if (!h.ok())
            return STATUS_EOF;
        int result = STATUS_SUCCESS;
        switch (type) {
        case BLOCK_SOUND:
            result = read_sound_block(s, h, length);
            break;
        case BLOCK_CONTINUATION:
            st.block_left = length;
            break;
        case BLOCK_SILENCE:
            result = read_silence_block(s, h, length);
            break;
        case BLOCK_MARKER:
            if (check_fields(s, h, length, MARKER_FIELDS) == 0)
                h.skip(length);
            result = h.status();
            break;
        case BLOCK_TEXT:
            show_text(h, length);
            result = h.status();
            break;
        case BLOCK_LOOP:
        case BLOCK_LOOP_END:
            report("File %s: skipping repeat loop", s->filename);
            h.skip(length);
            result = h.status();
            break;
        case BLOCK_EXTENDED:
            result = read_extended_block(s, h, length);
            break;
        case BLOCK_TYPED_SOUND:
            result = read_typed_block(s, h, length);
            break;
        default:
            report("File %s: skipping unknown block code %d", s->filename, type);
            h.skip(length);
            result = h.status();
            break;
        }
        if (result != STATUS_SUCCESS)
            return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

void describe_encoding(sound_stream *s, uint16_t format)
{
    switch (format) {
    case FORMAT_UNSIGNED:
        s->info.encoding = ENCODING_UNSIGNED;
        break;
    case FORMAT_SIGNED:
        s->info.encoding = ENCODING_SIGNED;
        break;
    case FORMAT_ALAW:
        s->info.encoding = ENCODING_ALAW;
        break;
    case FORMAT_ULAW:
        s->info.encoding = ENCODING_ULAW;
        break;
    case FORMAT_ADPCM4:
        warn("Unsupported VOC format CRLADPCM4 %d", format);
        break;
    case FORMAT_ADPCM3:
        warn("Unsupported VOC format CRLADPCM3 %d", format);
        break;
    case FORMAT_ADPCM2:
        warn("Unsupported VOC format CRLADPCM2 %d", format);
        break;
    case FORMAT_ADPCM4A:
        warn("Unsupported VOC format CRLADPCM4A %d", format);
        break;
    default:
        warn("Unknown VOC format %d", format);
        break;
    }
}

int voc_startread(sound_stream *s)
{
    set_header_order(s, file_order::little_endian);
    header_reader h(s);
    h.on_short("unexpected EOF in VOC header");
    char magic[20];
    h.bytes(magic, sizeof magic);
    if (!h.ok())
        return STATUS_EOF;
    if (memcmp(magic, VOC_MAGIC, VOC_MAGIC_LENGTH) != 0)
        return h.fail(ERR_HEADER, "VOC file header incorrect");
    uint16_t first_block = h.word();
    if (h.ok() && first_block < VOC_FIXED_HEADER)
        return h.fail(ERR_HEADER, "VOC file header incorrect");
    h.skip(first_block - VOC_FIXED_HEADER);
    if (!h.ok())
        return STATUS_EOF;

    voc_state &st = state(s);
    st = voc_state{};
    st.rate_code = -1;
    st.size = SIZE_BYTE;
    st.channels = 1;
    s->error_number = 0;
    if (next_block(s) != 0) {
        if (s->error_number == 0)
            fail_errno(s, -1, "Input .voc file had no sound!");
        return STATUS_EOF;
    }
    if (st.rate_code == -1) {
        fail_errno(s, -1, "Input .voc file had no sound!");
        return STATUS_EOF;
    }
    s->info.size = static_cast<int8_t>(st.size);
    describe_encoding(s, st.format);
    if (s->info.channels == -1)
        s->info.channels = static_cast<int8_t>(st.channels);
    return STATUS_SUCCESS;
}

// 16-bit words are signed; bytes by the block's format.
raw_decoder block_decoder(const voc_state &st, bool swap)
{
    if (st.size == SIZE_WORD)
        return raw_decoder_for(SIZE_WORD, ENCODING_SIGNED, swap);
    int encoding = st.format == FORMAT_SIGNED ? ENCODING_SIGNED
                   : st.format == FORMAT_ALAW ? ENCODING_ALAW
                   : st.format == FORMAT_ULAW ? ENCODING_ULAW
                                              : ENCODING_UNSIGNED;
    return raw_decoder_for(SIZE_BYTE, encoding, false);
}

long voc_read(sound_stream *s, audio_sample *buf, long count)
{
    voc_state &st = state(s);
    if (st.failed)
        return STATUS_EOF;
    uint8_t bytes[8192];
    long done = 0;
    while (done < count) {
        if (st.block_left == 0) {
            s->error_number = 0;
            if (next_block(s) != 0) {
                // A refused block ends the data: what came before it is
                // returned, and the next call reports the failure.
                st.failed = s->error_number != 0;
                if (st.failed && done == 0)
                    return STATUS_EOF;
                break;
            }
        }
        size_t wanted = static_cast<size_t>(count - done);
        if (st.silent) {
            size_t n = wanted < st.block_left ? wanted : st.block_left;
            memset(buf + done, 0, n * sizeof *buf);
            st.block_left -= static_cast<uint32_t>(n);
            done += static_cast<long>(n);
            continue;
        }
        if (st.block_left < st.size) {
            // An odd byte at the end of a block of 16-bit words.
            header_reader h(s);
            h.skip(st.block_left);
            st.block_left = 0;
            if (!h.ok())
                break;
            continue;
        }
        size_t n = st.block_left / st.size;
        n = n < wanted ? n : wanted;
        n = n < sizeof bytes / st.size ? n : sizeof bytes / st.size;
        size_t got = readbuf(s, bytes, st.size, n);
        block_decoder(st, sample_swap(s))(buf + done, bytes, got);
        done += static_cast<long>(got);
        st.block_left -= static_cast<uint32_t>(got * st.size);
        if (got < n) {
            warn("VOC input: short file");
            st.block_left = 0;
            break;
        }
    }
    return done;
}

// ---- Writing

uint32_t frame_bytes(const sound_stream *s)
{
    return static_cast<uint32_t>(s->info.size) * static_cast<uint32_t>(s->info.channels);
}

// The data bytes a block of the given fields can hold, in whole frames.
uint32_t block_capacity(const sound_stream *s, uint32_t fields)
{
    uint32_t frame = frame_bytes(s);
    return (MAX_BLOCK_LENGTH - fields) / frame * frame;
}

// 8-bit mono or stereo data at a rate a time constant can express goes into
// a type 1 block (after a type 8 block for stereo); all else into type 9.
bool needs_typed_block(const sound_stream *s)
{
    return s->info.size != SIZE_BYTE || s->info.channels > 2 || s->info.rate < MIN_CONSTANT_RATE ||
           s->info.rate > MAX_CONSTANT_RATE;
}

void write_block_header(header_writer &w, uint8_t type, uint32_t length)
{
    w.byte(type);
    write_length24(w, length);
}

// Writes the header of the data block before the first sample.
int begin_data(sound_stream *s)
{
    voc_state &st = state(s);
    int64_t pos = io_tell(s);
    if (pos < 0)
        return record_write_error(s);
    header_writer w(s);
    if (needs_typed_block(s)) {
        write_block_header(w, BLOCK_TYPED_SOUND, 0);
        w.dword(s->info.rate);
        w.byte(s->info.size == SIZE_BYTE ? 8 : 16);
        w.byte(static_cast<uint8_t>(s->info.channels));
        w.word(s->info.size == SIZE_BYTE ? FORMAT_UNSIGNED : FORMAT_SIGNED);
        w.zeros(4);
        st.block_fields = TYPED_FIELDS;
    } else {
        if (s->info.channels == 2) {
            write_block_header(w, BLOCK_EXTENDED, EXTENDED_FIELDS);
            // The exact quotients, truncated once (11025 Hz: 165, not 166).
            w.word(static_cast<uint16_t>(65536.0 - 256000000.0 / (2.0 * s->info.rate)));
            w.byte(0);
            w.byte(1);
            pos += 1 + 3 + EXTENDED_FIELDS;
        }
        write_block_header(w, BLOCK_SOUND, 0);
        w.byte(static_cast<uint8_t>(256.0 - 1000000.0 / s->info.rate));
        w.byte(0);
        st.block_fields = SOUND_FIELDS;
    }
    st.length_pos = pos + 1;
    st.block_bytes = 0;
    st.block_capacity = block_capacity(s, st.block_fields);
    return w.status();
}

int write_block_length(sound_stream *s)
{
    voc_state &st = state(s);
    if (io_seek(s, st.length_pos, 0) != 0)
        return STATUS_EOF;
    header_writer w(s);
    write_length24(w, st.block_fields + st.block_bytes);
    return w.status();
}

// Closes a full block with its length and opens a type 2 block after it.
int continue_data(sound_stream *s)
{
    voc_state &st = state(s);
    if (write_block_length(s) != 0 || io_seek(s, 0, 2) != 0)
        return STATUS_EOF;
    int64_t pos = io_tell(s);
    if (pos < 0)
        return record_write_error(s);
    header_writer w(s);
    write_block_header(w, BLOCK_CONTINUATION, 0);
    st.length_pos = pos + 1;
    st.block_fields = 0;
    st.block_bytes = 0;
    st.block_capacity = block_capacity(s, 0);
    return w.status();
}

int voc_startwrite(sound_stream *s)
{
    if (!s->seekable) {
        fail_errno(s, -1, "Output .voc file must be a file, not a pipe");
        return STATUS_EOF;
    }
    set_header_order(s, file_order::little_endian);
    header_writer w(s);
    w.bytes(VOC_MAGIC, VOC_MAGIC_LENGTH);
    w.byte(0x1A);
    w.word(VOC_FIRST_BLOCK);
    w.word(VOC_VERSION);
    w.word(VOC_CHECK);
    if (!w.ok())
        return STATUS_EOF;
    if (s->info.size == SIZE_BYTE) {
        s->info.encoding = ENCODING_UNSIGNED;
    } else {
        s->info.size = SIZE_WORD;
        s->info.encoding = ENCODING_SIGNED;
    }
    if (s->info.channels == -1)
        s->info.channels = 1;
    state(s) = voc_state{};
    return STATUS_SUCCESS;
}

long voc_write(sound_stream *s, const audio_sample *buf, long count)
{
    voc_state &st = state(s);
    if (count <= 0)
        return 0;
    if (st.length_pos == 0 && begin_data(s) != 0)
        return STATUS_EOF;
    raw_encoder encode = raw_encoder_for(s->info.size, s->info.encoding, sample_swap(s));
    const uint32_t size = static_cast<uint32_t>(s->info.size);
    uint8_t bytes[8192];
    long done = 0;
    while (done < count) {
        if (st.block_bytes + size > st.block_capacity && continue_data(s) != 0)
            return STATUS_EOF;
        size_t n = (st.block_capacity - st.block_bytes) / size;
        n = n < static_cast<size_t>(count - done) ? n : static_cast<size_t>(count - done);
        n = n < sizeof bytes / size ? n : sizeof bytes / size;
        encode(bytes, buf + done, n);
        errno = 0;
        if (writebuf(s, bytes, size, n) != n)
            return record_write_error(s);
        st.block_bytes += static_cast<uint32_t>(n * size);
        done += static_cast<long>(n);
    }
    st.samples_written += static_cast<uint64_t>(count);
    return count;
}

int voc_stopwrite(sound_stream *s)
{
    header_writer w(s);
    w.byte(BLOCK_TERMINATOR);
    if (!w.ok())
        return STATUS_EOF;
    if (state(s).length_pos != 0 && write_block_length(s) != 0)
        return STATUS_EOF;
    return STATUS_SUCCESS;
}

const char *const voc_names[] = {"voc", nullptr};

} // namespace

extern const format_handler voc_format = {
    .names = voc_names,
    .flags = 0,
    .startread = voc_startread,
    .read = voc_read,
    .stopread = format_nothing,
    .startwrite = voc_startwrite,
    .write = voc_write,
    .stopwrite = voc_stopwrite,
    .seek = format_no_seek,
};
