// The A-law sound files of Psion handhelds: "prc", the file of the Record
// application (a 72-byte header of fixed bytes and a 16-bit length, little-
// endian), and "wve", the "ALawSoundFile**" format (a 32-byte big-endian
// header with a 32-bit length; files with the version word reversed hold
// all words in the other order). Both hold 8-bit A-law mono at 8000 Hz,
// moved by the raw sample engine; the header length is fixed at stop.
#include "../codecs/raw.h"
#include "../header.h"
#include "../io.h"
#include "../messages.h"

#include <cstring>

namespace
{

constexpr uint32_t PSION_RATE = 8000;

constexpr unsigned char PRC_SIGNATURE[52] = {
    0x37, 0x00, 0x00, 0x10, 0x6D, 0x00, 0x00, 0x10, 0x7E, 0x00, 0x00, 0x10, 0xCF,
    0xAC, 0x08, 0x55, 0x14, 0x00, 0x00, 0x00, 0x04, 0x52, 0x00, 0x00, 0x10, 0x34,
    0x00, 0x00, 0x00, 0x89, 0x00, 0x00, 0x10, 0x25, 0x00, 0x00, 0x00, 0x7E, 0x00,
    0x00, 0x10, 0x2A, 'R',  'e',  'c',  'o',  'r',  'd',  '.',  'a',  'p',  'p'};
constexpr uint32_t PRC_HEADER_SIZE = 72;
constexpr const char *PRC_REFUSAL = "Psion header doesn't start with the correct bytes\nTry the "
                                    "'.al' (A-law raw) file type with '-t al -r 8000 filename'";

constexpr char WVE_MAGIC[] = "ALawSoundFile**"; // stored with its NUL: 16 bytes
constexpr uint16_t WVE_VERSION = 0x0F10;
constexpr uint16_t WVE_VERSION_REVERSED = 0x100F;
constexpr uint32_t WVE_HEADER_SIZE = 32;
constexpr const char *WVE_REFUSAL = "Psion header doesn't start with magic word\nTry the '.al' "
                                    "file type with '-t al -r 8000 filename'";

struct psion_state {
    uint64_t data_length; // bytes of samples, from the header or written
    uint16_t pad_value;   // "wve" only
    uint16_t repeats;     // "wve" only
    uint32_t data_start;
};

psion_state &state(sound_stream *s)
{
    return private_area<psion_state>(s);
}

// What sets the two formats apart.
struct psion_kind {
    const char *label; // in the override reports
    file_order order;
    uint32_t header_size;
    int (*read_header)(sound_stream *s);
    int (*write_header)(sound_stream *s);
};

int prc_read_header(sound_stream *s)
{
    header_reader h(s);
    unsigned char signature[sizeof PRC_SIGNATURE];
    // A file too short for the signature is no Psion file either.
    h.on_short(PRC_REFUSAL);
    h.bytes(signature, sizeof signature);
    if (h.ok() && memcmp(signature, PRC_SIGNATURE, sizeof signature) != 0)
        return h.fail(ERR_HEADER, "%s", PRC_REFUSAL);
    if (!h.ok())
        return h.status();
    report("Found Psion record.app header");
    h.on_short(PREMATURE_EOF_TEXT);
    state(s).data_length = h.word();
    h.skip(PRC_HEADER_SIZE - sizeof PRC_SIGNATURE - 2);
    if (h.ok())
        report("Found length=%u", static_cast<unsigned>(state(s).data_length));
    return h.status();
}

int wve_read_header(sound_stream *s)
{
    header_reader h(s);
    char magic[sizeof WVE_MAGIC];
    h.on_short(WVE_REFUSAL);
    h.bytes(magic, sizeof magic);
    // The byte after the text is not checked.
    if (h.ok() && memcmp(magic, WVE_MAGIC, sizeof WVE_MAGIC - 1) != 0)
        return h.fail(ERR_HEADER, "%s", WVE_REFUSAL);
    if (!h.ok())
        return h.status();
    report("Found Psion magic word");
    h.on_short(PREMATURE_EOF_TEXT);
    uint16_t version = h.word();
    if (!h.ok())
        return h.status();
    if (version == WVE_VERSION_REVERSED) {
        s->swap = !s->swap;
        report("Found inverted PSION magic word.  Swapping bytes.");
    } else if (version == WVE_VERSION) {
        report("Found PSION magic word");
    } else {
        return h.fail(ERR_HEADER, "Wrong version in Psion header");
    }
    psion_state &st = state(s);
    st.data_length = h.dword();
    st.pad_value = h.word();
    st.repeats = h.word();
    h.skip(6);
    return h.status();
}

uint32_t stored_length(sound_stream *s)
{
    uint64_t n = state(s).data_length;
    return n < UINT32_MAX ? static_cast<uint32_t>(n) : UINT32_MAX;
}

int prc_write_header(sound_stream *s)
{
    uint16_t length = static_cast<uint16_t>(stored_length(s) & 0xFFFF);
    report("Final length=%u", static_cast<unsigned>(length));
    header_writer w(s);
    w.bytes(PRC_SIGNATURE, sizeof PRC_SIGNATURE);
    w.word(length);
    w.zeros(14);
    w.word(length);
    w.zeros(2);
    return w.status();
}

int wve_write_header(sound_stream *s)
{
    const psion_state &st = state(s);
    header_writer w(s);
    w.bytes(WVE_MAGIC, sizeof WVE_MAGIC);
    w.word(WVE_VERSION);
    w.dword(stored_length(s));
    w.word(st.pad_value);
    w.word(st.repeats);
    w.zeros(6);
    return w.status();
}

constexpr psion_kind PRC = {"PRC", file_order::little_endian, PRC_HEADER_SIZE, prc_read_header,
                            prc_write_header};
constexpr psion_kind WVE = {"WVE", file_order::big_endian, WVE_HEADER_SIZE, wve_read_header,
                            wve_write_header};

// 8-bit A-law mono at 8000 Hz whatever the options said; a rate or
// channel count they gave otherwise is reported as overridden.
void force_signal(sound_stream *s, const psion_kind &kind)
{
    if (s->info.rate != 0 && s->info.rate != PSION_RATE)
        report("%s must use 8000 sample rate.  Overriding", kind.label);
    if (s->info.channels != -1 && s->info.channels != 1)
        report("%s must only supports 1 channel.  Overriding", kind.label);
    s->info.rate = PSION_RATE;
    s->info.channels = 1;
    s->info.size = SIZE_BYTE;
    s->info.encoding = ENCODING_ALAW;
}

template <const psion_kind &Kind> int psion_startread(sound_stream *s)
{
    int result = kx_rawstartread(s);
    if (result != 0)
        return result;
    set_file_order(s, Kind.order);
    state(s) = {};
    if (Kind.read_header(s) != 0)
        return STATUS_EOF;
    force_signal(s, Kind);
    psion_state &st = state(s);
    st.data_start = Kind.header_size;
    s->length = stored_length(s);
    return STATUS_SUCCESS;
}

template <const psion_kind &Kind> int psion_startwrite(sound_stream *s)
{
    if (kx_rawstartwrite(s) != 0)
        return STATUS_EOF;
    set_file_order(s, Kind.order);
    psion_state &st = state(s);
    st = {};
    st.repeats = 1;
    st.data_start = Kind.header_size;
    force_signal(s, Kind);
    return Kind.write_header(s);
}

// Counts what the raw engine took, so a failed write leaves the length of
// the data actually written.
long psion_write(sound_stream *s, const audio_sample *buf, long count)
{
    long written = kx_rawwrite(s, buf, count);
    if (written > 0)
        state(s).data_length += static_cast<uint64_t>(written);
    return written;
}

long prc_write(sound_stream *s, const audio_sample *buf, long count)
{
    long written = psion_write(s, buf, count);
    report("length now = %u", static_cast<unsigned>(stored_length(s) & 0xFFFF));
    return written;
}

template <const psion_kind &Kind> int psion_stopwrite(sound_stream *s)
{
    if (kx_rawstopwrite(s) != 0)
        return STATUS_EOF;
    if (!s->seekable) {
        warn("Header will be have invalid file length since file is not seekable");
        return STATUS_SUCCESS;
    }
    return rewrite_header(s, Kind.write_header,
                          "Can't rewind output file to rewrite Psion header.");
}

int psion_seek(sound_stream *s, uint32_t offset)
{
    return seek_frames(s, state(s).data_start, offset);
}

const char *const prc_names[] = {"prc", nullptr};
const char *const wve_names[] = {"wve", nullptr};

} // namespace

extern const format_handler prc_format = {.names = prc_names,
                                          .flags = FORMAT_SEEK,
                                          .startread = psion_startread<PRC>,
                                          .read = kx_rawread,
                                          .stopread = kx_rawstopread,
                                          .startwrite = psion_startwrite<PRC>,
                                          .write = prc_write,
                                          .stopwrite = psion_stopwrite<PRC>,
                                          .seek = psion_seek};

extern const format_handler wve_format = {.names = wve_names,
                                          .flags = FORMAT_SEEK,
                                          .startread = psion_startread<WVE>,
                                          .read = kx_rawread,
                                          .stopread = kx_rawstopread,
                                          .startwrite = psion_startwrite<WVE>,
                                          .write = psion_write,
                                          .stopwrite = psion_stopwrite<WVE>,
                                          .seek = psion_seek};
