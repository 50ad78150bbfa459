// The shared header reader, writer and IFF chunk walker on files of bytes:
// sticky failures, bounds, skips that stop at the end of a file, 80-bit
// numbers both ways, and the walker's dispatch and skipping.
#include "chunks.h"
#include "header.h"
#include "io.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{

// A stream on a file of the given bytes, in big-endian order.
struct byte_stream {
    temp_dir dir;
    sound_stream s{};
    explicit byte_stream(const std::string &bytes, const char *mode = "rb")
    {
        std::string path = dir.file("bytes");
        write_file(path, bytes);
        s.fp = fopen(path.c_str(), mode);
        s.seekable = 1;
        set_file_order(&s, file_order::big_endian);
    }
    ~byte_stream() { fclose(s.fp); }
};

} // namespace

TEST(HeaderReader, FirstFailureSticksAndLaterReadsGiveZero)
{
    byte_stream b(be32(0x01020304) + be16(7));
    header_reader h(&b.s);
    EXPECT_EQ(h.dword(), 0x01020304u);
    EXPECT_EQ(h.dword(), 0u); // two bytes left
    EXPECT_FALSE(h.ok());
    EXPECT_STREQ(b.s.error_text, "Premature EOF while reading sample file.");
    EXPECT_EQ(h.fail(ERR_HEADER, "later"), STATUS_EOF);
    EXPECT_STREQ(b.s.error_text, "Premature EOF while reading sample file.");
    EXPECT_EQ(h.refuse(ERR_HEADER, "not this format"), STATUS_EOF);
    EXPECT_STREQ(b.s.error_text, "not this format");
}

TEST(HeaderReader, BoundAndSkipsStopAtTheEnd)
{
    byte_stream b(std::string(10, 'x'));
    header_reader chunk(&b.s, 4);
    chunk.on_short("chunk too short");
    chunk.skip(3);
    EXPECT_TRUE(chunk.ok());
    EXPECT_EQ(chunk.left(), 1u);
    chunk.word(); // past the bound: nothing is read
    EXPECT_FALSE(chunk.ok());
    EXPECT_STREQ(b.s.error_text, "chunk too short");
    EXPECT_EQ(io_tell(&b.s), 3);

    header_reader rest(&b.s);
    rest.skip(8); // 7 bytes left in the file: a seek would pass its end
    EXPECT_FALSE(rest.ok());
    EXPECT_EQ(io_tell(&b.s), 3);
}

TEST(HeaderReader, TextKeepsAPrefixAndSkipsTheRest)
{
    byte_stream b(std::string("abcdef\0gh", 9) + "Z");
    header_reader h(&b.s);
    char text[5];
    EXPECT_EQ(h.text(text, 4, 9), 4u);
    EXPECT_STREQ(text, "abcd");
    EXPECT_EQ(h.byte(), 'Z');
    EXPECT_EQ(h.consumed(), 10u);
}

TEST(HeaderExtended, RatesRoundTripAndMatchTheIndependentEncoding)
{
    for (double rate : {1.0, 8000.0, 11025.0, 44100.0, 96000.0, 4294967295.0, 0.5}) {
        byte_stream b(extended80(rate));
        EXPECT_EQ(header_reader(&b.s).extended(), rate);
        uint16_t exponent;
        uint32_t high, low;
        double_to_extended(rate, &exponent, &high, &low);
        EXPECT_EQ(be16(exponent) + be32(high) + be32(low), extended80(rate)) << rate;
    }
    EXPECT_EQ(extended_to_double(0, 0, 0), 0.0);
    EXPECT_EQ(extended_to_double(0x7FFF, 0, 0), HUGE_VAL);
    EXPECT_EQ(extended_to_double(0xC00B, 0xFA000000, 0), -8000.0);
}

TEST(HeaderWriter, FieldsInTheStreamsOrder)
{
    byte_stream b("", "w+b");
    header_writer w(&b.s);
    w.text("FORM");
    w.dword(0x01020304);
    w.word(0x0506);
    w.field("ab", 4, ' ');
    w.zeros(2);
    w.extended(8000);
    ASSERT_TRUE(w.ok());
    fflush(b.s.fp);
    EXPECT_EQ(read_file(b.dir.file("bytes")), "FORM" + be32(0x01020304) + be16(0x0506) + "ab  " +
                                                  std::string(2, '\0') + extended80(8000));
}

namespace
{

struct walk_log {
    std::string seen;
    uint32_t last_length = 0;
};

chunk_step note(sound_stream *, header_reader &body, chunk_header &c, walk_log &log)
{
    log.seen += c.id;
    log.last_length = body.dword(); // part of the body: the rest is skipped
    return body.ok() ? chunk_step::next : chunk_step::fail;
}

chunk_step stop_here(sound_stream *, header_reader &, chunk_header &c, walk_log &log)
{
    log.seen += std::string("!") + c.id;
    return chunk_step::stop;
}

chunk_step other(sound_stream *, header_reader &, chunk_header &c, walk_log &log)
{
    log.seen += std::string("?") + c.id;
    return chunk_step::next;
}

const chunk_entry<walk_log> log_chunks[] = {{"AAAA", note}, {"STOP", stop_here}, {nullptr, other}};

} // namespace

TEST(ChunkWalker, DispatchesSkipsPadsAndStops)
{
    std::string file = iff_chunk("AAAA", be32(7) + "odd") + iff_chunk("ZZZZ", "xyz") +
                       iff_chunk("AAAA", be32(9)) + iff_chunk("STOP", "") +
                       iff_chunk("AAAA", be32(1));
    byte_stream b(file);
    walk_log log;
    EXPECT_EQ(walk_chunks(&b.s, log_chunks, log), chunk_step::stop);
    EXPECT_EQ(log.seen, "AAAA?ZZZZAAAA!STOP");
    EXPECT_EQ(log.last_length, 9u);

    // The end of the file ends the walk; a chunk whose length passes the
    // end of the file is not skipped past it.
    byte_stream cut(iff_chunk("AAAA", be32(5)) + "ZZZZ" + be32(100) + "short");
    walk_log log2;
    EXPECT_EQ(walk_chunks(&cut.s, log_chunks, log2), chunk_step::stop);
    EXPECT_EQ(log2.seen, "AAAA?ZZZZ");
}
