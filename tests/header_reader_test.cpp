// The shared header reader and writer: byte order, bounds, the sticky
// failure and its texts, bounded text, and forward skips that stop at the
// end of a file as they do on a pipe.
#include "header.h"
#include "io.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

struct open_file {
    sound_stream s{};
    explicit open_file(const std::string &path, const char *mode = "rb")
    {
        s.fp = fopen(path.c_str(), mode);
        s.seekable = 1;
        s.mode = mode[0];
    }
    ~open_file()
    {
        if (s.fp)
            fclose(s.fp);
        free(s.comment);
    }
};

TEST(HeaderReader, WordsIdsAndExtendedInFileOrder)
{
    temp_dir dir;
    write_file(dir.file("h"), be16(0x1234) + be32(0x89ABCDEF) + "FORM" + extended80(44100) + "x");
    open_file f(dir.file("h"));
    set_file_order(&f.s, file_order::big_endian);
    header_reader r(&f.s);
    EXPECT_EQ(r.word(), 0x1234);
    EXPECT_EQ(r.dword(), 0x89ABCDEFu);
    char id[5];
    r.id(id);
    EXPECT_STREQ(id, "FORM");
    EXPECT_EQ(r.extended(), 44100.0);
    EXPECT_EQ(r.byte(), 'x');
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.consumed(), 21u);
    // Past the end: the failure sticks and later reads give zeros.
    EXPECT_EQ(r.dword(), 0u);
    EXPECT_FALSE(r.ok());
    EXPECT_STREQ(f.s.error_text, PREMATURE_EOF_TEXT);
}

TEST(HeaderReader, BoundsAndTheHeadersOwnTexts)
{
    temp_dir dir;
    write_file(dir.file("h"), le32(7) + le32(8) + std::string(100, 'a'));
    open_file f(dir.file("h"));
    set_file_order(&f.s, file_order::little_endian);
    header_reader r(&f.s, 6);
    r.on_short("chunk too short");
    EXPECT_EQ(r.dword(), 7u);
    EXPECT_EQ(r.left(), 2u);
    EXPECT_EQ(r.dword(), 0u); // beyond the bound: nothing is read
    EXPECT_STREQ(f.s.error_text, "chunk too short");
    EXPECT_EQ(r.fail(ERR_HEADER, "later %d", 1), STATUS_EOF);
    EXPECT_STREQ(f.s.error_text, "chunk too short"); // the first failure stays
}

TEST(HeaderReader, TextKeepsItsPrefixAndSkipsStopAtTheEnd)
{
    temp_dir dir;
    write_file(dir.file("h"), std::string("hello world") + "!" + std::string(10, 'z'));
    open_file f(dir.file("h"));
    header_reader r(&f.s);
    char text[6];
    EXPECT_EQ(r.text(text, 5, 11), 5u);
    EXPECT_STREQ(text, "hello");
    EXPECT_EQ(r.byte(), '!');
    r.comment(4, 2);
    EXPECT_STREQ(f.s.comment, "zz");
    r.skip(6); // exactly to the end
    EXPECT_TRUE(r.ok());
    r.skip(1); // past it, as a pipe would fail
    EXPECT_FALSE(r.ok());
}

TEST(HeaderWriter, StopsAtTheFirstFailure)
{
    temp_dir dir;
    {
        open_file f(dir.file("w"), "wb");
        set_file_order(&f.s, file_order::big_endian);
        header_writer w(&f.s);
        w.text("FORM");
        w.dword(0x01020304);
        w.field("ab", 4, ' ');
        w.extended(8000);
        w.zeros(3);
        EXPECT_TRUE(w.ok());
    }
    EXPECT_EQ(read_file(dir.file("w")),
              "FORM" + be32(0x01020304) + "ab  " + extended80(8000) + std::string(3, '\0'));
    open_file full("/dev/full", "wb");
    setvbuf(full.s.fp, nullptr, _IONBF, 0);
    header_writer w(&full.s);
    w.dword(1);
    w.dword(2);
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.status(), STATUS_EOF);
    EXPECT_STREQ(full.s.error_text, WRITE_ERROR_TEXT);
}

} // namespace
