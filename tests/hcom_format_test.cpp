// HCOM: the exact bytes of small compressed files, round trips (codes of
// more than 32 bits, signals of one difference), damaged headers and
// dictionaries, files built by an independent Huffman coder in Python, and
// ffmpeg's decode of tarnel's files.
#include "header_formats_support.h"

#include <cmath>

using namespace header_formats;
using wav_test::signal;

namespace
{

// Builds the 128-byte MacBinary header: a one-letter file name at byte 1, the file type at 65 and
// the big-endian data fork length at 83. The length counts the fork without its padding.
std::string macbinary(uint32_t fork_length)
{
    std::string m(128, '\0');
    m[1] = 1;
    m[2] = 'A';
    m.replace(65, 4, "FSSD");
    m.replace(83, 4, be32(fork_length));
    return m;
}

// In an inner node, first and second are the indices of the nodes reached by a 0 bit and a 1 bit.
// A leaf has first = -1 and its value in second. Decoding starts at node 0 and returns there after
// each leaf.
struct node {
    int16_t first, second;
};

// A data fork with the given dictionary, first byte and code words.
std::string hcom_file(uint32_t samples, uint32_t checksum, const std::vector<node> &nodes,
                      uint8_t first, const std::vector<uint32_t> &words, uint32_t type = 1,
                      uint32_t divisor = 2)
{
    // Offsets in the fork, which the damage tests rely on: sample count at 4, checksum at 8,
    // compression type at 12, rate divisor at 16, node count at 20 and the nodes from 22, four
    // bytes each.
    std::string fork = "HCOM" + be32(samples) + be32(checksum) + be32(type) + be32(divisor) +
                       be16(static_cast<uint16_t>(nodes.size()));
    for (const node &n : nodes)
        fork += be16(static_cast<uint16_t>(n.first)) + be16(static_cast<uint16_t>(n.second));
    // The first sample is stored as a plain byte after a zero byte. The code words cover only the
    // samples after it.
    fork += std::string(1, '\0') + std::string(1, static_cast<char>(first));
    for (uint32_t w : words)
        fork += be32(w);
    // The padding is 1 to 128 bytes, so a fork that already fills its last block gets a whole
    // block more. A 40-byte fork gets 88 bytes.
    std::string padding(128 - fork.size() % 128, '\0');
    return macbinary(static_cast<uint32_t>(fork.size())) + fork + padding;
}

// Moves an unsigned byte centred on 128 into the top byte of a sample: 128 becomes 0, 131 becomes
// 0x03000000 and 0 becomes the most negative value. The shift is done unsigned because shifting a
// negative number left is not defined in older C++.
audio_sample from_byte(int byte)
{
    return static_cast<audio_sample>(static_cast<uint32_t>(byte - 128) << 24);
}

std::vector<audio_sample> from_bytes(const std::vector<int> &bytes)
{
    std::vector<audio_sample> v;
    for (int b : bytes)
        v.push_back(from_byte(b));
    return v;
}

// What reading gives back: a byte 0 after the first reads as 1.
std::vector<audio_sample> as_read(std::vector<audio_sample> v)
{
    // The loop starts at 1 because the first sample is stored uncoded and keeps its 0.
    for (size_t i = 1; i < v.size(); i++)
        if (v[i] == from_byte(0))
            v[i] = from_byte(1);
    return v;
}

// The messages field joins what was printed while opening with the stream's error text at the end
// of the samples. The stop fields hold what closing reported, so a test can tell a data fault from
// one found only at the end.
struct hcom_read {
    bool opened = false;
    std::string messages;
    std::vector<audio_sample> samples;
    int stop_result = 0;
    std::string stop_text;
    uint32_t rate = 0;
};

hcom_read read_hcom(const std::string &path)
{
    hcom_read r;
    testing::internal::CaptureStderr();
    sound_stream *s = open_read(path.c_str(), nullptr, "hcom");
    r.messages = testing::internal::GetCapturedStderr();
    if (!s)
        return r;
    r.opened = true;
    r.rate = s->info.rate;
    std::vector<audio_sample> block(8192);
    for (;;) {
        // End of data and failure both leave the loop, and the error text taken afterwards tells
        // them apart.
        long n = stream_read(s, block.data(), 8192);
        if (n <= 0)
            break;
        r.samples.insert(r.samples.end(), block.begin(), block.begin() + n);
    }
    // The text must be copied before stream_close, which can set one of its own, and that one must
    // be copied before stream_free releases the stream.
    r.messages += s->error_text;
    r.stop_result = stream_close(s);
    r.stop_text = s->error_text;
    stream_free(s);
    return r;
}

hcom_read read_hcom_bytes(const temp_dir &dir, const std::string &bytes)
{
    write_file(dir.file("in.hcom"), bytes);
    return read_hcom(dir.file("in.hcom"));
}

// Differences 1, 1, 1, 0: frequencies 3 and 1, a 3-node dictionary.
const std::vector<int> SMALL = {128, 129, 130, 131, 131};
// The root sends a 0 bit to node 1, the leaf for difference 0, and a 1 bit to node 2, the leaf for
// difference 1. Differences 1, 1, 1, 0 become the bits 1110, which fill a word as 0xE0000000. With
// a single word, the checksum is that same number.
const std::vector<node> SMALL_TREE = {{1, 2}, {-1, 0}, {-1, 1}};

} // namespace

TEST(HcomWrite, SmallFileBytes)
{
    temp_dir dir;
    std::string path = dir.file("a.hcom");
    verbose = 1;
    std::string messages;
    ASSERT_EQ(write_samples(path, "hcom", signal(11025, SIZE_BYTE, ENCODING_UNSIGNED, 1),
                            from_bytes(SMALL), nullptr, &messages),
              0);
    // The flag is global, so it is put back before it can add output to later tests.
    verbose = 0;
    EXPECT_EQ(read_file(path), hcom_file(5, 0xE0000000, SMALL_TREE, 128, {0xE0000000}));
    EXPECT_NE(messages.find("  Original size:      5 bytes"), std::string::npos) << messages;
    // 22 bytes of header, 3 x 4 of dictionary, 2 for the first sample and 4 for one code word make
    // 40.
    EXPECT_NE(messages.find("Compressed size:     40 bytes"), std::string::npos) << messages;
    hcom_read r = read_hcom(path);
    ASSERT_TRUE(r.opened) << r.messages;
    EXPECT_EQ(r.rate, 11025u);
    EXPECT_EQ(r.samples, from_bytes(SMALL));
    EXPECT_EQ(r.stop_result, 0) << r.stop_text;
    EXPECT_TRUE(read_capturing(path, "auto").ok);
}

// Covers the sizes at which a Huffman tree degenerates: no samples, one sample with no
// differences, and a single difference value, where the tree has only one symbol to code.
TEST(HcomWrite, RoundTrips)
{
    temp_dir dir;
    std::string path = dir.file("a.hcom");
    struct round_case {
        const char *name;
        std::vector<audio_sample> samples;
        uint32_t rate;
    } cases[] = {
        {"empty", {}, 22050},
        {"one sample", from_bytes({0}), 5512},
        {"one difference value", from_bytes({10, 10, 10, 10, 10, 10}), 7350},
        {"ramp with wrap", {}, 11025},
        {"zeros after the first", from_bytes({0, 0, 5, 0}), 22050},
    };
    // Steps of 7 wrap modulo 256, for instance from 252 to 3, so the difference stays 7 throughout
    // although the byte falls.
    for (int i = 0; i < 3000; i++)
        cases[3].samples.push_back(from_byte((i * 7) & 0xFF));
    for (const round_case &c : cases) {
        // The request is for 16-bit signed stereo, which HCOM cannot hold. The samples must still
        // come back as one unchanged sequence.
        ASSERT_EQ(
            write_samples(path, "hcom", signal(c.rate, SIZE_WORD, ENCODING_SIGNED, 2), c.samples),
            0)
            << c.name;
        EXPECT_EQ(read_file(path).size() % 128, 0u);
        hcom_read r = read_hcom(path);
        ASSERT_TRUE(r.opened) << c.name << r.messages;
        EXPECT_EQ(r.rate, c.rate);
        EXPECT_EQ(r.samples, as_read(c.samples)) << c.name;
        EXPECT_EQ(r.stop_result, 0) << c.name << r.stop_text;
    }
    // The first byte 0 is kept as such; later ones read as 1.
    hcom_read r = read_hcom(path);
    // The path still holds the last case, bytes 0, 0, 5, 0. The first sample is the lowest 32-bit
    // value, written as a subtraction because its positive counterpart does not fit an int. The
    // second is (1 - 128) x 2^24.
    EXPECT_EQ(r.samples[0], -0x7FFFFFFF - 1);
    EXPECT_EQ(r.samples[1], -0x7F000000);
}

TEST(HcomWrite, CodesLongerThanOneWord)
{
    temp_dir dir;
    // Differences with Fibonacci frequencies make a chain-shaped tree: the
    // 34 values get codes of up to 33 bits.
    std::vector<audio_sample> samples{from_byte(0)};
    // Value 1 occurs once, 2 once, 3 twice, 4 three times, 5 five times and so on. Each new count
    // exceeds the sum of all but the latest one before it, so the tree grows by one level per
    // value. The counts add up to 14930351 differences.
    uint32_t a = 1, b = 1;
    int byte = 0;
    for (int value = 1; value <= 34; value++) {
        for (uint32_t k = 0; k < a; k++) {
            byte = (byte + value) & 0xFF;
            samples.push_back(from_byte(byte));
        }
        uint32_t next = a + b;
        a = b;
        b = next;
    }
    std::string path = dir.file("deep.hcom");
    ASSERT_EQ(write_samples(path, "hcom", signal(22050, SIZE_BYTE, ENCODING_UNSIGNED, 1), samples),
              0);
    hcom_read r = read_hcom(path);
    ASSERT_TRUE(r.opened) << r.messages;
    ASSERT_EQ(r.samples.size(), samples.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing millions of samples.
    EXPECT_TRUE(r.samples == as_read(samples));
    EXPECT_EQ(r.stop_result, 0) << r.stop_text;
}

// The accepted rates are 22050 divided by 4, 3, 2 and 1, rounded down. 8000 is none of these, and
// the request is refused with a message instead of being moved to a nearby rate.
TEST(HcomWrite, OnlyTheFourRatesAreWritten)
{
    temp_dir dir;
    std::string messages;
    EXPECT_EQ(write_samples(dir.file("a.hcom"), "hcom",
                            signal(8000, SIZE_BYTE, ENCODING_UNSIGNED, 1), {}, nullptr, &messages),
              -2);
    EXPECT_NE(
        messages.find("unacceptable output rate for HCOM: try 5512, 7350, 11025 or 22050 hertz"),
        std::string::npos);
}

TEST(HcomRead, ValueCodingAndRates)
{
    temp_dir dir;
    // Value coding: the leaves are the bytes themselves.
    verbose = 1;
    // The word begins with the bits 0 and 1, so the leaves 0 and 1 follow the plain first byte
    // 200. Leaf 0 reads as 1, hence 200, 1, 1. Divisor 4 gives 22050 / 4 = 5512 after rounding
    // down.
    hcom_read r =
        read_hcom_bytes(dir, hcom_file(3, 0x40000000, SMALL_TREE, 200, {0x40000000}, 0, 4));
    verbose = 0;
    ASSERT_TRUE(r.opened) << r.messages;
    EXPECT_NE(r.messages.find("HCOM data using value compression"), std::string::npos);
    EXPECT_EQ(r.rate, 5512u);
    EXPECT_EQ(r.samples, from_bytes({200, 1, 1}));
    EXPECT_EQ(r.stop_result, 0);
}

TEST(HcomRead, DataAndChecksumFaults)
{
    temp_dir dir;
    // More samples than the code words hold: the word and the 22 words of
    // zero padding (a 0 bit each) give 1 + 32 + 22 x 32 samples.
    hcom_read r = read_hcom_bytes(dir, hcom_file(2000, 0xE0000000, SMALL_TREE, 128, {0xE0000000}));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.samples.size(), 737u);
    EXPECT_NE(r.messages.find("unexpected EOF in HCOM data"), std::string::npos) << r.messages;
    EXPECT_EQ(r.stop_result, -1);
    EXPECT_EQ(r.stop_text, "not all HCOM data read");

    // The data itself is intact, so all five samples are delivered. The sum can be compared only
    // after the last word, which is why the fault appears at close.
    r = read_hcom_bytes(dir, hcom_file(5, 0x12345678, SMALL_TREE, 128, {0xE0000000}));
    EXPECT_EQ(r.samples, from_bytes(SMALL));
    EXPECT_EQ(r.stop_result, -1);
    EXPECT_EQ(r.stop_text, "checksum error in HCOM data");

    // The header promises one sample, but only one of the two bytes that hold it follows. The file
    // opens, since its header is valid, and the fault comes with the first read.
    r = read_hcom_bytes(dir, macbinary(22) + "HCOM" + be32(1) + be32(0) + be32(1) + be32(1) +
                                 be16(0) + std::string(1, '\0'));
    ASSERT_TRUE(r.opened) << r.messages;
    EXPECT_TRUE(r.samples.empty());
    EXPECT_NE(r.messages.find("unexpected EOF at start of HCOM data"), std::string::npos);
}

TEST(HcomRead, DamagedHeadersAreRefused)
{
    temp_dir dir;
    std::string good = hcom_file(5, 0xE0000000, SMALL_TREE, 128, {0xE0000000});
    std::string fork = good.substr(128);
    // Overwrites bytes at an offset counted from the start of the fork, past the 128-byte Mac
    // header. The file length stays the same, so only the chosen field is wrong.
    auto with_fork_word = [&](size_t at, const std::string &word) {
        std::string f = good;
        f.replace(128 + at, word.size(), word);
        return f;
    };
    // Each row holds a label, the file and the message expected. Node indices must lie below the
    // node count, so 3 is outside a dictionary of three. The short dictionary stops 6 bytes in,
    // halfway through the second node, and the short header stops 2 bytes into the divisor at
    // offset 16.
    expect_refused(
        dir, "hcom",
        {
            {"short Mac header", good.substr(0, 60), "unexpected EOF in Mac header"},
            {"not FSSD", good.substr(0, 65) + "TEXT" + good.substr(69),
             "Mac header type is not FSSD"},
            {"not HCOM", good.substr(0, 128) + "WAVE" + fork.substr(4),
             "Mac data fork is not HCOM"},
            {"compression", with_fork_word(12, be32(2)), "Bad compression type in HCOM header"},
            {"divisor 0", with_fork_word(16, be32(0)), "Bad sampling rate divisor in HCOM header"},
            {"divisor 5", with_fork_word(16, be32(5)), "Bad sampling rate divisor in HCOM header"},
            {"dictionary above 511", with_fork_word(20, be16(512)),
             "Bad dictionary in HCOM header"},
            {"no dictionary, two samples", hcom_file(2, 0, {}, 1, {}),
             "Bad dictionary in HCOM header"},
            {"node outside", hcom_file(5, 0, {{1, 3}, {-1, 0}, {-1, 1}}, 1, {0}),
             "Bad dictionary in HCOM header"},
            {"negative node", hcom_file(5, 0, {{-2, 1}, {-1, 0}}, 1, {0}),
             "Bad dictionary in HCOM header"},
            {"leaf at the root", hcom_file(5, 0, {{-1, 4}}, 1, {0}),
             "Bad dictionary in HCOM header"},
            {"short dictionary", good.substr(0, 128 + 22 + 6), "Premature EOF"},
            {"short fork header", good.substr(0, 128 + 18), "Premature EOF"},
        });
    // One sample needs no dictionary; a looping tree runs out of code words.
    hcom_read r = read_hcom_bytes(dir, hcom_file(1, 0, {}, 77, {}));
    EXPECT_EQ(r.samples, from_bytes({77}));
    // Node 0 leads to node 1 on either bit and node 1 leads back, so no leaf is ever reached. Each
    // step uses up a bit, which is what ends the search: the words run out and only the first byte
    // 77 is delivered.
    r = read_hcom_bytes(dir, hcom_file(3, 0, {{1, 1}, {0, 0}}, 77, {0, 0}));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.samples, from_bytes({77}));
    EXPECT_NE(r.messages.find("unexpected EOF in HCOM data"), std::string::npos);
}

// An independent coder: a heap-built Huffman tree (another shape than
// tarnel's), codes packed most significant bit first.
const char *const PYTHON_CODER = R"(
import heapq, itertools, struct, sys
out, kind = sys.argv[1], int(sys.argv[2])
data = [(i * i * 7 + i // 3) % 256 for i in range(2000)]
symbols = [(data[i] - data[i - 1]) % 256 if kind == 1 else data[i] for i in range(1, len(data))]
freq = {}
for s in symbols:
    freq[s] = freq.get(s, 0) + 1
order = itertools.count()
heap = [(f, next(order), ('leaf', s)) for s, f in sorted(freq.items())]
heapq.heapify(heap)
while len(heap) > 1:
    f1, _, a = heapq.heappop(heap)
    f2, _, b = heapq.heappop(heap)
    heapq.heappush(heap, (f1 + f2, next(order), ('node', a, b)))
nodes, codes = [], {}
def emit(tree, path):
    index = len(nodes)
    nodes.append(None)
    if tree[0] == 'leaf':
        nodes[index] = (-1, tree[1])
        codes[tree[1]] = path
    else:
        zero = emit(tree[1], path + '0')
        one = emit(tree[2], path + '1')
        nodes[index] = (zero, one)
    return index
emit(heap[0][2], '')
bits = ''.join(codes[s] for s in symbols)
bits += '0' * (-len(bits) % 32)
words = [int(bits[i:i + 32], 2) for i in range(0, len(bits), 32)]
fork = b'HCOM' + struct.pack('>IIIIH', len(data), sum(words) & 0xFFFFFFFF, kind, 1, len(nodes))
fork += b''.join(struct.pack('>hh', a, b) for a, b in nodes)
fork += bytes([0, data[0]]) + b''.join(struct.pack('>I', w) for w in words)
mac = bytearray(128)
mac[1], mac[2] = 1, ord('A')
mac[65:69] = b'FSSD'
mac[83:87] = struct.pack('>I', len(fork))
open(out, 'wb').write(bytes(mac) + fork + bytes(128 - len(fork) % 128))
)";

// Because the tree has another shape than the writer would build, this passes only if the reader
// follows the dictionary in the file. Kind 0 codes the bytes themselves and kind 1 their
// differences, and both must give the same samples.
TEST(HcomCrossCheck, TarnelDecodesAnIndependentCoder)
{
    temp_dir dir;
    std::vector<int> bytes;
    // This has to stay the same formula as the data line of the Python program. The largest
    // product, 1999 x 1999 x 7, fits an int.
    for (int i = 0; i < 2000; i++)
        bytes.push_back((i * i * 7 + i / 3) % 256);
    for (const char *kind : {"0", "1"}) {
        std::string path = dir.file("py.hcom");
        // With -c, Python puts "-c" itself in argv[0], so the path and the kind arrive as argv[1]
        // and argv[2].
        run_result py = run_program({"/usr/bin/python3", "-c", PYTHON_CODER, path, kind});
        ASSERT_EQ(py.status, 0) << py.err;
        hcom_read r = read_hcom(path);
        ASSERT_TRUE(r.opened) << r.messages;
        EXPECT_EQ(r.samples, as_read(from_bytes(bytes))) << kind;
        EXPECT_EQ(r.stop_result, 0) << r.stop_text;
    }
}

TEST(HcomCrossCheck, FfmpegDecodesTarnelFiles)
{
    temp_dir dir;
    std::string path = dir.file("t.hcom");
    std::vector<audio_sample> samples;
    // The bytes stay between 28 and 230, so from_byte gets values in range and the special reading
    // of byte 0 does not come into play in the source data.
    for (int i = 0; i < 5000; i++)
        samples.push_back(from_byte(static_cast<int>(128 + 100 * std::sin(i * 0.05)) + i % 3));
    ASSERT_EQ(write_samples(path, "hcom", signal(22050, SIZE_BYTE, ENCODING_UNSIGNED, 1), samples),
              0);
    hcom_read ours = read_hcom(path);
    std::vector<int16_t> theirs = ffmpeg_decode(path, {"-f", "hcom"});
    // ffmpeg drops the first sample and adds some of its own at the end.
    ASSERT_GE(theirs.size(), samples.size() - 1);
    // Entry i of ffmpeg's output belongs to our sample i + 1. Both are reduced to their top byte,
    // 16 bits shifted by 8 and 32 bits by 24, and a -128 from ffmpeg is counted as -127 to match
    // the reader's rule for byte 0.
    for (size_t i = 0; i + 1 < samples.size(); i++) {
        int top = theirs[i] >> 8;
        ASSERT_EQ(top == -128 ? -127 : top, ours.samples[i + 1] >> 24) << i;
    }
}
