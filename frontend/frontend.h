// The front end: the command line, the mixing engine, the effect chain and
// the texts shown besides messages. Everything here is process-wide state
// of one run; main() only calls tarnel_main().
#pragma once

#include "sound.h"

#include <csignal>
#include <cstdint>

constexpr int MAX_INPUT_FILES = 32;
constexpr int MAX_FILE_GROUPS = MAX_INPUT_FILES + 1;
constexpr int MAX_NAMED_EFFECTS = 14;
// The mix stage, the named effects and both automatic conversions.
constexpr int MAX_CHAIN = MAX_NAMED_EFFECTS + 3;

// What the command line says about one file.
struct file_options {
    char *filename;       // owned copy
    const char *filetype; // points into the argument list
    signal_info info;
    double volume;
    uint8_t volume_given;
};

// Command line state.
extern file_options file_opts[MAX_FILE_GROUPS];
extern int file_count;
extern int input_count;
extern int writing;
extern int show_status;
extern int preview;
extern volatile sig_atomic_t user_abort;

// Open streams: the inputs in command-line order and the output (null when
// there is none or it is not open).
extern sound_stream *input_streams[MAX_INPUT_FILES];
extern sound_stream *output_stream;

// Counters of the run, shown by the status line.
extern int64_t clipped_total;
extern uint64_t read_samples;
extern uint64_t output_samples;
extern uint32_t max_input_length;

// Effects found after the registry's, for tests that run the engine with
// an effect of their own. Ends with nullptr; null when unused.
extern const effect_handler *const *extra_effects;

// Chain state.
extern effect_instance named_effects[MAX_NAMED_EFFECTS];
extern int named_count;
extern effect_instance chain[MAX_CHAIN];
extern int chain_length;

// Per-channel instances of an entry whose effect cannot handle interleaved
// channels: instance 0 is the chain entry itself, the others copies of it.
struct split_entry {
    int channels;           // instances; 0 when the entry is not split
    effect_instance *twins; // channels - 1 copies: the instances 1 and up
};
extern split_entry chain_split[MAX_CHAIN];

// The whole program: returns the exit status.
int tarnel_main(int argc, char **argv);

// Registry lookups that also see extra_effects.
const effect_handler *lookup_effect(const char *name);
int is_effect_name(const char *text);

// Chain building.
int find_effect_args(effect_instance *e, int argc, char **argv);
unsigned set_effect_info(effect_instance *e, const signal_info &in, const signal_info &out,
                         unsigned placed);
void parse_effects(int argc, char **argv, int *index);
void build_chain();
effect_instance *chain_instance(int entry, int channel);

// The mixing engine. run_mix returns 0, or 2 when writing the output failed.
int run_mix();
int64_t scale_block(audio_sample *samples, size_t count, double factor);
[[noreturn]] void discard_streams_and_exit(int status);
void discard_streams();

// Texts.
void show_file_info(int input);
void show_status_line();
[[noreturn]] void show_usage(const char *failure);
[[noreturn]] void show_effect_usage(const char *name);
