// RIFF WAVE files, little-endian "RIFF" and big-endian "RIFX": PCM of 8,
// 16 and 32 bits, IEEE float, A-law and u-law through the raw sample
// engine; Microsoft ADPCM and IMA ADPCM through their block codecs; GSM
// 6.10 in the WAV49 framing (two frames in 65 bytes) through libgsm.
//
// Chunk lengths are unsigned 32-bit values and every chunk is padded to an
// even length, as RIFF requires; skips are made forward only, on 64-bit
// offsets, so no length a header holds can move the reader backwards.
#include "../chunks.h"
#include "../codecs/block_batches.h"
#include "../codecs/gsm_frames.h"
#include "../codecs/ima_adpcm.h"
#include "../codecs/ms_adpcm.h"
#include "../codecs/raw.h"
#include "../header.h"
#include "../io.h"
#include "../job_thread.h"
#include "../messages.h"
#include "../stream.h"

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

constexpr int MAX_CHANNELS = 127;      // what the stream's channel count can hold
constexpr int MAX_ADPCM_CHANNELS = 16; // the ADPCM kinds keep per-channel state
constexpr uint32_t PLACEHOLDER_DATA = 0x7FFFF000;
constexpr int IMA_SEARCH_RADIUS = 9;
constexpr uint16_t MS_ADPCM_BLOCK_PER_CHANNEL = 128;
constexpr uint16_t IMA_ADPCM_BLOCK_PER_CHANNEL = 256;
constexpr size_t COMMENT_SIZE = 256;
// The ADPCM writer gathers batches of blocks of about this many samples
// (1.5 s of 44.1 kHz stereo, some milliseconds of coding, so that handing a
// batch over costs little beside it; a write error shows at most three
// batches late) and codes them on worker threads (lib/codecs/block_batches.h).
constexpr uint32_t ADPCM_BATCH_SAMPLES = 1 << 17;
// IMA's trials from every step index cost some 2.5 times the processor
// time of the searches, but run side by side on all the workers: they beat
// a worker per channel from about 6 workers on, and 8 of them cut the time
// of a stereo file by half.
constexpr unsigned IMA_TRIAL_WORKERS = 8;
constexpr unsigned IMA_TRIAL_WORKERS_LEAST = 6;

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

struct fmt_fields;
struct header_layout;
struct wav_state;

// What differs between the codings: chosen once, from the format tag when
// reading and from the encoding when writing.
struct wav_codec {
    uint16_t tag;
    int8_t encoding;     // -1 for PCM: unsigned or signed by its size
    bool raw;            // the raw sample engine moves the samples
    bool reads_ext_size; // reading: the fmt chunk goes on with its extension size
    // Reads the coding's part of the fmt chunk; null when there is none.
    int (*read_fmt)(sound_stream *s, fmt_fields &f);
    // Frames that data_bytes of data hold.
    uint64_t (*frames_in)(sound_stream *s, uint32_t data_bytes);
    void (*report_fmt)(sound_stream *s, const fmt_fields &f, uint32_t frames);
    // Allocates what reading or writing needs; null when nothing.
    int (*start)(sound_stream *s);
    long (*read)(sound_stream *s, audio_sample *buf, long count);
    long (*write)(sound_stream *s, const audio_sample *buf, long count);
    // Writes out what is still held.
    int (*finish)(sound_stream *s);
    header_layout (*layout)(const signal_info &i);
    // The ADPCM kinds: frames of a data area and one block's coding.
    uint32_t (*samples_in)(uint32_t data_length, uint32_t channels, uint32_t block_size,
                           uint32_t samples_per_block);
    const char *(*decode_block)(sound_stream *s, uint32_t frames);
    // Writing: how the batches of blocks are coded, and on how many
    // workers (0: one per channel).
    void (*batch_coding)(block_batch_coder &coder, int &workers, int channels);
};

struct wav_state {
    const wav_codec *codec;
    uint32_t frame_count; // reading: frames still expected; writing: frames written
    uint32_t data_length; // writing, ADPCM kinds: bytes of blocks written
    uint16_t samples_per_block;
    uint16_t block_align;
    int64_t data_start;
    uint8_t trailing_info; // a "LIST" chunk follows the data chunk
    uint8_t limit_to_data; // reading stops at the data chunk's end
    uint8_t write_failed;  // a block write failed; the error stays recorded
    uint16_t coef_count;
    int16_t (*coefs)[2];
    uint8_t *block_buffer;
    int16_t *block_samples; // writing: the batch being gathered
    block_batches *batches;
    uint32_t sample_pos;
    uint32_t sample_end;
    uint32_t block_frames_left;
    wav49_state gsm;
    uint64_t samples_written; // divided by the channel count once, at the end
};

wav_state &state(sound_stream *s)
{
    return private_area<wav_state>(s);
}

int fail_block_write(sound_stream *s)
{
    int number = errno ? errno : -1;
    fail_errno(s, number, "write error");
    state(s).write_failed = 1;
    return STATUS_EOF;
}

int fail_no_memory(sound_stream *s)
{
    fail_errno(s, -1, "Unable to alloc resources");
    return STATUS_EOF;
}

// Releases everything the handler allocated, on either side.
void release(sound_stream *s)
{
    wav_state &st = state(s);
    free(st.block_buffer);
    if (!st.batches)
        free(st.block_samples);
    block_batches_stop(st.batches);
    free(st.coefs);
    st.block_buffer = nullptr;
    st.block_samples = nullptr;
    st.batches = nullptr;
    st.coefs = nullptr;
    wav49_release(&st.gsm);
}

// ---- The fmt chunk

struct fmt_fields {
    fmt_fields(sound_stream *s, uint32_t chunk_length) : stream(s), body(s, chunk_length)
    {
        chunk.length = chunk_length;
        chunk.extent = static_cast<uint64_t>(chunk_length) + (chunk_length & 1);
    }
    sound_stream *stream;
    header_reader body; // bounded by the chunk
    chunk_header chunk;
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint32_t byte_rate = 0;
    uint16_t block_align = 0;
    uint16_t bits = 0;
    uint16_t ext_size = 0;
};

// The fields a writer gives each coding; the tag is the coding's own.
struct header_layout {
    uint16_t tag;
    uint16_t block_align;
    uint16_t bits;
    uint16_t ext_size;
    uint16_t samples_per_block;
};

int fail_fmt_too_short(sound_stream *s)
{
    fail_errno(s, ERR_HEADER, "WAVE file fmt chunk is too short");
    return STATUS_EOF;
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

// ---- PCM, float, A-law and u-law: the raw sample engine

// Raw data and GSM: a trailing part frame is dropped.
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

uint64_t raw_frames_in(sound_stream *s, uint32_t data_bytes)
{
    uint32_t size = static_cast<uint32_t>(s->info.size > 0 ? s->info.size : 1);
    return data_bytes / size / static_cast<uint32_t>(s->info.channels);
}

void raw_report_fmt(sound_stream *, const fmt_fields &, uint32_t frames)
{
    report("        %d Samps/chans", frames);
}

long raw_read(sound_stream *s, audio_sample *buf, long count)
{
    return finish_stream_read(s, kx_rawread(s, buf, count));
}

header_layout raw_layout(const signal_info &i)
{
    uint16_t c = static_cast<uint16_t>(i.channels);
    return {0, static_cast<uint16_t>(c * i.size), static_cast<uint16_t>(8 * i.size), 0, 1};
}

// ---- Microsoft and IMA ADPCM: blocks of a fixed number of frames

// Writing: whole blocks are gathered in batches and coded on workers.
int start_batches(sound_stream *s)
{
    wav_state &st = state(s);
    const uint32_t blocks =
        ADPCM_BATCH_SAMPLES / (static_cast<uint32_t>(s->info.channels) * st.samples_per_block);
    block_batches_layout layout = {.channels = s->info.channels,
                                   .frames_per_block = st.samples_per_block,
                                   .block_size = st.block_align,
                                   .blocks_per_batch = blocks ? blocks : 1,
                                   .workers = 0};
    block_batch_coder coder{};
    st.codec->batch_coding(coder, layout.workers, s->info.channels);
    st.batches = block_batches_start(coder, layout);
    if (!st.batches)
        return fail_no_memory(s);
    st.block_samples = block_batches_samples(st.batches);
    st.sample_pos = 0;
    st.sample_end = static_cast<uint32_t>(static_cast<size_t>(s->info.channels) *
                                          st.samples_per_block * layout.blocks_per_batch);
    return STATUS_SUCCESS;
}

int allocate_blocks(sound_stream *s)
{
    wav_state &st = state(s);
    if (s->mode == 'w')
        return start_batches(s);
    size_t samples = static_cast<size_t>(s->info.channels) * st.samples_per_block;
    st.block_buffer = static_cast<uint8_t *>(calloc(st.block_align, 1));
    st.block_samples = static_cast<int16_t *>(calloc(samples, sizeof(int16_t)));
    if (!st.block_buffer || !st.block_samples)
        return fail_no_memory(s);
    st.sample_pos = 0;
    st.sample_end = static_cast<uint32_t>(samples);
    return STATUS_SUCCESS;
}

int ima_start(sound_stream *s)
{
    ima_adpcm_init_state_table();
    return allocate_blocks(s);
}

uint64_t adpcm_frames_in(sound_stream *s, uint32_t data_bytes)
{
    const wav_state &st = state(s);
    return st.codec->samples_in(data_bytes, static_cast<uint32_t>(s->info.channels), st.block_align,
                                st.samples_per_block);
}

// A read that fails leaves the count as it was, for the message.
int read_samples_per_block(fmt_fields &f)
{
    uint16_t frames = f.body.word();
    if (!f.body.ok())
        return STATUS_EOF;
    state(f.stream).samples_per_block = frames;
    return STATUS_SUCCESS;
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
    if (read_samples_per_block(f) != 0)
        return fail_block_mismatch(s, f);
    uint32_t channels = static_cast<uint32_t>(s->info.channels);
    if (f.block_align < ima_adpcm_bytes_per_block(channels, st.samples_per_block) ||
        st.samples_per_block % 8 != 1)
        return fail_block_mismatch(s, f);
    return STATUS_SUCCESS;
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
    for (uint32_t i = 0; i < 2u * st.coef_count && f.body.left() >= 2; i++) {
        uint16_t word = f.body.word();
        if (!f.body.ok())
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
    if (read_samples_per_block(f) != 0)
        return fail_block_mismatch(s, f);
    uint32_t channels = static_cast<uint32_t>(s->info.channels);
    if (st.samples_per_block < 2 ||
        f.block_align < ms_adpcm_bytes_per_block(channels, st.samples_per_block))
        return fail_block_mismatch(s, f);
    st.coef_count = f.body.word();
    if (!f.body.ok() || st.coef_count < 7 || st.coef_count > 256) {
        fail_errno(s, -1, "ADPCM file nCoefs (%.4hx) makes no sense\n", st.coef_count);
        return STATUS_EOF;
    }
    if (f.ext_size < 4 * st.coef_count + 4) {
        fail_errno(s, -1, "wave header error: wExtSize(%d) too small for nCoefs(%d)", f.ext_size,
                   st.coef_count);
        return STATUS_EOF;
    }
    return read_ms_coefs(s, f);
}

void ms_report_fmt(sound_stream *s, const fmt_fields &f, uint32_t frames)
{
    const wav_state &st = state(s);
    report("        %d Extsize, %d Samps/block, %d bytes/block %d Num Coefs, %d Samps/chan",
           f.ext_size, st.samples_per_block, f.block_align, st.coef_count, frames);
}

void ima_report_fmt(sound_stream *s, const fmt_fields &f, uint32_t frames)
{
    report("        %d Extsize, %d Samps/block, %d bytes/block %d Samps/chan", f.ext_size,
           state(s).samples_per_block, f.block_align, frames);
}

const char *ms_decode_block(sound_stream *s, uint32_t frames)
{
    wav_state &st = state(s);
    return ms_adpcm_block_decode(s->info.channels, st.coef_count, st.coefs, st.block_buffer,
                                 st.block_samples, frames);
}

const char *ima_decode_block(sound_stream *s, uint32_t frames)
{
    wav_state &st = state(s);
    ima_adpcm_block_decode(s->info.channels, st.block_buffer, st.block_samples, frames);
    return nullptr;
}

void ms_code(int channels, int first, int count, uint32_t blocks, const int16_t *in,
             uint32_t frames, const void *, int32_t *deltas, uint8_t *out, uint32_t block_size)
{
    for (uint32_t i = 0; i < blocks; i++)
        ms_adpcm_encode_channels(channels, first, count,
                                 in + static_cast<size_t>(i) * channels * frames, frames, deltas,
                                 out + static_cast<size_t>(i) * block_size);
}

// A worker per channel, when there are processors for them besides the
// caller's thread; otherwise runs of channels (coded side by side in one
// block's kernels) on as many workers as there are.
int chain_workers(int channels)
{
    const auto spare = static_cast<int>(job_thread_processors()) - 1;
    return spare >= channels ? channels : spare > 1 ? spare : 1;
}

void ms_batch_coding(block_batch_coder &coder, int &workers, int channels)
{
    coder = {.ahead = nullptr,
             .scratch_bytes = 0,
             .choose = nullptr,
             .code = ms_code,
             .coding_group = 1};
    workers = chain_workers(channels);
}

void ima_code(int channels, int first, int count, uint32_t blocks, const int16_t *in,
              uint32_t frames, const void *, int32_t *step_indexes, uint8_t *out,
              uint32_t block_size)
{
    for (uint32_t i = 0; i < blocks; i++)
        ima_adpcm_encode_channels(
            channels, first, count, in + static_cast<size_t>(i) * channels * frames, frames,
            step_indexes, out + static_cast<size_t>(i) * block_size, IMA_SEARCH_RADIUS);
}

// Channel ch of one block: its trials, then the index chosen.
struct ima_block_trials {
    ima_trials trials;
    int32_t chosen;
};

void ima_trials_ahead(int channels, int ch, const int16_t *in, uint32_t frames, void *scratch)
{
    ima_adpcm_channel_trials(channels, ch, in, frames,
                             &static_cast<ima_block_trials *>(scratch)->trials);
}

void ima_choose(void *scratch, int32_t *step_index)
{
    auto *t = static_cast<ima_block_trials *>(scratch);
    t->chosen = ima_adpcm_choose_index(t->trials, *step_index, IMA_SEARCH_RADIUS);
    *step_index = t->trials.ends[t->chosen];
}

// The channels of the blocks are coded side by side, IMA_CODING_LANES at a
// time.
void ima_code_chosen(int channels, int, int, uint32_t blocks, const int16_t *in, uint32_t frames,
                     const void *scratch, int32_t *, uint8_t *out, uint32_t block_size)
{
    const auto *chosen = static_cast<const ima_block_trials *>(scratch);
    ima_lane lanes[IMA_CODING_LANES];
    int count = 0;
    for (uint32_t i = 0; i < blocks; i++)
        for (int ch = 0; ch < channels; ch++) {
            lanes[count++] = {in + static_cast<size_t>(i) * channels * frames, ch,
                              chosen[static_cast<size_t>(i) * channels + ch].chosen,
                              out + static_cast<size_t>(i) * block_size};
            if (count == IMA_CODING_LANES) {
                ima_adpcm_encode_lanes(channels, frames, lanes, count);
                count = 0;
            }
        }
    ima_adpcm_encode_lanes(channels, frames, lanes, count);
}

// The trials from every step index, worked out ahead for all the blocks of
// a batch side by side, cost more than a search's but free the blocks of a
// channel from one another.
void ima_batch_coding(block_batch_coder &coder, int &workers, int channels)
{
    const auto spare = job_thread_processors() - 1;
    if (!ima_adpcm_trials_ahead_pay() || spare < IMA_TRIAL_WORKERS_LEAST) {
        coder = {.ahead = nullptr,
                 .scratch_bytes = 0,
                 .choose = nullptr,
                 .code = ima_code,
                 .coding_group = 1};
        workers = chain_workers(channels);
        return;
    }
    coder = {.ahead = ima_trials_ahead,
             .scratch_bytes = sizeof(ima_block_trials),
             .choose = ima_choose,
             .code = ima_code_chosen,
             .coding_group = static_cast<uint32_t>(
                 IMA_CODING_LANES / channels > 0 ? IMA_CODING_LANES / channels : 1)};
    workers = static_cast<int>(spare < IMA_TRIAL_WORKERS ? spare : IMA_TRIAL_WORKERS);
}

// Reads and decodes the next block; the frames it holds, 0 at the end.
uint32_t next_block(sound_stream *s)
{
    wav_state &st = state(s);
    uint32_t channels = static_cast<uint32_t>(s->info.channels);
    size_t got = readbuf(s, st.block_buffer, 1, st.block_align);
    uint32_t frames = st.samples_per_block;
    if (got < st.block_align) {
        frames = st.codec->samples_in(static_cast<uint32_t>(got), channels, st.block_align,
                                      st.samples_per_block);
        if (frames == 0) {
            if (st.frame_count != 0)
                warn("Premature EOF on .wav input file");
            return 0;
        }
    }
    if (const char *warning = st.codec->decode_block(s, frames))
        warn("%s", warning);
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

// Writes the blocks a batch coded.
int write_blocks(sound_stream *s, coded_blocks coded)
{
    wav_state &st = state(s);
    for (uint32_t i = 0; i < coded.blocks; i++) {
        errno = 0;
        if (writebuf(s, coded.bytes + static_cast<size_t>(i) * st.block_align, 1, st.block_align) !=
            st.block_align)
            return fail_block_write(s);
        st.data_length += st.block_align;
    }
    return STATUS_SUCCESS;
}

// Hands the blocks gathered to the workers and writes those of the batch
// before, which they have finished.
int post_batch(sound_stream *s, uint32_t blocks)
{
    wav_state &st = state(s);
    coded_blocks before = block_batches_post(st.batches, blocks);
    st.block_samples = block_batches_samples(st.batches);
    st.sample_pos = 0;
    return write_blocks(s, before);
}

// Codes and writes every whole block gathered so far; a partial block
// goes on gathering.
int adpcm_flush(sound_stream *s)
{
    wav_state &st = state(s);
    const uint32_t block_samples = static_cast<uint32_t>(s->info.channels) * st.samples_per_block;
    const uint32_t whole = st.sample_pos / block_samples, rest = st.sample_pos % block_samples;
    if (whole > 0) {
        const int16_t *partial = st.block_samples + static_cast<size_t>(whole) * block_samples;
        if (post_batch(s, whole) != 0)
            return STATUS_EOF;
        memcpy(st.block_samples, partial, rest * sizeof(int16_t));
        st.sample_pos = rest;
    }
    for (;;) {
        coded_blocks coded = block_batches_wait(st.batches);
        if (coded.blocks == 0)
            break;
        if (write_blocks(s, coded) != 0)
            return STATUS_EOF;
    }
    // Finishing the last batch may have moved the gathering on.
    int16_t *gather = block_batches_samples(st.batches);
    if (gather != st.block_samples) {
        memcpy(gather, st.block_samples, st.sample_pos * sizeof(int16_t));
        st.block_samples = gather;
    }
    return STATUS_SUCCESS;
}

// Writes what is held, a partial last block zero-padded.
int adpcm_finish(sound_stream *s)
{
    wav_state &st = state(s);
    const uint32_t channels = static_cast<uint32_t>(s->info.channels);
    const uint32_t block_samples = channels * st.samples_per_block;
    const uint32_t rest = st.sample_pos % block_samples;
    if (rest >= channels) {
        memset(st.block_samples + st.sample_pos, 0, (block_samples - rest) * sizeof(int16_t));
        st.sample_pos += block_samples - rest;
    }
    return adpcm_flush(s);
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
        if (st.sample_pos == st.sample_end &&
            post_batch(s, st.sample_end / (static_cast<uint32_t>(s->info.channels) *
                                           st.samples_per_block)) != 0)
            return STATUS_EOF;
    }
    return count;
}

// One block per channel of the standard size, and the frames it holds.
template <uint16_t BytesPerChannel, uint16_t Bits, uint16_t ExtSize,
          uint32_t (*SamplesIn)(uint32_t, uint32_t, uint32_t, uint32_t)>
header_layout adpcm_layout(const signal_info &i)
{
    uint16_t c = static_cast<uint16_t>(i.channels);
    uint16_t align = static_cast<uint16_t>(BytesPerChannel * c);
    return {0, align, Bits, ExtSize, static_cast<uint16_t>(SamplesIn(0, c, align, 0))};
}

// ---- GSM 6.10 in WAV49 framing

int read_wav49_fmt(sound_stream *s, fmt_fields &f)
{
    wav_state &st = state(s);
    if (expect_ext_size(s, f, 2) != 0)
        return STATUS_EOF;
    if (read_samples_per_block(f) != 0)
        return fail_fmt_too_short(s);
    if (f.block_align != WAV49_BLOCK_BYTES) {
        fail_errno(s, -1, "format[%s]: expects blockAlign(%d) = %d", tag_name(f.tag), f.block_align,
                   WAV49_BLOCK_BYTES);
        return STATUS_EOF;
    }
    if (st.samples_per_block != WAV49_BLOCK_SAMPLES) {
        fail_errno(s, -1, "format[%s]: expects samplesPerBlock(%d) = %d", tag_name(f.tag),
                   st.samples_per_block, WAV49_BLOCK_SAMPLES);
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

uint64_t wav49_frames_in(sound_stream *s, uint32_t data_bytes)
{
    const wav_state &st = state(s);
    return static_cast<uint64_t>(data_bytes / st.block_align) * st.samples_per_block;
}

void wav49_report_fmt(sound_stream *s, const fmt_fields &f, uint32_t frames)
{
    report("GSM .wav: %d Extsize, %d Samps/block, %d Samples/chan", f.ext_size,
           state(s).samples_per_block, frames);
}

int wav49_codec_start(sound_stream *s)
{
    return wav49_start(s, &state(s).gsm);
}

long wav49_codec_read(sound_stream *s, audio_sample *buf, long count)
{
    return finish_stream_read(s, wav49_read(s, &state(s).gsm, buf, count));
}

long wav49_codec_write(sound_stream *s, const audio_sample *buf, long count)
{
    long n = wav49_write(s, &state(s).gsm, buf, count);
    if (n < 0)
        state(s).write_failed = 1;
    return n;
}

int wav49_codec_finish(sound_stream *s)
{
    if (wav49_finish(s, &state(s).gsm) == 0)
        return STATUS_SUCCESS;
    state(s).write_failed = 1;
    return STATUS_EOF;
}

header_layout wav49_layout(const signal_info &)
{
    return {0, WAV49_BLOCK_BYTES, 0, 2, WAV49_BLOCK_SAMPLES};
}

// ---- The codings

constexpr wav_codec raw_codec(uint16_t tag, int8_t encoding, bool reads_ext_size)
{
    return {.tag = tag,
            .encoding = encoding,
            .raw = true,
            .reads_ext_size = reads_ext_size,
            .read_fmt = nullptr,
            .frames_in = raw_frames_in,
            .report_fmt = raw_report_fmt,
            .start = nullptr,
            .read = raw_read,
            .write = kx_rawwrite,
            .finish = kx_rawstopwrite,
            .layout = raw_layout,
            .samples_in = nullptr,
            .decode_block = nullptr,
            .batch_coding = nullptr};
}

// The two ADPCM kinds share the block reading and writing.
constexpr wav_codec adpcm_codec(uint16_t tag, int8_t encoding,
                                int (*read_fmt)(sound_stream *, fmt_fields &),
                                void (*report_fmt)(sound_stream *, const fmt_fields &, uint32_t),
                                int (*start)(sound_stream *),
                                header_layout (*layout)(const signal_info &),
                                uint32_t (*samples_in)(uint32_t, uint32_t, uint32_t, uint32_t),
                                const char *(*decode_block)(sound_stream *, uint32_t),
                                void (*batch_coding)(block_batch_coder &, int &, int))
{
    return {.tag = tag,
            .encoding = encoding,
            .raw = false,
            .reads_ext_size = true,
            .read_fmt = read_fmt,
            .frames_in = adpcm_frames_in,
            .report_fmt = report_fmt,
            .start = start,
            .read = adpcm_read,
            .write = adpcm_write,
            .finish = adpcm_finish,
            .layout = layout,
            .samples_in = samples_in,
            .decode_block = decode_block,
            .batch_coding = batch_coding};
}

const wav_codec wav_codecs[] = {
    raw_codec(TAG_PCM, -1, false),
    raw_codec(TAG_FLOAT, ENCODING_FLOAT, true),
    raw_codec(TAG_ALAW, ENCODING_ALAW, false),
    raw_codec(TAG_ULAW, ENCODING_ULAW, false),
    adpcm_codec(TAG_MS_ADPCM, ENCODING_ADPCM, read_ms_fmt, ms_report_fmt, allocate_blocks,
                adpcm_layout<MS_ADPCM_BLOCK_PER_CHANNEL, 4, 32, ms_adpcm_samples_in>,
                ms_adpcm_samples_in, ms_decode_block, ms_batch_coding),
    adpcm_codec(TAG_IMA_ADPCM, ENCODING_IMA_ADPCM, read_ima_fmt, ima_report_fmt, ima_start,
                adpcm_layout<IMA_ADPCM_BLOCK_PER_CHANNEL, 4, 2, ima_adpcm_samples_in>,
                ima_adpcm_samples_in, ima_decode_block, ima_batch_coding),
    {.tag = TAG_GSM,
     .encoding = ENCODING_GSM,
     .raw = false,
     .reads_ext_size = true,
     .read_fmt = read_wav49_fmt,
     .frames_in = wav49_frames_in,
     .report_fmt = wav49_report_fmt,
     .start = wav49_codec_start,
     .read = wav49_codec_read,
     .write = wav49_codec_write,
     .finish = wav49_codec_finish,
     .layout = wav49_layout,
     .samples_in = nullptr,
     .decode_block = nullptr,
     .batch_coding = nullptr},
};

const wav_codec *codec_for_tag(uint16_t tag)
{
    for (const wav_codec &c : wav_codecs)
        if (c.tag == tag)
            return &c;
    return nullptr;
}

// The coding that writes an encoding: PCM unless another tag holds it.
const wav_codec *codec_for_encoding(int encoding)
{
    for (const wav_codec &c : wav_codecs)
        if (c.encoding == encoding)
            return &c;
    return &wav_codecs[0];
}

bool is_codec_encoding(int encoding)
{
    return !codec_for_encoding(encoding)->raw;
}

// ---- Chunks

bool same_id(const char *id, const char *wanted)
{
    return memcmp(id, wanted, 4) == 0;
}

// Finds the chunk `wanted`, skipping others with their pad bytes; leaves
// the file at the chunk body. The callers give the message of a failure.
int find_chunk(sound_stream *s, const char *wanted, uint32_t *length)
{
    chunk_header c;
    while (read_chunk_id(s, &c)) {
        report("WAV Chunk %s", c.id);
        if (!read_chunk_length(s, &c))
            break;
        if (same_id(c.id, wanted)) {
            *length = c.length;
            return STATUS_SUCCESS;
        }
        if (!skip_chunk_rest(s, c, 0))
            break;
    }
    return STATUS_EOF;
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
bool read_list_entry(sound_stream *s, const chunk_header &c, int64_t body, char *comment)
{
    const char *id = c.id;
    uint32_t length = c.length;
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
    return io_seek(s, body + static_cast<int64_t>(c.extent), 0) == 0;
}

// Walks the sub-chunks of a "LIST" chunk (and what follows it) for the
// comment texts and the loop of "cue " and "ltxt". "INFO" and "adtl" are
// list types: an id without a length.
void walk_list(sound_stream *s, char *comment)
{
    chunk_header c;
    while (read_chunk_id(s, &c)) {
        if (same_id(c.id, "INFO") || same_id(c.id, "adtl")) {
            report("Type %s", c.id);
            continue;
        }
        if (!read_chunk_length(s, &c) || !read_list_entry(s, c, io_tell(s), comment))
            return;
    }
}

// On a seekable file: the chunks behind the data, then back to the data.
int read_trailing_chunks(sound_stream *s, uint32_t data_bytes)
{
    wav_state &st = state(s);
    uint32_t length;
    int64_t data_end = st.data_start + static_cast<int64_t>(data_bytes) + (data_bytes & 1);
    if (io_seek(s, data_end, 0) == 0 && find_chunk(s, "LIST", &length) == 0) {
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

int read_riff_header(sound_stream *s)
{
    header_reader h(s);
    char id[5];
    h.id(id);
    if (!same_id(id, "RIFF") && !same_id(id, "RIFX"))
        return h.refuse(ERR_HEADER, "WAVE: RIFF header not found");
    if (same_id(id, "RIFX")) {
        report("Found RIFX header, swapping bytes");
        s->swap = !s->swap;
    }
    h.dword(); // the RIFF length: the chunks are found by their own lengths
    h.id(id);
    if (!same_id(id, "WAVE"))
        return h.refuse(ERR_HEADER, "WAVE header not found");
    return STATUS_SUCCESS;
}

int read_fmt_fields(sound_stream *s, fmt_fields &f)
{
    if (f.chunk.length < 16)
        return fail_fmt_too_short(s);
    f.tag = f.body.word();
    f.channels = f.body.word();
    f.rate = f.body.dword();
    f.byte_rate = f.body.dword();
    f.block_align = f.body.word();
    f.bits = f.body.word();
    if (!f.body.ok())
        return fail_fmt_too_short(s);
    if (f.channels < 1 || f.channels > MAX_CHANNELS) {
        fail_errno(s, ERR_HEADER, "WAVE header has invalid channel count %u", f.channels);
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

// Refuses the tags this handler does not read, chooses the coding and
// settles the encoding against the user's option.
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
    const wav_codec *codec = codec_for_tag(tag);
    state(s).codec = codec;
    int8_t user = s->info.encoding;
    if (tag == TAG_PCM) {
        if (user != -1 && user != ENCODING_UNSIGNED && user != ENCODING_SIGNED)
            report("User options overriding encoding read in .wav header");
        return STATUS_SUCCESS;
    }
    if (user == -1 || user == codec->encoding) {
        s->info.encoding = codec->encoding;
        return STATUS_SUCCESS;
    }
    if (!codec->raw) {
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
    if (!state(s).codec->reads_ext_size)
        return STATUS_SUCCESS;
    if (f.body.left() >= 2) {
        f.ext_size = f.body.word();
        if (!f.body.ok())
            return fail_fmt_too_short(s);
    } else {
        warn("wave header missing FmtExt chunk");
    }
    if (f.body.left() < f.ext_size) {
        fail_errno(s, -1, "wave header error: wExtSize inconsistent with wFmtLen");
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

int settle_size(sound_stream *s, const fmt_fields &f)
{
    int size = state(s).codec->raw ? (f.bits + 7) / 8 : SIZE_WORD;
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
int check_raw_signal(sound_stream *s)
{
    if (!state(s).codec->raw || raw_decoder_for(s->info.size, s->info.encoding, false))
        return STATUS_SUCCESS;
    fail_errno(s, ERR_FORMAT, "Do not support this encoding for this data size");
    return STATUS_EOF;
}

void count_frames(sound_stream *s, uint32_t data_bytes)
{
    wav_state &st = state(s);
    uint32_t channels = static_cast<uint32_t>(s->info.channels);
    st.block_frames_left = 0;
    st.frame_count = saturate_u32(st.codec->frames_in(s, data_bytes));
    s->length = saturate_u32(static_cast<uint64_t>(st.frame_count) * channels);
}

void report_reading(sound_stream *s, const fmt_fields &f, uint32_t data_bytes)
{
    report("Reading Wave file: %s format, %d channel%s, %d samp/sec", tag_name(f.tag),
           s->info.channels, f.channels == 1 ? "" : "s", s->info.rate);
    report("        %d byte/sec, %d block align, %d bits/samp, %u data bytes", f.byte_rate,
           f.block_align, f.bits, data_bytes);
    state(s).codec->report_fmt(s, f, state(s).frame_count);
}

// The fmt chunk: the signal, then the coding's own fields.
int read_fmt(sound_stream *s, fmt_fields &f)
{
    wav_state &st = state(s);
    if (read_fmt_fields(s, f) != 0 || settle_encoding(s, f.tag) != 0)
        return STATUS_EOF;
    st.block_align = f.block_align;
    st.samples_per_block = 1;
    if (st.codec->raw && kx_rawstartread(s) != 0)
        return STATUS_EOF;
    settle_channels_and_rate(s, f);
    if (read_ext_size(s, f) != 0 || (st.codec->read_fmt && st.codec->read_fmt(s, f) != 0))
        return STATUS_EOF;
    return settle_size(s, f) == 0 ? check_raw_signal(s) : STATUS_EOF;
}

int read_header(sound_stream *s)
{
    wav_state &st = state(s);
    // The header's order comes from its magic word alone; the byte-swap
    // option reverses the samples' order only (see wav_startread).
    set_header_order(s, file_order::little_endian);
    uint32_t fmt_length;
    if (read_riff_header(s) != 0)
        return STATUS_EOF;
    if (find_chunk(s, "fmt ", &fmt_length) != 0) {
        fail_errno(s, ERR_HEADER, "WAVE chunk fmt not found");
        return STATUS_EOF;
    }
    fmt_fields f(s, fmt_length);
    if (read_fmt(s, f) != 0)
        return STATUS_EOF;

    uint32_t data_bytes;
    if (!skip_chunk_rest(s, f.chunk, f.body.consumed()) ||
        find_chunk(s, "data", &data_bytes) != 0) {
        fail_errno(s, -1, "Could not find data chunk.");
        return STATUS_EOF;
    }
    st.data_start = io_tell(s);
    count_frames(s, data_bytes);
    if (st.codec->start && st.codec->start(s) != 0)
        return STATUS_EOF;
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
    if (read_header(s) == 0) {
        s->swap = sample_swap(s);
        return STATUS_SUCCESS;
    }
    release(s);
    kx_rawstopread(s);
    return STATUS_EOF;
}

// ---- Reading data

long wav_read(sound_stream *s, audio_sample *buf, long count)
{
    // A read error that ended the raw data was recorded by a read that
    // still returned samples: it stays for the -1 that follows.
    if (!s->buffer_eof)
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
    return st.codec->read(s, buf, count);
}

int wav_stopread(sound_stream *s)
{
    s->error_number = 0;
    bool raw = state(s).codec->raw;
    release(s);
    set_comment(s, nullptr);
    return raw ? kx_rawstopread(s) : STATUS_SUCCESS;
}

int wav_seek(sound_stream *s, uint32_t offset)
{
    wav_state &st = state(s);
    if (!st.codec->raw) {
        fail_errno(s, ERR_NOTSUP, "Only PCM Supported");
        return ERR_NOTSUP;
    }
    if (seek_frames(s, st.data_start, offset) != 0)
        return s->error_number;
    int64_t channels = s->info.channels > 0 ? s->info.channels : 1;
    int64_t frame = channels * (s->info.size > 0 ? s->info.size : 1);
    int64_t left =
        static_cast<int64_t>(s->length / channels) - (io_tell(s) - st.data_start) / frame;
    st.frame_count = left > 0 ? static_cast<uint32_t>(left) : 0;
    return STATUS_SUCCESS;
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
        return {saturate_u32(blocks * l.samples_per_block), saturate_u32(blocks * l.block_align)};
    }
    uint64_t data;
    if (st.codec->samples_in) {
        data = st.data_length; // the ADPCM kinds write a short last block
    } else {
        uint64_t blocks =
            (static_cast<uint64_t>(st.frame_count) + l.samples_per_block - 1) / l.samples_per_block;
        data = blocks * l.block_align;
    }
    if (l.tag == TAG_GSM)
        data += data & 1;
    return {st.frame_count, saturate_u32(data)};
}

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
    if (l.ext_size >= 2) // the block codings: frames per block
        w.word(l.samples_per_block);
    if (l.tag == TAG_MS_ADPCM) {
        w.word(MS_ADPCM_STANDARD_COEFS);
        for (const auto &pair : ms_adpcm_coef) {
            w.word(static_cast<uint16_t>(pair[0]));
            w.word(static_cast<uint16_t>(pair[1]));
        }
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
        uint32_t blocks = n.data / WAV49_BLOCK_BYTES;
        report("GSM6.10 format: %u blocks %u padded samples %u padded data bytes\n", blocks,
               blocks * WAV49_BLOCK_SAMPLES, n.data);
        if (n.data != state(s).gsm.bytes)
            warn("help ! internal inconsistency - data_written %u gsmbytecount %u", n.data,
                 state(s).gsm.bytes);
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
    st.codec = codec_for_encoding(s->info.encoding);
    header_layout l = st.codec->layout(s->info);
    l.tag = st.codec->tag;
    st.block_align = l.block_align;
    st.samples_per_block = l.samples_per_block;
    header_lengths n = lengths_for(s, l, first);

    uint32_t fmt_length = l.tag == TAG_PCM ? 16 : 16 + 2 + l.ext_size;
    uint64_t riff_length = 20 + static_cast<uint64_t>(fmt_length) + n.data;
    if (l.tag != TAG_PCM)
        riff_length += 12;
    double byte_rate = static_cast<double>(s->info.rate) * l.block_align / l.samples_per_block;
    uint32_t avg_bytes = saturate_u32(static_cast<uint64_t>(byte_rate + 0.5));
    // The stream's swap flag is set when the file's order is not the host's;
    // relative to little-endian that means RIFX.
    bool rifx = (s->swap != 0) == is_littleendian();
    if (first && rifx)
        report("Requested to swap bytes so writing  RIFX header");

    header_writer w(s);
    w.text(rifx ? "RIFX" : "RIFF");
    w.dword(saturate_u32(riff_length));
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
    if (!w.ok())
        return STATUS_EOF;
    report_header(s, l, n, avg_bytes, first);
    return STATUS_SUCCESS;
}

int write_final_header(sound_stream *s)
{
    return write_header(s, false);
}

int wav_startwrite(sound_stream *s)
{
    s->error_number = 0;
    wav_state &st = state(s);
    set_file_order(s, file_order::little_endian);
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
    if (write_header(s, true) == 0 && (!st.codec->start || st.codec->start(s) == 0))
        return STATUS_SUCCESS;
    release(s);
    if (raw) {
        free(s->buffer);
        s->buffer = nullptr;
    }
    return STATUS_EOF;
}

long wav_write(sound_stream *s, const audio_sample *buf, long count)
{
    wav_state &st = state(s);
    if (st.write_failed)
        return STATUS_EOF;
    s->error_number = 0;
    if (count <= 0)
        return count < 0 ? kx_rawwrite(s, buf, count) : 0;
    long n = st.codec->write(s, buf, count);
    if (n > 0)
        st.samples_written += static_cast<uint64_t>(n);
    return n;
}

int wav_stopwrite(sound_stream *s)
{
    wav_state &st = state(s);
    if (!st.write_failed && !s->buffer_eof)
        s->error_number = 0;
    // The raw engine always releases its buffer; a codec writes no more
    // after a failed write.
    int result = st.codec->raw || !st.write_failed ? st.codec->finish(s) : STATUS_EOF;
    release(s);
    if (result != 0 || st.write_failed)
        return STATUS_EOF;
    st.frame_count = saturate_u32(st.samples_written / static_cast<uint64_t>(s->info.channels));
    return rewrite_header(s, write_final_header,
                          "Can't rewind output file to rewrite .wav header.");
}

int wav_flush(sound_stream *s)
{
    wav_state &st = state(s);
    if (!st.batches || st.write_failed)
        return STATUS_SUCCESS;
    return adpcm_flush(s);
}

const char *const wav_names[] = {"wav", nullptr};

} // namespace

extern const format_handler wav_format = {
    .names = wav_names,
    .flags = FORMAT_SEEK,
    .startread = wav_startread,
    .read = wav_read,
    .stopread = wav_stopread,
    .startwrite = wav_startwrite,
    .write = wav_write,
    .stopwrite = wav_stopwrite,
    .seek = wav_seek,
    .flush = wav_flush,
};
