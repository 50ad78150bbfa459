// RIFF WAVE files, little-endian "RIFF" and big-endian "RIFX": PCM of 8,
// 16 and 32 bits, IEEE float, A-law and u-law through the raw sample
// engine; Microsoft ADPCM and IMA ADPCM through their block codecs; GSM
// 6.10 in the WAV49 framing (two frames in 65 bytes) through libgsm.
//
// Chunk lengths are unsigned 32-bit values and every chunk is padded to an
// even length, as RIFF requires; skips are made forward only, on 64-bit
// offsets, so no length a header holds can move the reader backwards.
#include "../codecs/ima_adpcm.h"
#include "../codecs/ms_adpcm.h"
#include "../codecs/raw.h"
#include "../io.h"
#include "../messages.h"
#include "../stream.h"

#include <gsm.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{

enum : uint16_t {
    TAG_PCM = 0x0001,
    TAG_MS_ADPCM = 0x0002,
    TAG_FLOAT = 0x0003,
    TAG_ALAW = 0x0006,
    TAG_ULAW = 0x0007,
    TAG_IMA_ADPCM = 0x0011,
    TAG_GSM = 0x0031,
};

constexpr int MAX_CHANNELS = 127;        // what the stream's channel count can hold
constexpr int MAX_ADPCM_CHANNELS = 16;   // the ADPCM kinds keep per-channel state
constexpr uint16_t GSM_BLOCK_ALIGN = 65; // two WAV49 frames
constexpr uint16_t GSM_BLOCK_SAMPLES = 320;
constexpr uint16_t GSM_SECOND_FRAME_READ = 33;
constexpr uint16_t GSM_SECOND_FRAME_WRITE = 32;
constexpr uint32_t PLACEHOLDER_DATA = 0x7FFFF000;
constexpr int IMA_SEARCH_RADIUS = 9;
constexpr uint16_t MS_ADPCM_BLOCK_PER_CHANNEL = 128;
constexpr uint16_t IMA_ADPCM_BLOCK_PER_CHANNEL = 256;
constexpr size_t COMMENT_SIZE = 256;

// What a format tag is called and whether it is read. refusal_number 0
// marks the tags this handler reads.
struct tag_entry {
    uint16_t tag;
    const char *name;
    int refusal_number;
    const char *refusal;
};

const tag_entry known_tags[] = {
    {0x0000, "Microsoft Official Unknown", ERR_HEADER,
     "WAVE file is in unsupported Microsoft Official Unknown format."},
    {TAG_PCM, "Microsoft PCM", 0, nullptr},
    {TAG_MS_ADPCM, "Microsoft ADPCM", 0, nullptr},
    {TAG_FLOAT, "IEEE Float", 0, nullptr},
    {TAG_ALAW, "Microsoft A-law", 0, nullptr},
    {TAG_ULAW, "Microsoft U-law", 0, nullptr},
    {0x0010, "OKI ADPCM format.", ERR_HEADER, "Sorry, this WAV file is in OKI ADPCM format."},
    {TAG_IMA_ADPCM, "IMA ADPCM", 0, nullptr},
    {0x0015, "Digistd format.", ERR_HEADER, "Sorry, this WAV file is in Digistd format."},
    {0x0016, "Digifix format.", ERR_HEADER, "Sorry, this WAV file is in Digifix format."},
    {0x0030, "Dolby AC2", ERR_HEADER, "Sorry, this WAV file is in Dolby AC2 format."},
    {TAG_GSM, "GSM 6.10", 0, nullptr},
    {0x003B, "Rockwell ADPCM", -1, "Sorry, this WAV file is in Rockwell ADPCM format."},
    {0x003C, "Rockwell DIGITALK", -1, "Sorry, this WAV file is in Rockwell DIGITALK format."},
    {0x0040, "G.721 ADPCM", -1, "Sorry, this WAV file is in G.721 ADPCM format."},
    {0x0041, "G.728 CELP", -1, "Sorry, this WAV file is in G.728 CELP format."},
    {0x0050, "MPEG", -1, "Sorry, this WAV file is in MPEG format."},
    {0x0055, "MPEG Layer 3", -1, "Sorry, this WAV file is in MPEG Layer 3 format."},
    {0x0064, "G.726 ADPCM", -1, "Sorry, this WAV file is in G.726 ADPCM format."},
    {0x0065, "G.722 ADPCM", -1, "Sorry, this WAV file is in G.722 ADPCM format."},
};

const tag_entry *find_tag(uint16_t tag)
{
    for (const tag_entry &t : known_tags)
        if (t.tag == tag)
            return &t;
    return nullptr;
}

const char *tag_name(uint16_t tag)
{
    const tag_entry *t = find_tag(tag);
    return t ? t->name : "Unknown";
}

struct wav_state {
    uint32_t frame_count; // reading: frames still expected; writing: frames written
    uint32_t data_length; // writing, ADPCM kinds: bytes of blocks written
    uint16_t format_tag;
    uint16_t samples_per_block;
    uint16_t block_align;
    int64_t data_start;
    uint8_t trailing_info; // a "LIST" chunk follows the data chunk
    uint8_t limit_to_data; // reading stops at the data chunk's end
    uint8_t write_failed;  // a block write failed; the error stays recorded
    uint8_t gsm_failed;    // decoding met a bad GSM frame
    uint16_t coef_count;
    int16_t (*coefs)[2];
    uint8_t *block_buffer;
    int16_t *block_samples;
    uint32_t sample_pos;
    uint32_t sample_end;
    uint32_t block_frames_left;
    int32_t channel_state[MAX_ADPCM_CHANNELS];
    gsm gsm_handle;
    int16_t *gsm_samples;
    uint32_t gsm_index;
    uint32_t gsm_bytes;
    uint64_t samples_written; // divided by the channel count once, at the end
};

wav_state &state(sound_stream *s)
{
    return private_area<wav_state>(s);
}

bool is_adpcm_tag(uint16_t tag)
{
    return tag == TAG_MS_ADPCM || tag == TAG_IMA_ADPCM;
}
bool is_codec_tag(uint16_t tag)
{
    return is_adpcm_tag(tag) || tag == TAG_GSM;
}

bool is_codec_encoding(int encoding)
{
    return encoding == ENCODING_ADPCM || encoding == ENCODING_IMA_ADPCM || encoding == ENCODING_GSM;
}

uint32_t clamp32(uint64_t v)
{
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

int fail_block_write(sound_stream *s)
{
    int number = errno ? errno : -1;
    fail_errno(s, number, "write error");
    state(s).write_failed = 1;
    return STATUS_EOF;
}

// Releases everything the handler allocated, on either side.
void release(sound_stream *s)
{
    wav_state &st = state(s);
    free(st.block_buffer);
    free(st.block_samples);
    free(st.coefs);
    free(st.gsm_samples);
    st.block_buffer = nullptr;
    st.block_samples = nullptr;
    st.coefs = nullptr;
    st.gsm_samples = nullptr;
    if (st.gsm_handle)
        gsm_destroy(st.gsm_handle);
    st.gsm_handle = nullptr;
}

// ---- GSM 6.10 in WAV49 framing

int gsm_start(sound_stream *s)
{
    wav_state &st = state(s);
    st.gsm_bytes = 0;
    st.gsm_index = 0;
    st.gsm_handle = gsm_create();
    if (!st.gsm_handle) {
        fail_errno(s, -1, "cannot create GSM object");
        return STATUS_EOF;
    }
    int one = 1;
    if (gsm_option(st.gsm_handle, GSM_OPT_WAV49, &one) == -1) {
        fail_errno(s, -1,
                   "error setting gsm_option for WAV49 format. Recompile gsm library with "
                   "-DWAV49 option and relink kez");
        return STATUS_EOF;
    }
    st.gsm_samples = static_cast<int16_t *>(calloc(GSM_BLOCK_SAMPLES, sizeof(int16_t)));
    if (!st.gsm_samples) {
        fail_errno(s, ERR_NOMEM, "error allocating memory for gsm buffer");
        return STATUS_EOF;
    }
    st.block_buffer = static_cast<uint8_t *>(malloc(GSM_BLOCK_ALIGN));
    if (!st.block_buffer) {
        fail_errno(s, ERR_NOMEM, "error allocating memory for gsm buffer");
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

long hand_out_gsm(wav_state &st, audio_sample *buf, long done, long count)
{
    while (st.gsm_index < GSM_BLOCK_SAMPLES && done < count)
        buf[done++] =
            static_cast<audio_sample>(static_cast<uint32_t>(st.gsm_samples[st.gsm_index++]) << 16);
    return done;
}

// A bad frame ends the data: the samples already handed out are returned,
// the next call reports the failure.
long gsm_read(sound_stream *s, audio_sample *buf, long count)
{
    wav_state &st = state(s);
    if (st.gsm_failed)
        return STATUS_EOF;
    long done = 0;
    if (st.gsm_index > 0)
        done = hand_out_gsm(st, buf, done, count);
    while (done < count) {
        st.gsm_index = 0;
        size_t got = readbuf(s, st.block_buffer, 1, GSM_BLOCK_ALIGN);
        if (got == 0)
            break;
        if (got < GSM_BLOCK_ALIGN) {
            warn("invalid wav gsm frame size: %d bytes", static_cast<int>(got));
            break;
        }
        if (gsm_decode(st.gsm_handle, st.block_buffer, st.gsm_samples) < 0 ||
            gsm_decode(st.gsm_handle, st.block_buffer + GSM_SECOND_FRAME_READ,
                       st.gsm_samples + GSM_BLOCK_SAMPLES / 2) < 0) {
            fail_errno(s, -1, "error during gsm decode");
            st.gsm_failed = 1;
            st.gsm_index = GSM_BLOCK_SAMPLES;
            return done > 0 ? done : STATUS_EOF;
        }
        done = hand_out_gsm(st, buf, done, count);
    }
    return done;
}

int gsm_write_block(sound_stream *s)
{
    wav_state &st = state(s);
    for (uint32_t i = st.gsm_index; i < GSM_BLOCK_SAMPLES; i++)
        st.gsm_samples[i] = 0;
    gsm_encode(st.gsm_handle, st.gsm_samples, st.block_buffer);
    gsm_encode(st.gsm_handle, st.gsm_samples + GSM_BLOCK_SAMPLES / 2,
               st.block_buffer + GSM_SECOND_FRAME_WRITE);
    st.gsm_index = 0;
    errno = 0;
    if (writebuf(s, st.block_buffer, 1, GSM_BLOCK_ALIGN) != GSM_BLOCK_ALIGN)
        return fail_block_write(s);
    st.gsm_bytes += GSM_BLOCK_ALIGN;
    return STATUS_SUCCESS;
}

long gsm_write(sound_stream *s, const audio_sample *buf, long count)
{
    wav_state &st = state(s);
    for (long i = 0; i < count; i++) {
        st.gsm_samples[st.gsm_index++] = static_cast<int16_t>(buf[i] >> 16);
        if (st.gsm_index == GSM_BLOCK_SAMPLES && gsm_write_block(s) != 0)
            return STATUS_EOF;
    }
    return count;
}

// The last partial block, then the pad byte that keeps the data chunk even.
int gsm_finish(sound_stream *s)
{
    wav_state &st = state(s);
    if (st.gsm_index != 0 && gsm_write_block(s) != 0)
        return STATUS_EOF;
    if (st.gsm_bytes & 1) {
        errno = 0;
        if (writeb(s, 0) != 0)
            return fail_block_write(s);
        st.gsm_bytes++;
    }
    return STATUS_SUCCESS;
}

// ---- Chunks

bool same_id(const char *id, const char *wanted)
{
    return memcmp(id, wanted, 4) == 0;
}

int read_id(sound_stream *s, char id[5])
{
    id[4] = '\0';
    return readbuf(s, id, 1, 4) == 4 ? 0 : -1;
}

uint64_t padded(uint32_t length)
{
    return static_cast<uint64_t>(length) + (length & 1);
}

// Finds the chunk `wanted`, skipping others with their pad bytes; leaves
// the file at the chunk body.
int find_chunk(sound_stream *s, const char *wanted, uint32_t *length)
{
    for (;;) {
        char id[5];
        if (read_id(s, id) != 0) {
            fail_errno(s, ERR_HEADER, "WAVE file has missing %s chunk", wanted);
            return STATUS_EOF;
        }
        report("WAV Chunk %s", id);
        if (readdw(s, length) != 0) {
            fail_errno(s, ERR_HEADER, "WAVE file %s chunk is to short", id);
            return STATUS_EOF;
        }
        if (same_id(id, wanted))
            return STATUS_SUCCESS;
        if (io_seek(s, static_cast<int64_t>(padded(*length)), 1) != 0) {
            fail_errno(s, ERR_HEADER, "WAV chunk appears to have invalid size %u.", *length);
            return STATUS_EOF;
        }
    }
}

// Appends one "ICRD" or "ISFT" text to the comment being built.
void append_comment(char *comment, const char *text)
{
    size_t have = strlen(comment), add = strlen(text);
    if (add == 0 || have + add >= COMMENT_SIZE - 2)
        return;
    if (have > 0)
        comment[have++] = '\n';
    memcpy(comment + have, text, add + 1);
}

// Reads what the sub-chunk at `body` holds; false ends the walk.
bool read_list_entry(sound_stream *s, const char *id, uint32_t length, int64_t body, char *comment)
{
    if (same_id(id, "ICRD") || same_id(id, "ISFT")) {
        report("Chunk %s", id);
        if (length >= 255) {
            warn("Possible buffer overflow hack attack (%s)!\n", id);
            return false;
        }
        char text[256];
        if (reads(s, text, length) != 0)
            return false;
        append_comment(comment, text);
    } else if (same_id(id, "cue ")) {
        report("Chunk cue ");
        uint32_t start;
        if (length >= 4 && (io_seek(s, body + length - 4, 0) != 0 || readdw(s, &start) != 0))
            return false;
        if (length >= 4)
            s->loops[0].start = start;
    } else if (same_id(id, "ltxt")) {
        report("Chunk ltxt");
        uint32_t first;
        if (length >= 4 && readdw(s, &first) != 0)
            return false;
        if (length >= 4)
            s->loops[0].length = first - s->loops[0].start;
    } else {
        report("Attempting to seek beyond unsupported chunk '%c%c%c%c' of length %u bytes\n", id[0],
               id[1], id[2], id[3], length);
    }
    return io_seek(s, body + static_cast<int64_t>(padded(length)), 0) == 0;
}

// Walks the sub-chunks of a "LIST" chunk (and what follows it) for the
// comment texts and the loop of "cue " and "ltxt".
void walk_list(sound_stream *s, char *comment)
{
    for (;;) {
        char id[5];
        if (read_id(s, id) != 0)
            return;
        if (same_id(id, "INFO") || same_id(id, "adtl")) {
            report("Type %s", id);
            continue;
        }
        uint32_t length;
        if (readdw(s, &length) != 0)
            return;
        if (!read_list_entry(s, id, length, io_tell(s), comment))
            return;
    }
}

// On a seekable file: the chunks behind the data, then back to the data.
int read_trailing_chunks(sound_stream *s, uint32_t data_bytes)
{
    wav_state &st = state(s);
    uint32_t length;
    if (io_seek(s, st.data_start + static_cast<int64_t>(padded(data_bytes)), 0) == 0 &&
        find_chunk(s, "LIST", &length) == 0) {
        st.trailing_info = 1;
        char comment[COMMENT_SIZE] = "";
        walk_list(s, comment);
        if (set_comment(s, comment) != 0) {
            fail_errno(s, ERR_NOMEM, "Unable to alloc resources");
            return STATUS_EOF;
        }
    }
    io_clearerr(s);
    if (io_seek(s, st.data_start, 0) != 0)
        return STATUS_EOF;
    s->error_number = 0;
    return STATUS_SUCCESS;
}

// ---- Reading the header

struct fmt_fields {
    uint32_t length; // of the "fmt " chunk
    uint32_t left;   // bytes of it not yet read
    uint16_t tag;
    uint16_t channels;
    uint32_t rate;
    uint32_t byte_rate;
    uint16_t block_align;
    uint16_t bits;
    uint16_t ext_size;
};

int read_fmt_word(sound_stream *s, fmt_fields &f, uint16_t *value)
{
    if (f.left < 2 || readw(s, value) != 0)
        return STATUS_EOF;
    f.left -= 2;
    return STATUS_SUCCESS;
}

int read_riff_header(sound_stream *s)
{
    char id[5];
    if (read_id(s, id) != 0 || (!same_id(id, "RIFF") && !same_id(id, "RIFX"))) {
        fail_errno(s, ERR_HEADER, "WAVE: RIFF header not found");
        return STATUS_EOF;
    }
    if (same_id(id, "RIFX")) {
        report("Found RIFX header, swapping bytes");
        s->swap = !s->swap;
    }
    uint32_t riff_length;
    if (readdw(s, &riff_length) != 0 || read_id(s, id) != 0 || !same_id(id, "WAVE")) {
        fail_errno(s, ERR_HEADER, "WAVE header not found");
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

int read_fmt_fields(sound_stream *s, fmt_fields &f)
{
    if (find_chunk(s, "fmt ", &f.length) != 0) {
        fail_errno(s, ERR_HEADER, "WAVE chunk fmt not found");
        return STATUS_EOF;
    }
    if (f.length < 16) {
        fail_errno(s, ERR_HEADER, "WAVE file fmt chunk is too short");
        return STATUS_EOF;
    }
    if (readw(s, &f.tag) != 0 || readw(s, &f.channels) != 0 || readdw(s, &f.rate) != 0 ||
        readdw(s, &f.byte_rate) != 0 || readw(s, &f.block_align) != 0 || readw(s, &f.bits) != 0) {
        fail_errno(s, ERR_HEADER, "WAVE file fmt chunk is too short");
        return STATUS_EOF;
    }
    f.left = f.length - 16;
    if (f.channels < 1 || f.channels > MAX_CHANNELS) {
        fail_errno(s, ERR_HEADER, "WAVE header has invalid channel count %u", f.channels);
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

int8_t tag_encoding(uint16_t tag)
{
    switch (tag) {
    case TAG_MS_ADPCM:
        return ENCODING_ADPCM;
    case TAG_FLOAT:
        return ENCODING_FLOAT;
    case TAG_ALAW:
        return ENCODING_ALAW;
    case TAG_ULAW:
        return ENCODING_ULAW;
    case TAG_IMA_ADPCM:
        return ENCODING_IMA_ADPCM;
    case TAG_GSM:
        return ENCODING_GSM;
    default:
        return -1;
    }
}

// Refuses the tags this handler does not read and settles the encoding
// against the user's option.
int settle_encoding(sound_stream *s, uint16_t tag)
{
    const tag_entry *t = find_tag(tag);
    if (!t) {
        fail_errno(s, -1, "WAV file has unknown format type of %x", tag);
        return STATUS_EOF;
    }
    if (t->refusal_number != 0) {
        fail_errno(s, t->refusal_number, "%s", t->refusal);
        return STATUS_EOF;
    }
    int8_t user = s->info.encoding;
    if (tag == TAG_PCM) {
        if (user != -1 && user != ENCODING_UNSIGNED && user != ENCODING_SIGNED)
            report("User options overriding encoding read in .wav header");
        return STATUS_SUCCESS;
    }
    int8_t wanted = tag_encoding(tag);
    if (user == -1 || user == wanted) {
        s->info.encoding = wanted;
        return STATUS_SUCCESS;
    }
    if (is_codec_tag(tag)) {
        // The codec decides how the data is read; no other encoding applies.
        fail_errno(s, ERR_FORMAT, "WAV file holds %s data, which cannot be read as %s", t->name,
                   encoding_name(user));
        return STATUS_EOF;
    }
    report("User options overriding encoding read in .wav header");
    return STATUS_SUCCESS;
}

void settle_channels_and_rate(sound_stream *s, const fmt_fields &f)
{
    if (s->info.channels <= 0 || s->info.channels == f.channels)
        s->info.channels = static_cast<int8_t>(f.channels);
    else
        report("User options overriding channels read in .wav header");
    if (s->info.rate == 0 || s->info.rate == f.rate)
        s->info.rate = f.rate;
    else
        report("User options overriding rate read in .wav header");
}

int read_ext_size(sound_stream *s, fmt_fields &f)
{
    f.ext_size = 0;
    if (f.tag == TAG_PCM || f.tag == TAG_ALAW || f.tag == TAG_ULAW)
        return STATUS_SUCCESS;
    if (f.left >= 2) {
        if (read_fmt_word(s, f, &f.ext_size) != 0) {
            fail_errno(s, ERR_HEADER, "WAVE file fmt chunk is too short");
            return STATUS_EOF;
        }
    } else {
        warn("wave header missing FmtExt chunk");
    }
    if (f.left < f.ext_size) {
        fail_errno(s, -1, "wave header error: wExtSize inconsistent with wFmtLen");
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

int fail_no_memory(sound_stream *s)
{
    fail_errno(s, -1, "Unable to alloc resources");
    return STATUS_EOF;
}

int allocate_blocks(sound_stream *s)
{
    wav_state &st = state(s);
    size_t samples = static_cast<size_t>(s->info.channels) * st.samples_per_block;
    st.block_buffer = static_cast<uint8_t *>(calloc(st.block_align, 1));
    st.block_samples = static_cast<int16_t *>(calloc(samples, sizeof(int16_t)));
    if (!st.block_buffer || !st.block_samples)
        return fail_no_memory(s);
    st.sample_pos = 0;
    st.sample_end = static_cast<uint32_t>(samples);
    return STATUS_SUCCESS;
}

int check_adpcm_channels(sound_stream *s, const fmt_fields &f)
{
    if (s->info.channels < 1 || s->info.channels > MAX_ADPCM_CHANNELS) {
        fail_errno(s, -1, "format[%s]: channels(%d) must be in 1-%d", tag_name(f.tag),
                   s->info.channels, MAX_ADPCM_CHANNELS);
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

int expect_ext_size(sound_stream *s, const fmt_fields &f, uint16_t least)
{
    if (f.ext_size < least) {
        fail_errno(s, -1, "format[%s]: expects wExtSize >= %d", tag_name(f.tag), least);
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

int fail_block_mismatch(sound_stream *s, const fmt_fields &f)
{
    fail_errno(s, -1, "format[%s]: samplesPerBlock(%d) incompatible with blockAlign(%d)",
               tag_name(f.tag), state(s).samples_per_block, f.block_align);
    return STATUS_EOF;
}

int read_ima_fmt(sound_stream *s, fmt_fields &f)
{
    wav_state &st = state(s);
    if (expect_ext_size(s, f, 2) != 0 || check_adpcm_channels(s, f) != 0)
        return STATUS_EOF;
    if (f.bits != 4) {
        fail_errno(s, -1, "Can only handle 4-bit IMA ADPCM in wav files");
        return STATUS_EOF;
    }
    if (read_fmt_word(s, f, &st.samples_per_block) != 0)
        return fail_block_mismatch(s, f);
    uint32_t channels = static_cast<uint32_t>(s->info.channels);
    if (f.block_align < ima_adpcm_bytes_per_block(channels, st.samples_per_block) ||
        st.samples_per_block % 8 != 1)
        return fail_block_mismatch(s, f);
    return allocate_blocks(s);
}

// The file's coefficient pairs are used for decoding; a difference from
// the standard pairs is only worth a warning.
int read_ms_coefs(sound_stream *s, fmt_fields &f)
{
    wav_state &st = state(s);
    st.coefs = static_cast<int16_t(*)[2]>(calloc(st.coef_count, sizeof *st.coefs));
    if (!st.coefs)
        return fail_no_memory(s);
    int differ = 0;
    for (uint32_t i = 0; i < 2u * st.coef_count && f.left >= 2; i++) {
        uint16_t word;
        if (read_fmt_word(s, f, &word) != 0)
            break;
        st.coefs[i / 2][i % 2] = static_cast<int16_t>(word);
        if (i < 14 && st.coefs[i / 2][i % 2] != ms_adpcm_coef[i / 2][i % 2])
            differ++;
    }
    if (differ > 0)
        warn("base iCoefs differ in %d/14 positions", differ);
    return STATUS_SUCCESS;
}

int read_ms_fmt(sound_stream *s, fmt_fields &f)
{
    wav_state &st = state(s);
    if (expect_ext_size(s, f, 4) != 0 || check_adpcm_channels(s, f) != 0)
        return STATUS_EOF;
    if (f.bits != 4) {
        fail_errno(s, -1, "Can only handle 4-bit MS ADPCM in wav files");
        return STATUS_EOF;
    }
    if (read_fmt_word(s, f, &st.samples_per_block) != 0)
        return fail_block_mismatch(s, f);
    uint32_t channels = static_cast<uint32_t>(s->info.channels);
    if (st.samples_per_block < 2 ||
        f.block_align < ms_adpcm_bytes_per_block(channels, st.samples_per_block))
        return fail_block_mismatch(s, f);
    if (read_fmt_word(s, f, &st.coef_count) != 0 || st.coef_count < 7 || st.coef_count > 256) {
        fail_errno(s, -1, "ADPCM file nCoefs (%.4hx) makes no sense\n", st.coef_count);
        return STATUS_EOF;
    }
    if (f.ext_size < 4 * st.coef_count + 4) {
        fail_errno(s, -1, "wave header error: wExtSize(%d) too small for nCoefs(%d)", f.ext_size,
                   st.coef_count);
        return STATUS_EOF;
    }
    if (allocate_blocks(s) != 0)
        return STATUS_EOF;
    return read_ms_coefs(s, f);
}

int read_gsm_fmt(sound_stream *s, fmt_fields &f)
{
    wav_state &st = state(s);
    if (expect_ext_size(s, f, 2) != 0)
        return STATUS_EOF;
    if (read_fmt_word(s, f, &st.samples_per_block) != 0) {
        fail_errno(s, ERR_HEADER, "WAVE file fmt chunk is too short");
        return STATUS_EOF;
    }
    if (f.block_align != GSM_BLOCK_ALIGN) {
        fail_errno(s, -1, "format[%s]: expects blockAlign(%d) = %d", tag_name(f.tag), f.block_align,
                   GSM_BLOCK_ALIGN);
        return STATUS_EOF;
    }
    if (st.samples_per_block != GSM_BLOCK_SAMPLES) {
        fail_errno(s, -1, "format[%s]: expects samplesPerBlock(%d) = %d", tag_name(f.tag),
                   st.samples_per_block, GSM_BLOCK_SAMPLES);
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

int read_codec_fmt(sound_stream *s, fmt_fields &f)
{
    switch (f.tag) {
    case TAG_IMA_ADPCM:
        return read_ima_fmt(s, f);
    case TAG_MS_ADPCM:
        return read_ms_fmt(s, f);
    case TAG_GSM:
        return read_gsm_fmt(s, f);
    default:
        return STATUS_SUCCESS;
    }
}

int settle_size(sound_stream *s, const fmt_fields &f)
{
    int size = is_codec_tag(f.tag) ? SIZE_WORD : (f.bits + 7) / 8;
    if (size != SIZE_BYTE && size != SIZE_WORD && size != SIZE_DWORD) {
        fail_errno(s, -1, "Sorry, don't understand .wav size");
        return STATUS_EOF;
    }
    if (s->info.size == -1 || s->info.size == size)
        s->info.size = static_cast<int8_t>(size);
    else
        warn("User options overriding size read in .wav header");
    if (s->info.encoding == -1)
        s->info.encoding = size == SIZE_BYTE ? ENCODING_UNSIGNED : ENCODING_SIGNED;
    return STATUS_SUCCESS;
}

// Data the raw engine has no conversion for (a float or G.711 tag with 16
// bits per sample) is refused here: found only at the first read, it made
// a run that read nothing and still ended well.
int check_raw_signal(sound_stream *s, const fmt_fields &f)
{
    if (is_codec_tag(f.tag) || raw_decoder_for(s->info.size, s->info.encoding, false))
        return STATUS_SUCCESS;
    fail_errno(s, ERR_FORMAT, "Do not support this encoding for this data size");
    return STATUS_EOF;
}

void count_frames(sound_stream *s, uint32_t data_bytes)
{
    wav_state &st = state(s);
    uint32_t channels = static_cast<uint32_t>(s->info.channels);
    uint64_t frames;
    switch (st.format_tag) {
    case TAG_IMA_ADPCM:
        frames = ima_adpcm_samples_in(data_bytes, channels, st.block_align, st.samples_per_block);
        break;
    case TAG_MS_ADPCM:
        frames = ms_adpcm_samples_in(data_bytes, channels, st.block_align, st.samples_per_block);
        break;
    case TAG_GSM:
        frames = static_cast<uint64_t>(data_bytes / st.block_align) * st.samples_per_block;
        break;
    default:
        frames = data_bytes / static_cast<uint32_t>(s->info.size > 0 ? s->info.size : 1) / channels;
        break;
    }
    st.block_frames_left = 0;
    st.frame_count = clamp32(frames);
    s->length = clamp32(static_cast<uint64_t>(st.frame_count) * channels);
}

void report_reading(sound_stream *s, const fmt_fields &f, uint32_t data_bytes)
{
    const wav_state &st = state(s);
    const char *name = tag_name(f.tag);
    uint32_t frames = st.frame_count;
    report("Reading Wave file: %s format, %d channel%s, %d samp/sec", name, s->info.channels,
           f.channels == 1 ? "" : "s", s->info.rate);
    report("        %d byte/sec, %d block align, %d bits/samp, %u data bytes", f.byte_rate,
           f.block_align, f.bits, data_bytes);
    switch (f.tag) {
    case TAG_MS_ADPCM:
        report("        %d Extsize, %d Samps/block, %d bytes/block %d Num Coefs, %d Samps/chan",
               f.ext_size, st.samples_per_block, f.block_align, st.coef_count, frames);
        break;
    case TAG_IMA_ADPCM:
        report("        %d Extsize, %d Samps/block, %d bytes/block %d Samps/chan", f.ext_size,
               st.samples_per_block, f.block_align, frames);
        break;
    case TAG_GSM:
        report("GSM .wav: %d Extsize, %d Samps/block, %d Samples/chan", f.ext_size,
               st.samples_per_block, frames);
        break;
    default:
        report("        %d Samps/chans", frames);
        break;
    }
}

int read_header(sound_stream *s)
{
    wav_state &st = state(s);
    if (is_bigendian())
        s->swap = !s->swap;
    fmt_fields f{};
    if (read_riff_header(s) != 0 || read_fmt_fields(s, f) != 0 || settle_encoding(s, f.tag) != 0)
        return STATUS_EOF;
    st.format_tag = f.tag;
    st.block_align = f.block_align;
    st.samples_per_block = 1;
    if (!is_codec_tag(f.tag) && kx_rawstartread(s) != 0)
        return STATUS_EOF;
    settle_channels_and_rate(s, f);
    if (read_ext_size(s, f) != 0 || read_codec_fmt(s, f) != 0 || settle_size(s, f) != 0 ||
        check_raw_signal(s, f) != 0)
        return STATUS_EOF;

    uint32_t data_bytes;
    if (io_seek(s, static_cast<int64_t>(f.left + (f.length & 1)), 1) != 0 ||
        find_chunk(s, "data", &data_bytes) != 0) {
        fail_errno(s, -1, "Could not find data chunk.");
        return STATUS_EOF;
    }
    st.data_start = io_tell(s);
    count_frames(s, data_bytes);
    if (f.tag == TAG_GSM && gsm_start(s) != 0)
        return STATUS_EOF;
    if (f.tag == TAG_IMA_ADPCM)
        ima_adpcm_init_state_table();
    report_reading(s, f, data_bytes);

    s->loops[0].start = UINT32_MAX; // no loop
    st.trailing_info = 0;
    // A regular file is read no further than its data chunk, whatever
    // follows it; a data chunk that runs past the end of the file (the
    // placeholder of a piped writer) ends with the file.
    st.limit_to_data = s->seekable;
    if (s->seekable)
        return read_trailing_chunks(s, data_bytes);
    return STATUS_SUCCESS;
}

int wav_startread(sound_stream *s)
{
    s->error_number = 0;
    if (read_header(s) == 0)
        return STATUS_SUCCESS;
    release(s);
    kx_rawstopread(s);
    return STATUS_EOF;
}

// ---- Reading data

// Reads and decodes the next ADPCM block; the frames it holds, 0 at the end.
uint32_t next_block(sound_stream *s)
{
    wav_state &st = state(s);
    uint32_t channels = static_cast<uint32_t>(s->info.channels);
    size_t got = readbuf(s, st.block_buffer, 1, st.block_align);
    uint32_t frames = st.samples_per_block;
    if (got < st.block_align) {
        uint32_t bytes = static_cast<uint32_t>(got);
        frames = st.format_tag == TAG_IMA_ADPCM
                     ? ima_adpcm_samples_in(bytes, channels, st.block_align, st.samples_per_block)
                     : ms_adpcm_samples_in(bytes, channels, st.block_align, st.samples_per_block);
        if (frames == 0) {
            if (st.frame_count != 0)
                warn("Premature EOF on .wav input file");
            return 0;
        }
    }
    if (st.format_tag == TAG_IMA_ADPCM) {
        ima_adpcm_block_decode(s->info.channels, st.block_buffer, st.block_samples, frames);
    } else if (const char *warning =
                   ms_adpcm_block_decode(s->info.channels, st.coef_count, st.coefs, st.block_buffer,
                                         st.block_samples, frames)) {
        warn("%s", warning);
    }
    st.sample_pos = 0;
    st.block_frames_left = frames;
    return frames;
}

// count is a whole number of frames, so every hand-out is too.
long adpcm_read(sound_stream *s, audio_sample *buf, long count)
{
    wav_state &st = state(s);
    const long channels = s->info.channels;
    long done = 0;
    while (done < count) {
        if (st.block_frames_left == 0 && next_block(s) == 0) {
            st.frame_count = 0;
            break;
        }
        long held = static_cast<long>(st.block_frames_left) * channels;
        long n = held < count - done ? held : count - done;
        const int16_t *from = st.block_samples + st.sample_pos;
        for (long i = 0; i < n; i++)
            buf[done + i] = static_cast<audio_sample>(static_cast<uint32_t>(from[i]) << 16);
        st.sample_pos += static_cast<uint32_t>(n);
        st.block_frames_left -= static_cast<uint32_t>(n / channels);
        done += n;
    }
    uint32_t frames = static_cast<uint32_t>(done / channels);
    st.frame_count = st.frame_count > frames ? st.frame_count - frames : 0;
    return done;
}

// Raw and GSM data: a trailing part frame is dropped.
long finish_stream_read(sound_stream *s, long n)
{
    wav_state &st = state(s);
    const long channels = s->info.channels;
    if (n > 0)
        n -= n % channels;
    if (n <= 0) {
        if (st.frame_count != 0)
            warn("Premature EOF on .wav input file");
        st.frame_count = 0;
        return n;
    }
    uint32_t frames = static_cast<uint32_t>(n / channels);
    st.frame_count = st.frame_count > frames ? st.frame_count - frames : 0;
    return n;
}

long wav_read(sound_stream *s, audio_sample *buf, long count)
{
    s->error_number = 0;
    wav_state &st = state(s);
    const long channels = s->info.channels;
    if (count <= 0 || channels <= 0)
        return 0;
    count -= count % channels;
    if (st.limit_to_data && count > static_cast<long>(st.frame_count) * channels)
        count = static_cast<long>(st.frame_count) * channels;
    if (count == 0)
        return 0;
    if (is_adpcm_tag(st.format_tag))
        return adpcm_read(s, buf, count);
    long n = st.format_tag == TAG_GSM ? gsm_read(s, buf, count) : kx_rawread(s, buf, count);
    return finish_stream_read(s, n);
}

int wav_stopread(sound_stream *s)
{
    s->error_number = 0;
    bool raw = !is_codec_tag(state(s).format_tag);
    release(s);
    set_comment(s, nullptr);
    return raw ? kx_rawstopread(s) : STATUS_SUCCESS;
}

int wav_seek(sound_stream *s, uint32_t offset)
{
    wav_state &st = state(s);
    if (is_codec_tag(st.format_tag)) {
        fail_errno(s, ERR_NOTSUP, "Only PCM Supported");
        return ERR_NOTSUP;
    }
    int64_t size = s->info.size > 0 ? s->info.size : 1;
    int64_t channels = s->info.channels > 0 ? s->info.channels : 1;
    int64_t frame = size * channels;
    int64_t bytes = (static_cast<int64_t>(offset) * size + frame - 1) / frame * frame;
    s->error_number = io_seek(s, bytes + st.data_start, 0);
    if (s->error_number == 0) {
        int64_t left = static_cast<int64_t>(s->length / channels) - bytes / frame;
        st.frame_count = left > 0 ? static_cast<uint32_t>(left) : 0;
    }
    return s->error_number;
}

// ---- Writing

// Brings the stream's size and encoding into what a WAV file can hold.
void normalise_output(sound_stream *s)
{
    signal_info &i = s->info;
    if (is_codec_encoding(i.encoding) && i.size != SIZE_BYTE) {
        report("Overriding output size to bytes for compressed data.");
        i.size = SIZE_BYTE;
    }
    switch (i.size) {
    case SIZE_WORD:
        if (i.encoding != ENCODING_SIGNED) {
            report("Do not support %s with 16-bit data.  Forcing to Signed.",
                   encoding_name(i.encoding));
            i.encoding = ENCODING_SIGNED;
        }
        break;
    case SIZE_BYTE:
        if (i.encoding != ENCODING_UNSIGNED && i.encoding != ENCODING_ULAW &&
            i.encoding != ENCODING_ALAW && !is_codec_encoding(i.encoding)) {
            report("Do not support %s with 8-bit data.  Forcing to unsigned",
                   encoding_name(i.encoding));
            i.encoding = ENCODING_UNSIGNED;
        }
        break;
    case SIZE_DWORD:
        if (i.encoding != ENCODING_SIGNED && i.encoding != ENCODING_FLOAT) {
            report("Do not support %s with 32-bit data.  Forcing to Signed.",
                   encoding_name(i.encoding));
            i.encoding = ENCODING_SIGNED;
        }
        break;
    default:
        report("Do not support %s in WAV files.  Forcing to Signed Words.", size_name(i.size));
        i.size = SIZE_WORD;
        i.encoding = ENCODING_SIGNED;
        break;
    }
}

struct header_layout {
    uint16_t tag;
    uint16_t block_align;
    uint16_t bits;
    uint16_t ext_size;
    uint16_t samples_per_block;
};

header_layout layout_for(const signal_info &i)
{
    uint16_t c = static_cast<uint16_t>(i.channels);
    switch (i.encoding) {
    case ENCODING_ULAW:
        return {TAG_ULAW, c, 8, 0, 1};
    case ENCODING_ALAW:
        return {TAG_ALAW, c, 8, 0, 1};
    case ENCODING_FLOAT:
        return {TAG_FLOAT, static_cast<uint16_t>(4 * c), 32, 0, 1};
    case ENCODING_ADPCM: {
        uint16_t align = static_cast<uint16_t>(MS_ADPCM_BLOCK_PER_CHANNEL * c);
        return {TAG_MS_ADPCM, align, 4, 32,
                static_cast<uint16_t>(ms_adpcm_samples_in(0, c, align, 0))};
    }
    case ENCODING_IMA_ADPCM: {
        uint16_t align = static_cast<uint16_t>(IMA_ADPCM_BLOCK_PER_CHANNEL * c);
        return {TAG_IMA_ADPCM, align, 4, 2,
                static_cast<uint16_t>(ima_adpcm_samples_in(0, c, align, 0))};
    }
    case ENCODING_GSM:
        return {TAG_GSM, GSM_BLOCK_ALIGN, 0, 2, GSM_BLOCK_SAMPLES};
    default:
        return {TAG_PCM, static_cast<uint16_t>(c * i.size), static_cast<uint16_t>(8 * i.size), 0,
                1};
    }
}

// The channel counts the codecs can write.
int settle_output_channels(sound_stream *s)
{
    int8_t encoding = s->info.encoding;
    if ((encoding == ENCODING_ADPCM || encoding == ENCODING_IMA_ADPCM) &&
        s->info.channels > MAX_ADPCM_CHANNELS) {
        fail_errno(s, -1, "Channels(%d) must be <= 16\n", s->info.channels);
        return STATUS_EOF;
    }
    if (encoding == ENCODING_GSM && s->info.channels > 1) {
        report("Overriding GSM audio from %d channel to 1\n", s->info.channels);
        s->info.channels = 1;
    }
    return STATUS_SUCCESS;
}

struct header_lengths {
    uint32_t fact;
    uint32_t data;
};

header_lengths lengths_for(sound_stream *s, const header_layout &l, bool first)
{
    const wav_state &st = state(s);
    if (first) {
        uint64_t blocks = PLACEHOLDER_DATA / l.block_align;
        return {clamp32(blocks * l.samples_per_block), clamp32(blocks * l.block_align)};
    }
    uint64_t data;
    if (is_adpcm_tag(l.tag)) {
        data = st.data_length;
    } else {
        uint64_t blocks =
            (static_cast<uint64_t>(st.frame_count) + l.samples_per_block - 1) / l.samples_per_block;
        data = blocks * l.block_align;
    }
    if (l.tag == TAG_GSM)
        data += data & 1;
    return {st.frame_count, clamp32(data)};
}

// Writes header fields in order and stops at the first failure, which the
// word routines have recorded.
struct header_writer {
    sound_stream *s;
    bool ok = true;
    void text(const char *id) { ok = ok && writes(s, id) == 0; }
    void word(uint16_t v) { ok = ok && writew(s, v) == 0; }
    void dword(uint32_t v) { ok = ok && writedw(s, v) == 0; }
};

void write_fmt_body(header_writer &w, const header_layout &l, const signal_info &info,
                    uint32_t byte_rate)
{
    w.word(l.tag);
    w.word(static_cast<uint16_t>(info.channels));
    w.dword(info.rate);
    w.dword(byte_rate);
    w.word(l.block_align);
    w.word(l.bits);
    if (l.tag == TAG_PCM)
        return;
    w.word(l.ext_size);
    if (l.tag == TAG_MS_ADPCM) {
        w.word(l.samples_per_block);
        w.word(MS_ADPCM_STANDARD_COEFS);
        for (const auto &pair : ms_adpcm_coef) {
            w.word(static_cast<uint16_t>(pair[0]));
            w.word(static_cast<uint16_t>(pair[1]));
        }
    } else if (l.tag == TAG_IMA_ADPCM || l.tag == TAG_GSM) {
        w.word(l.samples_per_block);
    }
}

void report_header(sound_stream *s, const header_layout &l, const header_lengths &n,
                   uint32_t byte_rate, bool first)
{
    if (first) {
        report("Writing Wave file: %s format, %d channel%s, %d samp/sec", tag_name(l.tag),
               s->info.channels, s->info.channels == 1 ? "" : "s", s->info.rate);
        report("        %d byte/sec, %d block align, %d bits/samp", byte_rate, l.block_align,
               l.bits);
        return;
    }
    report("Finished writing Wave file, %u data bytes %u samples\n", n.data, n.fact);
    if (l.tag == TAG_GSM) {
        uint32_t blocks = n.data / GSM_BLOCK_ALIGN;
        report("GSM6.10 format: %u blocks %u padded samples %u padded data bytes\n", blocks,
               blocks * GSM_BLOCK_SAMPLES, n.data);
        if (n.data != state(s).gsm_bytes)
            warn("help ! internal inconsistency - data_written %u gsmbytecount %u", n.data,
                 state(s).gsm_bytes);
    }
}

// The same layout and size at the start (with placeholder lengths) and at
// the end, so that the rewrite never moves the data.
int write_header(sound_stream *s, bool first)
{
    wav_state &st = state(s);
    normalise_output(s);
    if (settle_output_channels(s) != 0)
        return STATUS_EOF;
    header_layout l = layout_for(s->info);
    st.format_tag = l.tag;
    st.block_align = l.block_align;
    st.samples_per_block = l.samples_per_block;
    header_lengths n = lengths_for(s, l, first);

    uint32_t fmt_length = l.tag == TAG_PCM ? 16 : 16 + 2 + l.ext_size;
    uint64_t riff_length = 20 + static_cast<uint64_t>(fmt_length) + n.data;
    if (l.tag != TAG_PCM)
        riff_length += 12;
    double byte_rate = static_cast<double>(s->info.rate) * l.block_align / l.samples_per_block;
    uint32_t avg_bytes = clamp32(static_cast<uint64_t>(byte_rate + 0.5));
    // The stream's swap flag is set when the file's order is not the host's;
    // relative to little-endian that means RIFX.
    bool rifx = (s->swap != 0) == is_littleendian();
    if (first && rifx)
        report("Requested to swap bytes so writing  RIFX header");

    header_writer w{s};
    w.text(rifx ? "RIFX" : "RIFF");
    w.dword(clamp32(riff_length));
    w.text("WAVE");
    w.text("fmt ");
    w.dword(fmt_length);
    write_fmt_body(w, l, s->info, avg_bytes);
    if (l.tag != TAG_PCM) {
        w.text("fact");
        w.dword(4);
        w.dword(n.fact);
    }
    w.text("data");
    w.dword(n.data);
    if (!w.ok)
        return STATUS_EOF;
    report_header(s, l, n, avg_bytes, first);
    return STATUS_SUCCESS;
}

int start_codec_writing(sound_stream *s)
{
    wav_state &st = state(s);
    if (st.format_tag == TAG_GSM)
        return gsm_start(s);
    if (st.format_tag == TAG_IMA_ADPCM)
        ima_adpcm_init_state_table();
    if (is_adpcm_tag(st.format_tag)) {
        for (int32_t &c : st.channel_state)
            c = 0;
        return allocate_blocks(s);
    }
    return STATUS_SUCCESS;
}

int wav_startwrite(sound_stream *s)
{
    s->error_number = 0;
    wav_state &st = state(s);
    if (is_bigendian())
        s->swap = !s->swap;
    if (s->info.channels < 1) {
        fail_errno(s, ERR_FORMAT, "channel count %i is invalid", s->info.channels);
        return STATUS_EOF;
    }
    bool raw = !is_codec_encoding(s->info.encoding);
    if (raw && kx_rawstartwrite(s) != 0)
        return STATUS_EOF;
    st.frame_count = 0;
    st.data_length = 0;
    st.samples_written = 0;
    if (!s->seekable)
        warn("Length in output .wav header will be wrong since can't seek to fix it");
    if (write_header(s, true) == 0 && start_codec_writing(s) == 0)
        return STATUS_SUCCESS;
    release(s);
    if (raw) {
        free(s->buffer);
        s->buffer = nullptr;
    }
    return STATUS_EOF;
}

int adpcm_write_block(sound_stream *s)
{
    wav_state &st = state(s);
    const uint32_t channels = static_cast<uint32_t>(s->info.channels);
    if (st.sample_pos < channels)
        return STATUS_SUCCESS;
    memset(st.block_samples + st.sample_pos, 0, (st.sample_end - st.sample_pos) * sizeof(int16_t));
    if (st.format_tag == TAG_IMA_ADPCM)
        ima_adpcm_block_encode(s->info.channels, st.block_samples, st.samples_per_block,
                               st.channel_state, st.block_buffer, IMA_SEARCH_RADIUS);
    else
        ms_adpcm_block_encode(s->info.channels, st.block_samples, st.samples_per_block,
                              st.channel_state, st.block_buffer, st.block_align);
    st.sample_pos = 0;
    errno = 0;
    if (writebuf(s, st.block_buffer, 1, st.block_align) != st.block_align)
        return fail_block_write(s);
    st.data_length += st.block_align;
    return STATUS_SUCCESS;
}

long adpcm_write(sound_stream *s, const audio_sample *buf, long count)
{
    wav_state &st = state(s);
    long done = 0;
    while (done < count) {
        uint32_t room = st.sample_end - st.sample_pos;
        long n = static_cast<long>(room) < count - done ? static_cast<long>(room) : count - done;
        int16_t *to = st.block_samples + st.sample_pos;
        for (long i = 0; i < n; i++)
            to[i] = static_cast<int16_t>(buf[done + i] >> 16);
        st.sample_pos += static_cast<uint32_t>(n);
        done += n;
        if (st.sample_pos == st.sample_end && adpcm_write_block(s) != 0)
            return STATUS_EOF;
    }
    return count;
}

long wav_write(sound_stream *s, const audio_sample *buf, long count)
{
    wav_state &st = state(s);
    if (st.write_failed)
        return STATUS_EOF;
    s->error_number = 0;
    if (count <= 0)
        return count < 0 ? kx_rawwrite(s, buf, count) : 0;
    long n;
    if (is_adpcm_tag(st.format_tag))
        n = adpcm_write(s, buf, count);
    else if (st.format_tag == TAG_GSM)
        n = gsm_write(s, buf, count);
    else
        n = kx_rawwrite(s, buf, count);
    if (n > 0)
        st.samples_written += static_cast<uint64_t>(n);
    return n;
}

// Writes out what the codec or the raw engine still holds.
int flush_data(sound_stream *s)
{
    wav_state &st = state(s);
    int result = STATUS_SUCCESS;
    if (is_adpcm_tag(st.format_tag)) {
        if (!st.write_failed && adpcm_write_block(s) != 0)
            result = STATUS_EOF;
    } else if (st.format_tag == TAG_GSM) {
        if (!st.write_failed && gsm_finish(s) != 0)
            result = STATUS_EOF;
    } else if (kx_rawstopwrite(s) != 0) {
        result = STATUS_EOF;
    }
    return st.write_failed ? STATUS_EOF : result;
}

int rewrite_header(sound_stream *s)
{
    if (s->seekable) {
        if (io_seek(s, 0, 0) != 0) {
            fail_errno(s, -1, "Can't rewind output file to rewrite .wav header.");
            return STATUS_EOF;
        }
        return write_header(s, false);
    }
    // The first header stays; what was written must still reach the file.
    errno = 0;
    if (fflush(s->fp) != 0) {
        fail_errno(s, errno ? errno : -1, "%s", WRITE_ERROR_TEXT);
        return STATUS_EOF;
    }
    fail_errno(s, ERR_PERM, "Can't seek to fix header; file is not seekable");
    return STATUS_EOF;
}

int wav_stopwrite(sound_stream *s)
{
    wav_state &st = state(s);
    if (!st.write_failed && !s->buffer_eof)
        s->error_number = 0;
    int result = flush_data(s);
    release(s);
    if (result != 0)
        return STATUS_EOF;
    st.frame_count = clamp32(st.samples_written / static_cast<uint64_t>(s->info.channels));
    return rewrite_header(s);
}

const char *const wav_names[] = {"wav", nullptr};

} // namespace

extern const format_handler wav_format = {wav_names, FORMAT_SEEK,   wav_startread,
                                          wav_read,  wav_stopread,  wav_startwrite,
                                          wav_write, wav_stopwrite, wav_seek};
