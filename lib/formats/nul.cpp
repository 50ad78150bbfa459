// "nul": a file that does not exist. As an input it yields silence without
// end; as an output it discards everything. It opens no file.
#include "../sound.h"
#include "../stream.h"

#include <cstring>

namespace
{

int nul_startread(sound_stream *s)
{
    if (s->info.rate == 0) {
        s->info.rate = 44100;
        s->info.size = SIZE_WORD;
        s->info.encoding = ENCODING_SIGNED;
        s->info.channels = 2;
    }
    return set_comment(s, "nul file") == 0 ? STATUS_SUCCESS : STATUS_EOF;
}

long nul_read(sound_stream *, audio_sample *buf, long count)
{
    if (count <= 0)
        return 0;
    memset(buf, 0, static_cast<size_t>(count) * sizeof *buf);
    return count;
}

long nul_write(sound_stream *, const audio_sample *, long count)
{
    return count;
}

const char *const nul_names[] = {"nul", nullptr};

} // namespace

extern const format_handler nul_format = {
    .names = nul_names,
    .flags = FORMAT_NOFILE,
    .startread = nul_startread,
    .read = nul_read,
    .stopread = format_nothing,
    .startwrite = format_nothing,
    .write = nul_write,
    .stopwrite = format_nothing,
    .seek = format_no_seek,
};
