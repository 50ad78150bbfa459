// The 8-bit unsigned mono sound files of old PC sound tools, little-endian:
// a short form with an 8-byte header (first byte 0, then the rate) and a
// long form with a 124-byte header beginning with "SOUND" (sample counts,
// rate and a 96-byte text). Both are read; the long form is written.
#include "../codecs/raw.h"
#include "../header.h"
#include "../io.h"
#include "../messages.h"

#include <cstdio>
#include <cstring>

namespace
{

constexpr int64_t SHORT_HEADER_SIZE = 8;
constexpr int64_t LONG_HEADER_SIZE = 124;
constexpr size_t TEXT_SIZE = 96;
// The rates the short form is known to hold; anything else is taken for
// another kind of file.
constexpr uint16_t SHORT_RATE_MIN = 4000;
constexpr uint16_t SHORT_RATE_MAX = 25000;
constexpr uint32_t LONG_RATE_MAX = 0xFFFF;

struct sndt_state {
    int64_t data_offset;
    uint64_t samples_written;
};

// The short form: the rate, then 4 bytes of no known use.
int read_short_header(header_reader &r, sound_stream *s)
{
    uint16_t rate = r.word();
    if (!r.ok())
        return STATUS_EOF;
    if (rate < SHORT_RATE_MIN || rate > SHORT_RATE_MAX)
        return r.fail(ERR_FORMAT, "SND: sample rate out of range");
    r.skip(4);
    s->info.rate = rate;
    return r.status();
}

// The long form after its first 2 bytes: "SOUND" 0x1A, counts, the rate and
// the text, which is reported. The data starts after the whole text field.
int read_long_header(header_reader &r, sound_stream *s, const char first[2])
{
    char magic[8];
    memcpy(magic, first, 2);
    r.bytes(magic + 2, 6);
    if (!r.ok())
        return STATUS_EOF;
    if (memcmp(magic, "SOUND", 5) != 0)
        return r.fail(ERR_FORMAT, "SND: unrecognized SND format");
    r.skip(12); // sample count, 0, sample count
    s->info.rate = r.word();
    r.skip(6);
    // Read, not skipped: a seek past the end of a file succeeds.
    char text[TEXT_SIZE + 1];
    r.bytes(text, TEXT_SIZE);
    text[TEXT_SIZE] = '\0';
    if (!r.ok()) {
        // The header's own number replaces that of the short read.
        fail_errno(s, ERR_HEADER, "SND: unexpected EOF in SND header");
        return STATUS_EOF;
    }
    report("%s", text);
    return STATUS_SUCCESS;
}

int sndt_startread(sound_stream *s)
{
    set_file_order(s, file_order::little_endian);
    header_reader r(s);
    r.on_short("SND: unexpected EOF");
    char first[2];
    r.bytes(first, 2);
    if (!r.ok())
        return STATUS_EOF;
    bool short_form = first[0] == 0;
    if ((short_form ? read_short_header(r, s) : read_long_header(r, s, first)) != 0)
        return STATUS_EOF;
    s->info.channels = 1;
    s->info.encoding = ENCODING_UNSIGNED;
    s->info.size = SIZE_BYTE;
    int64_t data_offset = short_form ? SHORT_HEADER_SIZE : LONG_HEADER_SIZE;
    private_area<sndt_state>(s).data_offset = data_offset;
    // A pipe has no size to count from.
    int64_t size = s->seekable ? file_size(s) : 0;
    int64_t samples = size - data_offset;
    s->length = samples > 0 && samples <= UINT32_MAX ? static_cast<uint32_t>(samples) : 0;
    return kx_rawstartread(s);
}

int sndt_seek(sound_stream *s, uint32_t offset)
{
    return seek_frames(s, private_area<sndt_state>(s).data_offset, offset);
}

int write_header(sound_stream *s)
{
    uint64_t written = private_area<sndt_state>(s).samples_written;
    uint32_t samples = written < UINT32_MAX ? static_cast<uint32_t>(written) : UINT32_MAX;
    char text[TEXT_SIZE];
    snprintf(text, sizeof text, "%.62s - File created by tarnel", s->filename);
    header_writer w(s);
    w.text("SOUND");
    w.byte(0x1A);
    w.word(0);
    w.dword(samples);
    w.dword(0);
    w.dword(samples);
    w.word(static_cast<uint16_t>(s->info.rate));
    w.word(0);
    w.word(10);
    w.word(4);
    w.field(text, TEXT_SIZE);
    return w.status();
}

int sndt_startwrite(sound_stream *s)
{
    if (s->info.rate > LONG_RATE_MAX) {
        fail_errno(s, ERR_RATE, "SND: sample rate out of range");
        return STATUS_EOF;
    }
    int result = kx_rawstartwrite(s);
    if (result != 0)
        return result;
    set_file_order(s, file_order::little_endian);
    s->info.channels = 1;
    s->info.encoding = ENCODING_UNSIGNED;
    s->info.size = SIZE_BYTE;
    sndt_state &st = private_area<sndt_state>(s);
    st.data_offset = LONG_HEADER_SIZE;
    st.samples_written = 0;
    return write_header(s);
}

long sndt_write(sound_stream *s, const audio_sample *buf, long count)
{
    long written = kx_rawwrite(s, buf, count);
    if (written > 0)
        private_area<sndt_state>(s).samples_written += static_cast<uint64_t>(written);
    return written;
}

int sndt_stopwrite(sound_stream *s)
{
    int result = kx_rawstopwrite(s);
    if (result != 0)
        return result;
    return rewrite_header(s, write_header, "can't rewind output file to rewrite SND header");
}

const char *const sndt_names[] = {"sndt", nullptr};

} // namespace

extern const format_handler sndt_format = {
    .names = sndt_names,
    .flags = FORMAT_SEEK,
    .startread = sndt_startread,
    .read = kx_rawread,
    .stopread = kx_rawstopread,
    .startwrite = sndt_startwrite,
    .write = sndt_write,
    .stopwrite = sndt_stopwrite,
    .seek = sndt_seek,
};
