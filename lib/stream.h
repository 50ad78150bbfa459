// Opening, checking, reading, writing, closing and seeking sound streams,
// and the lookups in the format and effect registries.
#pragma once

#include "sound.h"

// The comment an output gets when the caller gives none.
extern const char *const DEFAULT_COMMENT;

// Opens a file for reading; info and type may be null (type null means
// "auto"). Returns null after a warning.
sound_stream *open_read(const char *filename, const signal_info *info, const char *type);

// Opens a file for writing. The type comes from the extension when null.
// inputs/input_count name the open inputs: an output that is the same file
// as one of them is refused before it is truncated.
sound_stream *open_write(const char *filename, const signal_info *info, const char *type,
                         const char *comment, const instrument_info *instr, const loop_info *loops,
                         sound_stream *const *inputs = nullptr, int input_count = 0);

int check_signal(sound_stream *s);
int is_seekable(sound_stream *s);
int find_format(sound_stream *s);
long stream_read(sound_stream *s, audio_sample *buf, long count);
long stream_write(sound_stream *s, const audio_sample *buf, long count);
// After the last write: writes what the handler still holds back, so that
// a failure shows as one of writing. -1 when it failed.
int stream_flush(sound_stream *s);
// Runs the handler's stop operation and closes the file. -1 when either
// failed. The names stay until stream_free.
int stream_close(sound_stream *s);
// Releases a record after stream_close (or one that was never opened).
void stream_free(sound_stream *s);
// After stream_close of an output: removes the regular file this run
// created or truncated for it, the one its name leads to, when that is
// still the file that was opened. A symbolic link is never removed.
void remove_created_output(const sound_stream *s);
int stream_seek(sound_stream *s, uint32_t offset, int origin);

// Replaces the stream's comment with a copy of text (at most len bytes when
// len is given). Returns 0, or -1 when memory is short.
int set_comment(sound_stream *s, const char *text, size_t len = static_cast<size_t>(-1));

int find_effect(effect_instance *e, const char *name);
const format_handler *find_format_by_name(const char *name);
const effect_handler *find_effect_by_name(const char *name);
