/*
 * Turns size and encoding codes into printable names and supplies do-nothing operations that
 * handler records can point to. The name functions check the range before indexing, so they also
 * accept codes the bare tables cannot. The operations keep no state of their own; the seek one
 * differs in recording an error in the stream.
 */
#include "sound.h"

#include "messages.h"

// Indexed by the byte count itself, so 3 gives "24 bits" and counts without a size code hold
// filler.
const char *const size_names[9] = {"NONSENSE!", "bytes",    "shorts",   "24 bits",   "longs",
                                   "NONSENSE",  "NONSENSE", "NONSENSE", "long longs"};

const char *const size_bits_names[9] = {"NONSENSE!", "8-bits",   "16-bits",  "24-bits", "32-bits",
                                        "NONSENSE",  "NONSENSE", "NONSENSE", "64-bits"};

const char *const encoding_names[ENCODING_COUNT] = {
    "NONSENSE!",      "unsigned",       "signed (2's complement)",
    "u-law",          "a-law",          "floating point",
    "adpcm",          "ima_adpcm",      "gsm",
    "inversed u-law", "inversed A-law", "MPEG audio (layer I, II or III)",
    "Vorbis"};

const char *size_name(int size)
{
    return size >= 0 && size <= 8 ? size_names[size] : "NONSENSE";
}

const char *size_bits_name(int size)
{
    return size >= 0 && size <= 8 ? size_bits_names[size] : "NONSENSE";
}

const char *encoding_name(int encoding)
{
    return encoding >= 0 && encoding < ENCODING_COUNT ? encoding_names[encoding] : "NONSENSE!";
}

int format_nothing(sound_stream *)
{
    return STATUS_SUCCESS;
}
long format_nothing_read(sound_stream *, audio_sample *, long)
{
    return 0;
}
long format_nothing_write(sound_stream *, const audio_sample *, long)
{
    return 0;
}

int format_no_seek(sound_stream *s, uint32_t)
{
    fail_errno(s, ERR_NOTSUP, "operation not supported");
    return STATUS_EOF;
}

int effect_nothing(effect_instance *)
{
    return STATUS_SUCCESS;
}

int effect_nothing_drain(effect_instance *, audio_sample *, size_t *osamp)
{
    *osamp = 0;
    // Together with the zero count this tells the caller that nothing was held back and the output
    // is over.
    return STATUS_EOF;
}
