// Helpers shared by the tests: running the built program, temporary
// directories and files of bytes.
#pragma once

#include "sound.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct run_result {
    int status;      // exit status, or 128 + signal number
    std::string out; // standard output
    std::string err; // standard error
};

// Runs the built tarnel as "tarnel" (its messages start so), feeding
// stdin_data on its standard input.
run_result run_tarnel(const std::vector<std::string> &args, const std::string &stdin_data = "");

// Runs any program the same way; argv[0] is the program path.
run_result run_program(const std::vector<std::string> &argv, const std::string &stdin_data = "");

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class temp_dir
{
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);

// The bytes of one 16- or 32-bit word, little- or big-endian: for building
// headers by hand.
std::string le16(uint16_t v);
std::string le32(uint32_t v);
std::string be16(uint16_t v);
std::string be32(uint32_t v);

// Every sample libsndfile decodes from a file, as 32-bit values; empty when
// it cannot open the file. info_out, when given, receives its description.
struct SF_INFO;
std::vector<int> sndfile_decode(const std::string &path, SF_INFO *info_out = nullptr);

// Every sample an open stream still yields, read through its handler.
struct sound_stream;
std::vector<int32_t> read_to_end(sound_stream *s);

// A file that reads `bytes` more bytes of another and then fails with an
// input/output error, as a disk with a bad sector would. Closing it closes
// the other.
FILE *failing_after(FILE *from, size_t bytes);

// Little- and big-endian packing of sample words.
std::string pack_le16(const std::vector<int16_t> &v);
std::string pack_be16(const std::vector<int16_t> &v);
std::string pack_le32(const std::vector<int32_t> &v);
std::vector<int16_t> unpack_le16(const std::string &bytes);
std::vector<int32_t> unpack_le32(const std::string &bytes);

// Chunks of RIFF files (little-endian length) and IFF files (big-endian),
// padded to even length. A length given states what the header claims,
// whatever the body holds (for damaged files).
std::string riff_chunk(const std::string &id, const std::string &body);
std::string iff_chunk(const std::string &id, const std::string &body);
std::string riff_chunk(const std::string &id, const std::string &body, uint32_t length);
std::string iff_chunk(const std::string &id, const std::string &body, uint32_t length);
// An IFF file: "FORM", the length of what follows, the form type, chunks.
std::string iff_form(const std::string &type, const std::string &chunks);

// A big-endian Sun/NeXT header: the magic word and five words, then info.
// header_size 0 states 24 + the info's length.
std::string sun_header(uint32_t encoding, uint32_t rate, uint32_t channels,
                       uint32_t data_size = 0xFFFFFFFF, const std::string &info = "",
                       uint32_t header_size = 0);

// The 80-bit extended number of AIFF headers, built independently of the
// library: normalised mantissa with the leading bit explicit.
std::string extended80(double v);

// Writes 16-bit samples through libsndfile in the given format (SF_FORMAT_*
// major | subtype); float subtypes get the samples scaled to [-1, 1).
// False when libsndfile refuses.
bool sndfile_write(const std::string &path, int format, int channels, int rate,
                   const std::vector<int16_t> &samples);

// Every sample libsndfile decodes, as 16-bit words or as doubles in
// [-1, 1); empty when it cannot open the file.
std::vector<int16_t> sndfile_decode16(const std::string &path, SF_INFO *info_out = nullptr);
std::vector<double> sndfile_decode_double(const std::string &path);

// Signal-to-noise ratio of got against ref in dB, over the common length;
// doubles are on the 16-bit scale.
double snr_db(const std::vector<int16_t> &ref, const std::vector<int16_t> &got);
double snr_db(const std::vector<int16_t> &ref, const std::vector<double> &got);

// What a file yields when read through the library.
struct stream_readback {
    bool opened = false;
    std::string messages; // standard error of the open and the reads, when captured
    signal_info info{};
    uint32_t length = 0;
    bool has_comment = false;
    std::string comment;
    instrument_info instr{};
    loop_info loops[MAX_LOOPS]{};
    std::vector<audio_sample> samples;
    int seek_result = 0; // of a seek to sample 0 before the reads, when asked
};

struct readback_how {
    const signal_info *options = nullptr; // the format options
    long request = 8192;                  // samples per read (odd sizes show frame rotation)
    bool capture = true;                  // false when the test captures the standard error itself
    bool seek_first = false;
};

// Opens path with the type through the library and reads it to the end.
stream_readback read_back(const std::string &path, const char *type, const readback_how &how = {});

// One effect run in-process: getopts, start, flow of the input in blocks,
// drain until its tail ends, stop. Everything the effect printed on the
// standard error stream is kept.
struct effect_run {
    int getopts_result = 0;
    int start_result = 0;
    std::vector<int32_t> out; // flow output, then the drained tail
    size_t tail = 0;          // samples of out that came from drain
    std::string messages;
    size_t consumed = 0; // input samples the flow calls took
    int flow_calls = 0;
    int flow_status = 0; // the first flow result other than STATUS_SUCCESS, else 0
    // getopts_result, or start_result once getopts succeeded.
    int status() const { return getopts_result != 0 ? getopts_result : start_result; }
};

// block is the input offered per flow call and, unless out_room is given,
// the output room of every flow and drain call.
effect_run run_one_effect(const std::string &name, std::vector<std::string> args,
                          const std::vector<int32_t> &in, const signal_info &in_info,
                          const signal_info &out_info, size_t block = 8192, size_t out_room = 0);

// The steps of run_one_effect, for tests that copy an instance between
// them as the engine does (after getopts, before start). Messages are not
// captured here.
struct effect_driver {
    effect_instance e{};
    effect_run run;
    bool started = false;
    std::vector<std::string> words; // the arguments, alive as long as the driver
    std::vector<char *> argv;

    // Finds the effect (throws when there is none) and parses args.
    int getopts(const std::string &name, std::vector<std::string> args);
    int start(const signal_info &in_info, const signal_info &out_info);
    // Offers the input in blocks against `room` of output per call; an
    // effect that takes nothing and gives nothing has ended the stream.
    void flow(const std::vector<int32_t> &in, size_t block, size_t room);
    // Drains until the tail ends.
    void drain(size_t room);
    // Stops a started effect (once).
    void stop();
};

// Runs the program on 32-bit samples written as raw "sl" input (given twice,
// at volumes 1 and 0) at the rate and channel count, writing raw "sl" output
// (or none, with output false), then the effect words.
struct effect_program_run {
    run_result r;
    std::vector<int32_t> out;
};
effect_program_run run_effect_program(const temp_dir &dir, const std::vector<int32_t> &in,
                                      int channels, const std::vector<std::string> &effect,
                                      bool output = true, const std::string &rate = "8000");

// The path of a model script of tests/models, and its int32 output for the
// given arguments and standard input (the test fails if the model does).
std::string model_script(const std::string &name);
std::vector<int32_t> run_model(const std::string &name, const std::vector<std::string> &args,
                               const std::string &stdin_data = "");
