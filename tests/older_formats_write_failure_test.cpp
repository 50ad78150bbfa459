// The writers of the older formats on a full disk: the output's file is
// swapped for /dev/full (which seeks, but takes no bytes) after the open, so
// that the data writes, the trailers and the header rewrites all fail and
// every failure must come back as a failed write or close.
#include "header_formats_support.h"

using namespace header_formats;
using wav_test::signal;

TEST(OlderFormatsWrite, FullDiskFailsTheWriteOrTheClose)
{
    temp_dir dir;
    struct writer_case {
        const char *type;
        signal_info info;
        bool write_fails; // the data is written as it comes, not kept for the stop
    } cases[] = {
        {"voc", signal(8000, SIZE_BYTE, ENCODING_UNSIGNED, 1), true},
        {"voc", signal(44100, SIZE_WORD, ENCODING_SIGNED, 2), true},
        {"sph", signal(16000, SIZE_WORD, ENCODING_SIGNED, 1), true},
        {"smp", signal(22050, SIZE_WORD, ENCODING_SIGNED, 1), true},
        {"8svx", signal(8000, SIZE_BYTE, ENCODING_SIGNED, 2), true},
        {"hcom", signal(11025, SIZE_BYTE, ENCODING_UNSIGNED, 1), false},
    };
    std::vector<audio_sample> block = ramp(8192);
    auto fill_the_disk = [](sound_stream *s) {
        fflush(s->fp);
        fclose(s->fp);
        s->fp = fopen("/dev/full", "wb");
        ASSERT_NE(s->fp, nullptr);
        setvbuf(s->fp, nullptr, _IONBF, 0);
    };
    for (const writer_case &c : cases) {
        // The disk fills before the data, or only before the stop (the
        // trailer, the appended channels, the header rewrite).
        for (bool before_data : {true, false}) {
            std::string path = dir.file(std::string("out.") + c.type);
            sound_stream *s = open_write(path.c_str(), &c.info, c.type, nullptr, nullptr, nullptr);
            ASSERT_NE(s, nullptr) << c.type;
            if (before_data)
                fill_the_disk(s);
            bool failed = false;
            for (int i = 0; i < 8 && !failed; i++)
                failed = stream_write(s, block.data(), 8192) != 8192 || s->buffer_eof;
            EXPECT_EQ(failed, before_data && c.write_fails) << c.type;
            if (!before_data)
                fill_the_disk(s);
            EXPECT_NE(stream_close(s), 0) << c.type << before_data;
            EXPECT_NE(s->error_number, 0) << c.type << before_data;
            stream_free(s);
        }
    }
}
