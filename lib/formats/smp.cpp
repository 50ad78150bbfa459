// SampleVision files: a 112-byte text header, a sample count, 16-bit signed
// mono samples, and a trailer of eight loops, eight markers, the MIDI note
// and the sample rate. Loops and the MIDI note travel in the stream's loop
// and instrument records. All numbers are little-endian (the byte-swap
// option swaps only the samples); both reading and
// writing need a seekable file, since the trailer follows the samples.
#include "../codecs/raw.h"
#include "../header.h"
#include "../io.h"
#include "../messages.h"
#include "../stream.h"

#include <cstring>

namespace
{

// Handles a format whose sample count sits before the data and whose loops and rate sit after it,
// so both directions have to jump about in the file. Opening for reading takes the header and
// count, seeks to the trailer, then returns to the samples before the raw engine starts. Opening
// for writing stores a count of 0, and closing appends the trailer and puts the real count in its
// place. Between those calls the state in the stream's private area tracks samples left or
// written. The stream's swap flag serves header numbers and samples in turn, so it is set again at
// each change between them.
constexpr char SMP_MAGIC[] = "SOUND SAMPLE DATA ";
// One less than the 18 characters of the magic, so the blank at its end is not compared.
constexpr size_t SMP_MAGIC_CHECKED = 17;
constexpr char SMP_VERSION[] = "2.1 ";
constexpr size_t COMMENTS_SIZE = 60;
constexpr size_t NAME_SIZE = 30;
constexpr int64_t COUNT_OFFSET = 112;
constexpr int64_t DATA_OFFSET = 116;
constexpr int TRAILER_LOOPS = 8;
constexpr int TRAILER_MARKERS = 8;
constexpr size_t MARKER_NAME_SIZE = 10;
constexpr uint32_t NO_POSITION = 0xFFFFFFFF;
constexpr uint8_t DEFAULT_MIDI_NOTE = 60;
constexpr uint8_t LOOP_MODE_LOOPING = 0x20;
const char *const WRITTEN_COMMENTS = "Converted using tarnel.";

// Read straight from the file as one block, so the order and sizes of the fields are the file
// layout: 18 + 4 + 60 + 30 = 112 bytes.
struct smp_header {
    char magic[18];
    char version[4];
    char comments[COMMENTS_SIZE];
    char name[NAME_SIZE];
};
static_assert(sizeof(smp_header) == 112, "the SampleVision text header is 112 bytes");

struct smp_state {
    uint64_t samples_left; // reading
    uint64_t samples_written;
};

smp_state &state(sound_stream *s)
{
    return private_area<smp_state>(s);
}

// The length of a blank-padded field without its trailing blanks.
size_t trimmed_length(const char *field, size_t size)
{
    while (size > 0 && (field[size - 1] == ' ' || field[size - 1] == '\0'))
        size--;
    return size;
}

// The comment is "name: comments", each field without its padding.
int take_comment(sound_stream *s, const smp_header &header)
{
    // Room for both fields at full width, the two-character separator and the terminator: 30 + 2 +
    // 60 + 1 = 93 bytes.
    char text[NAME_SIZE + 2 + COMMENTS_SIZE + 1];
    size_t name = trimmed_length(header.name, NAME_SIZE);
    size_t comments = trimmed_length(header.comments, COMMENTS_SIZE);
    memcpy(text, header.name, name);
    memcpy(text + name, ": ", 2);
    memcpy(text + name + 2, header.comments, comments);
    text[name + 2 + comments] = '\0';
    if (set_comment(s, text) != 0) {
        fail_errno(s, ERR_NOMEM, "Unable to alloc resources");
        return STATUS_EOF;
    }
    report("SampleVision file name and comments: %s", s->comment);
    return STATUS_SUCCESS;
}

const char *loop_type_name(int8_t type)
{
    switch (type) {
    case 0:
        return "off";
    case 1:
        return "forward";
    // Type 2 and every other value apart from 0 and 1 end up here.
    default:
        return "forward/backward";
    }
}

// Reads the trailer after the samples into the loops, instrument and rate.
int read_trailer(sound_stream *s)
{
    header_reader h(s);
    h.on_short("unexpected EOF in SMP trailer");
    h.skip(2);
    // Each loop takes 11 bytes in the file, so the fields after the loops are found only if
    // s->loops holds exactly eight entries.
    for (loop_info &loop : s->loops) {
        uint32_t start = h.dword();
        uint32_t end = h.dword();
        loop.start = start;
        // The file stores an end position, the stream a length: 100 to 500 becomes 400. The
        // unsigned subtraction wraps for an unused loop as written here, start 0xFFFFFFFF and end
        // 0, giving 1; its type of 0 marks it as off.
        loop.length = end - start;
        loop.type = static_cast<int8_t>(h.byte());
        loop.count = h.word();
    }
    // Read rather than skipped: a skip past the end of a file succeeds.
    h.on_short("EOF in SMP");
    for (int i = 0; i < TRAILER_MARKERS; i++) {
        char name[MARKER_NAME_SIZE];
        h.bytes(name, sizeof name);
        h.dword();
    }
    h.on_short("unexpected EOF in SMP trailer");
    uint8_t note = h.byte();
    uint32_t rate = h.dword();
    h.dword(); // SMPTE offset
    h.dword(); // cycle size
    // One check covers all the reads above. The loops may already be changed when it fails, but
    // the rate and the instrument are not.
    if (!h.ok())
        return STATUS_EOF;
    s->info.rate = rate;
    int loops = 0;
    // A loop counts as used when its type is not 0; its positions are not looked at.
    for (const loop_info &loop : s->loops)
        if (loop.type != 0)
            loops++;
    s->instr.loop_count = static_cast<int8_t>(loops);
    s->instr.midi_note = s->instr.midi_low = s->instr.midi_high = static_cast<int8_t>(note);
    s->instr.loop_mode = loops > 0 ? LOOP_MODE_LOOPING : 0;
    return STATUS_SUCCESS;
}

void report_trailer(sound_stream *s)
{
    report("SampleVision trailer:\n");
    for (int i = 0; i < TRAILER_LOOPS; i++) {
        const loop_info &loop = s->loops[i];
        report("Loop %d: start: %6ld", i, static_cast<long>(loop.start));
        report(" end:   %6ld", static_cast<long>(loop.start + loop.length));
        report(" count: %6d", static_cast<int>(loop.count));
        report("type:  %s\n", loop_type_name(loop.type));
    }
    report("MIDI Note number: %d\n\n", s->instr.midi_note);
}

int smp_startread(sound_stream *s)
{
    if (!s->seekable) {
        fail_errno(s, -1, "SMP input file must be a file, not a pipe");
        return STATUS_EOF;
    }
    // Has to come before the first number is read, which is the sample count.
    set_header_order(s, file_order::little_endian);
    header_reader h(s);
    h.on_short("unexpected EOF in SMP header");
    smp_header header;
    h.bytes(&header, sizeof header);
    if (!h.ok())
        return STATUS_EOF;
    if (memcmp(header.magic, SMP_MAGIC, SMP_MAGIC_CHECKED) != 0)
        return h.fail(ERR_HEADER, "SMP header does not begin with magic word %s\n", SMP_MAGIC);
    if (memcmp(header.version, SMP_VERSION, sizeof header.version) != 0)
        return h.fail(ERR_HEADER, "SMP header is not version %s\n", SMP_VERSION);
    if (take_comment(s, header) != 0)
        return STATUS_EOF;
    uint32_t samples = h.dword();
    if (!h.ok())
        return STATUS_EOF;
    // Worked out in 64 bits because the byte offset can pass 32 bits. With 1000 samples the
    // trailer starts at 116 + 2000 = 2116.
    int64_t trailer = DATA_OFFSET + 2 * static_cast<int64_t>(samples);
    if (io_seek(s, trailer, 0) != 0) {
        fail_errno(s, s->error_number, "SMP unable to seek to trailer");
        return STATUS_EOF;
    }
    // A count too large for the file is caught here, by the short read, since the seek before it
    // can succeed past the end.
    if (read_trailer(s) != 0)
        return STATUS_EOF;
    if (io_seek(s, DATA_OFFSET, 0) != 0) {
        fail_errno(s, s->error_number, "SMP unable to seek back to start of sample data");
        return STATUS_EOF;
    }
    s->info.size = SIZE_WORD;
    s->info.encoding = ENCODING_SIGNED;
    s->info.channels = 1;
    s->length = samples;
    state(s).samples_left = samples;
    report_trailer(s);
    // The trailer must have been read by now: from here on the flag holds the order of the
    // samples, not that of the header numbers.
    s->swap = sample_swap(s);
    return kx_rawstartread(s);
}

// The raw engine reads the words, up to the count or the end of the file.
long smp_read(sound_stream *s, audio_sample *buf, long count)
{
    smp_state &st = state(s);
    if (count <= 0 || st.samples_left == 0)
        return 0;
    // Reading stops at the stored count, or the trailer's bytes would come out as sound. With 100
    // samples left, a request for 4096 is cut to 100.
    long wanted =
        static_cast<uint64_t>(count) < st.samples_left ? count : static_cast<long>(st.samples_left);
    long got = kx_rawread(s, buf, wanted);
    // Checked first because a negative result would turn into a huge unsigned number and upset the
    // count.
    if (got > 0)
        st.samples_left -= static_cast<uint64_t>(got);
    return got;
}

int smp_seek(sound_stream *s, uint32_t offset)
{
    if (seek_frames(s, DATA_OFFSET, offset) != 0)
        return s->error_number;
    // Keeps smp_read's limit in step with the new position. With one channel, frames and samples
    // are the same number; an offset at or past the end leaves 0, so the next read returns
    // nothing.
    state(s).samples_left = offset < s->length ? s->length - offset : 0;
    return 0;
}

int smp_startwrite(sound_stream *s)
{
    if (!s->seekable) {
        fail_errno(s, -1, "Output .smp file must be a file, not a pipe");
        return STATUS_EOF;
    }
    set_header_order(s, file_order::little_endian);
    s->info.size = SIZE_WORD;
    s->info.encoding = ENCODING_SIGNED;
    s->info.channels = 1;
    header_writer w(s);
    w.text(SMP_MAGIC);
    w.text(SMP_VERSION);
    w.field(WRITTEN_COMMENTS, COMMENTS_SIZE, ' ');
    // The stream's comment goes into the name field, which the reader puts before the colon.
    w.field(s->comment ? s->comment : "", NAME_SIZE, ' ');
    if (!w.ok()) {
        fail_errno(s, s->error_number, "SMP: Can't write header completely");
        return STATUS_EOF;
    }
    // Holds the place of the sample count at offset 112 until smp_stopwrite knows it.
    w.dword(0);
    // The count of written samples must start from zero, since smp_write only adds to it.
    state(s) = smp_state{};
    if (!w.ok())
        return STATUS_EOF;
    s->swap = sample_swap(s);
    return kx_rawstartwrite(s);
}

long smp_write(sound_stream *s, const audio_sample *buf, long count)
{
    long written = kx_rawwrite(s, buf, count);
    if (written > 0)
        state(s).samples_written += static_cast<uint64_t>(written);
    return written;
}

void write_trailer(sound_stream *s, header_writer &w)
{
    w.word(0);
    for (const loop_info &loop : s->loops) {
        bool on = loop.type != 0;
        w.dword(on ? loop.start : NO_POSITION);
        // Turns the length back into an end position, the reverse of read_trailer. Loops that are
        // off get fixed values, whatever the stream holds for them.
        w.dword(on ? loop.start + loop.length : 0);
        w.byte(on ? static_cast<uint8_t>(loop.type) : 0);
        w.word(on ? static_cast<uint16_t>(loop.count) : 0);
    }
    for (int i = 0; i < TRAILER_MARKERS; i++) {
        w.field("", MARKER_NAME_SIZE, ' ');
        w.dword(NO_POSITION);
    }
    w.byte(DEFAULT_MIDI_NOTE);
    w.dword(s->info.rate);
    w.dword(0);
    w.dword(NO_POSITION);
}

int smp_stopwrite(sound_stream *s)
{
    // Comes before the trailer so that anything the raw engine still has to write lands ahead of
    // it.
    if (kx_rawstopwrite(s) != 0)
        return STATUS_EOF;
    // smp_startwrite left the flag set for the samples, while the trailer and the count are header
    // numbers.
    set_header_order(s, file_order::little_endian);
    header_writer w(s);
    write_trailer(s, w);
    if (!w.ok())
        return STATUS_EOF;
    if (io_seek(s, COUNT_OFFSET, 0) != 0) {
        fail_errno(s, s->error_number, "SMP unable to seek back to save size");
        return STATUS_EOF;
    }
    uint64_t written = state(s).samples_written;
    // A total too large for the 32-bit field is stored as 0xFFFFFFFF rather than wrapped to a
    // small number.
    w.dword(written < UINT32_MAX ? static_cast<uint32_t>(written) : UINT32_MAX);
    return w.status();
}

const char *const smp_names[] = {"smp", nullptr};

} // namespace

// Reading, writing and seeking go through the functions above because each must keep its sample
// count right; only the end of reading is left to the raw engine alone.
extern const format_handler smp_format = {
    .names = smp_names,
    .flags = FORMAT_SEEK,
    .startread = smp_startread,
    .read = smp_read,
    .stopread = kx_rawstopread,
    .startwrite = smp_startwrite,
    .write = smp_write,
    .stopwrite = smp_stopwrite,
    .seek = smp_seek,
};
