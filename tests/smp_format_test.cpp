// SampleVision: hand-built files (header fields, trailer loops and MIDI
// note, damaged headers and trailers), the file the writer lays out, seeks
// and round trips of the loops.
#include "header_formats_support.h"

using namespace header_formats;
using wav_test::signal;

namespace
{

// Appending n blanks before cutting handles both cases at once: "piano" in a 30-byte field gets 25
// blanks, and a text longer than the field loses its tail.
std::string padded(const std::string &text, size_t n)
{
    return (text + std::string(n, ' ')).substr(0, n);
}

// One loop as the trailer stores it, in file order and 11 bytes long: 4 for the start, 4 for the
// end, 1 for the type and 2 for the count. It holds an end position, while the program's own
// loop_info holds a length.
struct trailer_loop {
    uint32_t start, end;
    uint8_t type;
    uint16_t count;
};

// Builds the 215 bytes that follow the samples: 2 reserved, 8 loops of 11, 8 markers of 14, then
// the note, the rate and two closing words, 13 bytes together. The sample rate is stored only
// here, not in the header.
std::string trailer(const std::vector<trailer_loop> &loops, uint8_t note, uint32_t rate)
{
    std::string t = le16(0);
    // All eight slots are written whatever the caller gives. A slot without a loop gets a start of
    // 0xFFFFFFFF, which marks it as unused, and entries past the eighth are dropped.
    for (size_t i = 0; i < 8; i++) {
        trailer_loop l = i < loops.size() ? loops[i] : trailer_loop{0xFFFFFFFF, 0, 0, 0};
        t +=
            le32(l.start) + le32(l.end) + std::string(1, static_cast<char>(l.type)) + le16(l.count);
    }
    // Each marker is a blank 10-byte name and a position of all ones, so none is set.
    for (int i = 0; i < 8; i++)
        t += std::string(10, ' ') + le32(0xFFFFFFFF);
    return t + std::string(1, static_cast<char>(note)) + le32(rate) + le32(0) + le32(0xFFFFFFFF);
}

// The header places the magic and version at 0, comments at 22, name at 82 and the sample count at
// 112, with data from 116. Comments come before the name in the file, although the reader joins
// them as "name: comments". The whole file is 331 bytes plus two for each sample.
std::string smp_file(const std::vector<int16_t> &samples, const std::string &name = "",
                     const std::string &comments = "", const std::vector<trailer_loop> &loops = {},
                     uint8_t note = 60, uint32_t rate = 22050)
{
    return "SOUND SAMPLE DATA 2.1 " + padded(comments, 60) + padded(name, 30) +
           le32(static_cast<uint32_t>(samples.size())) + pack_le16(samples) +
           trailer(loops, note, rate);
}

} // namespace

TEST(SmpRead, HeaderTrailerAndSamples)
{
    temp_dir dir;
    write_file(dir.file("a.smp"), smp_file({1, -2, 3}, "piano", "soft",
                                           {{100, 500, 1, 3}, {0xFFFFFFFF, 0, 0, 0}}, 64, 44100));
    // The loop and note details are checked through the messages, so verbose is raised for the
    // open alone. It is put back before the first assertion, which keeps a failure here from
    // changing the output of later tests.
    verbose = 1;
    testing::internal::CaptureStderr();
    sound_stream *s = open_read(dir.file("a.smp").c_str(), nullptr, "smp");
    std::string messages = testing::internal::GetCapturedStderr();
    verbose = 0;
    ASSERT_NE(s, nullptr) << messages;
    EXPECT_STREQ(s->comment, "piano: soft");
    EXPECT_NE(messages.find("SampleVision file name and comments: piano: soft"), std::string::npos);
    EXPECT_NE(messages.find("Loop 0: start:    100"), std::string::npos) << messages;
    EXPECT_NE(messages.find("type:  forward\n"), std::string::npos);
    EXPECT_NE(messages.find("MIDI Note number: 64\n"), std::string::npos);
    EXPECT_EQ(s->info.rate, 44100u);
    EXPECT_EQ(s->info.size, SIZE_WORD);
    EXPECT_EQ(s->info.encoding, ENCODING_SIGNED);
    EXPECT_EQ(s->info.channels, 1);
    EXPECT_EQ(s->length, 3u);
    EXPECT_EQ(s->instr.loop_count, 1);
    EXPECT_EQ(s->instr.loop_mode, 0x20);
    EXPECT_EQ(s->instr.midi_note, 64);
    EXPECT_EQ(s->instr.midi_low, 64);
    EXPECT_EQ(s->loops[0].start, 100u);
    // The file holds start 100 and end 500; the reader turns the end into a length of 400.
    EXPECT_EQ(s->loops[0].length, 400u);
    EXPECT_EQ(s->loops[0].type, 1);
    EXPECT_EQ(s->loops[0].count, 3u);
    EXPECT_EQ(read_to_end(s), widen16({1, -2, 3}));
    stream_close(s);
    stream_free(s);

    // Blank fields give only the separator; no loops, no loop mode.
    opened r = read_bytes(dir, "smp", smp_file({7}));
    ASSERT_TRUE(r.ok) << r.messages;
    EXPECT_EQ(r.data.comment, ": ");
    EXPECT_EQ(r.data.samples, widen16({7}));
}

TEST(SmpRead, SeekCountsTheSamplesLeft)
{
    temp_dir dir;
    // The trailer follows the samples directly, so reading has to stop by count, not at the end of
    // the file. After a seek to 4 of 6 samples, 2 are left. A stale count would deliver trailer
    // bytes as sound.
    write_file(dir.file("a.smp"), smp_file({0, 1, 2, 3, 4, 5}));
    sound_stream *s = open_read(dir.file("a.smp").c_str(), nullptr, "smp");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(stream_seek(s, 4, 0), 0);
    EXPECT_EQ(read_to_end(s), widen16({4, 5}));
    // A seek beyond the six samples still reports success, and the read after it gives nothing.
    EXPECT_EQ(stream_seek(s, 9, 0), 0);
    EXPECT_TRUE(read_to_end(s).empty());
    stream_close(s);
    stream_free(s);
}

TEST(SmpRead, DamagedFilesAreRefused)
{
    temp_dir dir;
    std::string good = smp_file({1, 2});
    std::string huge_count = good;
    // Offset 112 is the sample count. With the largest value the trailer would lie far beyond the
    // end of the file, so that is where the error appears.
    huge_count.replace(112, 4, le32(0xFFFFFFFF));
    // With two samples the trailer starts at 116 + 4. The cuts fall in turn inside the header,
    // after one byte of the count, 40 bytes into the trailer and so among the loops, 20 bytes into
    // the markers, and one byte before the end.
    expect_refused(
        dir, "smp",
        {
            {"short header", good.substr(0, 100), "unexpected EOF in SMP header"},
            {"magic", "SOUND SAMPLE BATA " + good.substr(18),
             "SMP header does not begin with magic word SOUND SAMPLE DATA"},
            {"version", good.substr(0, 18) + "2.0 " + good.substr(22),
             "SMP header is not version 2.1"},
            {"no count", good.substr(0, 113), "unexpected EOF in SMP header"},
            {"count beyond the file", huge_count, "unexpected EOF in SMP trailer"},
            {"short loops", good.substr(0, 116 + 4 + 40), "unexpected EOF in SMP trailer"},
            {"short markers", good.substr(0, 116 + 4 + 2 + 88 + 20), "EOF in SMP"},
            {"short end", good.substr(0, good.size() - 1), "unexpected EOF in SMP trailer"},
        });
    // The rate is needed at open but sits behind the samples, where a pipe cannot be positioned,
    // so even a sound file is refused this way.
    run_result r = read_from_pipe("smp", good);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("SMP input file must be a file, not a pipe"), std::string::npos);
}

TEST(SmpWrite, FileLayout)
{
    temp_dir dir;
    std::string path = dir.file("out.smp");
    std::vector<int16_t> values = {0, 1, -1, 300, -300, 32767, -32768, 5, 6, 7};
    // The signal asks for unsigned bytes in two channels, yet the file must hold all ten values as
    // full 16-bit samples.
    ASSERT_EQ(write_samples(path, "smp", signal(8000, SIZE_BYTE, ENCODING_UNSIGNED, 2),
                            widen16(values), "my sample"),
              0);
    std::string bytes = read_file(path);
    // 116 bytes up to the data, 20 for ten samples and 215 for the trailer.
    ASSERT_EQ(bytes.size(), 351u);
    EXPECT_EQ(bytes, smp_file(values, "my sample", "Converted using tarnel.", {}, 60, 8000));
    opened r = read_capturing(path, "auto");
    EXPECT_EQ(r.data.comment, "my sample: Converted using tarnel.");

    // A comment longer than the name field is cut to it.
    ASSERT_EQ(write_samples(path, "smp", signal(8000, 2, ENCODING_SIGNED, 1), {},
                            "a name of more than thirty characters"),
              0);
    // The name field starts at 82 and is 30 bytes wide. The four bytes after it are the sample
    // count, zero because nothing was written.
    EXPECT_EQ(read_file(path).substr(82, 34), "a name of more than thirty cha" + le32(0));
}

TEST(SmpWrite, LoopsAndRateRoundTrip)
{
    temp_dir dir;
    std::string path = dir.file("out.smp");
    loop_info loops[MAX_LOOPS] = {};
    // The order here is start, length, count, type. In the file this becomes start 10, end 30,
    // type 1, count 4.
    loops[0] = {10, 20, 4, 1};
    loops[2] = {1, 2, 0, 0}; // off: stored as none
    loops[3] = {100, 900, 2, 2};
    signal_info info = signal(32000, SIZE_WORD, ENCODING_SIGNED, 1);
    sound_stream *s = open_write(path.c_str(), &info, "smp", "x", nullptr, loops);
    ASSERT_NE(s, nullptr);
    audio_sample v[3] = {1 << 16, 2 << 16, 3 << 16};
    EXPECT_EQ(stream_write(s, v, 3), 3);
    EXPECT_EQ(stream_close(s), 0);
    stream_free(s);
    std::string bytes = read_file(path);
    // Three samples end at 122 and two reserved bytes follow, so loop 0 is at 124. Loop 2 is two
    // slots of 11 bytes later, at 146.
    EXPECT_EQ(bytes.substr(124, 11), le32(10) + le32(30) + "\x01" + le16(4));
    EXPECT_EQ(bytes.substr(146, 11), le32(0xFFFFFFFF) + le32(0) + std::string(3, '\0'));
    s = open_read(path.c_str(), nullptr, "smp");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->info.rate, 32000u);
    // The count covers loops in use, not the highest slot: loops 0 and 3 give 2. Each keeps its
    // slot, so the second is still found at index 3.
    EXPECT_EQ(s->instr.loop_count, 2);
    // The test sets no note, so 60 is what the writer stores by itself.
    EXPECT_EQ(s->instr.midi_note, 60);
    EXPECT_EQ(s->loops[3].start, 100u);
    EXPECT_EQ(s->loops[3].length, 900u);
    EXPECT_EQ(s->loops[3].type, 2);
    EXPECT_EQ(s->loops[3].count, 2u);
    stream_close(s);
    stream_free(s);
}

TEST(SmpWrite, PipeIsRefused)
{
    temp_dir dir;
    run_result r = write_to_pipe(dir, "smp");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Output .smp file must be a file, not a pipe"), std::string::npos);
}
