// "dat": sound as text. Comment lines start with ";" (two of them carry the
// rate and the channel count); every other line is one frame: the time in
// seconds, then one value per channel as a fraction of full scale. Lines
// holding only blanks are skipped.
#include "../io.h"
#include "../messages.h"
#include "../staging.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Lines up to this length are read whole; a longer one is refused.
constexpr uint32_t MAX_LINE = 65536;
constexpr uint32_t IO_BUFFER_SIZE = 8192;
// One written value: a blank and at most 15 characters of "%15.8g" for a
// value of magnitude below 2^32 (32 leaves room for any double).
constexpr uint32_t MAX_VALUE_TEXT = 32;
constexpr double FULL_SCALE = 2147483648.0;
constexpr double TO_UNIT = 4.656612873077393e-10; // 1 / 2^31
constexpr const char *BAD_SAMPLE_TEXT = "Unable to read sample.";

// The most channels a stream has.
constexpr int MAX_CHANNELS = 127;

struct dat_state {
    double time;          // writer: seconds of the next frame
    double time_step;     // writer: 1 / rate
    char *line;           // reader: the current line, MAX_LINE + 1 bytes
    uint8_t line_waiting; // the first data line, found by startread, is unused
    uint8_t failed;       // a bad line ended the data; reported on the next read
    // writer: the start of a frame that a call ended inside, completed by the
    // next call; one still incomplete at the end has no line.
    uint8_t partial_count;
    audio_sample partial[MAX_CHANNELS];
};

dat_state &state(sound_stream *s)
{
    return private_area<dat_state>(s);
}

// ---- Reading

enum class line_result { line, end, too_long };

// Reads the next line (ended by a line feed, a NUL or the end of the file)
// into the line buffer. A read error ends the data, and the line it cut.
line_result next_line(sound_stream *s)
{
    char *line = state(s).line;
    uint32_t length = 0;
    bool any = false;
    uint8_t byte;
    while (staging_byte(s, &byte)) {
        any = true;
        char c = static_cast<char>(byte);
        if (c == '\n' || c == '\0') {
            line[length] = '\0';
            return line_result::line;
        }
        if (length == MAX_LINE)
            return line_result::too_long;
        line[length++] = c;
    }
    // The bytes ran out: a last line without its line feed counts, one that
    // a read error cut does not.
    line[length] = '\0';
    return any && s->buffer_eof != STAGING_FAILED ? line_result::line : line_result::end;
}

const char *skip_blanks(const char *p)
{
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    return p;
}

bool is_comment(const char *line)
{
    return *skip_blanks(line) == ';';
}

bool is_blank(const char *line)
{
    return *skip_blanks(line) == '\0';
}

// A rate or channel-count comment sets the stream's value; others are
// ignored. The values are checked before they are used as divisors.
int read_comment(sound_stream *s, const char *line)
{
    long value;
    if (sscanf(line, " ; Sample Rate %ld", &value) == 1) {
        if (value < 1 || value > 4294967295L) {
            fail_errno(s, ERR_HEADER, "Invalid sample rate in DAT header: %ld", value);
            return STATUS_EOF;
        }
        s->info.rate = static_cast<uint32_t>(value);
    } else if (sscanf(line, " ; Channels %ld", &value) == 1) {
        if (value < 1 || value > MAX_CHANNELS) {
            fail_errno(s, ERR_HEADER, "Invalid channel count in DAT header: %ld", value);
            return STATUS_EOF;
        }
        s->info.channels = static_cast<int8_t>(value);
    }
    return STATUS_SUCCESS;
}

int dat_stopread(sound_stream *s)
{
    dat_state &st = state(s);
    free(st.line);
    st.line = nullptr;
    staging_release(s);
    return STATUS_SUCCESS;
}

// Finds the first data line; the comments before it may set the rate and
// the channel count.
int read_header(sound_stream *s)
{
    dat_state &st = state(s);
    for (;;) {
        line_result r = next_line(s);
        if (r == line_result::too_long) {
            fail_errno(s, -1, "%s", BAD_SAMPLE_TEXT);
            return STATUS_EOF;
        }
        if (r == line_result::end)
            return STATUS_SUCCESS;
        if (is_comment(st.line)) {
            if (read_comment(s, st.line) != 0)
                return STATUS_EOF;
        } else if (!is_blank(st.line)) {
            st.line_waiting = 1;
            return STATUS_SUCCESS;
        }
    }
}

// A failed start releases what it took: no stop follows it.
int dat_startread(sound_stream *s)
{
    dat_state &st = state(s);
    st = {};
    if (staging_start(s, IO_BUFFER_SIZE, "Unable to alloc resources") != 0)
        return STATUS_EOF;
    st.line = static_cast<char *>(malloc(MAX_LINE + 1));
    if (!st.line) {
        fail_errno(s, ERR_NOMEM, "Unable to alloc resources");
        dat_stopread(s);
        return STATUS_EOF;
    }
    if (read_header(s) != 0) {
        dat_stopread(s);
        return STATUS_EOF;
    }
    if (s->info.channels == -1)
        s->info.channels = 1;
    s->info.size = SIZE_DDWORD;
    s->info.encoding = ENCODING_FLOAT;
    return STATUS_SUCCESS;
}

// A value of full scale 1.0, rounded half away from zero and limited.
// NaN is no number; infinities saturate.
bool parse_value(const char **p, audio_sample *sample)
{
    char *end;
    double v = strtod(*p, &end);
    if (end == *p || v != v)
        return false;
    *p = end;
    double x = v * FULL_SCALE;
    *sample = to_sample(x >= 0 ? x + 0.5 : x - 0.5);
    return true;
}

// One frame from a data line: the time field is skipped, then one value
// per channel; false when one is missing.
bool parse_frame(const char *line, int channels, audio_sample *frame)
{
    const char *p = skip_blanks(line);
    while (*p && !isspace(static_cast<unsigned char>(*p)))
        p++;
    for (int c = 0; c < channels; c++)
        if (!parse_value(&p, &frame[c]))
            return false;
    return true;
}

// A bad line ends the data: the frames converted before it are returned,
// and the failure is reported by the next call.
long dat_read(sound_stream *s, audio_sample *buf, long count)
{
    dat_state &st = state(s);
    if (st.failed) {
        fail_errno(s, -1, "%s", BAD_SAMPLE_TEXT);
        return STATUS_EOF;
    }
    const int channels = s->info.channels;
    if (count > 0)
        count -= count % channels;
    long done = 0;
    while (done < count) {
        line_result r = st.line_waiting ? line_result::line : next_line(s);
        st.line_waiting = 0;
        if (r == line_result::end)
            break;
        if (r == line_result::line && (is_comment(st.line) || is_blank(st.line)))
            continue;
        if (r == line_result::too_long || !parse_frame(st.line, channels, buf + done)) {
            st.failed = 1;
            fail_errno(s, -1, "%s", BAD_SAMPLE_TEXT);
            return done > 0 ? done : STATUS_EOF;
        }
        done += channels;
    }
    return staging_result(s, done);
}

// ---- Writing

// A failed write loses the output: every later call fails.
int flush(sound_stream *s)
{
    if (staging_flush(s) == 0)
        return STATUS_SUCCESS;
    state(s).failed = 1;
    return STATUS_EOF;
}

// Appends formatted text to the output buffer, which has room for it.
void append(sound_stream *s, const char *fmt, double value)
{
    char *at = reinterpret_cast<char *>(s->buffer) + s->buffer_count;
    int n = snprintf(at, s->buffer_size - s->buffer_count, fmt, value);
    if (n > 0)
        s->buffer_count += static_cast<uint32_t>(n);
}

int dat_startwrite(sound_stream *s)
{
    dat_state &st = state(s);
    st = {};
    s->info.size = SIZE_DDWORD;
    s->info.encoding = ENCODING_FLOAT;
    // A missing rate is refused by the opening check after this.
    st.time_step = s->info.rate ? 1.0 / s->info.rate : 0;
    if (staging_start(s, IO_BUFFER_SIZE, "Unable to alloc resources") != 0)
        return STATUS_EOF;
    char header[64];
    snprintf(header, sizeof header, "; Sample Rate %ld\r\n", static_cast<long>(s->info.rate));
    if (writes(s, header) != 0)
        return STATUS_EOF;
    snprintf(header, sizeof header, "; Channels %d\r\n", static_cast<int>(s->info.channels));
    return writes(s, header);
}

// One line per frame: " %15.8g " with the time, " %15.8g" per value, " \n".
int write_frame(sound_stream *s, const audio_sample *frame, int channels)
{
    dat_state &st = state(s);
    const uint32_t line_room = MAX_VALUE_TEXT * (static_cast<uint32_t>(channels) + 1) + 4;
    if (s->buffer_size - s->buffer_count < line_room && flush(s) != 0)
        return STATUS_EOF;
    append(s, " %15.8g ", st.time);
    for (int c = 0; c < channels; c++)
        append(s, " %15.8g", frame[c] * TO_UNIT);
    s->buffer[s->buffer_count++] = ' ';
    s->buffer[s->buffer_count++] = '\n';
    st.time += st.time_step;
    return STATUS_SUCCESS;
}

// Every sample offered is taken: a frame the call ends inside waits for the
// rest, which the front end offers again only when it comes.
long dat_write(sound_stream *s, const audio_sample *buf, long count)
{
    dat_state &st = state(s);
    if (st.failed)
        return STATUS_EOF;
    const int channels = s->info.channels > 0 ? s->info.channels : 1;
    long done = 0;
    while (st.partial_count > 0 && done < count) {
        st.partial[st.partial_count++] = buf[done++];
        if (st.partial_count < channels)
            continue;
        st.partial_count = 0;
        if (write_frame(s, st.partial, channels) != 0)
            return STATUS_EOF;
    }
    for (; count - done >= channels; done += channels)
        if (write_frame(s, buf + done, channels) != 0)
            return STATUS_EOF;
    while (done < count)
        st.partial[st.partial_count++] = buf[done++];
    return count > 0 ? count : 0;
}

int dat_stopwrite(sound_stream *s)
{
    int result = state(s).failed ? STATUS_EOF : flush(s);
    staging_release(s);
    return result;
}

const char *const dat_names[] = {"dat", nullptr};

} // namespace

extern const format_handler dat_format = {.names = dat_names,
                                          .flags = 0,
                                          .startread = dat_startread,
                                          .read = dat_read,
                                          .stopread = dat_stopread,
                                          .startwrite = dat_startwrite,
                                          .write = dat_write,
                                          .stopwrite = dat_stopwrite,
                                          .seek = format_no_seek};
