// Amiga IFF 8-bit sampled voice: a big-endian "FORM" of type "8SVX" whose
// "BODY" chunk holds signed 8-bit samples with the channels one after
// another (all of channel 0, then all of channel 1, ...). Reading opens the
// file once more for every further channel and reads the channels side by
// side; writing collects every further channel in a temporary file and
// appends them to the output at the end.
#include "../header.h"
#include "../io.h"
#include "../messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

constexpr int MAX_CHANNELS = 4;
constexpr uint32_t VHDR_SIZE = 20;
constexpr uint32_t CHAN_SIZE = 4;
// Text chunks are reported up to this length; the rest is skipped.
constexpr size_t MAX_TEXT_KEPT = 4096;
constexpr uint32_t MAX_RATE = 65535;
// The written header: FORM, VHDR, ANNO, CHAN and the BODY chunk header.
constexpr uint32_t WRITTEN_HEADER_SIZE = 100;
constexpr uint32_t ANNO_SIZE = 32;
const char *const ANNO_TEXT = "File created by tarnel";
constexpr size_t RUN_FRAMES = 4096;

struct svx8_state {
    // Reading: frames left in the body. Channels 1 and on have handles of
    // their own (read at their block of the body, or written to temporary
    // files); channel 0 always uses the stream's file.
    uint64_t frames_left;
    FILE *channel_files[MAX_CHANNELS];
    // Writing: the samples stored, and a frame begun by the last call.
    uint64_t samples_written;
    int8_t partial[MAX_CHANNELS];
    int partial_count;
};

svx8_state &state(sound_stream *s)
{
    return private_area<svx8_state>(s);
}

int channel_count(const sound_stream *s)
{
    return s->info.channels;
}

uint64_t padded(uint64_t length)
{
    return length + (length & 1);
}

int read_vhdr(sound_stream *s, header_reader &h, uint32_t length)
{
    if (length != VHDR_SIZE)
        return h.fail(ERR_HEADER, "VHDR chunk has bad size");
    h.skip(12);
    s->info.rate = h.word();
    h.skip(1);
    uint8_t compression = h.byte();
    h.skip(4);
    if (h.ok() && compression != 0)
        return h.fail(ERR_FORMAT, "Unsupported data compression");
    return h.status();
}

// The first MAX_TEXT_KEPT bytes of an "ANNO" or "NAME" text are reported.
int read_text(header_reader &h, uint32_t length)
{
    char text[MAX_TEXT_KEPT + 1];
    h.text(text, MAX_TEXT_KEPT, padded(length));
    if (h.ok())
        report("%s", text);
    return h.status();
}

int read_chan(sound_stream *s, header_reader &h, uint32_t length)
{
    if (length != CHAN_SIZE)
        return h.fail(ERR_HEADER, "Couldn't read all of header");
    uint32_t mask = h.dword() & 0xF;
    if (!h.ok())
        return STATUS_EOF;
    if (mask == 0)
        return h.fail(ERR_HEADER, "8SVX CHAN chunk names no channel");
    s->info.channels = static_cast<int8_t>(__builtin_popcount(mask));
    return STATUS_SUCCESS;
}

// Walks the chunks up to "BODY"; returns its length, or STATUS_EOF with
// the failure recorded.
int64_t find_body(sound_stream *s)
{
    header_reader h(s);
    h.on_short("Couldn't read all of header");
    for (;;) {
        char id[5] = {};
        if (readbuf(s, id, 1, 4) != 4)
            break;
        uint32_t length = h.dword();
        if (!h.ok())
            return STATUS_EOF;
        if (strcmp(id, "BODY") == 0) {
            if (s->info.rate == 0)
                return h.fail(ERR_RATE, "Invalid sample rate");
            return length;
        }
        if (strcmp(id, "VHDR") == 0)
            read_vhdr(s, h, length);
        else if (strcmp(id, "ANNO") == 0 || strcmp(id, "NAME") == 0)
            read_text(h, length);
        else if (strcmp(id, "CHAN") == 0)
            read_chan(s, h, length);
        else
            h.skip(padded(length));
        if (!h.ok())
            return STATUS_EOF;
    }
    if (s->info.rate == 0)
        return h.fail(ERR_RATE, "Invalid sample rate");
    return h.fail(ERR_HEADER, "BODY chunk not found");
}

// Channel 0 is the stream's own file, the others have handles of their own.
FILE *channel_file(sound_stream *s, int c)
{
    return c == 0 ? s->fp : state(s).channel_files[c];
}

void close_channel_files(svx8_state &st)
{
    for (int c = 1; c < MAX_CHANNELS; c++) {
        if (st.channel_files[c])
            fclose(st.channel_files[c]);
        st.channel_files[c] = nullptr;
    }
}

// Opens channel c's own handle at its block of the body.
int open_channel(sound_stream *s, int c, int64_t body_start, uint64_t block)
{
    svx8_state &st = state(s);
    const char *name = strcmp(s->filename, "-") == 0 ? "/dev/stdin" : s->filename;
    FILE *f = fopen(name, "rb");
    if (!f) {
        fail_errno(s, errno, "Can't open channel file '%s'", s->filename);
        return STATUS_EOF;
    }
    st.channel_files[c] = f;
    if (fseeko(f, body_start, SEEK_SET) != 0) {
        fail_errno(s, errno, "Can't position channel %d", c);
        return STATUS_EOF;
    }
    if (fseeko(f, static_cast<off_t>(block * static_cast<uint64_t>(c)), SEEK_CUR) != 0) {
        fail_errno(s, errno, "Can't seek channel %d", c);
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

int svx8_startread(sound_stream *s)
{
    if (!s->seekable) {
        fail_errno(s, ERR_INVAL, "8svx input file must be a file, not a pipe");
        return STATUS_EOF;
    }
    set_header_order(s, file_order::big_endian);
    header_reader h(s);
    char id[5];
    h.id(id);
    if (!h.ok() || strcmp(id, "FORM") != 0)
        return h.fail(ERR_HEADER, "Header did not begin with magic word 'FORM'");
    h.dword();
    h.id(id);
    if (!h.ok() || strcmp(id, "8SVX") != 0)
        return h.fail(ERR_HEADER, "'FORM' chunk does not specify '8SVX' as type");
    s->info.rate = 0;
    s->info.channels = 1;
    int64_t length = find_body(s);
    if (length < 0)
        return STATUS_EOF;
    int64_t body_start = io_tell(s);
    // A body length of 0 (not known) means the rest of the file.
    uint64_t body = static_cast<uint64_t>(length);
    if (body == 0 && file_size(s) > body_start)
        body = static_cast<uint64_t>(file_size(s) - body_start);
    const int channels = channel_count(s);
    const uint64_t block = body / static_cast<uint64_t>(channels);
    svx8_state &st = state(s);
    st = svx8_state{};
    st.frames_left = block;
    s->length = length == 0 ? 0 : static_cast<uint32_t>(block * static_cast<uint64_t>(channels));
    s->info.encoding = ENCODING_SIGNED;
    s->info.size = SIZE_BYTE;
    for (int c = 1; c < channels; c++) {
        if (open_channel(s, c, body_start, block) != 0) {
            close_channel_files(st);
            return STATUS_EOF;
        }
    }
    return STATUS_SUCCESS;
}

// Reads runs of every channel's block side by side and interleaves them.
long svx8_read(sound_stream *s, audio_sample *buf, long count)
{
    svx8_state &st = state(s);
    const int channels = channel_count(s);
    int8_t run[MAX_CHANNELS][RUN_FRAMES];
    long done = 0;
    while (st.frames_left > 0 && count - done >= channels) {
        size_t frames = static_cast<size_t>((count - done) / channels);
        frames = frames < RUN_FRAMES ? frames : RUN_FRAMES;
        frames = frames < st.frames_left ? frames : static_cast<size_t>(st.frames_left);
        size_t got = frames;
        for (int c = 0; c < channels; c++) {
            size_t n = fread(run[c], 1, got, channel_file(s, c));
            got = n < got ? n : got;
        }
        for (size_t i = 0; i < got; i++)
            for (int c = 0; c < channels; c++)
                buf[done++] = static_cast<audio_sample>(static_cast<uint32_t>(run[c][i]) << 24);
        st.frames_left -= got;
        if (got < frames)
            st.frames_left = 0; // the file ends inside the body
    }
    return done;
}

int svx8_stopread(sound_stream *s)
{
    close_channel_files(state(s));
    return STATUS_SUCCESS;
}

// ---- Writing

uint32_t channel_mask(int channels)
{
    switch (channels) {
    case 2:
        return 6;
    case 3:
        return 7;
    case 4:
        return 15;
    default:
        return 2;
    }
}

int write_header(sound_stream *s)
{
    const uint64_t samples = state(s).samples_written;
    // Lengths past 32 bits cannot be stored; the FORM length must fit too.
    const uint32_t body = samples < UINT32_MAX - WRITTEN_HEADER_SIZE
                              ? static_cast<uint32_t>(samples)
                              : UINT32_MAX - WRITTEN_HEADER_SIZE;
    header_writer w(s);
    w.text("FORM");
    w.dword(static_cast<uint32_t>(padded(body + uint64_t{WRITTEN_HEADER_SIZE - 8})));
    w.text("8SVX");
    w.text("VHDR");
    w.dword(VHDR_SIZE);
    w.dword(body / static_cast<uint32_t>(channel_count(s)));
    w.dword(0);
    w.dword(0);
    w.word(static_cast<uint16_t>(s->info.rate));
    w.byte(1);
    w.byte(0);
    w.word(1); // volume 1.0, fixed point 16.16
    w.word(0);
    w.text("ANNO");
    w.dword(ANNO_SIZE);
    w.field(ANNO_TEXT, ANNO_SIZE, ' ');
    w.text("CHAN");
    w.dword(CHAN_SIZE);
    w.dword(channel_mask(channel_count(s)));
    w.text("BODY");
    w.dword(body);
    return w.status();
}

int svx8_startwrite(sound_stream *s)
{
    if (s->info.channels == -1)
        s->info.channels = 1;
    if (s->info.channels < 1 || s->info.channels > MAX_CHANNELS) {
        fail_errno(s, ERR_FORMAT, "8SVX: unsupported number of channels, unable to store");
        return STATUS_EOF;
    }
    if (s->info.rate > MAX_RATE) {
        fail_errno(s, ERR_RATE, "8SVX: unsupported sample rate, unable to store");
        return STATUS_EOF;
    }
    set_header_order(s, file_order::big_endian);
    svx8_state &st = state(s);
    st = svx8_state{};
    for (int c = 1; c < channel_count(s); c++) {
        st.channel_files[c] = tmpfile();
        if (!st.channel_files[c]) {
            fail_errno(s, errno, "Can't open channel output file");
            close_channel_files(st);
            return STATUS_EOF;
        }
    }
    s->info.encoding = ENCODING_SIGNED;
    s->info.size = SIZE_BYTE;
    if (write_header(s) != 0) {
        close_channel_files(st);
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

// Writes whole frames, each channel's byte to its own file.
int write_frames(sound_stream *s, const audio_sample *buf, size_t frames)
{
    svx8_state &st = state(s);
    const int channels = channel_count(s);
    int8_t run[MAX_CHANNELS][RUN_FRAMES];
    while (frames > 0) {
        size_t n = frames < RUN_FRAMES ? frames : RUN_FRAMES;
        for (size_t i = 0; i < n; i++)
            for (int c = 0; c < channels; c++)
                run[c][i] = static_cast<int8_t>(
                    buf[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] >> 24);
        for (int c = 0; c < channels; c++) {
            errno = 0;
            if (fwrite(run[c], 1, n, channel_file(s, c)) != n)
                return record_write_error(s);
        }
        st.samples_written += n * static_cast<size_t>(channels);
        buf += n * static_cast<size_t>(channels);
        frames -= n;
    }
    return STATUS_SUCCESS;
}

// A frame left incomplete by one call is completed by the next, so that
// the channels never rotate.
long svx8_write(sound_stream *s, const audio_sample *buf, long count)
{
    svx8_state &st = state(s);
    const int channels = channel_count(s);
    if (count <= 0)
        return 0;
    long used = 0;
    if (st.partial_count > 0) {
        audio_sample frame[MAX_CHANNELS];
        for (int c = 0; c < st.partial_count; c++)
            frame[c] = static_cast<audio_sample>(static_cast<uint32_t>(st.partial[c]) << 24);
        while (st.partial_count < channels && used < count)
            frame[st.partial_count++] = buf[used++];
        if (st.partial_count < channels) {
            for (int c = 0; c < st.partial_count; c++)
                st.partial[c] = static_cast<int8_t>(frame[c] >> 24);
            return count;
        }
        st.partial_count = 0;
        if (write_frames(s, frame, 1) != 0)
            return STATUS_EOF;
    }
    size_t frames = static_cast<size_t>(count - used) / static_cast<size_t>(channels);
    if (write_frames(s, buf + used, frames) != 0)
        return STATUS_EOF;
    used += static_cast<long>(frames) * channels;
    while (used < count)
        st.partial[st.partial_count++] = static_cast<int8_t>(buf[used++] >> 24);
    return count;
}

// Appends a channel's temporary file to the output.
int append_channel(sound_stream *s, int c)
{
    FILE *f = state(s).channel_files[c];
    errno = 0;
    if (fseeko(f, 0, SEEK_SET) != 0) {
        fail_errno(s, errno ? errno : -1, "Can't rewind channel output file %d", c);
        return STATUS_EOF;
    }
    char piece[8192];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, f)) > 0) {
        errno = 0;
        if (writebuf(s, piece, 1, n) != n)
            return record_write_error(s);
    }
    if (ferror(f)) {
        fail_errno(s, errno ? errno : -1, "Can't read channel output file %d", c);
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

int svx8_stopwrite(sound_stream *s)
{
    svx8_state &st = state(s);
    int result = STATUS_SUCCESS;
    for (int c = 1; c < channel_count(s) && result == STATUS_SUCCESS; c++)
        result = append_channel(s, c);
    close_channel_files(st);
    if (result != STATUS_SUCCESS)
        return result;
    if ((st.samples_written & 1) && writeb(s, 0) != 0)
        return STATUS_EOF;
    return rewrite_header(s, write_header, "can't rewind output file to rewrite 8SVX header");
}

const char *const svx8_names[] = {"8svx", nullptr};

} // namespace

extern const format_handler svx8_format = {
    .names = svx8_names,
    .flags = 0,
    .startread = svx8_startread,
    .read = svx8_read,
    .stopread = svx8_stopread,
    .startwrite = svx8_startwrite,
    .write = svx8_write,
    .stopwrite = svx8_stopwrite,
    .seek = format_no_seek,
};
