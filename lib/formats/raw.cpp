// Headerless sound files: "raw", described entirely by the format options;
// the fixed-description types whose names state size and encoding; and
// "cdr", audio-CD data (big-endian 16-bit stereo at 44100 Hz, padded to
// whole 2352-byte sectors).
#include "../codecs/raw.h"
#include "../header.h"
#include "../io.h"
#include "../messages.h"
#include "../stream.h"

namespace
{

// "raw": everything comes from the format options; the opening check
// refuses a stream whose rate, size or encoding is still missing.
const char *const raw_names[] = {"raw", nullptr};

// A fixed-description type: its size and encoding overrule the options,
// the rate and channel count default to 8000 Hz mono.
template <int8_t Size, int8_t Encoding> void describe_fixed(sound_stream *s)
{
    s->info.size = Size;
    s->info.encoding = Encoding;
    // Zero marks a rate the options left out; one that was given is kept.
    if (s->info.rate == 0)
        s->info.rate = 8000;
    // Here -1 is the mark for a channel count not given, so stereo data keeps a count of 2 set by
    // the options.
    if (s->info.channels == -1)
        s->info.channels = 1;
}

// The description is completed before the raw engine starts, so the engine meets a filled-in size,
// encoding, rate and channel count even when no options were given.
template <int8_t Size, int8_t Encoding> int fixed_startread(sound_stream *s)
{
    describe_fixed<Size, Encoding>(s);
    return kx_rawstartread(s);
}

template <int8_t Size, int8_t Encoding> int fixed_startwrite(sound_stream *s)
{
    describe_fixed<Size, Encoding>(s);
    return kx_rawstartwrite(s);
}

// Builds the whole handler for one size and encoding. Only the two start functions differ between
// types; the rest goes straight to the raw engine, and seeking is refused. The name list is kept
// by pointer, so it must outlive the handler, as the static arrays below do.
template <int8_t Size, int8_t Encoding>
constexpr format_handler fixed_handler(const char *const *names)
{
    return {.names = names,
            .flags = 0,
            .startread = fixed_startread<Size, Encoding>,
            .read = kx_rawread,
            .stopread = kx_rawstopread,
            .startwrite = fixed_startwrite<Size, Encoding>,
            .write = kx_rawwrite,
            .stopwrite = kx_rawstopwrite,
            .seek = format_no_seek};
}

const char *const sb_names[] = {"sb", nullptr};
const char *const ub_names[] = {"ub", "sou", "fssd", nullptr};
const char *const sw_names[] = {"sw", nullptr};
const char *const uw_names[] = {"uw", nullptr};
const char *const sl_names[] = {"sl", nullptr};
const char *const ul_names[] = {"ul", nullptr};
const char *const al_names[] = {"al", nullptr};
const char *const lu_names[] = {"lu", nullptr};
const char *const la_names[] = {"la", nullptr};

// "cdr": counts the samples written so that the last sector can be padded.
struct cdr_state {
    // Single 16-bit samples, not stereo pairs: one second of audio adds 88200.
    uint32_t samples_written;
};

constexpr uint32_t CD_SECTOR_SAMPLES = 1176; // 2352 bytes of 16-bit words

// Unlike describe_fixed, this overwrites rate and channels too, so options that say otherwise have
// no effect.
void describe_cd(sound_stream *s)
{
    s->info.rate = 44100;
    s->info.size = SIZE_WORD;
    s->info.encoding = ENCODING_SIGNED;
    s->info.channels = 2;
}

int cdr_startread(sound_stream *s)
{
    int result = kx_rawstartread(s);
    if (result != 0)
        return result;
    set_file_order(s, file_order::big_endian);
    describe_cd(s);
    set_comment(s, nullptr);
    // The length is in samples of two bytes: one sector of 2352 bytes gives 1176. Without seeking
    // it is set to 0.
    s->length = s->seekable ? static_cast<uint32_t>(file_size(s) / 2) : 0;
    return STATUS_SUCCESS;
}

int cdr_startwrite(sound_stream *s)
{
    set_file_order(s, file_order::big_endian);
    int result = kx_rawstartwrite(s);
    if (result != 0)
        return result;
    private_area<cdr_state>(s).samples_written = 0;
    describe_cd(s);
    return STATUS_SUCCESS;
}

long cdr_write(sound_stream *s, const audio_sample *buf, long count)
{
    private_area<cdr_state>(s).samples_written += static_cast<uint32_t>(count);
    return kx_rawwrite(s, buf, count);
}

int cdr_stopwrite(sound_stream *s)
{
    // The result runs from 1 to 1176, never 0. After 3000 samples the remainder is 648 and the
    // padding 528, which makes three full sectors. A count that already fills its sectors, or is
    // zero, gives 1176, which the test below takes as nothing to add.
    uint32_t padding =
        CD_SECTOR_SAMPLES - private_area<cdr_state>(s).samples_written % CD_SECTOR_SAMPLES;
    // The engine must finish its own output first, because the padding is written directly to the
    // stream and has to follow the last sample.
    int result = kx_rawstopwrite(s);
    if (result != 0 || padding == CD_SECTOR_SAMPLES)
        return result;
    // Zero is silence in signed samples and reads the same in either byte order.
    for (uint32_t i = 0; i < padding; i++)
        if (writew(s, 0) != 0)
            return STATUS_EOF;
    return STATUS_SUCCESS;
}

const char *const cdr_names[] = {"cdr", nullptr};

} // namespace

// A const object at namespace scope is local to its source file by default; extern makes these
// handlers visible to others.
extern const format_handler raw_format = {
    .names = raw_names,
    .flags = FORMAT_SEEK,
    .startread = kx_rawstartread,
    .read = kx_rawread,
    .stopread = kx_rawstopread,
    .startwrite = kx_rawstartwrite,
    .write = kx_rawwrite,
    .stopwrite = kx_rawstopwrite,
    .seek = kx_rawseek,
};

extern const format_handler sb_format = fixed_handler<SIZE_BYTE, ENCODING_SIGNED>(sb_names);
extern const format_handler ub_format = fixed_handler<SIZE_BYTE, ENCODING_UNSIGNED>(ub_names);
extern const format_handler sw_format = fixed_handler<SIZE_WORD, ENCODING_SIGNED>(sw_names);
extern const format_handler uw_format = fixed_handler<SIZE_WORD, ENCODING_UNSIGNED>(uw_names);
extern const format_handler sl_format = fixed_handler<SIZE_DWORD, ENCODING_SIGNED>(sl_names);
extern const format_handler ul_format = fixed_handler<SIZE_BYTE, ENCODING_ULAW>(ul_names);
extern const format_handler al_format = fixed_handler<SIZE_BYTE, ENCODING_ALAW>(al_names);
extern const format_handler lu_format = fixed_handler<SIZE_BYTE, ENCODING_INV_ULAW>(lu_names);
extern const format_handler la_format = fixed_handler<SIZE_BYTE, ENCODING_INV_ALAW>(la_names);

// Writing passes through cdr_write to keep the count that cdr_stopwrite needs; reading and seeking
// need no such step and use the raw engine directly.
extern const format_handler cdr_format = {
    .names = cdr_names,
    .flags = FORMAT_SEEK,
    .startread = cdr_startread,
    .read = kx_rawread,
    .stopread = kx_rawstopread,
    .startwrite = cdr_startwrite,
    .write = cdr_write,
    .stopwrite = cdr_stopwrite,
    .seek = kx_rawseek,
};
