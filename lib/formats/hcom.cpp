// Macintosh HCOM sound files: 8-bit unsigned mono samples, delta-coded and
// Huffman-compressed, stored as the data fork of a MacBinary file of type
// "FSSD". Reading decodes bit by bit through the file's dictionary and
// checks the data checksum at the end; writing keeps every sample in
// memory and compresses them at stop, with a tree built from the delta
// frequencies. All numbers are big-endian, whatever the byte-swap option.
#include "../header.h"
#include "../io.h"
#include "../messages.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr uint32_t MACBINARY_SIZE = 128;
constexpr uint32_t MAX_NODES = 511;
constexpr uint32_t BUFFER_STEP = 51200;
constexpr uint32_t FIRST_RATE = 22050; // divided by 1 to 4
constexpr int32_t DELTA_CODING = 1;
constexpr int16_t LEAF = -1;
// The data fork before the nodes: id, count, checksum, type, divisor, size.
constexpr uint32_t FORK_HEADER = 22;
constexpr size_t WORD_BUFFER_SIZE = 4096;
const char *const BAD_DICTIONARY = "Bad dictionary in HCOM header";

struct hcom_node {
    int16_t first;  // LEAF, or the node a 0 bit leads to
    int16_t second; // the leaf's byte, or the node a 1 bit leads to
};

// Reading: the dictionary and the code words not yet used.
struct hcom_decoder {
    hcom_node nodes[MAX_NODES];
    uint8_t words[WORD_BUFFER_SIZE];
    size_t word_pos;
    size_t word_end;
};

struct hcom_state {
    // Reading.
    hcom_decoder *decoder;
    uint32_t checksum;
    uint32_t checksum_summed;
    int32_t compression;
    uint32_t samples_left;
    uint32_t bits; // the current code word, next bit at the top
    int bits_left; // -1 before the first sample
    uint8_t previous;
    // Writing.
    uint8_t *samples;
    size_t capacity;
    size_t count;
};

hcom_state &state(sound_stream *s)
{
    return private_area<hcom_state>(s);
}

// ---- Reading

int read_macbinary(sound_stream *s)
{
    header_reader h(s);
    h.on_short("unexpected EOF in Mac header");
    h.skip(65);
    char type[5];
    h.id(type);
    if (!h.ok())
        return STATUS_EOF;
    if (strcmp(type, "FSSD") != 0)
        return h.fail(ERR_HEADER, "Mac header type is not FSSD");
    h.skip(14);
    h.dword(); // data fork length
    h.dword(); // resource fork length
    h.skip(37);
    return h.status();
}

// Every inner node must lead to nodes of the dictionary; a dictionary that
// decodes no bits (none, or a leaf at the root) holds at most one sample.
bool dictionary_is_sound(const hcom_node *nodes, uint32_t size, uint32_t samples)
{
    if (size > MAX_NODES)
        return false;
    if (size == 0 || nodes[0].first == LEAF)
        return samples <= 1;
    for (uint32_t i = 0; i < size; i++) {
        const hcom_node &n = nodes[i];
        if (n.first == LEAF)
            continue;
        if (n.first < 0 || static_cast<uint32_t>(n.first) >= size || n.second < 0 ||
            static_cast<uint32_t>(n.second) >= size)
            return false;
    }
    return true;
}

int read_fork_header(sound_stream *s, header_reader &h)
{
    hcom_state &st = state(s);
    char id[5];
    h.id(id);
    if (!h.ok())
        return STATUS_EOF;
    if (strcmp(id, "HCOM") != 0)
        return h.fail(ERR_HEADER, "Mac data fork is not HCOM");
    st.samples_left = h.dword();
    st.checksum = h.dword();
    st.compression = static_cast<int32_t>(h.dword());
    uint32_t divisor = h.dword();
    if (!h.ok())
        return STATUS_EOF;
    if (st.compression < 0 || st.compression >= 2)
        return h.fail(ERR_HEADER, "Bad compression type in HCOM header");
    if (divisor < 1 || divisor > 4)
        return h.fail(ERR_HEADER, "Bad sampling rate divisor in HCOM header");
    s->info.rate = FIRST_RATE / divisor;
    return STATUS_SUCCESS;
}

int read_dictionary(sound_stream *s, header_reader &h)
{
    hcom_state &st = state(s);
    uint32_t size = h.word();
    if (!h.ok())
        return STATUS_EOF;
    if (size > MAX_NODES)
        return h.fail(ERR_HEADER, "%s", BAD_DICTIONARY);
    st.decoder = static_cast<hcom_decoder *>(calloc(1, sizeof(hcom_decoder)));
    if (!st.decoder)
        return h.fail(ERR_NOMEM, "can't malloc memory for Huffman dictionary");
    for (uint32_t i = 0; i < size; i++) {
        st.decoder->nodes[i].first = static_cast<int16_t>(h.word());
        st.decoder->nodes[i].second = static_cast<int16_t>(h.word());
    }
    if (h.ok() && !dictionary_is_sound(st.decoder->nodes, size, st.samples_left))
        return h.fail(ERR_HEADER, "%s", BAD_DICTIONARY);
    h.skip(1); // the zero byte before the first sample
    return h.status();
}

void release_decoder(hcom_state &st)
{
    free(st.decoder);
    st.decoder = nullptr;
}

int hcom_startread(sound_stream *s)
{
    set_header_order(s, file_order::big_endian);
    hcom_state &st = state(s);
    st = hcom_state{};
    if (read_macbinary(s) != 0)
        return STATUS_EOF;
    header_reader h(s);
    if (read_fork_header(s, h) != 0 || read_dictionary(s, h) != 0) {
        release_decoder(st);
        return STATUS_EOF;
    }
    s->info.encoding = ENCODING_UNSIGNED;
    s->info.size = SIZE_BYTE;
    s->info.channels = 1;
    if (st.compression != DELTA_CODING)
        report("HCOM data using value compression");
    st.bits_left = -1;
    return STATUS_SUCCESS;
}

// A decoded byte as a sample; the byte 0 is taken as 1, except first.
audio_sample byte_sample(uint8_t byte)
{
    return static_cast<audio_sample>(static_cast<uint32_t>(byte - 128) << 24);
}

// The next 32-bit code word; false at the end of the data.
bool next_word(sound_stream *s)
{
    hcom_state &st = state(s);
    hcom_decoder &d = *st.decoder;
    if (d.word_end - d.word_pos < 4) {
        size_t tail = d.word_end - d.word_pos;
        memmove(d.words, d.words + d.word_pos, tail);
        d.word_pos = 0;
        d.word_end = tail + readbuf(s, d.words + tail, 1, sizeof d.words - tail);
        if (d.word_end < 4) {
            fail_errno(s, -1, "unexpected EOF in HCOM data");
            return false;
        }
    }
    const uint8_t *w = d.words + d.word_pos;
    d.word_pos += 4;
    st.bits = static_cast<uint32_t>(w[0]) << 24 | static_cast<uint32_t>(w[1]) << 16 |
              static_cast<uint32_t>(w[2]) << 8 | w[3];
    st.checksum_summed += st.bits;
    st.bits_left = 32;
    return true;
}

// Walks the tree from the root to a leaf; false when the data ends first.
bool decode_leaf(sound_stream *s, uint8_t *leaf)
{
    hcom_state &st = state(s);
    const hcom_node *nodes = st.decoder->nodes;
    int node = 0;
    while (nodes[node].first != LEAF) {
        if (st.bits_left == 0 && !next_word(s))
            return false;
        bool one = (st.bits & 0x80000000u) != 0;
        st.bits <<= 1;
        st.bits_left--;
        node = one ? nodes[node].second : nodes[node].first;
    }
    *leaf = static_cast<uint8_t>(nodes[node].second);
    return true;
}

long hcom_read(sound_stream *s, audio_sample *buf, long count)
{
    hcom_state &st = state(s);
    long done = 0;
    if (st.bits_left < 0) {
        if (st.samples_left == 0 || count <= 0)
            return 0;
        uint8_t first;
        if (readbuf(s, &first, 1, 1) != 1) {
            fail_errno(s, -1, "unexpected EOF at start of HCOM data");
            return STATUS_EOF;
        }
        st.previous = first;
        buf[done++] = byte_sample(first);
        st.samples_left--;
        st.bits_left = 0;
    }
    while (done < count && st.samples_left > 0) {
        uint8_t leaf;
        if (!decode_leaf(s, &leaf))
            return done > 0 ? done : STATUS_EOF; // the message is recorded
        uint8_t byte =
            st.compression == DELTA_CODING ? static_cast<uint8_t>(st.previous + leaf) : leaf;
        st.previous = byte;
        buf[done++] = byte_sample(byte == 0 ? 1 : byte);
        st.samples_left--;
    }
    return done;
}

int hcom_stopread(sound_stream *s)
{
    hcom_state &st = state(s);
    int result = STATUS_SUCCESS;
    if (st.samples_left != 0) {
        fail_errno(s, ERR_FORMAT, "not all HCOM data read");
        result = STATUS_EOF;
    } else if (st.checksum_summed != st.checksum) {
        fail_errno(s, ERR_FORMAT, "checksum error in HCOM data");
        result = STATUS_EOF;
    }
    release_decoder(st);
    return result;
}

// ---- Writing

int hcom_startwrite(sound_stream *s)
{
    set_header_order(s, file_order::big_endian);
    const uint32_t rate = s->info.rate;
    if (rate != 5512 && rate != 7350 && rate != 11025 && rate != 22050) {
        fail_errno(s, ERR_FORMAT,
                   "unacceptable output rate for HCOM: try 5512, 7350, 11025 or 22050 hertz");
        return STATUS_EOF;
    }
    s->info.size = SIZE_BYTE;
    s->info.encoding = ENCODING_UNSIGNED;
    s->info.channels = 1;
    hcom_state &st = state(s);
    st = hcom_state{};
    st.samples = static_cast<uint8_t *>(malloc(BUFFER_STEP));
    if (!st.samples) {
        fail_errno(s, ERR_NOMEM, "can't malloc buffer for uncompressed HCOM data");
        return STATUS_EOF;
    }
    st.capacity = BUFFER_STEP;
    return STATUS_SUCCESS;
}

// Grows the sample buffer geometrically (in whole steps) to hold needed.
bool reserve(hcom_state &st, size_t needed)
{
    if (needed <= st.capacity)
        return true;
    // The header counts samples in 32 bits.
    if (needed > UINT32_MAX)
        return false;
    size_t capacity = (needed / BUFFER_STEP + 1) * BUFFER_STEP;
    if (capacity < 2 * st.capacity)
        capacity = 2 * st.capacity;
    auto *grown = static_cast<uint8_t *>(realloc(st.samples, capacity));
    if (!grown)
        return false;
    st.samples = grown;
    st.capacity = capacity;
    return true;
}

long hcom_write(sound_stream *s, const audio_sample *buf, long count)
{
    hcom_state &st = state(s);
    if (count <= 0)
        return 0;
    if (!reserve(st, st.count + static_cast<size_t>(count))) {
        fail_errno(s, ERR_NOMEM, "can't realloc buffer for uncompressed HCOM data");
        return STATUS_EOF;
    }
    for (long i = 0; i < count; i++)
        st.samples[st.count++] = static_cast<uint8_t>((buf[i] >> 24) ^ 0x80);
    return count;
}

// A code of up to 255 bits (a tree of 256 leaves can be that deep), first
// bit in the top bit of bits[0].
struct code {
    std::array<uint64_t, 4> bits;
    int length;
};

struct huffman_tree {
    hcom_node nodes[MAX_NODES];
    int64_t weights[MAX_NODES]; // minus the frequencies
    uint32_t size;
    code codes[256];
};

// One leaf per difference value that occurs, the most frequent first (the
// exchange sort decides the order of equal weights, and so the bytes).
uint32_t sorted_leaves(huffman_tree &t, const uint32_t *frequencies)
{
    uint32_t n = 0;
    for (int value = 0; value < 256; value++) {
        if (frequencies[value] == 0)
            continue;
        t.nodes[n] = {LEAF, static_cast<int16_t>(value)};
        t.weights[n++] = -static_cast<int64_t>(frequencies[value]);
    }
    if (n == 1) {
        // A single leaf would be the root with codes of no bits; an unused
        // second leaf gives 1-bit codes that decode.
        t.nodes[1] = {LEAF, static_cast<int16_t>((t.nodes[0].second + 1) & 0xFF)};
        t.weights[n++] = 0;
    }
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t j = i + 1; j < n; j++)
            if (t.weights[i] > t.weights[j]) {
                std::swap(t.nodes[i], t.nodes[j]);
                std::swap(t.weights[i], t.weights[j]);
            }
    return n;
}

// Joins the two lightest active nodes until one is left, in the array:
// the second lightest moves to the pool, their sum is inserted in weight
// order among the active nodes. Node 0 ends as the root.
void build_tree(huffman_tree &t, uint32_t leaves)
{
    uint32_t n = leaves;
    uint32_t pool = leaves;
    while (n > 1) {
        t.nodes[pool] = t.nodes[n - 2];
        t.weights[pool] = t.weights[n - 2];
        int64_t sum = t.weights[n - 2] + t.weights[n - 1];
        int64_t k = static_cast<int64_t>(n) - 3;
        for (; k >= 0 && t.weights[k] > sum; k--) {
            t.nodes[k + 1] = t.nodes[k];
            t.weights[k + 1] = t.weights[k];
        }
        t.nodes[k + 1] = {static_cast<int16_t>(n - 1), static_cast<int16_t>(pool)};
        t.weights[k + 1] = sum;
        pool++;
        n--;
    }
    t.size = leaves > 0 ? pool : 0;
}

void assign_codes(huffman_tree &t, int node, code path)
{
    const hcom_node &n = t.nodes[node];
    if (n.first == LEAF) {
        t.codes[n.second & 0xFF] = path;
        return;
    }
    code next = path;
    next.length++;
    assign_codes(t, n.first, next);
    next.bits[static_cast<size_t>(path.length / 64)] |= uint64_t{1} << (63 - path.length % 64);
    assign_codes(t, n.second, next);
}

// Packs the codes of the differences into big-endian 32-bit words, summing
// them into the checksum.
struct packer {
    uint8_t *out;
    size_t words = 0;
    uint32_t accumulator = 0;
    int held = 0;
    uint32_t checksum = 0;

    void flush_word()
    {
        uint8_t *w = out + 4 * words++;
        w[0] = static_cast<uint8_t>(accumulator >> 24);
        w[1] = static_cast<uint8_t>(accumulator >> 16);
        w[2] = static_cast<uint8_t>(accumulator >> 8);
        w[3] = static_cast<uint8_t>(accumulator);
        checksum += accumulator;
        accumulator = 0;
        held = 0;
    }
    void add(const code &c)
    {
        for (int i = 0; i < c.length; i++) {
            uint32_t bit = (c.bits[static_cast<size_t>(i / 64)] >> (63 - i % 64)) & 1;
            accumulator = accumulator << 1 | bit;
            if (++held == 32)
                flush_word();
        }
    }
    void finish()
    {
        if (held > 0) {
            accumulator <<= 32 - held;
            flush_word();
        }
    }
};

int write_fork(sound_stream *s, const huffman_tree &t, uint8_t first, const uint8_t *words,
               size_t word_count, uint32_t checksum)
{
    const hcom_state &st = state(s);
    const uint64_t fork = FORK_HEADER + 4ull * t.size + 2 + 4ull * word_count;
    header_writer w(s);
    w.byte(0);
    w.byte(1);
    w.byte('A');
    w.zeros(65 - 3);
    w.text("FSSD");
    w.zeros(83 - 69);
    w.dword(static_cast<uint32_t>(fork));
    w.dword(0);
    w.zeros(MACBINARY_SIZE - 91);
    w.text("HCOM");
    w.dword(static_cast<uint32_t>(st.count));
    w.dword(checksum);
    w.dword(DELTA_CODING);
    w.dword(FIRST_RATE / s->info.rate);
    w.word(static_cast<uint16_t>(t.size));
    for (uint32_t i = 0; i < t.size; i++) {
        w.word(static_cast<uint16_t>(t.nodes[i].first));
        w.word(static_cast<uint16_t>(t.nodes[i].second));
    }
    w.byte(0);
    w.byte(first);
    if (!w.ok()) {
        fail_errno(s, s->error_number, "write error in HCOM header");
        return STATUS_EOF;
    }
    errno = 0;
    if (writebuf(s, words, 4, word_count) != word_count) {
        fail_errno(s, errno ? errno : -1, "can't write compressed HCOM data");
        return STATUS_EOF;
    }
    w.zeros(MACBINARY_SIZE - fork % MACBINARY_SIZE);
    return w.status();
}

int compress(sound_stream *s)
{
    hcom_state &st = state(s);
    uint32_t frequencies[256] = {};
    for (size_t i = st.count; i-- > 1;) {
        st.samples[i] = static_cast<uint8_t>(st.samples[i] - st.samples[i - 1]);
        frequencies[st.samples[i]]++;
    }
    auto *tree = static_cast<huffman_tree *>(calloc(1, sizeof(huffman_tree)));
    if (!tree) {
        fail_errno(s, ERR_NOMEM, "can't malloc buffer for compressed HCOM data");
        return STATUS_EOF;
    }
    uint32_t leaves = st.count > 1 ? sorted_leaves(*tree, frequencies) : 0;
    build_tree(*tree, leaves);
    uint64_t bits = 0;
    if (leaves > 0) {
        assign_codes(*tree, 0, code{});
        for (int v = 0; v < 256; v++)
            bits += uint64_t{frequencies[v]} * static_cast<uint64_t>(tree->codes[v].length);
    }
    const size_t word_count = static_cast<size_t>((bits + 31) / 32);
    report("  Original size: %6d bytes", static_cast<int>(st.count));
    report("Compressed size: %6d bytes", static_cast<int>(4 * tree->size + 24 + 4 * word_count));
    packer p;
    p.out = static_cast<uint8_t *>(malloc(word_count > 0 ? 4 * word_count : 1));
    if (!p.out) {
        free(tree);
        fail_errno(s, ERR_NOMEM, "can't malloc buffer for compressed HCOM data");
        return STATUS_EOF;
    }
    for (size_t i = 1; i < st.count; i++)
        p.add(tree->codes[st.samples[i]]);
    p.finish();
    uint8_t first = st.count > 0 ? st.samples[0] : 0;
    int result = write_fork(s, *tree, first, p.out, p.words, p.checksum);
    free(p.out);
    free(tree);
    return result;
}

int hcom_stopwrite(sound_stream *s)
{
    hcom_state &st = state(s);
    int result = compress(s);
    free(st.samples);
    st.samples = nullptr;
    return result;
}

const char *const hcom_names[] = {"hcom", nullptr};

} // namespace

extern const format_handler hcom_format = {
    .names = hcom_names,
    .flags = 0,
    .startread = hcom_startread,
    .read = hcom_read,
    .stopread = hcom_stopread,
    .startwrite = hcom_startwrite,
    .write = hcom_write,
    .stopwrite = hcom_stopwrite,
    .seek = format_no_seek,
};
