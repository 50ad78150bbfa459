// Continuously variable slope delta modulation: one bit per step of a
// reconstructed waveform, the step growing after three equal bits in a row
// and decaying otherwise. The samples are always 8000 Hz 16-bit mono; the
// bit stream runs at 16000 or 32000 bit/s (2 or 4 bits per sample).
//   "cvs"/"cvsd": the bare bit stream; the byte-order option takes the bits
//                 of each byte from the most significant down.
//   "vms"/"dvms": the same behind a 120-byte DVMS header (little-endian,
//                 with a byte checksum) that records the bit rate and the
//                 data length; its bits always run from the least
//                 significant up.
#include "../header.h"
#include "../io.h"
#include "../messages.h"
#include "../staging.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

namespace
{

constexpr uint32_t CVSD_BUFFER_SIZE = 8192;
constexpr int DEC_TAPS = 48;
constexpr int ENC_TAPS = 16;
constexpr int PHASES = 4;

using decoder_taps = std::array<float, DEC_TAPS>;
using encoder_taps = std::array<std::array<float, ENC_TAPS>, PHASES>;

// The reader's tables are symmetric about tap 23 (tap 46 - i is tap i) and
// end with a zero tap; taps 0 to 23 are listed.
constexpr decoder_taps symmetric_taps(const std::array<float, 24> &half)
{
    decoder_taps taps{};
    for (int i = 0; i < 24; i++)
        taps[static_cast<size_t>(i)] = taps[static_cast<size_t>(46 - i)] =
            half[static_cast<size_t>(i)];
    return taps;
}

constexpr decoder_taps CVSD_DEC_16K = symmetric_taps(
    {0.001102f, 0.001159f, 0.000187f, -0.000175f, 0.002097f, 0.006543f, 0.009384f, 0.008004f,
     0.006562f, 0.013569f, 0.030745f, 0.047053f,  0.050491f, 0.047388f, 0.062171f, 0.109115f,
     0.16712f,  0.197144f, 0.195471f, 0.222098f,  0.354745f, 0.599184f, 0.849632f, 0.956536f});

constexpr decoder_taps CVSD_DEC_32K = symmetric_taps(
    {0.00195f,  0.00418f,  0.006331f, 0.007907f, 0.00851f,  0.008342f, 0.008678f, 0.011827f,
     0.020282f, 0.035231f, 0.0552f,   0.075849f, 0.091585f, 0.098745f, 0.099031f, 0.101287f,
     0.120058f, 0.170672f, 0.262333f, 0.392047f, 0.542347f, 0.684488f, 0.786557f, 0.823702f});

using phase_taps = std::array<float, ENC_TAPS>;

// A phase's taps reversed and negated: the other half of the bit period.
constexpr phase_taps mirrored(const phase_taps &taps)
{
    phase_taps m{};
    for (int i = 0; i < ENC_TAPS; i++)
        m[static_cast<size_t>(i)] = -taps[static_cast<size_t>(ENC_TAPS - 1 - i)];
    return m;
}

constexpr phase_taps ENC_16K_A = {
    -0.000362f, 0.004648f,  0.001381f,  0.008312f,  0.04149f,   -0.00141f, 0.124061f,  0.247446f,
    -0.106761f, -0.236326f, -0.023798f, -0.023506f, -0.030097f, 0.001493f, -0.005363f, -0.001672f};
constexpr phase_taps ENC_32K_0 = {
    -0.000289f, 0.002112f,  0.001421f,  0.002235f,  0.021003f,  0.001237f, 0.047132f,  0.129636f,
    -0.027328f, -0.126462f, -0.021456f, -0.008069f, -0.017959f, 0.000301f, -0.002538f, -0.001278f};
constexpr phase_taps ENC_32K_1 = {
    -0.00001f, 0.002787f,  0.000055f,  0.006813f,  0.020249f,  -0.000995f, 0.077912f,  0.11287f,
    -0.07698f, -0.106971f, -0.005096f, -0.015449f, -0.012591f, 0.000813f,  -0.003003f, -0.000527f};

// Indexed by the phase in quarters of a sample period: at 16000 bit/s the
// phase is 0 or 2, so phase A serves 0 and 1 and its mirror 2 and 3.
constexpr encoder_taps CVSD_ENC_16K = {ENC_16K_A, ENC_16K_A, mirrored(ENC_16K_A),
                                       mirrored(ENC_16K_A)};
constexpr encoder_taps CVSD_ENC_32K = {ENC_32K_0, ENC_32K_1, mirrored(ENC_32K_1),
                                       mirrored(ENC_32K_0)};

struct cvsd_state {
    uint32_t shift_reg; // the last three bits, newest in bit 0
    float slope;
    float slope_decay;
    float slope_step;
    uint32_t phase; // quarters of a sample period; above 3 the period is done
    uint32_t phase_inc;
    float min_value, max_value;
    // The history of steps (reader) or input samples (writer), newest
    // first from `newest`, held twice in a row so that a dot product reads
    // contiguous memory: entry i is ring[newest + i].
    float ring[2 * DEC_TAPS];
    uint32_t newest;
    float recon; // writer: the waveform the decoder will rebuild
    uint8_t bit_byte;
    uint32_t bit_mask;
    int bit_count; // reader: bits left in bit_byte; writer: bits placed
    uint32_t bytes_written;
    uint32_t bit_rate;
    uint8_t msb_first;
    uint8_t failed; // writer: a write failed; the output is lost
};

cvsd_state &state(sound_stream *s)
{
    return private_area<cvsd_state>(s);
}

uint32_t first_mask(const cvsd_state &st)
{
    return st.msb_first ? 0x80 : 0x01;
}

void next_mask(cvsd_state &st)
{
    st.bit_mask = st.msb_first ? st.bit_mask >> 1 : st.bit_mask << 1;
}

template <int Length> void push_history(cvsd_state &st, float value)
{
    st.newest = st.newest == 0 ? Length - 1 : st.newest - 1;
    st.ring[st.newest] = st.ring[st.newest + Length] = value;
}

// Eight running sums side by side, so that the adds need not wait for
// each other (and vectorise); the result may differ from a sum in tap
// order in the last place.
template <size_t Length> float dot(const float *history, const std::array<float, Length> &taps)
{
    static_assert(Length % 8 == 0);
    float lanes[8] = {};
    for (size_t i = 0; i < Length; i += 8)
        for (size_t k = 0; k < 8; k++)
            lanes[k] += history[i + k] * taps[i + k];
    return ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) +
           ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
}

// The slope decays at every bit and grows after three equal bits.
void step_update(cvsd_state &st, unsigned bit)
{
    st.shift_reg = ((st.shift_reg << 1) | bit) & 7;
    st.slope *= st.slope_decay;
    if (st.shift_reg == 0 || st.shift_reg == 7)
        st.slope += st.slope_step;
}

void follow(cvsd_state &st, float value)
{
    if (value > st.max_value)
        st.max_value = value;
    if (value < st.min_value)
        st.min_value = value;
}

// Set-up shared by both directions: the bit rate from the stream's rate,
// the fixed sample description, the bit order from the byte-order option.
int cvsd_start(sound_stream *s)
{
    cvsd_state &st = state(s);
    st = {};
    st.bit_rate = s->info.rate <= 24000 ? 16000 : 32000;
    s->info.rate = 8000;
    s->info.size = SIZE_WORD;
    s->info.encoding = ENCODING_SIGNED;
    s->info.channels = 1;
    st.msb_first = s->swap;
    s->swap = 0;
    st.shift_reg = 5;
    st.slope_decay = static_cast<float>(exp(-200.0 / st.bit_rate));
    st.slope_step = (1.0f - st.slope_decay) * 0.1f;
    st.phase_inc = 32000 / st.bit_rate;
    st.bit_mask = first_mask(st);
    st.min_value = 1.0f;
    st.max_value = -1.0f;
    report("cvsd: bit rate %dbit/s, bits from %s\n", static_cast<int>(st.bit_rate),
           st.msb_first ? "msb to lsb" : "lsb to msb");
    return staging_start(s, CVSD_BUFFER_SIZE, "Unable to alloc resources");
}

int cvsd_startread(sound_stream *s)
{
    return cvsd_start(s);
}

int cvsd_startwrite(sound_stream *s)
{
    if (cvsd_start(s) != 0)
        return STATUS_EOF;
    state(s).phase = 4; // the first bit takes a sample
    return STATUS_SUCCESS;
}

long cvsd_read(sound_stream *s, audio_sample *buf, long count)
{
    cvsd_state &st = state(s);
    const decoder_taps &taps = st.bit_rate == 16000 ? CVSD_DEC_16K : CVSD_DEC_32K;
    long done = 0;
    while (done < count) {
        if (st.bit_count == 0) {
            if (!staging_byte(s, &st.bit_byte))
                break;
            st.bit_count = 8;
            st.bit_mask = first_mask(st);
        }
        st.bit_count--;
        unsigned bit = (st.bit_byte & st.bit_mask) ? 1 : 0;
        next_mask(st);
        step_update(st, bit);
        push_history<DEC_TAPS>(st, bit ? st.slope : -st.slope);
        st.phase += st.phase_inc;
        if (st.phase > 3) {
            float v = dot(st.ring + st.newest, taps);
            follow(st, v);
            // Beyond full scale the sample saturates.
            buf[done++] = to_sample(static_cast<double>(v) * 2147483648.0);
            st.phase &= 3;
        }
    }
    return staging_result(s, done);
}

// Collects the assembled byte; a full buffer is written.
int put_byte(sound_stream *s)
{
    cvsd_state &st = state(s);
    s->buffer[s->buffer_count++] = st.bit_byte;
    st.bytes_written++;
    st.bit_count = 0;
    st.bit_byte = 0;
    st.bit_mask = first_mask(st);
    if (s->buffer_count < s->buffer_size || staging_flush(s) == 0)
        return STATUS_SUCCESS;
    st.failed = 1;
    return STATUS_EOF;
}

long cvsd_write(sound_stream *s, const audio_sample *buf, long count)
{
    cvsd_state &st = state(s);
    if (st.failed)
        return STATUS_EOF;
    const encoder_taps &taps = st.bit_rate == 16000 ? CVSD_ENC_16K : CVSD_ENC_32K;
    long used = 0;
    for (;;) {
        if (st.phase > 3) {
            if (used >= count)
                return count > 0 ? count : 0;
            push_history<ENC_TAPS>(st, static_cast<float>(buf[used++] * (1.0 / 2147483648.0)));
        }
        st.phase &= 3;
        float v = dot(st.ring + st.newest, taps[st.phase]);
        unsigned bit = st.recon < v ? 1 : 0;
        step_update(st, bit);
        follow(st, st.slope);
        if (bit) {
            st.recon += st.slope;
            st.bit_byte = static_cast<uint8_t>(st.bit_byte | st.bit_mask);
        } else {
            st.recon -= st.slope;
        }
        if (++st.bit_count < 8)
            next_mask(st);
        else if (put_byte(s) != 0)
            return STATUS_EOF;
        st.phase += st.phase_inc;
    }
}

// A partly filled byte is written with its unused bits 0.
int cvsd_stopwrite(sound_stream *s)
{
    cvsd_state &st = state(s);
    int result = STATUS_EOF;
    if (!st.failed && (st.bit_count == 0 || put_byte(s) == 0) && staging_flush(s) == 0)
        result = STATUS_SUCCESS;
    report("cvsd: min slope %f, max slope %f\n", static_cast<double>(st.min_value),
           static_cast<double>(st.max_value));
    staging_release(s);
    return result;
}

int cvsd_stopread(sound_stream *s)
{
    const cvsd_state &st = state(s);
    report("cvsd: min value %f, max value %f\n", static_cast<double>(st.min_value),
           static_cast<double>(st.max_value));
    staging_release(s);
    return STATUS_SUCCESS;
}

// ---- DVMS header: 120 bytes, numbers little-endian whatever the stream's
// byte order, ended by the sum of its first 117 bytes.

constexpr size_t DVMS_HEADER_SIZE = 120;
constexpr size_t DVMS_SUMMED = 117;
constexpr const char *DVMS_READ_FAILURE = "unable to read DVMS header\n";
constexpr const char *DVMS_WRITE_FAILURE = "cannot write DVMS header\n";

struct dvms_header {
    char filename[14];
    uint16_t id, state;
    uint32_t time;
    uint16_t usender, ureceiver;
    uint32_t length;
    uint16_t srate, days, custom1, custom2;
    char info[16];
    uint16_t checksum;
};

uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t get32(const uint8_t *p)
{
    return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16;
}
void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v)
{
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}

uint16_t checksum(const uint8_t *bytes)
{
    unsigned sum = 0;
    for (size_t i = 0; i < DVMS_SUMMED; i++)
        sum += bytes[i];
    return static_cast<uint16_t>(sum);
}

dvms_header unpack(const uint8_t *b)
{
    dvms_header h{};
    memcpy(h.filename, b, 14);
    h.id = get16(b + 14);
    h.state = get16(b + 16);
    h.time = get32(b + 18);
    h.usender = get16(b + 22);
    h.ureceiver = get16(b + 24);
    h.length = get32(b + 26);
    h.srate = get16(b + 30);
    h.days = get16(b + 32);
    h.custom1 = get16(b + 34);
    h.custom2 = get16(b + 36);
    memcpy(h.info, b + 38, 16);
    h.checksum = get16(b + 118);
    return h;
}

void pack(const dvms_header &h, uint8_t *b)
{
    memset(b, 0, DVMS_HEADER_SIZE);
    memcpy(b, h.filename, 14);
    put16(b + 14, h.id);
    put16(b + 16, h.state);
    put32(b + 18, h.time);
    put16(b + 22, h.usender);
    put16(b + 24, h.ureceiver);
    put32(b + 26, h.length);
    put16(b + 30, h.srate);
    put16(b + 32, h.days);
    put16(b + 34, h.custom1);
    put16(b + 36, h.custom2);
    memcpy(b + 38, h.info, 16);
    put16(b + 118, checksum(b));
}

void report_header(const sound_stream *s, const dvms_header &h)
{
    time_t when = static_cast<time_t>(h.time);
    char calendar[64] = "";
    struct tm parts;
    if (localtime_r(&when, &parts))
        strftime(calendar, sizeof calendar, "%a %b %e %H:%M:%S %Y", &parts);
    report("DVMS header of source file \"%s\":", s->filename);
    report("  filename  \"%.14s\"", h.filename);
    report("  id        0x%x", h.id);
    report("  state     0x%x", h.state);
    report("  time      %s", calendar);
    report("  usender   %u", h.usender);
    report("  ureceiver %u", h.ureceiver);
    report("  length    %u", h.length);
    report("  srate     %u", h.srate);
    report("  days      %u", h.days);
    report("  custom1   %u", h.custom1);
    report("  custom2   %u", h.custom2);
    report("  info      \"%.16s\"\n", h.info);
}

int dvms_startread(sound_stream *s)
{
    uint8_t bytes[DVMS_HEADER_SIZE];
    header_reader reader(s);
    reader.on_short(DVMS_READ_FAILURE);
    reader.bytes(bytes, sizeof bytes);
    if (!reader.ok()) {
        fail_errno(s, ERR_HEADER, "%s", DVMS_READ_FAILURE);
        return STATUS_EOF;
    }
    dvms_header h = unpack(bytes);
    uint16_t sum = checksum(bytes);
    if (sum != h.checksum) {
        report("DVMS header checksum error, read %u, calculated %u\n", h.checksum, sum);
        fail_errno(s, ERR_HEADER, "%s", DVMS_READ_FAILURE);
        return STATUS_EOF;
    }
    report_header(s, h);
    uint32_t chosen = h.srate > 239 ? 32000 : 16000;
    uint32_t deviation = (chosen - h.srate * 100u) * 100u / chosen;
    report("DVMS rate %dbit/s using %dbit/s deviation %d%%\n", h.srate * 100,
           static_cast<int>(chosen), static_cast<int>(deviation));
    s->info.rate = chosen;
    if (cvsd_startread(s) != 0)
        return STATUS_EOF;
    state(s).msb_first = 0;
    return STATUS_SUCCESS;
}

const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int write_dvms_header(sound_stream *s)
{
    dvms_header h{};
    strncpy(h.filename, base_name(s->filename ? s->filename : ""), 13);
    h.time = static_cast<uint32_t>(time(nullptr));
    h.length = state(s).bytes_written;
    h.srate = static_cast<uint16_t>(state(s).bit_rate / 100);
    if (s->comment)
        strncpy(h.info, s->comment, 15);
    uint8_t bytes[DVMS_HEADER_SIZE];
    pack(h, bytes);
    errno = 0;
    if (writebuf(s, bytes, 1, sizeof bytes) != sizeof bytes) {
        int number = errno ? errno : -1;
        report("%s", strerror(number > 0 ? number : EIO));
        fail_errno(s, number, "%s", DVMS_WRITE_FAILURE);
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

// The first header holds the length 0; a seekable output gets the real
// length at stop.
int dvms_startwrite(sound_stream *s)
{
    if (cvsd_startwrite(s) != 0)
        return STATUS_EOF;
    state(s).msb_first = 0;
    state(s).bit_mask = first_mask(state(s));
    if (write_dvms_header(s) != 0)
        return STATUS_EOF;
    if (!s->seekable)
        warn("Length in output .DVMS header will wrong since can't seek to fix it");
    return STATUS_SUCCESS;
}

int dvms_stopwrite(sound_stream *s)
{
    if (cvsd_stopwrite(s) != 0)
        return STATUS_EOF;
    if (!s->seekable) {
        fail_errno(s, ERR_PERM, "File not seekable");
        return STATUS_EOF;
    }
    return rewrite_header(s, write_dvms_header, "Can't rewind output file to rewrite DVMS header.");
}

const char *const cvs_names[] = {"cvs", "cvsd", nullptr};
const char *const vms_names[] = {"vms", "dvms", nullptr};

} // namespace

extern const format_handler cvs_format = {.names = cvs_names,
                                          .flags = 0,
                                          .startread = cvsd_startread,
                                          .read = cvsd_read,
                                          .stopread = cvsd_stopread,
                                          .startwrite = cvsd_startwrite,
                                          .write = cvsd_write,
                                          .stopwrite = cvsd_stopwrite,
                                          .seek = format_no_seek};

extern const format_handler vms_format = {.names = vms_names,
                                          .flags = 0,
                                          .startread = dvms_startread,
                                          .read = cvsd_read,
                                          .stopread = cvsd_stopread,
                                          .startwrite = dvms_startwrite,
                                          .write = cvsd_write,
                                          .stopwrite = dvms_stopwrite,
                                          .seek = format_no_seek};
