// Amiga MAUD files: a big-endian IFF "FORM" of type "MAUD" whose "MHDR"
// chunk describes the samples (count, bits, clock and divisor, channels,
// compression) and whose "MDAT" chunk holds them: 8-bit unsigned, A-law or
// u-law, or 16-bit signed, mono or stereo. Other chunks are passed over;
// "ANNO" texts are reported. The header is rewritten with the sample count
// at stop, so writing needs a seekable file.
#include "../codecs/raw.h"
#include "../header.h"
#include "../io.h"
#include "../messages.h"
#include "../stream.h"

#include <cstring>

namespace
{

constexpr uint32_t MHDR_SIZE = 32;
constexpr uint32_t ANNO_SIZE = 30;
// Bytes of the written header before the samples: FORM, MHDR, ANNO and the
// head of MDAT; the FORM length counts all but its own 8.
constexpr uint32_t HEADER_SIZE = 12 + 8 + MHDR_SIZE + 8 + ANNO_SIZE + 8;
// The count the first header claims until the real one is known.
constexpr uint32_t PLACEHOLDER_SAMPLES = 0x7F000000;
// Annotations longer than this keep only their beginning.
constexpr size_t MAX_ANNO_KEPT = 4096;

enum : uint16_t {
    MAUD_NONE = 0,
    MAUD_ALAW = 2,
    MAUD_ULAW = 3,
};

struct maud_encoding {
    uint16_t bits;
    uint16_t uncompressed_bits;
    uint16_t compression;
    int8_t size;
    int8_t encoding;
};

const maud_encoding maud_encodings[] = {
    {8, 8, MAUD_NONE, SIZE_BYTE, ENCODING_UNSIGNED},
    {8, 16, MAUD_ALAW, SIZE_BYTE, ENCODING_ALAW},
    {8, 16, MAUD_ULAW, SIZE_BYTE, ENCODING_ULAW},
    {16, 16, MAUD_NONE, SIZE_WORD, ENCODING_SIGNED},
};

const maud_encoding *encoding_by_fields(uint16_t bits, uint16_t compression)
{
    for (const maud_encoding &e : maud_encodings)
        if (e.bits == bits && e.compression == compression)
            return &e;
    return nullptr;
}

// What an output's signal is stored as: G.711 stays, other 8-bit data
// becomes unsigned, everything else 16-bit signed.
const maud_encoding &encoding_for_output(const signal_info &info)
{
    if (info.encoding == ENCODING_ALAW)
        return maud_encodings[1];
    if (info.encoding == ENCODING_ULAW)
        return maud_encodings[2];
    return info.size == SIZE_BYTE ? maud_encodings[0] : maud_encodings[3];
}

struct maud_state {
    uint64_t samples_written;
};

uint64_t even(uint64_t length)
{
    return length + (length & 1);
}

int read_mhdr(header_reader &r, sound_stream *s, uint32_t length)
{
    if (length != MHDR_SIZE)
        return r.fail(ERR_HEADER, "MAUD: MHDR chunk has bad size");
    r.dword(); // samples; the data is read to its end
    uint16_t bits = r.word();
    r.word(); // bits after decompression
    uint32_t clock = r.dword();
    uint16_t divisor = r.word();
    uint16_t channel_information = r.word();
    uint16_t channels = r.word();
    uint16_t compression = r.word();
    r.skip(12);
    if (!r.ok())
        return STATUS_EOF;
    if (divisor == 0)
        return r.fail(ERR_HEADER, "MAUD: frequency denominator == 0, failed");
    if (channel_information > 1 || channels != channel_information + 1)
        return r.fail(ERR_FORMAT, "MAUD: unsupported number of channels in file");
    const maud_encoding *e = encoding_by_fields(bits, compression);
    if (!e)
        return r.fail(ERR_FORMAT, "MAUD: unsupported compression type detected");
    s->info.rate = clock / divisor;
    s->info.channels = static_cast<int8_t>(channels);
    s->info.size = e->size;
    s->info.encoding = e->encoding;
    set_comment(s, nullptr);
    return STATUS_SUCCESS;
}

// An annotation is reported and dropped.
int read_anno(header_reader &r, uint32_t length)
{
    char text[MAX_ANNO_KEPT + 1];
    r.on_short("MAUD: Unexpected EOF in ANNO header");
    r.text(text, MAX_ANNO_KEPT, even(length));
    r.on_short(nullptr);
    if (!r.ok())
        return STATUS_EOF;
    report("%s", text);
    return STATUS_SUCCESS;
}

// Walks the chunks up to "MDAT", where the samples begin.
int read_chunks(header_reader &r, sound_stream *s)
{
    for (;;) {
        char id[5];
        r.id(id);
        if (!r.ok()) {
            fail_errno(s, ERR_FORMAT, "MAUD: MDAT chunk not found");
            return STATUS_EOF;
        }
        uint32_t length = r.dword();
        if (strcmp(id, "MDAT") == 0)
            return r.status();
        int result = STATUS_SUCCESS;
        if (strcmp(id, "MHDR") == 0)
            result = read_mhdr(r, s, length);
        else if (strcmp(id, "ANNO") == 0)
            result = read_anno(r, length);
        else
            r.skip(even(length));
        if (result != 0 || !r.ok())
            return STATUS_EOF;
    }
}

int maud_startread(sound_stream *s)
{
    set_header_order(s, file_order::big_endian);
    header_reader r(s);
    char id[5];
    r.id(id);
    if (!r.ok() || strcmp(id, "FORM") != 0) {
        fail_errno(s, ERR_HEADER, "MAUD: header does not begin with magic word 'FORM'");
        return STATUS_EOF;
    }
    r.dword(); // FORM length
    r.id(id);
    if (!r.ok() || strcmp(id, "MAUD") != 0) {
        fail_errno(s, ERR_HEADER, "MAUD: 'FORM' chunk does not specify 'MAUD' as type");
        return STATUS_EOF;
    }
    if (read_chunks(r, s) != 0)
        return STATUS_EOF;
    s->swap = sample_swap(s);
    return kx_rawstartread(s);
}

uint32_t clamp32(uint64_t v)
{
    return v < UINT32_MAX ? static_cast<uint32_t>(v) : UINT32_MAX;
}

int write_header_for(sound_stream *s, uint64_t samples)
{
    const maud_encoding &e = encoding_for_output(s->info);
    bool stereo = s->info.channels == 2;
    uint64_t data_bytes = samples * static_cast<uint64_t>(e.size);
    header_writer w(s);
    w.text("FORM");
    w.dword(clamp32(data_bytes + HEADER_SIZE - 8));
    w.text("MAUD");
    w.text("MHDR");
    w.dword(MHDR_SIZE);
    w.dword(clamp32(samples));
    w.word(e.bits);
    w.word(e.uncompressed_bits);
    w.dword(s->info.rate); // clock
    w.word(1);             // divisor
    w.word(stereo ? 1 : 0);
    w.word(stereo ? 2 : 1);
    w.word(e.compression);
    w.zeros(12);
    w.text("ANNO");
    w.dword(ANNO_SIZE);
    w.field("file create by tarnel", ANNO_SIZE, ' ');
    w.text("MDAT");
    w.dword(clamp32(data_bytes));
    return w.status();
}

int write_final_header(sound_stream *s)
{
    return write_header_for(s, private_area<maud_state>(s).samples_written);
}

int maud_startwrite(sound_stream *s)
{
    int result = kx_rawstartwrite(s);
    if (result != 0)
        return result;
    set_header_order(s, file_order::big_endian);
    if (!s->seekable) {
        fail_errno(s, -1, "Output .maud file must be a file, not a pipe");
        return STATUS_EOF;
    }
    if (s->info.channels != 1 && s->info.channels != 2) {
        fail_errno(s, ERR_FORMAT, "MAUD: unsupported number of channels, unable to store");
        return STATUS_EOF;
    }
    const maud_encoding &e = encoding_for_output(s->info);
    s->info.size = e.size;
    s->info.encoding = e.encoding;
    private_area<maud_state>(s).samples_written = 0;
    int header = write_header_for(s, PLACEHOLDER_SAMPLES);
    s->swap = sample_swap(s);
    return header;
}

long maud_write(sound_stream *s, const audio_sample *buf, long count)
{
    long written = kx_rawwrite(s, buf, count);
    if (written > 0)
        private_area<maud_state>(s).samples_written += static_cast<uint64_t>(written);
    return written;
}

int maud_stopwrite(sound_stream *s)
{
    int result = kx_rawstopwrite(s);
    if (result != 0)
        return result;
    set_header_order(s, file_order::big_endian);
    return rewrite_header(s, write_final_header, "can't rewind output file to rewrite MAUD header");
}

const char *const maud_names[] = {"maud", nullptr};

} // namespace

extern const format_handler maud_format = {
    .names = maud_names,
    .flags = 0,
    .startread = maud_startread,
    .read = kx_rawread,
    .stopread = kx_rawstopread,
    .startwrite = maud_startwrite,
    .write = maud_write,
    .stopwrite = maud_stopwrite,
    .seek = format_no_seek,
};
