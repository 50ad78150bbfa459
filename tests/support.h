// Helpers shared by the tests: running the built program, temporary
// directories and files of bytes.
#pragma once

#include "sound.h"

#include <cstdint>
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

// Little- and big-endian packing of sample words.
std::string pack_le16(const std::vector<int16_t> &v);
std::string pack_be16(const std::vector<int16_t> &v);
std::string pack_le32(const std::vector<int32_t> &v);
std::vector<int16_t> unpack_le16(const std::string &bytes);
std::vector<int32_t> unpack_le32(const std::string &bytes);

// Chunks of RIFF files (little-endian length) and IFF files (big-endian),
// padded to even length.
std::string riff_chunk(const std::string &id, const std::string &body);
std::string iff_chunk(const std::string &id, const std::string &body);

// The 80-bit extended number of AIFF headers, built independently of the
// library: normalised mantissa with the leading bit explicit.
std::string extended80(double v);

// Writes 16-bit samples through libsndfile in the given format (SF_FORMAT_*
// major | subtype). False when libsndfile refuses.
bool sndfile_write(const std::string &path, int format, int channels, int rate,
                   const std::vector<int16_t> &samples);

// Signal-to-noise ratio of got against ref in dB, over the common length.
double snr_db(const std::vector<int16_t> &ref, const std::vector<int16_t> &got);

// One effect run in-process: getopts, start, flow of the input in blocks,
// drain until its tail ends, stop. Everything the effect printed on the
// standard error stream is kept.
struct effect_run {
    int getopts_result = 0;
    int start_result = 0;
    std::vector<int32_t> out; // flow output, then the drained tail
    size_t tail = 0;          // samples of out that came from drain
    std::string messages;
};
effect_run run_one_effect(const std::string &name, std::vector<std::string> args,
                          const std::vector<int32_t> &in, const signal_info &in_info,
                          const signal_info &out_info, size_t block = 8192);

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
