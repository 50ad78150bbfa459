// Audio IFF: big-endian "FORM" files of type "AIFF", and "AIFC" files whose
// data is uncompressed ("NONE") or byte-swapped ("sowt"). Chunks: "COMM"
// (channels, frames, bits, 80-bit extended rate), "SSND" (the samples),
// "MARK" and "INST" (loop points and MIDI notes), and text chunks. Writing
// produces plain "AIFF" with signed 8-, 16- or 32-bit samples.
//
// The header is big-endian in every file: the user's byte-swap option ("-x")
// swaps only the samples. On reading it reverses the samples' order; on
// writing it gives an "AIFC" file of compression type "sowt", the form that
// stores little-endian samples.
#include "../chunks.h"
#include "../codecs/raw.h"
#include "../header.h"
#include "../io.h"
#include "../messages.h"
#include "../stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace
{

constexpr int MAX_MARKERS = 32;
constexpr int MAX_MARKER_NAME = 39;
// Text chunks longer than this keep only their beginning.
constexpr uint32_t MAX_TEXT_KEPT = 65536;
// The longest comment a "COMT" entry can hold (its count is 16 bits, even).
constexpr uint32_t MAX_COMMENT_WRITTEN = 65534;
// Seconds from 1904, the Macintosh epoch, to 1970.
constexpr uint32_t MAC_EPOCH_OFFSET = 2082844800u;
// The "FVER" time stamp of AIFC version 1.
constexpr uint32_t AIFC_VERSION_1 = 0xA2805140u;
// What an "AIFC" header adds: the "FVER" chunk, and in "COMM" the
// compression type with its empty name (a count byte and a pad byte).
constexpr uint32_t AIFC_FVER_BYTES = 12;
constexpr uint32_t AIFC_COMPRESSION_BYTES = 6;

// The header's words are always big-endian.
void use_header_order(sound_stream *s)
{
    s->swap = 0;
    set_file_order(s, file_order::big_endian);
}

// The samples' order: big-endian, or little-endian when swapped.
void use_sample_order(sound_stream *s, bool swapped)
{
    use_header_order(s);
    if (swapped)
        s->swap = !s->swap;
}

struct aiff_state {
    uint32_t samples_left;    // reading: samples of all channels still to read
    uint8_t data_padded;      // reading: a pad byte follows the sample data
    uint64_t samples_written; // writing
    int64_t data_start;       // file offset of the first sample
};

struct marker {
    uint16_t id;
    uint32_t position;
};

// What the chunk walk of startread collects.
struct aiff_header {
    bool have_comm;
    uint16_t channels;
    uint16_t bits;
    uint32_t rate;
    bool sowt;

    bool have_ssnd;
    uint32_t data_length;
    uint32_t offset;
    uint32_t block_size;
    bool data_padded;
    int64_t data_position;

    marker markers[MAX_MARKERS];
    int marker_count;
    bool have_mark;
    bool have_inst;
    uint16_t loop_marker_ids[4]; // sustain begin, end, release begin, end
};

// A chunk id fit for a message: bytes outside printable ASCII become '?'.
void printable_id(const char id[5], char out[5])
{
    for (int i = 0; i < 4; i++)
        out[i] = (id[i] >= 0x20 && id[i] < 0x7F) ? id[i] : '?';
    out[4] = '\0';
}

chunk_step refused(header_reader &body, int number, const char *text)
{
    body.fail(number, "%s", text);
    return chunk_step::fail;
}

chunk_step step_after(const header_reader &body)
{
    return body.ok() ? chunk_step::next : chunk_step::fail;
}

// "COMM": channels, frames, bits and the rate; in AIFC also the
// compression type, of which only uncompressed data is read.
chunk_step read_comm(sound_stream *, header_reader &body, chunk_header &c, aiff_header &h)
{
    if (c.length < 18)
        return refused(body, ERR_HEADER, "AIFF COMM chunk is too short");
    uint16_t channels = body.word();
    body.dword(); // frames: the data chunk's length counts them
    uint16_t bits = body.word();
    body.on_short("EOF while reading IEEE extended number");
    double rate = body.extended();
    body.on_short(nullptr);
    if (!body.ok())
        return chunk_step::fail;
    if (channels == 0 || channels > 127) {
        body.fail(ERR_HEADER, "AIFF header has an invalid channel count: %u", channels);
        return chunk_step::fail;
    }
    // Truncation to a whole rate must leave at least 1 and fit 32 bits;
    // the comparisons are false for NaN.
    if (!(rate >= 1.0 && rate < 4294967296.0))
        return refused(body, ERR_RATE, "AIFF header has an invalid sample rate");
    h.have_comm = true;
    h.channels = channels;
    h.bits = bits;
    h.rate = static_cast<uint32_t>(rate);
    h.sowt = false;
    if (c.length - 18 < 4)
        return chunk_step::next;
    char type[5];
    body.id(type);
    if (!body.ok())
        return chunk_step::fail;
    if (strcmp(type, "sowt") == 0) {
        h.sowt = true;
    } else if (strcmp(type, "NONE") != 0) {
        char shown[5];
        printable_id(type, shown);
        body.fail(ERR_HEADER, "Can not support AIFC files that contain compressed data: %s", shown);
        return chunk_step::fail;
    }
    return chunk_step::next;
}

// "SSND": offset and block size, then the samples. On a pipe the walk
// ends here, since the data follows.
chunk_step read_ssnd(sound_stream *s, header_reader &body, chunk_header &c, aiff_header &h)
{
    if (c.length < 8)
        return refused(body, ERR_HEADER, "AIFF SSND chunk is too short");
    h.offset = body.dword();
    h.block_size = body.dword();
    if (!body.ok())
        return chunk_step::fail;
    if (h.offset > c.length - 8) {
        body.fail(ERR_HEADER, "AIFF SSND offset %lu is beyond the end of its chunk",
                  static_cast<unsigned long>(h.offset));
        return chunk_step::fail;
    }
    h.have_ssnd = true;
    h.data_length = c.length - 8 - h.offset;
    h.data_padded = (c.length & 1) != 0;
    h.data_position = s->seekable ? io_tell(s) : 0;
    return s->seekable ? chunk_step::next : chunk_step::stop;
}

// "MARK": counted markers of an id, a position and a counted name (not
// used). A file that ends inside a name ends the walk.
chunk_step read_mark(sound_stream *, header_reader &body, chunk_header &c, aiff_header &h)
{
    if (c.length < 2)
        return chunk_step::next;
    uint16_t count = body.word();
    if (!body.ok())
        return chunk_step::fail;
    h.have_mark = count != 0;
    h.marker_count = 0;
    int wanted = count < MAX_MARKERS ? count : MAX_MARKERS;
    while (h.marker_count < wanted && body.left() >= 6) {
        marker &m = h.markers[h.marker_count];
        m.id = body.word();
        m.position = body.dword();
        if (!body.ok())
            return chunk_step::fail;
        h.marker_count++;
        if (body.left() == 0)
            break;
        uint8_t name_length = body.byte();
        body.skip(name_length < body.left() ? name_length : body.left());
        if ((name_length & 1) == 0 && body.left() > 0)
            body.skip(1);
        if (!body.ok())
            return chunk_step::stop;
    }
    return chunk_step::next;
}

// "INST": MIDI notes and the two loops' play modes and marker ids.
chunk_step read_inst(sound_stream *s, header_reader &body, chunk_header &c, aiff_header &h)
{
    if (c.length < 20)
        return chunk_step::next;
    uint8_t notes[6]; // base note, detune, low note, high note, low and high velocity
    body.bytes(notes, sizeof notes);
    body.word(); // gain
    uint16_t sustain_mode = body.word();
    h.loop_marker_ids[0] = body.word();
    h.loop_marker_ids[1] = body.word();
    uint16_t release_mode = body.word();
    h.loop_marker_ids[2] = body.word();
    h.loop_marker_ids[3] = body.word();
    if (!body.ok())
        return chunk_step::fail;
    s->instr.midi_note = static_cast<int8_t>(notes[0]);
    s->instr.midi_low = static_cast<int8_t>(notes[2]);
    s->instr.midi_high = static_cast<int8_t>(notes[3]);
    s->loops[0].type = static_cast<int8_t>(sustain_mode & 0xFF);
    s->loops[1].type = static_cast<int8_t>(release_mode & 0xFF);
    h.have_inst = true;
    return chunk_step::next;
}

// "ALCH": its own first word gives the bytes that follow it, whatever the
// chunk length says.
chunk_step read_alch(sound_stream *, header_reader &body, chunk_header &c, aiff_header &)
{
    if (c.length < 4) {
        c.extent = 0;
        return chunk_step::next;
    }
    uint32_t skip = body.dword();
    c.extent = 4 + static_cast<uint64_t>(skip);
    return step_after(body);
}

// The messages of a text chunk name it by its label.
struct text_messages {
    char eof[64];
    char no_memory[64];
    explicit text_messages(const char *label)
    {
        snprintf(eof, sizeof eof, "AIFF: Unexpected EOF in %s header", label);
        snprintf(no_memory, sizeof no_memory, "AIFF: Couldn't allocate %s header", label);
    }
};

// A text of length bytes: its first MAX_TEXT_KEPT bytes are kept in a new
// allocation (the caller frees it), the rest is skipped. Null after a
// recorded failure.
char *read_text(header_reader &body, uint32_t length, const text_messages &m)
{
    uint32_t kept = length < MAX_TEXT_KEPT ? length : MAX_TEXT_KEPT;
    char *text = static_cast<char *>(malloc(static_cast<size_t>(kept) + 1));
    if (!text) {
        body.fail(ERR_NOMEM, "%s", m.no_memory);
        return nullptr;
    }
    body.on_short(m.eof);
    body.text(text, kept, length);
    body.on_short(nullptr);
    if (!body.ok()) {
        free(text);
        return nullptr;
    }
    return text;
}

// Reports a text and, for the comment's chunks, keeps it as the comment.
chunk_step keep_text(sound_stream *s, header_reader &body, const char *label, const char *text,
                     bool is_comment, const text_messages &m)
{
    report("%-10s   \"%s\"\n", label, text);
    if (is_comment && set_comment(s, text) != 0)
        return refused(body, ERR_NOMEM, m.no_memory);
    return chunk_step::next;
}

// Chunks whose whole body is text: annotations become the comment, the
// others are only reported.
struct text_chunk {
    const char *id;
    const char *label;
    bool is_comment;
};

const text_chunk text_chunks[] = {
    {"ANNO", "Annotation:", true},
    {"AUTH", "Author:", false},
    {"NAME", "Name:", false},
    {"(c) ", "Copyright:", false},
};

chunk_step read_text_chunk(sound_stream *s, header_reader &body, chunk_header &c, aiff_header &)
{
    const text_chunk *t = text_chunks;
    while (strcmp(t->id, c.id) != 0)
        t++;
    text_messages m(t->label);
    char *text = read_text(body, c.length, m);
    if (!text)
        return chunk_step::fail;
    chunk_step step = keep_text(s, body, t->label, text, t->is_comment, m);
    free(text);
    return step;
}

// "COMT": counted comments, each with a time stamp and a marker id; their
// texts are joined into the comment. One that ends early ends the walk.
chunk_step read_comt(sound_stream *s, header_reader &body, chunk_header &c, aiff_header &)
{
    const char *const label = "Comment:";
    text_messages m(label);
    if (!file_holds(s, c.length) || c.length < 2)
        return refused(body, -1, m.eof);
    body.on_short(m.eof);
    uint16_t count = body.word();
    body.on_short(nullptr);
    if (!body.ok())
        return chunk_step::fail;
    uint32_t capacity = c.length < MAX_TEXT_KEPT ? c.length : MAX_TEXT_KEPT;
    char *joined = static_cast<char *>(malloc(static_cast<size_t>(capacity) + 1));
    if (!joined)
        return refused(body, ERR_NOMEM, m.no_memory);
    uint32_t joined_length = 0;
    for (uint16_t i = 0; i < count && body.left() >= 8 && body.ok(); i++) {
        body.dword(); // time stamp
        body.word();  // marker id
        uint16_t text_length = body.word();
        if (!body.ok())
            break;
        uint32_t take =
            text_length < body.left() ? text_length : static_cast<uint32_t>(body.left());
        char *text = read_text(body, take, m);
        if (!text) {
            free(joined);
            return chunk_step::fail;
        }
        uint32_t room = capacity - joined_length;
        uint32_t copied = static_cast<uint32_t>(strnlen(text, take < room ? take : room));
        memcpy(joined + joined_length, text, copied);
        joined_length += copied;
        free(text);
        if ((text_length & 1) && body.left() > 0)
            body.byte();
    }
    joined[joined_length] = '\0';
    bool ended = !body.ok();
    chunk_step step = keep_text(s, body, label, joined, true, m);
    free(joined);
    return ended ? chunk_step::stop : step;
}

chunk_step note_unknown_chunk(sound_stream *, header_reader &, chunk_header &c, aiff_header &)
{
    char shown[5];
    printable_id(c.id, shown);
    if (strcmp(c.id, "APPL") != 0)
        report("AIFFstartread: ignoring '%s' chunk\n", shown);
    return chunk_step::next;
}

const chunk_entry<aiff_header> aiff_chunks[] = {
    {"COMM", read_comm},       {"SSND", read_ssnd},           {"MARK", read_mark},
    {"INST", read_inst},       {"ALCH", read_alch},           {"COMT", read_comt},
    {"ANNO", read_text_chunk}, {"AUTH", read_text_chunk},     {"NAME", read_text_chunk},
    {"(c) ", read_text_chunk}, {nullptr, note_unknown_chunk},
};

const char *play_mode_name(int mode)
{
    switch (mode) {
    case 0:
        return "off\n";
    case 1:
        return "forward\n";
    case 2:
        return "forward/backward\n";
    default:
        return "";
    }
}

// Position of the marker with an id; the last one with it wins, and an
// unknown id means the first marker.
uint32_t marker_position(const aiff_header &h, uint16_t id)
{
    uint32_t position = h.markers[0].position;
    for (int i = 0; i < h.marker_count; i++)
        if (h.markers[i].id == id)
            position = h.markers[i].position;
    return position;
}

void apply_loops(sound_stream *s, const aiff_header &h)
{
    bool have_markers = h.have_mark && h.marker_count > 0;
    if (have_markers && !h.have_inst) {
        report("Ignoring MARK chunk since no INSTR found.");
        return;
    }
    if (h.have_inst && !have_markers) {
        report("Ignoring INSTR chunk since no MARK found.");
        s->loops[0].type = s->loops[1].type = 0;
        return;
    }
    s->instr.loop_count = 0;
    if (!have_markers)
        return;
    for (int i = 0; i < 2; i++) {
        loop_info &loop = s->loops[i];
        if (loop.type == 0)
            continue;
        uint32_t begin = marker_position(h, h.loop_marker_ids[2 * i]);
        uint32_t end = marker_position(h, h.loop_marker_ids[2 * i + 1]);
        loop.start = begin;
        loop.length = end > begin ? end - begin : 0;
        loop.count = 1;
        s->instr.loop_mode = static_cast<uint8_t>(loop.type | 0x40);
        s->instr.loop_count++;
    }
}

void report_loops(sound_stream *s)
{
    if (!verbose)
        return;
    if (s->instr.loop_count > 0)
        report("AIFF Loop markers:\n");
    for (int i = 0; i < s->instr.loop_count && i < MAX_LOOPS; i++) {
        const loop_info &loop = s->loops[i];
        if (loop.count == 0)
            continue;
        report("Loop %d: start: %6d end:   %6d count: %6d type:  %s", i,
               static_cast<int>(loop.start), static_cast<int>(loop.start + loop.length),
               static_cast<int>(loop.count), play_mode_name(loop.type & ~0x40));
    }
    report("Unity MIDI Note: %d\n", s->instr.midi_note);
    report("Low   MIDI Note: %d\n", s->instr.midi_low);
    report("High  MIDI Note: %d\n", s->instr.midi_high);
}

// The signal from "COMM": channels, rate and the stored size for the bits.
int apply_comm(sound_stream *s, const aiff_header &h)
{
    s->info.channels = static_cast<int8_t>(h.channels);
    s->info.rate = h.rate;
    if (s->info.encoding != -1 && s->info.encoding != ENCODING_SIGNED)
        report("AIFF only supports signed data.  Forcing to signed.");
    s->info.encoding = ENCODING_SIGNED;
    // Sample points take (bits + 7) / 8 bytes: only 1, 2 and 4 are read.
    int size, held;
    if (h.bits >= 1 && h.bits <= 8)
        size = SIZE_BYTE, held = 8;
    else if (h.bits >= 9 && h.bits <= 16)
        size = SIZE_WORD, held = 16;
    else if (h.bits >= 25 && h.bits <= 32)
        size = SIZE_DWORD, held = 32;
    else {
        fail_errno(s, ERR_FORMAT, "unsupported sample size in AIFF header: %d", h.bits);
        return STATUS_EOF;
    }
    if (h.bits < held)
        report("Forcing data size from %d bits to %d bits", h.bits, held);
    s->info.size = static_cast<int8_t>(size);
    return STATUS_SUCCESS;
}

int aiff_startread(sound_stream *s)
{
    use_header_order(s);
    header_reader form(s);
    char id[5];
    form.id(id);
    if (strcmp(id, "FORM") != 0)
        return form.refuse(ERR_HEADER, "AIFF header does not begin with magic word 'FORM'");
    form.dword(); // the form's length: the chunks are walked to the end of the file
    form.id(id);
    if (strcmp(id, "AIFF") != 0 && strcmp(id, "AIFC") != 0)
        return form.refuse(ERR_HEADER,
                           "AIFF 'FORM' chunk does not specify 'AIFF' or 'AIFC' as type");

    aiff_header h{};
    if (walk_chunks(s, aiff_chunks, h) == chunk_step::fail)
        return STATUS_EOF;
    if (!h.have_ssnd) {
        fail_errno(s, ERR_HEADER, "Missing SSND chunk in AIFF file");
        return STATUS_EOF;
    }
    if (s->seekable && io_seek(s, h.data_position, 0) != 0)
        return STATUS_EOF;
    if (h.block_size != 0)
        warn("AIFF header has invalid blocksize.  Ignoring but expect a premature EOF");
    if (io_seek(s, h.offset, 1) != 0) {
        fail_errno(s, s->error_number, "unexpected EOF while skipping AIFF offset");
        return STATUS_EOF;
    }

    if (h.have_comm) {
        if (apply_comm(s, h) != 0)
            return STATUS_EOF;
    } else if (s->info.channels == -1 || s->info.rate == 0 || s->info.encoding == -1 ||
               s->info.size == -1) {
        report("You must specify # channels, sample rate, signed/unsigned,\n");
        report("and 8/16 on the command line.");
        fail_errno(s, ERR_FORMAT, "You must specify # channels, sample rate, signed/unsigned,\n");
        return STATUS_EOF;
    }
    if (s->info.size < 1) {
        fail_errno(s, ERR_FORMAT, "data size %i is invalid", s->info.size);
        return STATUS_EOF;
    }
    use_sample_order(s, h.sowt != (s->info.reverse_bytes != 0));

    apply_loops(s, h);
    report_loops(s);

    int result = kx_rawstartread(s);
    if (result != 0)
        return result;
    aiff_state &st = private_area<aiff_state>(s);
    st.samples_left = h.data_length / static_cast<uint32_t>(s->info.size);
    st.data_padded = h.data_padded;
    s->length = st.samples_left;
    st.data_start = s->seekable ? io_tell(s) : 0;
    return STATUS_SUCCESS;
}

long aiff_read(sound_stream *s, audio_sample *buf, long count)
{
    if (count < 0)
        return STATUS_EOF;
    aiff_state &st = private_area<aiff_state>(s);
    if (static_cast<uint64_t>(count) > st.samples_left)
        count = static_cast<long>(st.samples_left);
    if (count == 0)
        return 0;
    long got = kx_rawread(s, buf, count);
    if (got <= 0) {
        // The data has ended: warn once, not again on every later read
        // (the engine keeps reading an ended input while others go on).
        warn("Premature EOF on AIFF input file");
        st.samples_left = 0;
        return got;
    }
    st.samples_left -= static_cast<uint32_t>(got);
    return got;
}

// After the data of a pipe: bytes come first from what the raw reader
// already holds, then from the file.
size_t read_after_data(sound_stream *s, void *dest, size_t n)
{
    size_t held = s->buffer ? s->buffer_count - s->buffer_pos : 0;
    size_t from_buffer = held < n ? held : n;
    if (from_buffer) {
        memcpy(dest, s->buffer + s->buffer_pos, from_buffer);
        s->buffer_pos += static_cast<uint32_t>(from_buffer);
    }
    if (from_buffer == n)
        return n;
    return from_buffer + readbuf(s, static_cast<char *>(dest) + from_buffer, 1, n - from_buffer);
}

bool skip_after_data(sound_stream *s, uint64_t n)
{
    char scratch[4096];
    while (n > 0) {
        size_t want = n < sizeof scratch ? static_cast<size_t>(n) : sizeof scratch;
        if (read_after_data(s, scratch, want) != want)
            return false;
        n -= want;
    }
    return true;
}

uint32_t be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// On a pipe, chunks behind the sample data cannot have been seen at the
// start; each is named so that the user knows what was dropped.
void warn_tail_chunks(sound_stream *s)
{
    const aiff_state &st = private_area<aiff_state>(s);
    uint64_t unread = static_cast<uint64_t>(st.samples_left) * s->info.size + st.data_padded;
    if (!skip_after_data(s, unread))
        return;
    unsigned char chunk[8];
    while (read_after_data(s, chunk, 8) == 8) {
        char id[5] = {0}, shown[5];
        memcpy(id, chunk, 4);
        printable_id(id, shown);
        uint32_t length = be32(chunk + 4);
        warn("Ignoring AIFF tail chunk: '%s', %d bytes long\n", shown, static_cast<int>(length));
        if (strcmp(id, "MARK") == 0 || strcmp(id, "INST") == 0)
            warn("       You're stripping MIDI/loop info!\n");
        if (!skip_after_data(s, static_cast<uint64_t>(length) + (length & 1)))
            break;
    }
}

int aiff_stopread(sound_stream *s)
{
    if (!s->seekable)
        warn_tail_chunks(s);
    return kx_rawstopread(s);
}

int aiff_seek(sound_stream *s, uint32_t offset)
{
    aiff_state &st = private_area<aiff_state>(s);
    if (seek_frames(s, st.data_start, offset) != 0)
        return s->error_number;
    uint64_t before = static_cast<uint64_t>((io_tell(s) - st.data_start) / s->info.size);
    st.samples_left = before < s->length ? s->length - static_cast<uint32_t>(before) : 0;
    return STATUS_SUCCESS;
}

int bits_for(const signal_info &info)
{
    if (info.encoding != ENCODING_SIGNED)
        return 0;
    switch (info.size) {
    case SIZE_BYTE:
        return 8;
    case SIZE_WORD:
        return 16;
    case SIZE_DWORD:
        return 32;
    default:
        return 0;
    }
}

void write_comment_chunk(header_writer &w, const char *comment, uint32_t text_length)
{
    uint32_t padded = text_length + (text_length & 1);
    uint32_t stamp = static_cast<uint32_t>(time(nullptr)) + MAC_EPOCH_OFFSET;
    w.text("COMT");
    w.dword(padded + 10);
    w.word(1); // one comment
    w.dword(stamp);
    w.word(0); // no marker
    w.word(static_cast<uint16_t>(padded));
    w.bytes(comment, text_length);
    if (text_length & 1)
        w.byte(' ');
}

void write_marker(header_writer &w, uint16_t id, uint32_t position)
{
    w.word(id);
    w.dword(position);
    w.word(0); // an empty name and its pad byte
}

void write_loop_chunks(header_writer &w, const sound_stream *s, int loops)
{
    w.text("MARK");
    w.dword(16 * loops + 2);
    w.word(static_cast<uint16_t>(2 * loops));
    for (int i = 0; i < loops; i++) {
        const loop_info &loop = s->loops[i];
        write_marker(w, static_cast<uint16_t>(i + 1), loop.start);
        write_marker(w, static_cast<uint16_t>(i + 3), loop.start + loop.length);
    }
    w.text("INST");
    w.dword(20);
    const uint8_t notes[6] = {
        static_cast<uint8_t>(s->instr.midi_note), 0, static_cast<uint8_t>(s->instr.midi_low),
        static_cast<uint8_t>(s->instr.midi_high), 1, 0x7F};
    w.bytes(notes, sizeof notes);
    bool release = loops == 2;
    w.word(0); // gain
    w.word(static_cast<uint16_t>(s->loops[0].type));
    w.word(1); // sustain loop markers
    w.word(3);
    w.word(static_cast<uint16_t>(release ? s->loops[1].type : 0));
    w.word(static_cast<uint16_t>(release ? 2 : 0)); // release loop markers
    w.word(static_cast<uint16_t>(release ? 4 : 0));
}

int write_header(sound_stream *s, uint32_t frames)
{
    int bits = bits_for(s->info);
    if (bits == 0) {
        fail_errno(s, ERR_FORMAT, "unsupported output encoding/size for AIFF header");
        return STATUS_EOF;
    }
    int loops = s->instr.loop_count < 0 ? 0 : s->instr.loop_count > 2 ? 2 : s->instr.loop_count;
    uint32_t header_length = loops ? 84 + 16 * loops : 46;
    uint32_t text_length =
        s->comment ? static_cast<uint32_t>(strnlen(s->comment, MAX_COMMENT_WRITTEN)) : 0;
    if (text_length)
        header_length += text_length + (text_length & 1) + 18;
    bool sowt = s->info.reverse_bytes != 0;
    if (sowt)
        header_length += AIFC_FVER_BYTES + AIFC_COMPRESSION_BYTES;
    uint64_t data_bytes = static_cast<uint64_t>(s->info.size) * frames *
                          static_cast<uint64_t>(s->info.channels > 0 ? s->info.channels : 1);

    use_header_order(s);
    header_writer w(s);
    w.text("FORM");
    w.dword(saturate_u32(data_bytes + header_length));
    w.text(sowt ? "AIFC" : "AIFF");
    if (sowt) {
        w.text("FVER");
        w.dword(4);
        w.dword(AIFC_VERSION_1);
    }
    if (text_length)
        write_comment_chunk(w, s->comment, text_length);
    w.text("COMM");
    w.dword(sowt ? 18 + AIFC_COMPRESSION_BYTES : 18);
    w.word(static_cast<uint16_t>(s->info.channels));
    w.dword(frames);
    w.word(static_cast<uint16_t>(bits));
    w.extended(s->info.rate);
    if (sowt) {
        w.text("sowt");
        w.word(0); // the name: empty, and its pad byte
    }
    if (loops)
        write_loop_chunks(w, s, loops);
    w.text("SSND");
    w.dword(saturate_u32(data_bytes + 8));
    w.dword(0); // offset
    w.dword(0); // block size
    use_sample_order(s, sowt);
    return w.status();
}

int aiff_startwrite(sound_stream *s)
{
    int result = kx_rawstartwrite(s);
    if (result != 0)
        return result;
    private_area<aiff_state>(s).samples_written = 0;
    signal_info &info = s->info;
    if ((info.encoding == ENCODING_ULAW || info.encoding == ENCODING_ALAW) &&
        info.size == SIZE_BYTE) {
        report("expanding 8-bit u-law to signed 16 bits");
        info.encoding = ENCODING_SIGNED;
        info.size = SIZE_WORD;
    } else if (info.encoding != ENCODING_SIGNED) {
        if (info.encoding != -1)
            report("AIFF only supports signed data.  Forcing to signed.");
        info.encoding = ENCODING_SIGNED;
    }
    // A provisional header: nearly 2 GB of data, which readers of a pipe
    // take as "until the end".
    int64_t frame_bytes = static_cast<int64_t>(info.size > 0 ? info.size : 1) *
                          (info.channels > 0 ? info.channels : 1);
    if (write_header(s, static_cast<uint32_t>(0x7F000000 / frame_bytes)) != 0) {
        kx_rawstopwrite(s);
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

long aiff_write(sound_stream *s, const audio_sample *buf, long count)
{
    long written = kx_rawwrite(s, buf, count);
    if (written > 0)
        private_area<aiff_state>(s).samples_written += static_cast<uint64_t>(written);
    return written;
}

int write_final_header(sound_stream *s)
{
    uint64_t channels = s->info.channels > 0 ? static_cast<uint64_t>(s->info.channels) : 1;
    return write_header(s, saturate_u32(private_area<aiff_state>(s).samples_written / channels));
}

int aiff_stopwrite(sound_stream *s)
{
    int result = kx_rawstopwrite(s);
    if (result != 0)
        return result;
    if (!s->seekable) {
        fail_errno(s, ERR_PERM, "Non-seekable file.");
        return STATUS_EOF;
    }
    return rewrite_header(s, write_final_header, "can't rewind output file to rewrite AIFF header");
}

const char *const aiff_names[] = {"aiff", "aif", nullptr};

} // namespace

extern const format_handler aiff_format = {
    .names = aiff_names,
    .flags = FORMAT_SEEK,
    .startread = aiff_startread,
    .read = aiff_read,
    .stopread = aiff_stopread,
    .startwrite = aiff_startwrite,
    .write = aiff_write,
    .stopwrite = aiff_stopwrite,
    .seek = aiff_seek,
};
