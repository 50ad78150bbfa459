// Sun/NeXT ".snd" files (and the DEC ".sd\0" variant): a 24-byte header of
// 32-bit words, free info text up to the header size, then the samples.
// Big-endian by definition; files written on little-endian machines with
// the magic word reversed are read too. G.721 and G.723 ADPCM data is
// decoded on reading and never written.
#include "../codecs/g72x.h"
#include "../codecs/raw.h"
#include "../header.h"
#include "../io.h"
#include "../messages.h"
#include "../stream.h"

#include <cstring>

namespace
{

constexpr uint32_t SUN_MAGIC = 0x2E736E64;          // ".snd"
constexpr uint32_t SUN_MAGIC_REVERSED = 0x646E732E; // "dns."
constexpr uint32_t DEC_MAGIC = 0x2E736400;          // ".sd\0"
constexpr uint32_t DEC_MAGIC_REVERSED = 0x0064732E; // "\0ds."
constexpr uint32_t SUN_HEADER_SIZE = 24;
constexpr uint32_t UNKNOWN_DATA_SIZE = 0xFFFFFFFF;
// Info texts longer than this are cut; the rest of the header is skipped.
constexpr uint32_t MAX_INFO_KEPT = 65536;

enum : uint32_t {
    SUN_ULAW = 1,
    SUN_LIN_8 = 2,
    SUN_LIN_16 = 3,
    SUN_FLOAT = 6,
    SUN_G721 = 23,
    SUN_G723_3 = 25,
    SUN_G723_5 = 26,
    SUN_ALAW = 27,
};

using g72x_decoder = int16_t (*)(int code, g72x_state *state);

struct sun_encoding {
    uint32_t code;
    int8_t size;
    int8_t encoding;
    g72x_decoder decoder; // null for data the raw engine reads
    int code_bits;
};

const sun_encoding sun_encodings[] = {
    {SUN_ULAW, SIZE_BYTE, ENCODING_ULAW, nullptr, 0},
    {SUN_LIN_8, SIZE_BYTE, ENCODING_SIGNED, nullptr, 0},
    {SUN_LIN_16, SIZE_WORD, ENCODING_SIGNED, nullptr, 0},
    {SUN_FLOAT, SIZE_DWORD, ENCODING_FLOAT, nullptr, 0},
    {SUN_G721, SIZE_WORD, ENCODING_SIGNED, g721_decode, 4},
    {SUN_G723_3, SIZE_WORD, ENCODING_SIGNED, g723_24_decode, 3},
    {SUN_G723_5, SIZE_WORD, ENCODING_SIGNED, g723_40_decode, 5},
    {SUN_ALAW, SIZE_BYTE, ENCODING_ALAW, nullptr, 0},
};

const sun_encoding *encoding_by_code(uint32_t code)
{
    for (const sun_encoding &e : sun_encodings)
        if (e.code == code)
            return &e;
    return nullptr;
}

// The plain (writable) encoding for a size and encoding, or null.
const sun_encoding *encoding_for_signal(int size, int encoding)
{
    for (const sun_encoding &e : sun_encodings)
        if (!e.decoder && e.size == size && e.encoding == encoding)
            return &e;
    return nullptr;
}

struct au_state {
    int64_t data_offset;
    g72x_decoder decoder;
    g72x_state g72x;
    int code_bits;
    uint32_t accumulator; // codes not yet used, least significant first
    int accumulated_bits;
    uint8_t read_error_returned; // the codes' read error went out with a -1
    uint64_t bytes_written;
};

// The magic word decides the byte order of the rest: a reversed one was
// written on a little-endian machine.
int read_magic(sound_stream *s, header_reader &h)
{
    switch (h.dword()) {
    case SUN_MAGIC:
        report("Found Sun/NeXT magic word");
        return STATUS_SUCCESS;
    case SUN_MAGIC_REVERSED:
        s->swap = !s->swap;
        report("Found inverted Sun/NeXT magic word. Swapping bytes.");
        return STATUS_SUCCESS;
    case DEC_MAGIC:
        report("Found DEC magic word");
        return STATUS_SUCCESS;
    case DEC_MAGIC_REVERSED:
        s->swap = !s->swap;
        report("Found inverted DEC magic word.  Swapping bytes.");
        return STATUS_SUCCESS;
    }
    return h.refuse(ERR_HEADER, "Did not detect valid Sun/NeXT/DEC magic number in header.");
}

int apply_encoding(sound_stream *s, header_reader &h, uint32_t code)
{
    const sun_encoding *e = encoding_by_code(code);
    if (!e) {
        report("encoding: 0x%lx", static_cast<unsigned long>(code));
        return h.fail(ERR_FORMAT,
                      "Unsupported encoding in Sun/NeXT header.\nOnly U-law, signed bytes, signed "
                      "words, ADPCM, and 32-bit floats are supported.");
    }
    s->info.size = e->size;
    s->info.encoding = e->encoding;
    au_state &st = private_area<au_state>(s);
    st.decoder = e->decoder;
    st.code_bits = e->code_bits;
    st.accumulator = 0;
    st.accumulated_bits = 0;
    st.read_error_returned = 0;
    if (e->decoder)
        g72x_state_init(&st.g72x);
    return STATUS_SUCCESS;
}

// The info text between the fixed header and the data: a prefix of at
// most MAX_INFO_KEPT bytes becomes the comment, the rest is skipped.
int read_info(sound_stream *s, header_reader &h, uint32_t header_size)
{
    uint64_t info_size = static_cast<uint64_t>(header_size) - SUN_HEADER_SIZE;
    h.on_short("Unexpected EOF in Sun/NeXT header info.");
    h.comment(info_size, MAX_INFO_KEPT);
    if (!h.ok())
        return STATUS_EOF;
    report("Input file %s: Sun header info: %s", s->filename, s->comment);
    return STATUS_SUCCESS;
}

// Samples in the data: one per code for ADPCM data, else one per stored
// word. An unknown or oversized count gives 0, "unknown".
uint32_t sample_count(sound_stream *s, uint32_t data_size)
{
    if (data_size == UNKNOWN_DATA_SIZE)
        return 0;
    const au_state &st = private_area<au_state>(s);
    uint64_t samples = st.decoder ? static_cast<uint64_t>(data_size) * 8 / st.code_bits
                                  : data_size / static_cast<uint32_t>(s->info.size);
    return samples <= 0xFFFFFFFFu ? static_cast<uint32_t>(samples) : 0;
}

int au_startread(sound_stream *s)
{
    set_file_order(s, file_order::big_endian);
    header_reader h(s);
    if (read_magic(s, h) != 0)
        return STATUS_EOF;
    uint32_t header_size = h.dword();
    // A failed read gives 0, so each check also ends a short header.
    if (header_size < SUN_HEADER_SIZE)
        return h.fail(ERR_HEADER, "Sun/NeXT header size too small.");
    uint32_t data_size = h.dword();
    uint32_t code = h.dword();
    if (!h.ok() || apply_encoding(s, h, code) != 0)
        return STATUS_EOF;
    uint32_t rate = h.dword();
    uint32_t channels = h.dword();
    if (channels == 0 || channels > 127)
        return h.fail(ERR_HEADER, "Sun/NeXT header has an invalid channel count: %lu",
                      static_cast<unsigned long>(channels));
    s->info.rate = rate;
    s->info.channels = static_cast<int8_t>(channels);
    if (header_size > SUN_HEADER_SIZE && read_info(s, h, header_size) != 0)
        return STATUS_EOF;
    s->length = sample_count(s, data_size);
    au_state &st = private_area<au_state>(s);
    st.data_offset = s->seekable ? io_tell(s) : header_size;
    return kx_rawstartread(s);
}

// Refills the staging buffer with the next bytes of ADPCM data; false when
// the file has ended.
bool refill_codes(sound_stream *s)
{
    if (s->buffer_eof)
        return false;
    size_t got = readbuf(s, s->buffer, 1, s->buffer_size);
    s->buffer_pos = 0;
    s->buffer_count = static_cast<uint32_t>(got);
    if (got == 0) {
        s->buffer_eof = 1;
        if (io_error(s))
            fail_errno(s, -1, "%s", PREMATURE_EOF_TEXT);
    }
    return got > 0;
}

template <g72x_decoder Decode, int Bits>
long decode_codes(sound_stream *s, audio_sample *buf, long count)
{
    au_state &st = private_area<au_state>(s);
    uint32_t accumulator = st.accumulator;
    int held = st.accumulated_bits;
    long done = 0;
    while (done < count) {
        if (held < Bits) {
            if (s->buffer_pos == s->buffer_count && !refill_codes(s))
                break;
            accumulator |= static_cast<uint32_t>(s->buffer[s->buffer_pos++]) << held;
            held += 8;
            continue;
        }
        int code = static_cast<int>(accumulator & ((1u << Bits) - 1));
        accumulator >>= Bits;
        held -= Bits;
        uint16_t linear = static_cast<uint16_t>(Decode(code, &st.g72x));
        buf[done++] = static_cast<audio_sample>(static_cast<uint32_t>(linear) << 16);
    }
    st.accumulator = accumulator;
    st.accumulated_bits = held;
    return done;
}

long decode_some(sound_stream *s, audio_sample *buf, long count)
{
    switch (private_area<au_state>(s).code_bits) {
    case 3:
        return decode_codes<g723_24_decode, 3>(s, buf, count);
    case 4:
        return decode_codes<g721_decode, 4>(s, buf, count);
    default:
        return decode_codes<g723_40_decode, 5>(s, buf, count);
    }
}

// The end of the codes is 0, but a read error that ended them (recorded
// by the refill, perhaps in a read that still returned samples) is
// returned once with a -1, so that it is shown.
long end_of_codes(sound_stream *s)
{
    au_state &st = private_area<au_state>(s);
    if (st.read_error_returned)
        s->error_number = 0;
    if (s->error_number == 0)
        return 0;
    st.read_error_returned = 1;
    return STATUS_EOF;
}

long au_read(sound_stream *s, audio_sample *buf, long count)
{
    const au_state &st = private_area<au_state>(s);
    if (!st.decoder)
        return kx_rawread(s, buf, count);
    if (count <= 0)
        return 0;
    long n = decode_some(s, buf, count);
    return n > 0 ? n : end_of_codes(s);
}

int au_seek(sound_stream *s, uint32_t offset)
{
    const au_state &st = private_area<au_state>(s);
    if (st.decoder) {
        fail_errno(s, ERR_NOTSUP, "Sorry, DEC unsupported");
        return ERR_NOTSUP;
    }
    return seek_frames(s, st.data_offset, offset);
}

// Writes the header; the info text is the comment (at least 4 bytes with
// its terminator, zero padded).
int write_header(sound_stream *s, uint32_t data_size)
{
    const sun_encoding *e = encoding_for_signal(s->info.size, s->info.encoding);
    if (!e) {
        report("Unsupported output encoding/size for Sun/NeXT header or .AU format not "
               "specified.");
        report("Only U-law, A-law signed bytes, and signed words are supported.");
        report("Defaulting to 8khz u-law\n");
        s->info.size = SIZE_BYTE;
        s->info.encoding = ENCODING_ULAW;
        s->info.rate = 8000;
        e = encoding_by_code(SUN_ULAW);
    }
    const char *info = s->comment ? s->comment : "";
    uint32_t text_length = static_cast<uint32_t>(strnlen(info, MAX_INFO_KEPT));
    uint32_t stored_length = text_length + 1 < 4 ? 4 : text_length + 1;
    header_writer w(s);
    w.dword(SUN_MAGIC);
    w.dword(SUN_HEADER_SIZE + stored_length);
    w.dword(data_size);
    w.dword(e->code);
    w.dword(s->info.rate);
    w.dword(static_cast<uint32_t>(s->info.channels));
    w.field(info, stored_length);
    return w.status();
}

int au_startwrite(sound_stream *s)
{
    int result = kx_rawstartwrite(s);
    if (result != 0)
        return result;
    set_file_order(s, file_order::big_endian);
    private_area<au_state>(s).bytes_written = 0;
    if (write_header(s, UNKNOWN_DATA_SIZE) != 0) {
        kx_rawstopwrite(s);
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

long au_write(sound_stream *s, const audio_sample *buf, long count)
{
    long written = kx_rawwrite(s, buf, count);
    if (written > 0)
        private_area<au_state>(s).bytes_written +=
            static_cast<uint64_t>(written) * static_cast<uint64_t>(s->info.size);
    return written;
}

int write_final_header(sound_stream *s)
{
    uint64_t bytes = private_area<au_state>(s).bytes_written;
    return write_header(s, bytes < UNKNOWN_DATA_SIZE ? static_cast<uint32_t>(bytes)
                                                     : UNKNOWN_DATA_SIZE);
}

// On a pipe the first header stays: its data size already says "unknown".
int au_stopwrite(sound_stream *s)
{
    int result = kx_rawstopwrite(s);
    if (result != 0 || !s->seekable)
        return result;
    return rewrite_header(s, write_final_header, "Can't rewind output file to rewrite Sun header.");
}

const char *const au_names[] = {"au", "snd", nullptr};

} // namespace

extern const format_handler au_format = {
    .names = au_names,
    .flags = FORMAT_SEEK,
    .startread = au_startread,
    .read = au_read,
    .stopread = kx_rawstopread,
    .startwrite = au_startwrite,
    .write = au_write,
    .stopwrite = au_stopwrite,
    .seek = au_seek,
};
