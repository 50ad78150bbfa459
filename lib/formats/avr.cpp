// Audio Visual Research ".avr" sample files of the Atari and Macintosh: a
// 128-byte big-endian header beginning with "2BIT", then 8- or 16-bit,
// signed or unsigned, mono or stereo samples. The header's frame count is
// filled in when the output is closed, so writing needs a seekable file.
#include "../codecs/raw.h"
#include "../header.h"
#include "../io.h"
#include "../messages.h"

#include <cstring>
#include <initializer_list>

namespace
{

constexpr uint32_t AVR_HEADER_SIZE = 128;
constexpr uint16_t AVR_TRUE = 0xFFFF;
// Only the low 24 bits of the rate field are the rate; some writers keep
// flags in the top byte.
constexpr uint32_t AVR_RATE_MASK = 0x00FFFFFF;
// Offsets of the two fields the writer fills in at stop.
constexpr int64_t AVR_FRAMES_OFFSET = 26;
constexpr int64_t AVR_LOOP_END_OFFSET = 34;

struct avr_state {
    uint64_t samples_written;
};

// The fields of the header that describe the samples. The name, loop
// points, MIDI data and user area are read past.
struct avr_header {
    char magic[5];
    uint16_t stereo;
    uint16_t resolution;
    uint16_t is_signed;
    uint32_t rate;
};

avr_header read_header(header_reader &r)
{
    avr_header h{};
    r.id(h.magic);
    r.skip(8); // name
    h.stereo = r.word();
    h.resolution = r.word();
    h.is_signed = r.word();
    r.skip(4); // loop flag, MIDI note
    h.rate = r.dword();
    // Read rather than skipped: a seek past the end of a file succeeds,
    // and a cut header must fail here.
    unsigned char rest[AVR_HEADER_SIZE - 26];
    r.bytes(rest, sizeof rest);
    return h;
}

int avr_startread(sound_stream *s)
{
    set_header_order(s, file_order::big_endian);
    header_reader r(s);
    avr_header h = read_header(r);
    // A file cut inside the header is no AVR file either.
    if (!r.ok() || strcmp(h.magic, "2BIT") != 0) {
        fail_errno(s, ERR_HEADER, "AVR: unknown header");
        return STATUS_EOF;
    }
    if (h.resolution != 8 && h.resolution != 16)
        return r.fail(ERR_FORMAT, "AVR: unsupported sample resolution");
    s->info.channels = h.stereo ? 2 : 1;
    s->info.size = h.resolution == 8 ? SIZE_BYTE : SIZE_WORD;
    s->info.encoding = h.is_signed ? ENCODING_SIGNED : ENCODING_UNSIGNED;
    s->info.rate = h.rate & AVR_RATE_MASK;
    s->swap = sample_swap(s);
    return kx_rawstartread(s);
}

// The fields that describe the output's samples.
struct avr_fields {
    uint16_t stereo, resolution, is_signed;
};

struct avr_refusal {
    int number;
    const char *text;
};

// Why the output's signal cannot be stored: its error, or number 0.
avr_refusal refusal(const signal_info &info)
{
    if (info.channels != 1 && info.channels != 2)
        return {ERR_FORMAT, "AVR: number of channels not supported"};
    if (info.size != SIZE_BYTE && info.size != SIZE_WORD)
        return {ERR_FORMAT, "AVR: unsupported sample resolution"};
    if (info.encoding != ENCODING_SIGNED && info.encoding != ENCODING_UNSIGNED)
        return {ERR_FORMAT, "AVR: unsupported encoding"};
    // Readers take only the low 24 bits of the rate field.
    if (info.rate > AVR_RATE_MASK)
        return {ERR_RATE, "AVR: sample rate out of range"};
    return {0, nullptr};
}

avr_fields output_fields(const signal_info &info)
{
    return {static_cast<uint16_t>(info.channels == 2 ? AVR_TRUE : 0),
            static_cast<uint16_t>(info.size == SIZE_BYTE ? 8 : 16),
            static_cast<uint16_t>(info.encoding == ENCODING_SIGNED ? AVR_TRUE : 0)};
}

int avr_startwrite(sound_stream *s)
{
    if (!s->seekable) {
        fail_errno(s, -1, "AVR: file is not seekable");
        return STATUS_EOF;
    }
    set_header_order(s, file_order::big_endian);
    if (avr_refusal why = refusal(s->info); why.number != 0) {
        fail_errno(s, why.number, "%s", why.text);
        return STATUS_EOF;
    }
    avr_fields f = output_fields(s->info);
    int result = kx_rawstartwrite(s);
    if (result != 0)
        return result;
    private_area<avr_state>(s).samples_written = 0;
    header_writer w(s);
    w.text("2BIT");
    w.zeros(8); // name
    w.word(f.stereo);
    w.word(f.resolution);
    w.word(f.is_signed);
    w.word(AVR_TRUE); // loop flag
    w.word(AVR_TRUE); // MIDI note: none
    w.dword(s->info.rate);
    w.zeros(AVR_HEADER_SIZE - 26); // frames and loop end follow at stop
    s->swap = sample_swap(s);
    return w.status();
}

long avr_write(sound_stream *s, const audio_sample *buf, long count)
{
    long written = kx_rawwrite(s, buf, count);
    if (written > 0)
        private_area<avr_state>(s).samples_written += static_cast<uint64_t>(written);
    return written;
}

// The frame count goes into the size and the loop end fields.
int avr_stopwrite(sound_stream *s)
{
    int result = kx_rawstopwrite(s);
    if (result != 0)
        return result;
    uint64_t frames =
        private_area<avr_state>(s).samples_written / static_cast<uint64_t>(s->info.channels);
    uint32_t stored = frames < UINT32_MAX ? static_cast<uint32_t>(frames) : UINT32_MAX;
    set_header_order(s, file_order::big_endian);
    for (int64_t offset : {AVR_FRAMES_OFFSET, AVR_LOOP_END_OFFSET}) {
        if (io_seek(s, offset, 0) != 0)
            return STATUS_EOF;
        header_writer w(s);
        w.dword(stored);
        if (!w.ok())
            return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

const char *const avr_names[] = {"avr", nullptr};

} // namespace

extern const format_handler avr_format = {
    .names = avr_names,
    .flags = 0,
    .startread = avr_startread,
    .read = kx_rawread,
    .stopread = kx_rawstopread,
    .startwrite = avr_startwrite,
    .write = avr_write,
    .stopwrite = avr_stopwrite,
    .seek = format_no_seek,
};
