// Opening and checking streams, the byte-level routines, and the raw family
// and null handlers as the stream library serves them.
#include "io.h"
#include "messages.h"
#include "stream.h"
#include "support.h"

#include <gtest/gtest.h>
#include <unistd.h>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace
{

// A stream reading the given bytes from a pipe.
struct pipe_stream {
    // Zeroed first, so the swap flag, buffer counters and error fields start from a known state.
    // The struct must not be copied: both copies would close the same file at the end.
    sound_stream s{};
    explicit pipe_stream(const std::string &content)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        // The content is written before anyone reads, so it must fit the pipe's buffer or this
        // call would block for good.
        EXPECT_EQ(write(fds[1], content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        // With the write end closed, a reader gets end of file after the last byte instead of
        // waiting for more.
        close(fds[1]);
        // From here on the FILE owns the descriptor, and the fclose in the destructor closes both.
        s.fp = fdopen(fds[0], "rb");
        s.seekable = static_cast<uint8_t>(is_seekable(&s));
    }
    ~pipe_stream() { fclose(s.fp); }
};

// Leaves size and encoding unset, so that a test can build an incomplete description and see which
// gap is reported.
signal_info with_rate(uint32_t rate, int8_t channels = -1)
{
    signal_info i = SIGNAL_UNSET;
    i.rate = rate;
    i.channels = channels;
    return i;
}

} // namespace

TEST(ByteIo, ReadsStopsAtLineFeedOrLength)
{
    pipe_stream a("ab\ncd");
    // Four characters and the terminating zero.
    char text[5];
    EXPECT_EQ(reads(&a.s, text, 4), 0);
    EXPECT_STREQ(text, "ab");
    // The line feed is consumed but not stored, so the next byte read is the one after it.
    EXPECT_EQ(getc(a.s.fp), 'c');
    pipe_stream b("abcdef");
    EXPECT_EQ(reads(&b.s, text, 4), 0);
    EXPECT_STREQ(text, "abcd");
    // Without a line feed, reads takes exactly the four bytes asked for and leaves the fifth in
    // the stream.
    EXPECT_EQ(getc(b.s.fp), 'e');
    pipe_stream c("ab");
    // The end of the file comes before a line feed or the full length. The call fails, but what
    // was read is still stored and terminated.
    EXPECT_EQ(reads(&c.s, text, 4), -1);
    EXPECT_STREQ(text, "ab");
    EXPECT_STREQ(c.s.error_text, PREMATURE_EOF_TEXT);
}

TEST(ByteIo, WordsFollowTheSwapFlag)
{
    temp_dir dir;
    sound_stream s{};
    s.fp = fopen(dir.file("w").c_str(), "wb");
    // With swap set, 0x1234 is written in the order opposite to the host's: 12 34 on a
    // little-endian machine, 34 12 on a big-endian one. The second write without swap gives the
    // reverse.
    s.swap = 1;
    EXPECT_EQ(writew(&s, 0x1234), 0);
    s.swap = 0;
    EXPECT_EQ(writew(&s, 0x1234), 0);
    EXPECT_EQ(writedw(&s, 0x01020304), 0);
    // Closing flushes the buffer, so read_file below sees all eight bytes.
    fclose(s.fp);
    std::string expected = is_littleendian() ? std::string("\x12\x34\x34\x12\x04\x03\x02\x01", 8)
                                             : std::string("\x34\x12\x12\x34\x01\x02\x03\x04", 8);
    EXPECT_EQ(read_file(dir.file("w")), expected);

    // Three bytes are one whole word and half of another, so the second readw must hit the end of
    // the file.
    pipe_stream in(std::string("\x12\x34\x56", 3));
    in.s.swap = 1;
    uint16_t w;
    EXPECT_EQ(readw(&in.s, &w), 0);
    EXPECT_EQ(w, is_littleendian() ? 0x1234 : 0x3412);
    // A short read at a plain end of file records -1, never errno 0.
    EXPECT_EQ(readw(&in.s, &w), -1);
    EXPECT_EQ(in.s.error_number, -1);
    EXPECT_STREQ(in.s.error_text, PREMATURE_EOF_TEXT);
}

TEST(ByteIo, SeekOnAPipe)
{
    pipe_stream short_pipe("12345");
    // A forward seek on a pipe can only be done by reading the bytes away, and here 10 are asked
    // for where just 5 exist.
    EXPECT_EQ(io_seek(&short_pipe.s, 10, 1), -1);
    EXPECT_STREQ(short_pipe.s.error_text, "offset past eof");

    pipe_stream exact(std::string(10, 'x'));
    // These counters pretend that the handler has unread data in its buffer. After a seek that
    // data belongs to the old position, so both must go back to 0.
    exact.s.buffer_count = 5;
    exact.s.buffer_pos = 2;
    EXPECT_EQ(io_seek(&exact.s, 10, 1), 0);
    EXPECT_EQ(exact.s.error_number, 0);
    EXPECT_EQ(exact.s.buffer_count, 0u);
    EXPECT_EQ(exact.s.buffer_pos, 0u);
    // Skipping exactly to the end is allowed; the next read then reports the end of the file.
    EXPECT_EQ(getc(exact.s.fp), EOF);

    // An absolute position, one counted from the end and a step backwards cannot be reached by
    // reading on, so they are refused at once.
    for (auto [offset, origin] : {std::pair{0, 0}, {5, 2}, {-1, 1}}) {
        pipe_stream p("12345");
        EXPECT_EQ(io_seek(&p.s, offset, origin), ERR_PERM);
        EXPECT_STREQ(p.s.error_text, "File not seekable");
        EXPECT_EQ(getc(p.s.fp), '1'); // nothing consumed
    }
}

TEST(StreamOpen, SignalChecks)
{
    struct check_case {
        // In order: rate, size, encoding, channels and the byte-reversal flag.
        signal_info info;
        const char *text; // null: passes
    };
    // A rate of 0 and a size or encoding of -1 count as not given, while values out of range are
    // called invalid. The last row passes with size 7 and encoding 12: this check only looks at
    // ranges, not at what a file type can store.
    const check_case cases[] = {
        {{0, 2, 2, 1, 0}, "sampling rate was not specified"},
        {{8000, -1, 2, 1, 0}, "data size was not specified"},
        {{8000, 2, -1, 1, 0}, "data encoding was not specified"},
        {{8000, 9, 2, 1, 0}, "data size 9 is invalid"},
        {{8000, 2, 13, 1, 0}, "data encoding 13 is invalid"},
        {{8000, 2, 2, 0, 0}, "channel count 0 is invalid"},
        {{8000, 2, 2, -5, 0}, "channel count -5 is invalid"},
        {{8000, 7, 12, 1, 0}, nullptr},
    };
    for (const check_case &c : cases) {
        sound_stream s{};
        s.info = c.info;
        // An old error is planted here, so that the 0 expected on success proves it was cleared.
        s.error_number = 42;
        int result = check_signal(&s);
        if (c.text) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(s.error_number, ERR_FORMAT);
            EXPECT_STREQ(s.error_text, c.text);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(s.error_number, 0);
        }
    }
}

TEST(StreamOpen, TypeLookupAndItsWarnings)
{
    temp_dir dir;
    write_file(dir.file("x.raw"), "abcd");
    // Equal pointers mean that the lookup ignores case and that "fssd" and "ub" share one handler.
    EXPECT_EQ(find_format_by_name("SW"), find_format_by_name("sw"));
    EXPECT_EQ(find_format_by_name("fssd"), find_format_by_name("ub"));
    EXPECT_EQ(find_format_by_name("nonsense"), nullptr);

    // The path, the type given or null, whether to open for output, and the complete warning
    // expected.
    struct warning_case {
        std::string name;
        const char *type;
        bool output;
        std::string message;
    };
    const std::string x = dir.file("x.raw");
    const warning_case cases[] = {
        {x, "nosuch", false,
         "tarnel: Unknown input file format for '" + x + "':  File type 'nosuch' is not known\n"},
        {dir.file("missing"), "sw", false,
         "tarnel: Can't open input file '" + dir.file("missing") +
             "': No such file or directory\n"},
        {x, "raw", false,
         "tarnel: bad input format for file " + x + ": sampling rate was not specified\n"},
        {dir.file("noext"), nullptr, true,
         "tarnel: Unknown output file format for '" + dir.file("noext") + "':  \n"},
        {dir.file("out.zzz"), nullptr, true,
         "tarnel: Unknown output file format for '" + dir.file("out.zzz") +
             "':  File type 'zzz' is not known\n"},
    };
    // Warnings begin with this global name, so it is set for the exact comparison and put back for
    // the tests that follow. The loop uses EXPECT only, because a failing ASSERT would return
    // before the name is restored.
    const char *saved = program_name;
    program_name = "tarnel";
    for (const warning_case &c : cases) {
        CaptureStderr();
        sound_stream *s =
            c.output ? open_write(c.name.c_str(), nullptr, c.type, nullptr, nullptr, nullptr)
                     : open_read(c.name.c_str(), nullptr, c.type);
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(GetCapturedStderr(), c.message);
    }
    // An unknown type has to be noticed before the output file is created.
    EXPECT_FALSE(file_exists(dir.file("out.zzz")));
    program_name = saved;
}

TEST(StreamOpen, OutputTypeFromExtensionInAnyCase)
{
    temp_dir dir;
    signal_info info = {8000, 2, ENCODING_SIGNED, 1, 0};
    sound_stream *s =
        open_write(dir.file("x.SW").c_str(), &info, nullptr, nullptr, nullptr, nullptr);
    // The upper-case extension must find the "sw" handler, and the missing comment is replaced by
    // a default one.
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->handler->names[0], "sw");
    EXPECT_STREQ(s->comment, "Processed by tarnel");
    EXPECT_EQ(s->seekable, 1);
    EXPECT_EQ(s->created_file, 1);
    // Closing and freeing are separate steps: the stream's fields can still be read after
    // stream_close, and stream_free ends its life.
    EXPECT_EQ(stream_close(s), 0);
    stream_free(s);
}

TEST(StreamOpen, OutputThatIsAnInputIsRefusedUntouched)
{
    temp_dir dir;
    write_file(dir.file("in.sw"), pack_le16({1, 2, 3}));
    sound_stream *in = open_read(dir.file("in.sw").c_str(), nullptr, "sw");
    ASSERT_NE(in, nullptr);
    CaptureStderr();
    // The last two arguments are the open inputs and their number, against which the output is
    // compared.
    sound_stream *out = open_write(dir.file("in.sw").c_str(), &in->info, nullptr, nullptr, nullptr,
                                   nullptr, &in, 1);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(err.find("is the same file as input"), std::string::npos) << err;
    // Unchanged content shows that the comparison comes before the file is truncated for writing.
    EXPECT_EQ(read_file(dir.file("in.sw")), pack_le16({1, 2, 3}));
    stream_close(in);
    stream_free(in);
}

TEST(StreamOpen, DeviceThatIsAlsoAnInputIsNoOverwrite)
{
    sound_stream *in = open_read("/dev/null", nullptr, "sw");
    ASSERT_NE(in, nullptr);
    CaptureStderr();
    // Input and output are the same device here, but writing to it destroys no stored data, so the
    // open has to succeed.
    sound_stream *out = open_write("/dev/null", &in->info, "sw", nullptr, nullptr, nullptr, &in, 1);
    std::string err = GetCapturedStderr();
    EXPECT_NE(out, nullptr) << err;
    if (out) {
        EXPECT_EQ(stream_close(out), 0);
        stream_free(out);
    }
    stream_close(in);
    stream_free(in);
}

TEST(StreamOpen, FailedStartwriteRemovesTheFileItCreated)
{
    temp_dir dir;
    // "raw" without a size passes startwrite and fails the check after it.
    signal_info info = with_rate(8000, 1);
    info.encoding = ENCODING_SIGNED;
    CaptureStderr();
    sound_stream *s =
        open_write(dir.file("out.raw").c_str(), &info, nullptr, nullptr, nullptr, nullptr);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(err.find("data size was not specified"), std::string::npos);
    // The file did not exist before the call, so a failed open must not leave an empty one behind.
    EXPECT_FALSE(file_exists(dir.file("out.raw")));
}

TEST(RawFamily, FixedTypesOverruleSizeAndEncoding)
{
    temp_dir dir;
    write_file(dir.file("in"), "\x01\x02");
    signal_info words = SIGNAL_UNSET;
    // The caller asks for words, but "sb" fixes one byte per sample and has to win. Rate and
    // channels are left unset and become 8000 and 1.
    words.size = SIZE_WORD;
    sound_stream *sb = open_read(dir.file("in").c_str(), &words, "sb");
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sb->info.size, 1);
    EXPECT_EQ(sb->info.rate, 8000u);
    EXPECT_EQ(sb->info.channels, 1);
    // Two bytes give two samples, 1 and 2 in the top byte. Read as a word they would have been a
    // single sample.
    EXPECT_EQ(read_to_end(sb), (std::vector<audio_sample>{1 << 24, 2 << 24}));
    stream_close(sb);
    stream_free(sb);

    // Rate and channels are not fixed by the type, so here the given values are kept.
    signal_info given = with_rate(11025, 2);
    sound_stream *ub = open_read(dir.file("in").c_str(), &given, "ub");
    ASSERT_NE(ub, nullptr);
    EXPECT_EQ(ub->info.rate, 11025u);
    EXPECT_EQ(ub->info.channels, 2);
    EXPECT_EQ(ub->info.encoding, ENCODING_UNSIGNED);
    stream_close(ub);
    stream_free(ub);

    CaptureStderr();
    // "raw" has no size of its own, so the missing one is an error and is not filled in.
    signal_info partial = with_rate(8000, 1);
    partial.encoding = ENCODING_SIGNED;
    EXPECT_EQ(open_read(dir.file("in").c_str(), &partial, "raw"), nullptr);
    EXPECT_NE(GetCapturedStderr().find("data size was not specified"), std::string::npos);
}

TEST(RawFamily, CdAudioIsBigEndianStereoAndPaddedToSectors)
{
    temp_dir dir;
    write_file(dir.file("in.cdr"), std::string(2352, '\0'));
    // For "cdr" the given rate and channel count are overruled as well: it stays at 44100 Hz
    // stereo.
    signal_info given = with_rate(8000, 1);
    sound_stream *in = open_read(dir.file("in.cdr").c_str(), &given, "cdr");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->info.rate, 44100u);
    EXPECT_EQ(in->info.channels, 2);
    // 2352 bytes, one CD sector, hold 1176 two-byte samples; the length counts samples over both
    // channels, not frames.
    EXPECT_EQ(in->length, 1176u);
    stream_close(in);
    stream_free(in);

    // 1000 samples are 2000 bytes and get 352 bytes of padding to fill a sector. 2352 samples are
    // 4704 bytes, exactly two sectors, and get none. An empty output stays empty.
    for (auto [samples, bytes] : {std::pair{1000, 2352}, {2352, 4704}, {0, 0}}) {
        std::string name = dir.file("out" + std::to_string(samples) + ".cdr");
        sound_stream *out = open_write(name.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(out, nullptr);
        // The upper word is 0x0102, so big-endian storage starts with 01 and ends with 02. The
        // last byte of the file thus tells data from padding.
        std::vector<audio_sample> data(static_cast<size_t>(samples), 0x01020000);
        EXPECT_EQ(stream_write(out, data.data(), samples), samples);
        EXPECT_EQ(stream_close(out), 0);
        stream_free(out);
        std::string file = read_file(name);
        ASSERT_EQ(file.size(), static_cast<size_t>(bytes));
        if (samples) {
            EXPECT_EQ(file.substr(0, 2), "\x01\x02");
            EXPECT_EQ(file.back(), samples == 1000 ? '\0' : '\x02');
        }
    }

    pipe_stream piped(std::string(16, '\0'));
    sound_stream *p = open_read("-", nullptr, "cdr");
    ASSERT_NE(p, nullptr); // stdin of the test: a pipe or a terminal, never a regular file
    // One check for two conditions: a seekable stream yields 1 and fails, and otherwise the
    // length, unknown on a pipe, must be 0.
    EXPECT_EQ(p->seekable ? 1u : p->length, 0u);
    stream_free(p); // stdin stays open
}

TEST(NulFile, EndlessSilenceAndNoFile)
{
    // The name is never opened, so a missing file is no error, and with no description given the
    // handler supplies CD values.
    sound_stream *in = open_read("does-not-exist", nullptr, "nul");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->fp, nullptr);
    EXPECT_EQ(in->info.rate, 44100u);
    EXPECT_EQ(in->info.size, 2);
    EXPECT_EQ(in->info.encoding, ENCODING_SIGNED);
    EXPECT_EQ(in->info.channels, 2);
    EXPECT_STREQ(in->comment, "nul file");
    // Filled with ones so that the zeros after the read must have been stored by it.
    audio_sample block[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(stream_read(in, block, 8), 8);
    EXPECT_EQ(block[7], 0);
    EXPECT_EQ(stream_close(in), 0);
    stream_free(in);

    CaptureStderr();
    // The defaults only apply when nothing is given. A description with just a rate is not
    // completed and fails for the missing size.
    signal_info rate_only = with_rate(8000);
    EXPECT_EQ(open_read("x", &rate_only, "nul"), nullptr);
    EXPECT_NE(GetCapturedStderr().find("data size was not specified"), std::string::npos);

    temp_dir dir;
    signal_info info = {8000, 2, ENCODING_SIGNED, 1, 0};
    sound_stream *out =
        open_write(dir.file("kept.txt").c_str(), &info, "nul", nullptr, nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    // No file was created, so there is nothing to remove after a failure, and the name must still
    // not exist at the end.
    EXPECT_EQ(out->created_file, 0);
    EXPECT_EQ(stream_write(out, block, 8), 8);
    EXPECT_EQ(stream_close(out), 0);
    stream_free(out);
    EXPECT_FALSE(file_exists(dir.file("kept.txt")));
}

// A header that cannot be fixed on a device is no failure, but losing the
// last buffered data at close is, whatever the handler said before.
TEST(StreamClose, LostDataOnADeviceOutranksAnUnfixableHeader)
{
    signal_info info = {8000, 2, ENCODING_SIGNED, 1, 0};
    for (const char *type : {"aiff", "wav", "au"}) {
        // A type that is not registered is skipped, so the test works with whichever of these
        // handlers are present.
        if (!find_format_by_name(type))
            continue;
        SCOPED_TRACE(type);
        CaptureStderr();
        // /dev/full accepts the open, but each write that reaches it fails with ENOSPC.
        sound_stream *s = open_write("/dev/full", &info, type, nullptr, nullptr, nullptr);
        ASSERT_NE(s, nullptr);
        audio_sample block[10] = {};
        EXPECT_EQ(stream_write(s, block, 10), 10); // still in the file's buffer
        // Closing flushes the buffered samples, and that is where the write error appears. It has
        // to be the result, even if the handler has already reported that the header could not be
        // rewritten.
        EXPECT_EQ(stream_close(s), -1);
        EXPECT_EQ(s->error_number, ENOSPC);
        stream_free(s);
        // Ends the capture and drops the text. Google Test allows one stderr capture at a time, so
        // the next round could not start its own otherwise.
        GetCapturedStderr();
    }
}
