// NIST Sphere files: a text header of "name -type value" lines in a block of
// (usually) 1024 bytes, then plain samples. The header's fields fill what
// the format options leave open. PCM and u-law data are written; A-law is
// read as well. Compressed (shortened) data is refused.
#include "../codecs/raw.h"
#include "../header.h"
#include "../io.h"
#include "../messages.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr char SPHERE_MAGIC[] = "NIST_1A";
constexpr uint32_t WRITTEN_HEADER_SIZE = 1024;
// The two lines of magic and header size, as written.
constexpr uint32_t MIN_HEADER_SIZE = 16;
constexpr uint32_t MAX_HEADER_SIZE = 1 << 20;
// The first two lines are short; a longer one is no Sphere header.
constexpr size_t MAX_FIRST_LINE = 16;
// Field lines are cut to this for scanning; the values used are short.
constexpr size_t MAX_FIELD_LINE = 255;

const char *const HEADER_ERROR = "Error reading Sphere header";
const char *const CODING_ERROR = "SPHERE format only supports ulaw and PCM data.";

struct sphere_state {
    uint64_t samples_written;
};

// Reads one line of at most max characters (line feed not kept); false
// when the file ends first or the line is longer.
bool read_first_line(header_reader &h, char *line, size_t max)
{
    size_t n = 0;
    for (;;) {
        char c = static_cast<char>(h.byte());
        if (!h.ok())
            return false;
        if (c == '\n')
            break;
        if (n == max)
            return false;
        line[n++] = c;
    }
    line[n] = '\0';
    return true;
}

bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The number after a field line's name and type; false when there is
// none. strtoll saturates what does not fit 64 bits, where a scanf
// conversion would wrap it ("4294967298" channels read as 2).
bool field_number(const char *line, long long *value)
{
    int start = 0;
    sscanf(line, "%*s %*s %n", &start);
    if (start == 0)
        return false;
    char *end;
    *value = strtoll(line + start, &end, 10);
    return end != line + start;
}

// A sample size or channel count, taken when the options left it open;
// values outside 1..max are refused.
int set_count(header_reader &h, const char *line, int8_t *target, int max, const char *what)
{
    long long value;
    if (*target != -1 || !field_number(line, &value))
        return STATUS_SUCCESS;
    if (value < 1 || value > max)
        return h.fail(ERR_HEADER, "Sphere header has an invalid %s: %lld", what, value);
    *target = static_cast<int8_t>(value);
    return STATUS_SUCCESS;
}

int set_rate(sound_stream *s, header_reader &h, const char *line)
{
    long long rate;
    if (s->info.rate != 0 || !field_number(line, &rate))
        return STATUS_SUCCESS;
    if (rate < 0 || rate > static_cast<long long>(UINT32_MAX))
        return h.fail(ERR_HEADER, "Sphere header has an invalid sample rate: %lld", rate);
    s->info.rate = static_cast<uint32_t>(rate);
    return STATUS_SUCCESS;
}

// Plain PCM, u-law and A-law data are read; any other coding (compressed
// data, say) is refused rather than read as samples.
int set_coding(sound_stream *s, header_reader &h, const char *line)
{
    char name[64], type[16], coding[128];
    if (sscanf(line, "%63s %15s %127s", name, type, coding) != 3)
        return STATUS_SUCCESS;
    int8_t encoding;
    if (strcmp(coding, "ulaw") == 0)
        encoding = ENCODING_ULAW;
    else if (strcmp(coding, "alaw") == 0)
        encoding = ENCODING_ALAW;
    else if (strcmp(coding, "pcm") == 0)
        encoding = -1; // signed or unsigned by the size, below
    else
        return h.fail(ERR_FORMAT, "%s", CODING_ERROR);
    if (s->info.encoding == -1)
        s->info.encoding = encoding;
    return STATUS_SUCCESS;
}

// "01" (and "0123") is little-endian; "10", "1032" and "3210" big-endian.
void set_byte_format(sound_stream *s, const char *line)
{
    char name[54], type[16], order[128];
    if (sscanf(line, "%53s %15s %127s", name, type, order) != 3)
        return;
    if (order[0] == '0')
        set_file_order(s, file_order::little_endian);
    else if (order[0] == '1' || order[0] == '3')
        set_file_order(s, file_order::big_endian);
}

int read_field(sound_stream *s, header_reader &h, const char *line)
{
    if (starts_with(line, "sample_n_bytes"))
        return set_count(h, line, &s->info.size, SIZE_DDWORD, "sample size");
    if (starts_with(line, "channel_count"))
        return set_count(h, line, &s->info.channels, 127, "channel count");
    if (starts_with(line, "sample_coding"))
        return set_coding(s, h, line);
    if (starts_with(line, "sample_rate "))
        return set_rate(s, h, line);
    if (starts_with(line, "sample_byte_format"))
        set_byte_format(s, line);
    return STATUS_SUCCESS;
}

// Walks the field lines of the header text up to "end_head".
int read_fields(sound_stream *s, header_reader &h, const char *text, size_t length)
{
    const char *end = text + length;
    for (const char *p = text; p < end;) {
        const char *feed = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!feed)
            break;
        char line[MAX_FIELD_LINE + 1];
        size_t n = static_cast<size_t>(feed - p);
        n = n < MAX_FIELD_LINE ? n : MAX_FIELD_LINE;
        memcpy(line, p, n);
        line[n] = '\0';
        if (starts_with(line, "end_head"))
            return STATUS_SUCCESS;
        if (read_field(s, h, line) != 0)
            return STATUS_EOF;
        p = feed + 1;
    }
    return h.fail(ERR_HEADER, "%s", HEADER_ERROR);
}

int read_header(sound_stream *s, header_reader &h)
{
    char line[MAX_FIRST_LINE + 1];
    if (!read_first_line(h, line, MAX_FIRST_LINE) || !starts_with(line, SPHERE_MAGIC))
        return h.fail(ERR_HEADER, "Sphere header does not begin with magic mord 'NIST_1A'");
    unsigned long size = 0;
    if (read_first_line(h, line, MAX_FIRST_LINE))
        size = strtoul(line, nullptr, 10);
    if (size < MIN_HEADER_SIZE || size > MAX_HEADER_SIZE || size < h.consumed())
        return h.fail(ERR_HEADER, "%s", HEADER_ERROR);
    size_t left = size - h.consumed();
    char *text = static_cast<char *>(malloc(left));
    if (!text)
        return h.fail(ERR_NOMEM, "Unable to allocate memory");
    h.bytes(text, left);
    int result = h.ok() ? read_fields(s, h, text, left) : STATUS_EOF;
    free(text);
    return result;
}

int sphere_startread(sound_stream *s)
{
    int result = kx_rawstartread(s);
    if (result != 0)
        return result;
    header_reader h(s);
    h.on_short(HEADER_ERROR);
    if (read_header(s, h) != 0)
        return STATUS_EOF;
    if (s->info.size == -1)
        s->info.size = SIZE_BYTE;
    if (s->info.encoding == -1)
        s->info.encoding = s->info.size == SIZE_BYTE ? ENCODING_UNSIGNED : ENCODING_SIGNED;
    return STATUS_SUCCESS;
}

int sphere_startwrite(sound_stream *s)
{
    if (!s->seekable) {
        fail_errno(s, -1, "File must be seekable for sphere file output");
        return STATUS_EOF;
    }
    switch (s->info.encoding) {
    case ENCODING_UNSIGNED:
    case ENCODING_SIGNED:
        // The reader takes 1-byte PCM as unsigned and wider PCM as signed.
        s->info.encoding = s->info.size == SIZE_BYTE ? ENCODING_UNSIGNED : ENCODING_SIGNED;
        break;
    case ENCODING_ULAW:
        break;
    default:
        fail_errno(s, ERR_FORMAT, "%s", CODING_ERROR);
        return STATUS_EOF;
    }
    private_area<sphere_state>(s).samples_written = 0;
    int result = kx_rawstartwrite(s);
    if (result != 0)
        return result;
    header_writer w(s);
    w.field("", WRITTEN_HEADER_SIZE, ' ');
    return w.status();
}

long sphere_write(sound_stream *s, const audio_sample *buf, long count)
{
    long written = kx_rawwrite(s, buf, count);
    if (written > 0)
        private_area<sphere_state>(s).samples_written += static_cast<uint64_t>(written);
    return written;
}

int write_header(sound_stream *s)
{
    const uint64_t frames =
        private_area<sphere_state>(s).samples_written / static_cast<uint64_t>(s->info.channels);
    // The data is little-endian when the swap flag undoes a big-endian host.
    const bool little = (s->swap != 0) == (is_bigendian() != 0);
    char text[WRITTEN_HEADER_SIZE];
    snprintf(text, sizeof text,
             "NIST_1A\n   1024\n"
             "sample_count -i %" PRIu64 "\n"
             "sample_n_bytes -i %d\n"
             "channel_count -i %d\n"
             "sample_byte_format -s2 %s\n"
             "sample_rate -i %lu\n"
             "%s"
             "end_head\n",
             frames, s->info.size, s->info.channels, little ? "01" : "10",
             static_cast<unsigned long>(s->info.rate),
             s->info.encoding == ENCODING_ULAW ? "sample_coding -s4 ulaw\n"
                                               : "sample_coding -s3 pcm\n");
    header_writer w(s);
    w.text(text);
    return w.status();
}

int sphere_stopwrite(sound_stream *s)
{
    int result = kx_rawstopwrite(s);
    if (result != 0)
        return result;
    return rewrite_header(s, write_header,
                          "Could not rewird output file to rewrite sphere header.\n");
}

const char *const sph_names[] = {"sph", nullptr};

} // namespace

extern const format_handler sph_format = {
    .names = sph_names,
    .flags = 0,
    .startread = sphere_startread,
    .read = kx_rawread,
    .stopread = kx_rawstopread,
    .startwrite = sphere_startwrite,
    .write = sphere_write,
    .stopwrite = sphere_stopwrite,
    .seek = format_no_seek,
};
