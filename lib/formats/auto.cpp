// "auto": the type of an input named without one. The first bytes of the
// file are matched against the magic words of the known formats; failing
// that, the file name's extension names the type. The stream is then
// handed to that type's handler, which reads the file from its start: a
// seekable file is rewound, and on a pipe the bytes looked at are held
// back for it.
#include "../io.h"
#include "../lookahead.h"
#include "../messages.h"
#include "../stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{

// Enough of the file for every test: the MacBinary "FSSD"/"HCOM" words end
// at byte 131.
constexpr size_t PROBE_SIZE = 132;

struct probe {
    unsigned char bytes[PROBE_SIZE];
    size_t length;

    // The bytes at offset equal text (and are all present).
    bool has(size_t offset, const char *text, size_t n) const
    {
        return offset + n <= length && memcmp(bytes + offset, text, n) == 0;
    }
    bool has(size_t offset, const char *text) const { return has(offset, text, strlen(text)); }
};

// One row of the magic table: the first four bytes, and optionally a
// further text at an offset that must follow them.
struct magic_row {
    const char *start; // 4 bytes (3 for "Ogg")
    size_t start_length;
    size_t further_offset;
    const char *further; // null: no further test
    const char *type;
};

const magic_row magic_rows[] = {
    {".snd", 4, 0, nullptr, "au"},          {"dns.", 4, 0, nullptr, "au"},
    {"\0ds.", 4, 0, nullptr, "au"},         {".sd\0", 4, 0, nullptr, "au"},
    {"FORM", 4, 8, "AIFF", "aiff"},         {"FORM", 4, 8, "AIFC", "aiff"},
    {"FORM", 4, 8, "8SVX", "8svx"},         {"FORM", 4, 8, "MAUD", "maud"},
    {"RIFF", 4, 8, "WAVE", "wav"},          {"Crea", 4, 4, "tive Voice File", "voc"},
    {"SOUN", 4, 4, "D SAMPLE DATA", "smp"}, {"2BIT", 4, 0, nullptr, "avr"},
    {"NIST", 4, 4, "_1A", "sph"},           {"ALaw", 4, 4, "SoundFile**", "wve"},
    {"Ogg", 3, 0, nullptr, "ogg"},
};

// "SOUND" followed by anything but " SAMPLE DATA" (or by too few bytes to
// tell) is an SNDT file.
bool is_sndt(const probe &p)
{
    return p.has(0, "SOUND") && !p.has(5, " SAMPLE DATA");
}

const char *type_by_content(const probe &p)
{
    if (p.length < 4)
        return nullptr;
    for (const magic_row &row : magic_rows)
        if (p.has(0, row.start, row.start_length) &&
            (!row.further || p.has(row.further_offset, row.further)))
            return row.type;
    if (is_sndt(p))
        return "sndt";
    if (p.has(65, "FSSD") && p.has(128, "HCOM"))
        return "hcom";
    return nullptr;
}

// What follows the last "." of the name's last component; null when it has
// none, or when it names this detector itself.
const char *type_by_extension(const char *filename)
{
    const char *base = strrchr(filename, '/');
    base = base ? base + 1 : filename;
    const char *dot = strrchr(base, '.');
    if (!dot || strcmp_nocase(dot + 1, "auto") == 0)
        return nullptr;
    return dot + 1;
}

// Reads the first bytes of the file. A terminal is not looked at: reading
// it would wait for the user to type.
int read_probe(sound_stream *s, probe &p)
{
    p.length = 0;
    if (s->seekable) {
        p.length = readbuf(s, p.bytes, 1, PROBE_SIZE);
        io_rewind(s);
    } else if (!isatty(fileno(s->fp))) {
        long got = io_lookahead(s, p.bytes, PROBE_SIZE);
        if (got < 0)
            return STATUS_EOF;
        p.length = static_cast<size_t>(got);
    }
    return STATUS_SUCCESS;
}

int auto_startread(sound_stream *s)
{
    probe p;
    if (read_probe(s, p) != 0)
        return STATUS_EOF;
    const char *type = type_by_content(p);
    if (!type)
        type = type_by_extension(s->filename);
    if (!type) {
        fail_errno(s, ERR_FORMAT, "Could not determine file type.\n");
        return STATUS_EOF;
    }
    char *name = strdup(type);
    if (!name) {
        fail_errno(s, ERR_NOMEM, "Unable to alloc resources");
        return STATUS_EOF;
    }
    free(s->filetype);
    s->filetype = name;
    int result = find_format(s);
    if (result != 0) {
        fail_errno(s, ERR_FORMAT, "Do not understand format type: %s\n", name);
        return result;
    }
    report("Detected file format type: %s\n", name);
    // A type that reads no file gets none: the one opened here is closed.
    if ((s->handler->flags & FORMAT_NOFILE) && s->fp) {
        if (s->fp != stdin)
            fclose(s->fp);
        s->fp = nullptr;
        s->seekable = 0;
    }
    return s->handler->startread(s);
}

int auto_startwrite(sound_stream *s)
{
    fail_errno(s, ERR_FORMAT, "Type AUTO can only be used for input!");
    return STATUS_EOF;
}

const char *const auto_names[] = {"auto", nullptr};

} // namespace

extern const format_handler auto_format = {
    .names = auto_names,
    .flags = 0,
    .startread = auto_startread,
    .read = format_nothing_read,
    .stopread = format_nothing,
    .startwrite = auto_startwrite,
    .write = format_nothing_write,
    .stopwrite = format_nothing,
    .seek = format_no_seek,
};
