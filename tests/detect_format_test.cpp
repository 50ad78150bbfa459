// Type detection ("auto"): magic words first, then the file name's
// extension, and the hand-over to the detected handler.
#include "io.h"
#include "stream.h"
#include "support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

struct detection {
    int result;
    std::string type; // the stream's type name after detection
    std::string error;
};

// Runs the detector alone on a file, so that types without a handler yet
// still show what was detected.
detection detect(const std::string &path)
{
    // The stream is put together by hand, and calloc leaves every field not set below at zero or
    // null. Name and type are strdup copies, so the stream doesn't point into the caller's string.
    auto *s = static_cast<sound_stream *>(calloc(1, sizeof(sound_stream)));
    s->filename = strdup(path.c_str());
    s->filetype = strdup("auto");
    s->info = SIGNAL_UNSET;
    s->mode = 'r';
    s->fp = fopen(path.c_str(), "rb");
    s->seekable = static_cast<uint8_t>(is_seekable(s));
    s->handler = find_format_by_name("auto");
    detection d;
    d.result = s->handler->startread(s);
    // Type and error are copied into strings of their own because the stream that holds them is
    // freed before the function returns.
    d.type = s->filetype;
    d.error = s->error_text;
    // The handler is read from the stream again, since a successful detection replaces "auto" with
    // the detected handler, and it is that one which was started and has to be stopped. After a
    // failed start there is nothing to stop.
    if (d.result == 0)
        s->handler->stopread(s);
    if (s->fp)
        fclose(s->fp);
    stream_free(s);
    return d;
}

// Fills the head up with zero bytes to the given size, so ".snd" is followed by 196 of them. A
// head longer than the size would be cut.
std::string padded(const std::string &head, size_t size = 200)
{
    std::string s = head;
    s.resize(size, '\0');
    return s;
}

// The first 65 bytes are zero, so no magic word stands at the start: the type can only be found
// from "FSSD" at offset 65 and "HCOM" at 128, right behind the 128-byte MacBinary header.
std::string macbinary_hcom()
{
    std::string s(200, '\0');
    s.replace(65, 4, "FSSD");
    s.replace(128, 4, "HCOM");
    return s;
}

// Makes a named pipe and a child that writes the bytes into it once a
// reader opens it; returns the child, to be waited for.
pid_t feed_fifo(const std::string &fifo, const std::string &bytes)
{
    // A failed mkfifo gives -1 just as a failed fork does, so the callers' check for a child above
    // 0 covers both.
    if (mkfifo(fifo.c_str(), 0600) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        // This open blocks until the other end is opened for reading, which is why it is done in a
        // child and not in the test itself.
        FILE *f = fopen(fifo.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        // _exit ends the child without running the exit handlers or flushing the stdio buffers
        // inherited from the test process. The data is already out, as fclose has flushed it.
        _exit(0);
    }
    return child;
}

} // namespace

TEST(DetectByContent, MagicWordsNameTheType)
{
    temp_dir dir;
    // Magic words with a zero byte in them are given with their length of 4, as a plain literal
    // would end at that byte. "SOUND" alone means sndt and only the longer text means smp, so the
    // unpadded 12-byte "SOUND SAMPLE" must still come out as sndt.
    struct magic_case {
        const char *name;
        std::string bytes;
        const char *type;
    } cases[] = {
        {"sun", padded(".snd"), "au"},
        {"sun_reversed", padded("dns."), "au"},
        {"dec", padded(std::string(".sd\0", 4)), "au"},
        {"dec_reversed", padded(std::string("\0ds.", 4)), "au"},
        {"aiff", padded("FORM" + be32(100) + "AIFF"), "aiff"},
        {"aifc", padded("FORM" + be32(100) + "AIFC"), "aiff"},
        {"svx", padded("FORM" + be32(100) + "8SVX"), "8svx"},
        {"maud", padded("FORM" + be32(100) + "MAUD"), "maud"},
        {"wav", padded("RIFF" + le32(100) + "WAVE"), "wav"},
        {"voc", padded("Creative Voice File\x1a"), "voc"},
        {"smp", padded("SOUND SAMPLE DATA 2.1"), "smp"},
        {"sndt", padded("SOUND other text"), "sndt"},
        {"sndt_short", "SOUND SAMPLE", "sndt"},
        {"avr", padded("2BIT"), "avr"},
        {"sph", padded("NIST_1A\n   1024\n"), "sph"},
        {"wve", padded("ALawSoundFile**"), "wve"},
        {"ogg", padded("OggS"), "ogg"},
        {"hcom", macbinary_hcom(), "hcom"},
    };
    for (const magic_case &c : cases) {
        // A misleading extension: the content decides.
        std::string path = dir.file(std::string(c.name) + ".raw");
        write_file(path, c.bytes);
        detection d = detect(path);
        // Only the name is compared, not the result, so a case holds whether or not a handler
        // accepts the zero-filled rest.
        EXPECT_EQ(d.type, c.type) << c.name;
    }
}

TEST(DetectByExtension, UnmatchedContentGoesByTheName)
{
    temp_dir dir;
    // Several rows nearly match a magic word: a FORM with an unknown kind, "SOUN!" differing in
    // its fifth byte, "NIST_2B" in its sixth, and "abc", shorter than any four-byte word. In
    // "dir.x/b.SW" the dot of the directory must not count, and the extension keeps its capitals.
    struct name_case {
        const char *name;
        std::string bytes;
        const char *type;
    } cases[] = {
        {"a.ub", "0123456789", "ub"},
        {"dir.x/b.SW", "0123456789", "SW"},
        {"c.wav", padded("RIFX" + be32(100) + "WAVE"), "wav"},
        {"d.ub", padded("FORM" + be32(100) + "XXXX"), "ub"},
        {"e.sb", padded("SOUN!"), "sb"},
        {"f.ul", padded("NIST_2B"), "ul"},
        {"g.al", "abc", "al"},
    };
    for (const name_case &c : cases) {
        std::string path = dir.file(c.name);
        if (strchr(c.name, '/'))
            mkdir(dir.file("dir.x").c_str(), 0700);
        write_file(path, c.bytes);
        detection d = detect(path);
        EXPECT_EQ(d.type, c.type) << c.name;
    }
}

TEST(DetectFailures, UnknownTypesAndNamesAreRefused)
{
    temp_dir dir;
    // Neither the content nor the name gives a hint here, as the name has no extension.
    write_file(dir.file("plain"), "nothing to see here");
    detection d = detect(dir.file("plain"));
    EXPECT_NE(d.result, 0);
    EXPECT_EQ(d.error, "Could not determine file type.\n");

    // The detector's own name as an extension must not call it again.
    write_file(dir.file("loop.auto"), "nothing to see here");
    d = detect(dir.file("loop.auto"));
    EXPECT_NE(d.result, 0);
    EXPECT_EQ(d.error, "Could not determine file type.\n");

    // The magic word wins over the known extension "au" even though no handler for ogg is found;
    // detection doesn't fall back to the name afterwards.
    write_file(dir.file("o.au"), padded("OggS"));
    d = detect(dir.file("o.au"));
    EXPECT_EQ(d.result, ERR_FORMAT);
    EXPECT_EQ(d.error, "Do not understand format type: ogg\n");

    write_file(dir.file("x.nosuch"), "12345");
    d = detect(dir.file("x.nosuch"));
    EXPECT_EQ(d.error, "Do not understand format type: nosuch\n");

    testing::internal::CaptureStderr();
    signal_info info = {8000, SIZE_WORD, ENCODING_SIGNED, 1, 0};
    sound_stream *s =
        open_write(dir.file("out.x").c_str(), &info, "auto", nullptr, nullptr, nullptr);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(messages.find("Type AUTO can only be used for input!"), std::string::npos);
}

TEST(DetectHandOver, DetectedHandlerReadsFromTheFirstByte)
{
    temp_dir dir;
    // Six big-endian words make the 24-byte header: the magic, the header size 24, 4 bytes of
    // data, encoding 3 (16-bit linear), rate 8000 and one channel. The two samples follow.
    std::string au =
        ".snd" + be32(24) + be32(4) + be32(3) + be32(8000) + be32(1) + pack_be16({5, -5});
    write_file(dir.file("sound.dat"), au);
    sound_stream *s = open_read(dir.file("sound.dat").c_str(), nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->filetype, "au");
    EXPECT_EQ(s->handler, find_format_by_name("au"));
    audio_sample v[4];
    // Four samples are asked for and two exist. The au handler can only parse its header if the
    // bytes looked at during detection are there to be read again.
    ASSERT_EQ(stream_read(s, v, 4), 2);
    EXPECT_EQ(v[0], 5 << 16);
    // 16-bit samples sit in the upper half of the 32-bit sample. The negative one is multiplied
    // because shifting a negative value left is undefined before C++20.
    EXPECT_EQ(v[1], -5 * 65536);
    stream_close(s);
    stream_free(s);
}

TEST(DetectHandOver, WavFilesOfEitherByteOrder)
{
    if (!find_format_by_name("wav"))
        GTEST_SKIP() << "no wav handler";
    temp_dir dir;
    // Builds a 16-bit mono file with the byte order set by the two functions passed in. The RIFF
    // size counts what follows it: 4 for "WAVE", 24 for the format chunk and 8 for the data
    // chunk's head make 36, plus the data, so 40 for two samples. 16000 is the byte rate, 8000
    // samples of 2 bytes.
    auto wav = [](const char *riff, std::string (*word)(uint32_t), std::string (*half)(uint16_t),
                  const std::string &data) {
        return riff + word(36 + static_cast<uint32_t>(data.size())) + "WAVE" + "fmt " + word(16) +
               half(1) + half(1) + word(8000) + word(16000) + half(2) + half(16) + "data" +
               word(static_cast<uint32_t>(data.size())) + data;
    };
    auto le16 = [](uint16_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
    };
    auto be16 = [](uint16_t v) {
        return std::string{static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    // The RIFF file has an extension that says nothing and must be known by its content, while the
    // RIFX file also carries the name "wav".
    struct wav_case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"riff.dat", wav("RIFF", le32, le16, pack_le16({300, -300}))},
        {"rifx.wav", wav("RIFX", be32, be16, pack_be16({300, -300}))},
    };
    for (const wav_case &c : cases) {
        write_file(dir.file(c.name), c.bytes);
        // Stderr is captured so that the messages can be shown with the failed assertion if the
        // open returns null.
        testing::internal::CaptureStderr();
        sound_stream *s = open_read(dir.file(c.name).c_str(), nullptr, nullptr);
        std::string messages = testing::internal::GetCapturedStderr();
        ASSERT_NE(s, nullptr) << c.name << messages;
        EXPECT_STREQ(s->filetype, "wav");
        audio_sample v[4];
        ASSERT_EQ(stream_read(s, v, 4), 2) << c.name;
        EXPECT_EQ(v[0], 300 << 16) << c.name;
        EXPECT_EQ(v[1], -300 * 65536) << c.name;
        stream_close(s);
        stream_free(s);
    }
}

TEST(DetectHandOver, PipeGoesByExtensionWithoutConsumingBytes)
{
    temp_dir dir;
    std::string fifo = dir.file("in.ub");
    // The bytes start with a magic word on purpose: all seven, "FORM" included, must come back as
    // samples.
    std::string bytes = "FORM\x80\x81\x82";
    pid_t child = feed_fifo(fifo, bytes);
    ASSERT_GT(child, 0);
    sound_stream *s = open_read(fifo.c_str(), nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->filetype, "ub");
    std::vector<audio_sample> got(16);
    long n = stream_read(s, got.data(), 16);
    ASSERT_EQ(n, static_cast<long>(bytes.size()));
    // Unsigned bytes become signed by flipping the top bit and then move to the top of the 32-bit
    // sample: 0x80 gives 0, and 'F' (0x46) gives 0xC6000000, a negative value.
    for (size_t i = 0; i < bytes.size(); i++)
        EXPECT_EQ(got[i],
                  static_cast<audio_sample>((static_cast<uint8_t>(bytes[i]) ^ 0x80u) << 24));
    stream_close(s);
    stream_free(s);
    int status;
    waitpid(child, &status, 0);
}

namespace
{

// 16-bit mono samples at 8000 per second, and ffmpeg's files of them.
struct piped_sounds {
    temp_dir dir;
    std::vector<int16_t> samples;
    std::string silence; // as long, for the second input at volume 0
    piped_sounds() : samples(3000)
    {
        // The factor is odd, so all 3000 values differ and lost or shifted samples show up. The
        // values start at -32768, -24849 and wrap at 65536: i = 9 gives 71271, then 5735, then
        // -27033.
        for (size_t i = 0; i < samples.size(); i++)
            samples[i] = static_cast<int16_t>((i * 7919) % 65536 - 32768);
        write_file(dir.file("samples.sw"), pack_le16(samples));
        silence = dir.file("silence.sw");
        write_file(silence, std::string(2 * samples.size(), '\0'));
    }
    // The raw input has no header, so its format, rate and channel count must stand before "-i".
    // The format name serves as the output's extension too.
    std::string by_ffmpeg(const char *format) const
    {
        std::string out = dir.file(std::string("sound.") + format);
        run_result r =
            run_program({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "s16le", "-ar", "8000",
                         "-ac", "1", "-i", dir.file("samples.sw"), "-f", format, "-y", out});
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(out);
    }
    // Mixes the named input at volume 1 with silence into 16-bit words.
    run_result mix(const std::vector<std::string> &input, const std::string &stdin_data) const
    {
        std::vector<std::string> args = {"-v", "1"};
        args.insert(args.end(), input.begin(), input.end());
        args.insert(args.end(),
                    {"-v", "0", "-t", "sw", "-r", "8000", "-c", "1", silence, "-t", "sw", "-"});
        return run_tarnel(args, stdin_data);
    }
};

} // namespace

TEST(DetectOnAPipe, HeaderFormatsOnStandardInputAreRecognised)
{
    piped_sounds p;
    const std::string expected = pack_le16(p.samples);
    for (const char *format : {"wav", "aiff", "au"}) {
        SCOPED_TRACE(format);
        run_result r = p.mix({"-"}, p.by_ffmpeg(format));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // Comparing inside EXPECT_TRUE keeps 6000 binary bytes out of the failure message; the
        // size is printed instead.
        EXPECT_TRUE(r.out == expected) << r.out.size() << " bytes";
    }
    // A headerless stream still goes by its "-t".
    run_result r = p.mix({"-t", "sw", "-r", "8000", "-c", "1", "-"}, expected);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == expected);
}

TEST(DetectOnAPipe, NamedPipeIsRecognisedByItsMagicWordBeforeItsExtension)
{
    piped_sounds p;
    // The extension is a valid but wrong type. Read as ub, the header and each single byte would
    // turn into samples, and the output would not match.
    const std::string fifo = p.dir.file("sound.ub");
    pid_t child = feed_fifo(fifo, p.by_ffmpeg("wav"));
    ASSERT_GT(child, 0);
    run_result r = p.mix({fifo}, "");
    int status;
    waitpid(child, &status, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == pack_le16(p.samples));
}

TEST(DetectOnAPipe, EmptyOrShortStreamsWithoutATypeAreRefused)
{
    piped_sounds p;
    for (const std::string &bytes : {std::string(), std::string("RIF"), std::string(".s")}) {
        SCOPED_TRACE(bytes);
        run_result r = p.mix({"-"}, bytes);
        EXPECT_EQ(r.status, 2);
        // The message ends in two newlines because the detector's own error text already brings
        // one.
        EXPECT_EQ(r.err, "tarnel: Failed reading -: Could not determine file type.\n\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(DetectOnAPipe, NamedPipeInputIsNeverAlsoTheOutput)
{
    // The look-ahead reads the pipe through a handle of its own; the
    // output must still be known for the input's pipe, or the run would
    // read its own output and never end.
    piped_sounds p;
    const std::string fifo = p.dir.file("loop.wav");
    pid_t child = feed_fifo(fifo, p.by_ffmpeg("wav"));
    ASSERT_GT(child, 0);
    // The time limit turns an endless run into a failure: a killed run doesn't end with the
    // expected status 2.
    run_result r = run_program({"/usr/bin/timeout", "-s", "KILL", "20", TARNEL_BINARY, fifo, "-t",
                                "sw", "-r", "8000", "-c", "1", p.silence, "-t", "wav", fifo});
    // A refused run may leave the writer blocked on the pipe, and waitpid would then hang. If the
    // child has already ended, the signal does no harm, as its process id stays taken until
    // waitpid.
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Can't open output file '" + fifo + "': it is the same file as input '" +
                         fifo + "'"),
              std::string::npos)
        << r.err;

    // The same pipe as the standard output ("-"), opened by the shell.
    const std::string fifo2 = p.dir.file("loop2.wav");
    child = feed_fifo(fifo2, p.by_ffmpeg("wav"));
    ASSERT_GT(child, 0);
    // "1<>" opens the pipe for reading and writing, which on Linux returns at once. A plain ">"
    // would wait for a reader, and the program that reads is only started afterwards. The exec
    // puts timeout in the shell's place, so its status is the one checked.
    r = run_program({"/bin/sh", "-c",
                     std::string("exec /usr/bin/timeout -s KILL 20 ") + TARNEL_BINARY + " '" +
                         fifo2 + "' -t sw -r 8000 -c 1 '" + p.silence + "' -t wav - 1<>'" + fifo2 +
                         "'"});
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(
        r.err.find("Can't open output file '-': it is the same file as input '" + fifo2 + "'"),
        std::string::npos)
        << r.err;
}
