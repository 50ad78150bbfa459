// The records every part of tarnel shares: the sample, the signal
// description, one open sound file, the format and effect handler tables,
// one effect in the processing chain, result codes and error numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <type_traits>

// One sample, full scale is the whole signed 32-bit range. Channels are
// interleaved and every count counts all channels.
using audio_sample = int32_t;

constexpr audio_sample SAMPLE_MAX = 2147483647;
constexpr audio_sample SAMPLE_MIN = -2147483647 - 1;

constexpr int MAX_LOOPS = 8;
constexpr size_t PRIV_SIZE = 1000;
constexpr size_t BUF_SAMPLES = 8192;
constexpr uint32_t RAW_BUFFER_SIZE = 8192;
constexpr size_t ERROR_TEXT_SIZE = 256;

// Size codes: bytes of one stored sample.
enum : int8_t {
    SIZE_BYTE = 1,
    SIZE_WORD = 2,
    SIZE_24BIT = 3,
    SIZE_DWORD = 4,
    SIZE_DDWORD = 8,
};

// Encoding codes. 9 and 10 are G.711 with each byte's bit order reversed.
enum : int8_t {
    ENCODING_UNSIGNED = 1,
    ENCODING_SIGNED = 2,
    ENCODING_ULAW = 3,
    ENCODING_ALAW = 4,
    ENCODING_FLOAT = 5,
    ENCODING_ADPCM = 6,
    ENCODING_IMA_ADPCM = 7,
    ENCODING_GSM = 8,
    ENCODING_INV_ULAW = 9,
    ENCODING_INV_ALAW = 10,
    ENCODING_MPEG = 11,
    ENCODING_VORBIS = 12,
};
constexpr int ENCODING_COUNT = 13;

extern const char *const size_names[9];
extern const char *const size_bits_names[9];
extern const char *const encoding_names[ENCODING_COUNT];

// Name of a size or encoding code, safe for any value a header may hold.
const char *size_name(int size);
const char *size_bits_name(int size);
const char *encoding_name(int encoding);

// A rate of 0 and -1 in the other fields mean "not given".
struct signal_info {
    uint32_t rate;
    int8_t size;
    int8_t encoding;
    int8_t channels;
    int8_t reverse_bytes;
};

constexpr signal_info SIGNAL_UNSET = {0, -1, -1, -1, 0};

struct instrument_info {
    int8_t midi_note;
    int8_t midi_low;
    int8_t midi_high;
    uint8_t loop_mode;
    int8_t loop_count;
};

struct loop_info {
    uint32_t start;
    uint32_t length;
    uint32_t count;
    int8_t type; // 0 off, 1 forward, 2 forward/backward
};

// Result codes.
constexpr int STATUS_SUCCESS = 0;
constexpr int STATUS_EOF = -1;
// From an effect's flow or drain: the effect failed (it has said why), and
// the run ends with status 2 instead of ending the stream as complete.
// From its stop (a report it could not write): the run still closes its
// files, and then exits with status 2.
constexpr int STATUS_FAIL = -2;

// Error numbers recorded in a stream besides the C library's and -1.
enum : int32_t {
    ERR_HEADER = 2000,
    ERR_FORMAT = 2001,
    ERR_RATE = 2002,
    ERR_NOMEM = 2003,
    ERR_PERM = 2004,
    ERR_NOTSUP = 2005,
    ERR_INVAL = 2006,
};

struct format_handler;

// One open input or output file. Allocated zero-filled by the open
// operations; the owner releases the record after stream_close.
struct sound_stream {
    signal_info info;
    instrument_info instr;
    loop_info loops[MAX_LOOPS];
    uint8_t swap;     // reverse the byte order of every stored word
    uint8_t seekable; // the file is a regular file
    char mode;        // 'r' or 'w'
    uint32_t length;  // samples in the file, all channels; 0 when unknown
    char *filename;
    char *filetype;
    char *comment; // owned by the stream; set through set_comment
    FILE *fp;
    // Staging buffer of the raw sample layer.
    uint8_t *buffer;
    uint32_t buffer_size;
    uint32_t buffer_count;
    uint32_t buffer_pos;
    uint8_t buffer_eof;
    int32_t error_number;
    char error_text[ERROR_TEXT_SIZE];
    const format_handler *handler;
    // Set when this run created or truncated a regular file for this
    // output, so that a failed run may remove it again; the file's device
    // and inode tell it from whatever the name may lead to later.
    uint8_t created_file;
    uint64_t created_device;
    uint64_t created_inode;
    // The device and inode of an input's file, taken when it is opened: a
    // look-ahead on a pipe later reads it through a handle of its own.
    uint8_t identity_known;
    uint64_t file_device;
    uint64_t file_inode;
    alignas(std::max_align_t) unsigned char priv[PRIV_SIZE];
};

// Format handler flags.
constexpr unsigned FORMAT_SEEK = 0x08;
constexpr unsigned FORMAT_NOFILE = 0x10;

// Handler records are defined as `extern const format_handler NAME_format`
// (a plain const at namespace scope would be private to its file) and named
// only by the registry.
struct format_handler {
    const char *const *names; // ended by nullptr; the first is the format's own
    unsigned flags;
    int (*startread)(sound_stream *s);
    long (*read)(sound_stream *s, audio_sample *buf, long count);
    int (*stopread)(sound_stream *s);
    int (*startwrite)(sound_stream *s);
    long (*write)(sound_stream *s, const audio_sample *buf, long count);
    int (*stopwrite)(sound_stream *s);
    int (*seek)(sound_stream *s, uint32_t offset);
    // Writes out what a writer holds back while it goes on (not a partial
    // last block, which only stopwrite may write); null when nothing is.
    int (*flush)(sound_stream *s) = nullptr;
};

// Effect handler flags.
constexpr unsigned EFFECT_CHANNELS = 0x1;
constexpr unsigned EFFECT_RATE = 0x2;
constexpr unsigned EFFECT_MCHAN = 0x4;

struct effect_instance;

// Defined as `extern const effect_handler NAME_effect`, like the formats.
struct effect_handler {
    const char *name;
    const char *usage;
    unsigned flags;
    int (*getopts)(effect_instance *e, int argc, char **argv);
    int (*start)(effect_instance *e);
    // On entry *isamp is the input offered and *osamp the output room; on
    // return they hold what was consumed and produced.
    int (*flow)(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
                size_t *osamp);
    int (*drain)(effect_instance *e, audio_sample *obuf, size_t *osamp);
    int (*stop)(effect_instance *e);
};

// One effect in use. Copied byte for byte when the chain is built, so
// everything an effect keeps lives in priv or in storage priv refers to.
// The copies are made after getopts and before start (one per channel for
// effects without EFFECT_MCHAN): allocate in start and release in stop,
// never in getopts, or the copies share one block and free it twice.
struct effect_instance {
    const char *name;
    signal_info ininfo;
    signal_info outinfo;
    const effect_handler *handler;
    audio_sample *obuf;
    uint32_t odone;
    uint32_t olen;
    alignas(std::max_align_t) unsigned char priv[PRIV_SIZE];
};

// The one way into a private area: checks at compile time that the state
// fits and may be copied byte for byte.
template <class State, class Owner> State &private_area(Owner *owner)
{
    static_assert(sizeof(State) <= PRIV_SIZE, "private state exceeds the private area");
    static_assert(std::is_trivially_copyable_v<State>, "private state must be trivially copyable");
    static_assert(alignof(State) <= alignof(std::max_align_t), "private state over-aligned");
    return *std::launder(reinterpret_cast<State *>(owner->priv));
}

// Shared operations for handlers with nothing to do.
int format_nothing(sound_stream *s);
long format_nothing_read(sound_stream *s, audio_sample *buf, long count);
long format_nothing_write(sound_stream *s, const audio_sample *buf, long count);
int format_no_seek(sound_stream *s, uint32_t offset);
int effect_nothing(effect_instance *e);
int effect_nothing_drain(effect_instance *e, audio_sample *obuf, size_t *osamp);
