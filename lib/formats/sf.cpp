// IRCAM sound files: a 1024-byte header in the byte order of the machine
// that wrote it (magic, machine code, rate as an IEEE single, channels,
// pack mode, then tagged records of which the comment is used), followed by
// 16-bit signed or 32-bit float samples in the same order. The header is
// read and written in the host's order; the byte-order option reverses
// header and data alike.
#include "../codecs/raw.h"
#include "../header.h"
#include "../io.h"
#include "../messages.h"
#include "../stream.h"

#include <cmath>
#include <cstring>

namespace
{

constexpr uint32_t SF_HEADER_SIZE = 1024;
constexpr uint8_t SF_MAGIC[2] = {0x64, 0xA3};
constexpr size_t SF_FIXED_FIELDS = 16;
// Machine codes: the byte order the header and data are in.
constexpr uint8_t SF_MACHINE_LITTLE_ENDIAN = 1;
constexpr uint8_t SF_MACHINE_BIG_ENDIAN = 2;
constexpr uint32_t SF_PACK_SHORT = 2;
constexpr uint32_t SF_PACK_FLOAT = 4;
constexpr uint16_t SF_RECORD_END = 0;
constexpr uint16_t SF_RECORD_COMMENT = 2;
constexpr uint16_t SF_RECORD_HEAD = 4; // code and size
// The longest comment a written header holds with its terminator: the
// fixed fields, the comment record and the end record fill 1024 bytes.
constexpr size_t SF_MAX_COMMENT = SF_HEADER_SIZE - SF_FIXED_FIELDS - 2 * SF_RECORD_HEAD - 1;

struct sf_header {
    uint8_t magic[2];
    float rate;
    int32_t channels;
    uint32_t pack_mode;
    bool has_comment;
    char comment[SF_HEADER_SIZE];
};

// The tagged records after the fixed fields, up to the end record or the
// end of the header; each record's size counts its 4-byte head. The last
// comment found is kept, up to its first line feed.
void read_records(header_reader &r, sf_header &h)
{
    while (r.ok() && r.left() >= SF_RECORD_HEAD) {
        uint16_t code = r.word();
        uint16_t size = r.word();
        if (code == SF_RECORD_END || size < SF_RECORD_HEAD)
            break;
        uint64_t contents = size - SF_RECORD_HEAD;
        if (contents > r.left())
            contents = r.left();
        if (code != SF_RECORD_COMMENT) {
            r.skip(contents);
            continue;
        }
        r.text(h.comment, sizeof h.comment - 1, contents);
        h.comment[strcspn(h.comment, "\n")] = '\0';
        h.has_comment = r.ok();
        if (h.has_comment)
            report("IRCAM comment: %s", h.comment);
    }
}

// Reads the whole header; false when the file ends inside it.
bool read_header(sound_stream *s, sf_header &h)
{
    header_reader r(s, SF_HEADER_SIZE);
    r.on_short("unexpected EOF in SF header");
    r.bytes(h.magic, 2);
    r.skip(2); // machine code, which the byte-order option overrides
    h.rate = r.single();
    h.channels = static_cast<int32_t>(r.dword());
    h.pack_mode = r.dword();
    read_records(r, h);
    // The rest is read, not skipped: a seek past the end of a file succeeds.
    unsigned char rest[SF_HEADER_SIZE];
    r.bytes(rest, static_cast<size_t>(r.left()));
    return r.ok();
}

// Takes the signal from the header's fields; false after recording why they
// cannot be used.
bool apply_signal(sound_stream *s, const sf_header &h)
{
    if (!(h.rate >= 1.0f && h.rate < 4294967296.0f)) {
        fail_errno(s, ERR_RATE, "Soundfile input: invalid sample rate");
        return false;
    }
    s->info.rate = static_cast<uint32_t>(h.rate);
    if (h.pack_mode == SF_PACK_SHORT) {
        s->info.size = SIZE_WORD;
        s->info.encoding = ENCODING_SIGNED;
    } else if (h.pack_mode == SF_PACK_FLOAT) {
        s->info.size = SIZE_DWORD;
        s->info.encoding = ENCODING_FLOAT;
    } else {
        fail_errno(s, ERR_FORMAT, "Soundfile input: unknown format 0x%x\n", h.pack_mode);
        return false;
    }
    // Some writers store -1 for mono.
    int32_t channels = h.channels == -1 ? 1 : h.channels;
    if (channels < 1 || channels > 127) {
        fail_errno(s, ERR_FORMAT, "Soundfile input: unsupported number of channels %d", channels);
        return false;
    }
    s->info.channels = static_cast<int8_t>(channels);
    return true;
}

int sf_startread(sound_stream *s)
{
    sf_header h{};
    if (!read_header(s, h))
        return STATUS_EOF;
    if (memcmp(h.magic, SF_MAGIC, 2) != 0)
        warn("SF %s file: can't read, it is byte-swapped or it is not an IRCAM SoundFile",
             s->filename);
    if (!apply_signal(s, h))
        return STATUS_EOF;
    if (h.has_comment && set_comment(s, h.comment) != 0) {
        fail_errno(s, ERR_NOMEM, "Unable to alloc resources");
        return STATUS_EOF;
    }
    s->length = 0;
    if (s->seekable) {
        int64_t samples = (file_size(s) - SF_HEADER_SIZE) / s->info.size;
        s->length = samples > 0 && samples <= UINT32_MAX ? static_cast<uint32_t>(samples) : 0;
    }
    return kx_rawstartread(s);
}

int sf_seek(sound_stream *s, uint32_t offset)
{
    return seek_frames(s, SF_HEADER_SIZE, offset);
}

// The machine code naming the byte order the header and data are written
// in: the host's, reversed by the byte-order option.
uint8_t machine_code(const sound_stream *s)
{
    bool little = (is_littleendian() != 0) != (s->swap != 0);
    return little ? SF_MACHINE_LITTLE_ENDIAN : SF_MACHINE_BIG_ENDIAN;
}

int write_header(sound_stream *s, uint32_t pack_mode)
{
    const char *comment = s->comment ? s->comment : "";
    size_t length = strnlen(comment, SF_MAX_COMMENT);
    // The record holds the text and its terminator, padded to 4 bytes.
    size_t record_size = (SF_RECORD_HEAD + length + 1 + 3) / 4 * 4;
    header_writer w(s);
    w.bytes(SF_MAGIC, 2);
    w.byte(machine_code(s));
    w.byte(0);
    w.single(static_cast<float>(s->info.rate));
    w.dword(static_cast<uint32_t>(s->info.channels));
    w.dword(pack_mode);
    w.word(SF_RECORD_COMMENT);
    w.word(static_cast<uint16_t>(record_size));
    w.bytes(comment, length);
    w.zeros(record_size - SF_RECORD_HEAD - length);
    w.word(SF_RECORD_END);
    w.word(SF_RECORD_HEAD);
    w.zeros(SF_HEADER_SIZE - SF_FIXED_FIELDS - record_size - SF_RECORD_HEAD);
    return w.status();
}

int sf_startwrite(sound_stream *s)
{
    int result = kx_rawstartwrite(s);
    if (result != 0)
        return result;
    uint32_t pack_mode = SF_PACK_FLOAT;
    if (s->info.size != SIZE_DWORD || s->info.encoding != ENCODING_FLOAT) {
        s->info.size = SIZE_WORD;
        s->info.encoding = ENCODING_SIGNED;
        pack_mode = SF_PACK_SHORT;
    }
    return write_header(s, pack_mode);
}

const char *const sf_names[] = {"sf", nullptr};

} // namespace

extern const format_handler sf_format = {
    .names = sf_names,
    .flags = FORMAT_SEEK,
    .startread = sf_startread,
    .read = kx_rawread,
    .stopread = kx_rawstopread,
    .startwrite = sf_startwrite,
    .write = kx_rawwrite,
    .stopwrite = kx_rawstopwrite,
    .seek = sf_seek,
};
