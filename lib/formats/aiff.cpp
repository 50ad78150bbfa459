// Audio IFF: big-endian "FORM" files of type "AIFF", and "AIFC" files whose
// data is uncompressed ("NONE") or byte-swapped ("sowt"). Chunks: "COMM"
// (channels, frames, bits, 80-bit extended rate), "SSND" (the samples),
// "MARK" and "INST" (loop points and MIDI notes), and text chunks. Writing
// produces plain "AIFF" with signed 8-, 16- or 32-bit samples.
#include "../codecs/raw.h"
#include "../io.h"
#include "../messages.h"
#include "../stream.h"

#include <cerrno>
#include <cmath>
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

bool read_id(sound_stream *s, char id[5])
{
    id[4] = '\0';
    return readbuf(s, id, 1, 4) == 4;
}

// A chunk id fit for a message: bytes outside printable ASCII become '?'.
void printable_id(const char id[5], char out[5])
{
    for (int i = 0; i < 4; i++)
        out[i] = (id[i] >= 0x20 && id[i] < 0x7F) ? id[i] : '?';
    out[4] = '\0';
}

// Bytes left in the file behind the current position; -1 when unknown.
int64_t bytes_left_in_file(sound_stream *s)
{
    if (!s->seekable)
        return -1;
    int64_t left = file_size(s) - io_tell(s);
    return left > 0 ? left : 0;
}

// 80-bit IEEE 754 extended: sign and 15-bit exponent, then a 64-bit
// mantissa with an explicit leading bit.
double extended_to_double(uint16_t sign_exponent, uint32_t high, uint32_t low)
{
    int exponent = sign_exponent & 0x7FFF;
    if (exponent == 0 && high == 0 && low == 0)
        return 0.0;
    double value;
    if (exponent == 0x7FFF)
        value = HUGE_VAL;
    else
        value = ldexp(high, exponent - 16383 - 31) + ldexp(low, exponent - 16383 - 63);
    return (sign_exponent & 0x8000) ? -value : value;
}

void double_to_extended(double value, uint16_t *sign_exponent, uint32_t *high, uint32_t *low)
{
    uint16_t sign = 0;
    if (value < 0) {
        sign = 0x8000;
        value = -value;
    }
    *sign_exponent = sign;
    *high = *low = 0;
    if (value == 0)
        return;
    int e;
    double m = frexp(value, &e);
    if (e > 16384 || !std::isfinite(value)) {
        *sign_exponent = static_cast<uint16_t>(sign | 0x7FFF);
        return;
    }
    int biased = e + 16382;
    if (biased < 0) {
        m = ldexp(m, biased);
        biased = 0;
    }
    m = ldexp(m, 32);
    double upper = floor(m);
    double lower = floor(ldexp(m - upper, 32));
    *sign_exponent = static_cast<uint16_t>(sign | biased);
    *high = static_cast<uint32_t>(upper);
    *low = static_cast<uint32_t>(lower);
}

int read_extended(sound_stream *s, double *value)
{
    uint16_t sign_exponent;
    uint32_t high, low;
    if (readw(s, &sign_exponent) != 0 || readdw(s, &high) != 0 || readdw(s, &low) != 0) {
        fail_errno(s, -1, "EOF while reading IEEE extended number");
        return STATUS_EOF;
    }
    *value = extended_to_double(sign_exponent, high, low);
    return STATUS_SUCCESS;
}

// Each chunk reader returns the bytes of the chunk body it consumed (the
// walker skips the rest and the pad byte), or -1 after recording a failure.
using chunk_result = int64_t;

chunk_result read_comm(sound_stream *s, aiff_header &h, uint32_t length)
{
    uint16_t channels, bits;
    uint32_t frames;
    double rate;
    if (length < 18) {
        fail_errno(s, ERR_HEADER, "AIFF COMM chunk is too short");
        return -1;
    }
    if (readw(s, &channels) != 0 || readdw(s, &frames) != 0 || readw(s, &bits) != 0)
        return -1;
    if (read_extended(s, &rate) != 0)
        return -1;
    if (channels == 0 || channels > 127) {
        fail_errno(s, ERR_HEADER, "AIFF header has an invalid channel count: %u", channels);
        return -1;
    }
    // Truncation to a whole rate must leave at least 1 and fit 32 bits;
    // the comparisons are false for NaN.
    if (!(rate >= 1.0 && rate < 4294967296.0)) {
        fail_errno(s, ERR_RATE, "AIFF header has an invalid sample rate");
        return -1;
    }
    h.have_comm = true;
    h.channels = channels;
    h.bits = bits;
    h.rate = static_cast<uint32_t>(rate);
    h.sowt = false;
    if (length - 18 < 4)
        return 18;
    char type[5];
    if (!read_id(s, type)) {
        fail_errno(s, -1, "%s", PREMATURE_EOF_TEXT);
        return -1;
    }
    if (strcmp(type, "sowt") == 0) {
        h.sowt = true;
    } else if (strcmp(type, "NONE") != 0) {
        char shown[5];
        printable_id(type, shown);
        fail_errno(s, ERR_HEADER, "Can not support AIFC files that contain compressed data: %s",
                   shown);
        return -1;
    }
    return 22;
}

chunk_result read_ssnd(sound_stream *s, aiff_header &h, uint32_t length)
{
    if (length < 8) {
        fail_errno(s, ERR_HEADER, "AIFF SSND chunk is too short");
        return -1;
    }
    if (readdw(s, &h.offset) != 0 || readdw(s, &h.block_size) != 0)
        return -1;
    if (h.offset > length - 8) {
        fail_errno(s, ERR_HEADER, "AIFF SSND offset %lu is beyond the end of its chunk",
                   static_cast<unsigned long>(h.offset));
        return -1;
    }
    h.have_ssnd = true;
    h.data_length = length - 8 - h.offset;
    h.data_padded = (length & 1) != 0;
    h.data_position = s->seekable ? io_tell(s) : 0;
    return 8;
}

chunk_result read_mark(sound_stream *s, aiff_header &h, uint32_t length)
{
    uint16_t count;
    if (length < 2 || readw(s, &count) != 0)
        return length < 2 ? 0 : -1;
    int64_t left = static_cast<int64_t>(length) - 2;
    h.have_mark = count != 0;
    h.marker_count = 0;
    int wanted = count < MAX_MARKERS ? count : MAX_MARKERS;
    while (h.marker_count < wanted && left >= 6) {
        marker &m = h.markers[h.marker_count];
        uint8_t name_length;
        if (readw(s, &m.id) != 0 || readdw(s, &m.position) != 0)
            return -1;
        h.marker_count++;
        left -= 6;
        if (left <= 0 || readb(s, &name_length) != 0)
            break;
        left--;
        int64_t name_bytes = name_length < left ? name_length : left;
        // The name is not used; its bytes are read past.
        char name[MAX_MARKER_NAME + 1];
        int64_t stored = name_bytes < MAX_MARKER_NAME ? name_bytes : MAX_MARKER_NAME;
        if (readbuf(s, name, 1, static_cast<size_t>(stored)) != static_cast<size_t>(stored) ||
            (name_bytes > stored && io_seek(s, name_bytes - stored, 1) != 0))
            break;
        left -= name_bytes;
        if ((name_length & 1) == 0 && left > 0) {
            uint8_t pad;
            if (readb(s, &pad) != 0)
                break;
            left--;
        }
    }
    return static_cast<int64_t>(length) - left;
}

chunk_result read_inst(sound_stream *s, aiff_header &h, uint32_t length)
{
    if (length < 20)
        return 0;
    uint8_t notes[6]; // base note, detune, low note, high note, low and high velocity
    uint16_t gain, sustain_mode, release_mode;
    for (uint8_t &n : notes)
        if (readb(s, &n) != 0)
            return -1;
    if (readw(s, &gain) != 0 || readw(s, &sustain_mode) != 0 ||
        readw(s, &h.loop_marker_ids[0]) != 0 || readw(s, &h.loop_marker_ids[1]) != 0 ||
        readw(s, &release_mode) != 0 || readw(s, &h.loop_marker_ids[2]) != 0 ||
        readw(s, &h.loop_marker_ids[3]) != 0)
        return -1;
    s->instr.midi_note = static_cast<int8_t>(notes[0]);
    s->instr.midi_low = static_cast<int8_t>(notes[2]);
    s->instr.midi_high = static_cast<int8_t>(notes[3]);
    s->loops[0].type = static_cast<int8_t>(sustain_mode & 0xFF);
    s->loops[1].type = static_cast<int8_t>(release_mode & 0xFF);
    h.have_inst = true;
    return 20;
}

// A text of length bytes: its first MAX_TEXT_KEPT bytes are kept in a new
// allocation (the caller frees it), the rest is skipped. Null after a
// recorded failure.
char *read_text(sound_stream *s, uint32_t length, const char *label)
{
    int64_t in_file = bytes_left_in_file(s);
    if (in_file >= 0 && in_file < length) {
        fail_errno(s, -1, "AIFF: Unexpected EOF in %s header", label);
        return nullptr;
    }
    uint32_t kept = length < MAX_TEXT_KEPT ? length : MAX_TEXT_KEPT;
    char *text = static_cast<char *>(malloc(static_cast<size_t>(kept) + 1));
    if (!text) {
        fail_errno(s, ERR_NOMEM, "AIFF: Couldn't allocate %s header", label);
        return nullptr;
    }
    if (readbuf(s, text, 1, kept) != kept || (length > kept && io_seek(s, length - kept, 1) != 0)) {
        free(text);
        fail_errno(s, -1, "AIFF: Unexpected EOF in %s header", label);
        return nullptr;
    }
    text[kept] = '\0';
    return text;
}

// A chunk whose whole body is text.
chunk_result read_text_chunk(sound_stream *s, uint32_t length, const char *label, bool keep)
{
    char *text = read_text(s, length, label);
    if (!text)
        return -1;
    report("%-10s   \"%s\"\n", label, text);
    int result = keep ? set_comment(s, text) : 0;
    free(text);
    if (result != 0) {
        fail_errno(s, ERR_NOMEM, "AIFF: Couldn't allocate %s header", label);
        return -1;
    }
    return length;
}

// "COMT": counted comments, each with a time stamp and a marker id; their
// texts are joined into the comment.
chunk_result read_comt(sound_stream *s, uint32_t length, const char *label)
{
    int64_t in_file = bytes_left_in_file(s);
    uint16_t count;
    if ((in_file >= 0 && in_file < length) || length < 2 || readw(s, &count) != 0) {
        fail_errno(s, -1, "AIFF: Unexpected EOF in %s header", label);
        return -1;
    }
    uint32_t capacity = length < MAX_TEXT_KEPT ? length : MAX_TEXT_KEPT;
    char *joined = static_cast<char *>(malloc(static_cast<size_t>(capacity) + 1));
    if (!joined) {
        fail_errno(s, ERR_NOMEM, "AIFF: Couldn't allocate %s header", label);
        return -1;
    }
    uint32_t used = 2, joined_length = 0;
    for (uint16_t i = 0; i < count && length - used >= 8; i++) {
        uint32_t stamp;
        uint16_t marker_id, text_length;
        if (readdw(s, &stamp) != 0 || readw(s, &marker_id) != 0 || readw(s, &text_length) != 0)
            break;
        used += 8;
        uint32_t take = text_length < length - used ? text_length : length - used;
        char *text = read_text(s, take, label);
        if (!text) {
            free(joined);
            return -1;
        }
        uint32_t room = capacity - joined_length;
        uint32_t copied = static_cast<uint32_t>(strnlen(text, take < room ? take : room));
        memcpy(joined + joined_length, text, copied);
        joined_length += copied;
        free(text);
        used += take;
        if ((text_length & 1) && used < length) {
            uint8_t pad;
            if (readb(s, &pad) != 0)
                break;
            used++;
        }
    }
    joined[joined_length] = '\0';
    report("%-10s   \"%s\"\n", label, joined);
    int result = set_comment(s, joined);
    free(joined);
    if (result != 0) {
        fail_errno(s, ERR_NOMEM, "AIFF: Couldn't allocate %s header", label);
        return -1;
    }
    return used;
}

// "ALCH": its own second word gives the bytes to skip.
chunk_result read_alch(sound_stream *s, uint32_t length)
{
    uint32_t skip;
    if (length < 4 || readdw(s, &skip) != 0)
        return length < 4 ? 0 : -1;
    return 4 + static_cast<int64_t>(skip);
}

// Skips forward; false when the file ended first.
bool skip_bytes(sound_stream *s, int64_t count)
{
    if (count <= 0)
        return true;
    int64_t in_file = bytes_left_in_file(s);
    if (in_file >= 0 && in_file < count)
        return false;
    return io_seek(s, count, 1) == 0;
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

const text_chunk *find_text_chunk(const char *id)
{
    for (const text_chunk &c : text_chunks)
        if (strcmp(c.id, id) == 0)
            return &c;
    return nullptr;
}

enum class walk_step { next, stop, fail };

walk_step read_chunk(sound_stream *s, aiff_header &h)
{
    char id[5];
    uint32_t length;
    if (!read_id(s, id) || readdw(s, &length) != 0)
        return walk_step::stop;
    chunk_result used;
    if (strcmp(id, "COMM") == 0)
        used = read_comm(s, h, length);
    else if (strcmp(id, "SSND") == 0) {
        used = read_ssnd(s, h, length);
        if (used >= 0 && !s->seekable)
            return walk_step::stop; // the data follows
    } else if (strcmp(id, "MARK") == 0)
        used = read_mark(s, h, length);
    else if (strcmp(id, "INST") == 0)
        used = read_inst(s, h, length);
    else if (strcmp(id, "ALCH") == 0)
        used = read_alch(s, length);
    else if (strcmp(id, "COMT") == 0)
        used = read_comt(s, length, "Comment:");
    else if (const text_chunk *text = find_text_chunk(id))
        used = read_text_chunk(s, length, text->label, text->is_comment);
    else {
        char shown[5];
        printable_id(id, shown);
        if (strcmp(id, "APPL") != 0)
            report("AIFFstartread: ignoring '%s' chunk\n", shown);
        used = 0;
    }
    if (used < 0)
        return walk_step::fail;
    // "ALCH" states its own extent; every other chunk is padded to even.
    int64_t rest = strcmp(id, "ALCH") == 0 ? used - 4 : length - used + (length & 1);
    return skip_bytes(s, rest) ? walk_step::next : walk_step::stop;
}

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
    if (is_littleendian())
        s->swap = !s->swap;
    char id[5];
    uint32_t form_length;
    if (!read_id(s, id) || strcmp(id, "FORM") != 0) {
        fail_errno(s, ERR_HEADER, "AIFF header does not begin with magic word 'FORM'");
        return STATUS_EOF;
    }
    if (readdw(s, &form_length) != 0 || !read_id(s, id) ||
        (strcmp(id, "AIFF") != 0 && strcmp(id, "AIFC") != 0)) {
        fail_errno(s, ERR_HEADER, "AIFF 'FORM' chunk does not specify 'AIFF' or 'AIFC' as type");
        return STATUS_EOF;
    }

    aiff_header h{};
    for (;;) {
        walk_step step = read_chunk(s, h);
        if (step == walk_step::fail)
            return STATUS_EOF;
        if (step == walk_step::stop)
            break;
    }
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
    if (h.sowt)
        s->swap = !s->swap;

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
    int64_t size = s->info.size;
    int64_t frame = size * (s->info.channels > 0 ? s->info.channels : 1);
    int64_t bytes = (static_cast<int64_t>(offset) * size + frame - 1) / frame * frame;
    s->error_number = io_seek(s, st.data_start + bytes, 0);
    if (s->error_number == 0) {
        uint64_t before = static_cast<uint64_t>(bytes / size);
        st.samples_left = before < s->length ? s->length - static_cast<uint32_t>(before) : 0;
    }
    return s->error_number;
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

int write_id(sound_stream *s, const char *id)
{
    return writes(s, id);
}

int write_comment_chunk(sound_stream *s, uint32_t text_length)
{
    uint32_t padded = text_length + (text_length & 1);
    uint32_t stamp = static_cast<uint32_t>(time(nullptr)) + MAC_EPOCH_OFFSET;
    if (write_id(s, "COMT") != 0 || writedw(s, padded + 10) != 0 || writew(s, 1) != 0 ||
        writedw(s, stamp) != 0 || writew(s, 0) != 0 ||
        writew(s, static_cast<uint16_t>(padded)) != 0)
        return STATUS_EOF;
    errno = 0;
    if (writebuf(s, s->comment, 1, text_length) != text_length) {
        fail_errno(s, errno ? errno : -1, "%s", WRITE_ERROR_TEXT);
        return STATUS_EOF;
    }
    return (text_length & 1) ? writeb(s, ' ') : STATUS_SUCCESS;
}

int write_marker(sound_stream *s, uint16_t id, uint32_t position)
{
    if (writew(s, id) != 0 || writedw(s, position) != 0 || writeb(s, 0) != 0 || writeb(s, 0) != 0)
        return STATUS_EOF;
    return STATUS_SUCCESS;
}

int write_loop_chunks(sound_stream *s, int loops)
{
    if (write_id(s, "MARK") != 0 || writedw(s, 16 * loops + 2) != 0 ||
        writew(s, static_cast<uint16_t>(2 * loops)) != 0)
        return STATUS_EOF;
    for (int i = 0; i < loops; i++) {
        const loop_info &loop = s->loops[i];
        if (write_marker(s, static_cast<uint16_t>(i + 1), loop.start) != 0 ||
            write_marker(s, static_cast<uint16_t>(i + 3), loop.start + loop.length) != 0)
            return STATUS_EOF;
    }
    const uint8_t notes[6] = {
        static_cast<uint8_t>(s->instr.midi_note), 0, static_cast<uint8_t>(s->instr.midi_low),
        static_cast<uint8_t>(s->instr.midi_high), 1, 0x7F};
    if (write_id(s, "INST") != 0 || writedw(s, 20) != 0)
        return STATUS_EOF;
    for (uint8_t n : notes)
        if (writeb(s, n) != 0)
            return STATUS_EOF;
    bool release = loops == 2;
    const uint16_t loop_words[7] = {0,
                                    static_cast<uint16_t>(s->loops[0].type),
                                    1,
                                    3,
                                    static_cast<uint16_t>(release ? s->loops[1].type : 0),
                                    static_cast<uint16_t>(release ? 2 : 0),
                                    static_cast<uint16_t>(release ? 4 : 0)};
    for (uint16_t w : loop_words) // gain, sustain loop, release loop
        if (writew(s, w) != 0)
            return STATUS_EOF;
    return STATUS_SUCCESS;
}

uint32_t clamp32(uint64_t value)
{
    return value < 0xFFFFFFFFu ? static_cast<uint32_t>(value) : 0xFFFFFFFFu;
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
    uint64_t data_bytes = static_cast<uint64_t>(s->info.size) * frames *
                          static_cast<uint64_t>(s->info.channels > 0 ? s->info.channels : 1);

    uint16_t rate_exponent;
    uint32_t rate_high, rate_low;
    double_to_extended(s->info.rate, &rate_exponent, &rate_high, &rate_low);

    if (write_id(s, "FORM") != 0 || writedw(s, clamp32(data_bytes + header_length)) != 0 ||
        write_id(s, "AIFF") != 0)
        return STATUS_EOF;
    if (text_length && write_comment_chunk(s, text_length) != 0)
        return STATUS_EOF;
    if (write_id(s, "COMM") != 0 || writedw(s, 18) != 0 ||
        writew(s, static_cast<uint16_t>(s->info.channels)) != 0 || writedw(s, frames) != 0 ||
        writew(s, static_cast<uint16_t>(bits)) != 0 || writew(s, rate_exponent) != 0 ||
        writedw(s, rate_high) != 0 || writedw(s, rate_low) != 0)
        return STATUS_EOF;
    if (loops && write_loop_chunks(s, loops) != 0)
        return STATUS_EOF;
    if (write_id(s, "SSND") != 0 || writedw(s, clamp32(data_bytes + 8)) != 0 ||
        writedw(s, 0) != 0 || writedw(s, 0) != 0)
        return STATUS_EOF;
    return STATUS_SUCCESS;
}

int aiff_startwrite(sound_stream *s)
{
    int result = kx_rawstartwrite(s);
    if (result != 0)
        return result;
    if (is_littleendian())
        s->swap = !s->swap;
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

int aiff_stopwrite(sound_stream *s)
{
    int result = kx_rawstopwrite(s);
    if (result != 0)
        return result;
    if (!s->seekable) {
        fail_errno(s, ERR_PERM, "Non-seekable file.");
        return STATUS_EOF;
    }
    if (io_seek(s, 0, 0) != 0) {
        fail_errno(s, s->error_number, "can't rewind output file to rewrite AIFF header");
        return STATUS_EOF;
    }
    uint64_t channels = s->info.channels > 0 ? static_cast<uint64_t>(s->info.channels) : 1;
    return write_header(s, clamp32(private_area<aiff_state>(s).samples_written / channels));
}

const char *const aiff_names[] = {"aiff", "aif", nullptr};

} // namespace

extern const format_handler aiff_format = {aiff_names, FORMAT_SEEK,    aiff_startread,
                                           aiff_read,  aiff_stopread,  aiff_startwrite,
                                           aiff_write, aiff_stopwrite, aiff_seek};
