// "polyphase": conversion by the exact rational factor L/M (L and M from
// the least common multiple of the rates), split into a chain of stages
// that each raise by a small factor, low-pass filter with a windowed sinc
// and lower by a small factor. The split is chosen by a randomised search
// over the prime factors of L and M that minimises a cost estimate. Input
// is collected into fixed blocks that run through all stages at once, on a
// worker thread: a few blocks are in flight while the caller collects the
// next ones and the other channels' instances run theirs.
#include "../chunk_pipeline.h"
#include "../dot_products.h"
#include "../effect_util.h"
#include "../messages.h"
#include "../sound.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace
{

const char *const polyphase_usage =
    "Usage: -w <nut / ham>        :  window type\n"
    "       -width <short / long> :  window width\n"
    "                                short = 128 samples\n"
    "                                long  = 1024 samples\n"
    "       <num>                    num:  explicit number\n"
    "\n"
    "       -cutoff <float>       :  frequency cutoff for base bandwidth.\n"
    "                                Default = 0.95 = 95%";

constexpr int MAX_FACTORS = 64; // prime factors of a 32-bit number, with room
constexpr int MAX_STAGES = MAX_FACTORS + 1;
constexpr int PLAN_TRIALS = 100000;
constexpr int MAX_MERGE_LIMITS = 16; // bounds the search for awkward factors
constexpr int64_t PLAN_COST_LIMIT = 1073741824;
// Bounds of the filters and windows of a plan, in float values: a plan
// above them is refused at start instead of allocated.
constexpr int64_t MAX_STAGE_VALUES = int64_t{1} << 24;
constexpr int64_t MAX_TOTAL_VALUES = int64_t{1} << 25;
constexpr uint64_t MAX_FACTOR = uint64_t{1} << 24; // L and M
constexpr float SCALE = 65536.0f;
// The worker's chunks: up to four blocks, about 0.2 ms of work at 44.1 ->
// 48 kHz, so that handing them over costs little. The chunks in flight hold
// copies of the input and output blocks: beyond a few megabytes of them (the
// huge blocks of awkward rates) only one is kept.
constexpr int64_t CHUNK_SAMPLES = 8192;
constexpr int64_t MAX_BLOCKS_PER_CHUNK = 4;
constexpr int64_t MAX_PIPELINE_SAMPLES = int64_t{1} << 20;

struct stage {
    int64_t up, down;
    int64_t filt_len; // a multiple of up
    // Polyphase layout: for each phase p < up, history_len taps, reversed,
    // so that phase p's output is a forward dot product over the window.
    float *filter;
    int64_t history_len;
    int64_t size;  // input samples per block
    float *window; // history_len history values, then size block values
};

// What the worker owns once started: the stages, and the outputs still to
// drop for the filters' delay.
struct stage_chain {
    int stage_count;
    stage *stages;
    int64_t in_block, out_block; // samples per block
    float *output;               // the last stage's block
    int64_t skip_left;
};

struct polyphase_state {
    int window_type; // 0 Nuttall, 1 Hamming
    int64_t filter_width;
    float cutoff;
    uint64_t lcm_rate;
    uint64_t up_total;   // L
    uint64_t down_total; // M
    double ratio;
    int stage_count;
    int64_t skip_total; // the filters' delay, dropped from the output's start
    uint64_t taken;     // input samples taken
    stage_chain *chain;
    chunk_pipeline *pipe;
};

// ---------------------------------------------------------------- options

long parse_width(const char *word)
{
    if (strcmp(word, "short") == 0)
        return 128;
    if (strcmp(word, "long") == 0)
        return 1024;
    long w = strtol(word, nullptr, 10); // a word that is no number gives 0
    return w;
}

int polyphase_getopts(effect_instance *e, int argc, char **argv)
{
    polyphase_state &st = private_area<polyphase_state>(e);
    st = polyphase_state{};
    st.window_type = 0;
    st.filter_width = 1024;
    st.cutoff = 0.95f;
    for (int i = 0; i + 1 < argc; i += 2) {
        const char *option = argv[i], *word = argv[i + 1];
        if (strcmp(option, "-w") == 0) {
            if (strcmp(word, "ham") == 0)
                st.window_type = 1;
            else if (strcmp(word, "nut") == 0)
                st.window_type = 0;
        } else if (strcmp(option, "-width") == 0) {
            st.filter_width = parse_width(word);
        } else if (strcmp(option, "-cutoff") == 0) {
            // Kept as a float: a finite double beyond its range (1e308)
            // would become infinite there.
            float c = static_cast<float>(atof(word));
            if (!is_finite(c))
                return usage_refusal(e);
            st.cutoff = c;
        } else {
            fail("Polyphase: unknown argument (%s %s)!", option, word);
            return STATUS_EOF;
        }
    }
    return STATUS_SUCCESS;
}

// ------------------------------------------------------------ stage plan

// The generator of the plan search: the classic portable rand, seeded from
// the rates, so that the instances of a split stereo stream (and every run)
// choose the same plan and so produce equal counts. Its values are worked
// out eight at a time, each straight from the state with the step's
// multiplier and increment raised to the k-th power, so that they do not
// wait for each other.
constexpr uint64_t RAND_MULTIPLIER = 1103515245, RAND_INCREMENT = 12345;
constexpr int RAND_BATCH = 8;

struct rand_jumps {
    uint64_t multiplier[RAND_BATCH], increment[RAND_BATCH];
    constexpr rand_jumps() : multiplier{}, increment{}
    {
        uint64_t a = 1, c = 0;
        for (int k = 0; k < RAND_BATCH; k++) {
            a *= RAND_MULTIPLIER;
            c = c * RAND_MULTIPLIER + RAND_INCREMENT;
            multiplier[k] = a;
            increment[k] = c;
        }
    }
};
constexpr rand_jumps jumps;

struct plan_random {
    uint64_t next;
    int values[RAND_BATCH];
    int used;

    explicit plan_random(uint64_t seed) : next(seed), values{}, used(RAND_BATCH) {}
    // The next value, left to be taken by take().
    int peek()
    {
        if (used == RAND_BATCH) {
            for (int k = 0; k < RAND_BATCH; k++)
                values[k] = static_cast<int>(
                    ((jumps.multiplier[k] * next + jumps.increment[k]) / 65536) % 32768);
            next = jumps.multiplier[RAND_BATCH - 1] * next + jumps.increment[RAND_BATCH - 1];
            used = 0;
        }
        return values[used];
    }
    void take(bool taken) { used += taken; }
    int value()
    {
        int v = peek();
        take(true);
        return v;
    }
};

struct factor_list {
    int count;
    int64_t f[MAX_FACTORS];
};

// Prime factors in ascending order; a remainder without a divisor below
// 1000 is taken whole as the last factor.
factor_list factorise(uint64_t n)
{
    factor_list list{};
    report("factors(%llu) =", static_cast<unsigned long long>(n));
    for (uint64_t p = 2; p < 1000 && n > 1; p++) {
        bool prime = true;
        for (uint64_t d = 2; d * d <= p; d++)
            prime = prime && p % d != 0;
        while (prime && n % p == 0) {
            list.f[list.count++] = static_cast<int64_t>(p);
            report(" %llu", static_cast<unsigned long long>(p));
            n /= p;
        }
    }
    if (n > 1) {
        fail("Number %llu too large of a prime.\n", static_cast<unsigned long long>(n));
        list.f[list.count++] = static_cast<int64_t>(n);
        report(" %llu", static_cast<unsigned long long>(n));
    }
    report("\n");
    return list;
}

// x mod k by two multiplications instead of a division (exact for every
// 32-bit x and k >= 2; Lemire, Kaser and Kurz, "Faster remainder by direct
// computation", 2019). The shuffle takes one per entry, with k at most the
// length of a factor list.
struct remainder_table {
    uint64_t inverse[MAX_FACTORS + 1];
    constexpr remainder_table() : inverse{}
    {
        for (int k = 2; k <= MAX_FACTORS; k++)
            inverse[k] = UINT64_MAX / static_cast<uint64_t>(k) + 1;
    }
};
constexpr remainder_table remainders;

uint32_t remainder(uint32_t x, int k)
{
    uint64_t low = remainders.inverse[k] * x;
    return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * static_cast<uint64_t>(k)) >>
                                 64);
}

// One candidate split of a factor list into `groups`: padded at the front
// with 1s to `length`, shuffled, then neighbours merged at random while
// their product stays within `limit`. Returns the number of groups. The
// search runs this a hundred thousand times at start, so it works in
// place on small arrays and touches nothing else.
int random_groups(const factor_list &factors, int length, int64_t limit, plan_random &r,
                  int64_t *groups)
{
    int64_t list[MAX_FACTORS];
    int count = 0;
    for (int pad = length - factors.count; count < pad; count++)
        list[count] = 1;
    for (int i = 0; i < factors.count; i++)
        list[count++] = factors.f[i];
    if (count <= 1) {
        groups[0] = list[0];
        return count;
    }
    for (int k = count; k >= 2; k--) {
        int r1 = r.value(), r2 = r.value();
        int j = static_cast<int>(
            remainder(static_cast<uint32_t>((r2 % 32768) * 8192 + (r1 % 32768)), k));
        int64_t t = list[k - 1];
        list[k - 1] = list[j];
        list[j] = t;
    }
    // Without branches, which would guess the random choices wrong half of
    // the time: a group too large to grow closes without drawing a value.
    int n = 0;
    int64_t group = list[0];
    for (int i = 1; i < count; i++) {
        int64_t e = list[i];
        bool full = group * e > limit;
        bool even = r.peek() % 2 == 0;
        r.take(!full);
        bool close = full || even;
        groups[n] = group;
        n += close;
        group = close ? e : group * e;
    }
    groups[n++] = group;
    return n;
}

struct stage_plan {
    int count;
    int64_t up[MAX_STAGES], down[MAX_STAGES];
};

// Cost of the plan whose stage j raises by up[j] and lowers by down[j]
// (1 beyond a list's end): per stage its factor product plus the rate it
// leaves; -1 when a stage would fall below the lower of L and M.
int64_t plan_cost(const int64_t *up, int n_up, const int64_t *down, int n_down, int64_t l,
                  int64_t m)
{
    int64_t lo = l < m ? l : m, f = m, cost = 0;
    for (int j = 0; j < n_up || j < n_down; j++) {
        int64_t u = j < n_up ? up[j] : 1, d = j < n_down ? down[j] : 1;
        f = f * u / d;
        if (f < lo)
            return -1;
        cost += d * u + f;
    }
    return cost;
}

// The plans the search chooses for the common rates (8000, 11025, 16000,
// 22050, 32000, 44100, 48000 and 96000 Hz among each other), by L and M,
// kept so that starting on them costs no search. The search is deterministic, so
// these are exactly its results; the tests check every pair's output.
struct known_plan {
    int64_t up_total, down_total; // L and M
    int count;
    int16_t up[4], down[4];
};

const known_plan known_plans[] = {
    // clang-format off
    {1, 2, 1, {1}, {2}},
    {1, 3, 1, {1}, {3}},
    {1, 4, 1, {1}, {4}},
    {1, 6, 1, {1}, {6}},
    {1, 12, 2, {1, 1}, {6, 2}},
    {2, 1, 1, {2}, {1}},
    {2, 3, 1, {2}, {3}},
    {3, 1, 1, {3}, {1}},
    {3, 2, 1, {3}, {2}},
    {4, 1, 1, {4}, {1}},
    {6, 1, 1, {6}, {1}},
    {12, 1, 2, {2, 6}, {1, 1}},
    {80, 441, 3, {2, 8, 5}, {9, 7, 7}},
    {147, 160, 3, {7, 3, 7}, {5, 4, 8}},
    {147, 320, 3, {3, 7, 7}, {5, 8, 8}},
    {147, 640, 4, {1, 7, 3, 7}, {4, 5, 4, 8}},
    {147, 1280, 4, {1, 7, 3, 7}, {8, 5, 4, 8}},
    {160, 147, 3, {8, 4, 5}, {7, 3, 7}},
    {160, 441, 3, {4, 8, 5}, {9, 7, 7}},
    {320, 147, 3, {8, 8, 5}, {7, 7, 3}},
    {320, 441, 3, {8, 8, 5}, {9, 7, 7}},
    {441, 80, 3, {7, 7, 9}, {5, 8, 2}},
    {441, 160, 3, {7, 7, 9}, {5, 8, 4}},
    {441, 320, 3, {7, 7, 9}, {5, 8, 8}},
    {441, 640, 4, {3, 7, 3, 7}, {4, 5, 4, 8}},
    {441, 1280, 4, {3, 7, 3, 7}, {8, 5, 4, 8}},
    {640, 147, 4, {8, 4, 5, 4}, {7, 3, 7, 1}},
    {640, 441, 4, {8, 4, 5, 4}, {7, 3, 7, 3}},
    {1280, 147, 4, {8, 4, 5, 8}, {7, 3, 7, 1}},
    {1280, 441, 4, {8, 4, 5, 8}, {7, 3, 7, 3}},
    // clang-format on
};

bool find_known_plan(int64_t l, int64_t m, stage_plan *plan)
{
    for (const known_plan &k : known_plans) {
        if (k.up_total == l && k.down_total == m) {
            plan->count = k.count;
            for (int j = 0; j < k.count; j++) {
                plan->up[j] = k.up[j];
                plan->down[j] = k.down[j];
            }
            return true;
        }
    }
    return false;
}

stage_plan choose_plan(int64_t l, int64_t m)
{
    factor_list fl = factorise(static_cast<uint64_t>(l));
    factor_list fm = factorise(static_cast<uint64_t>(m));
    stage_plan best{};
    if (find_known_plan(l, m, &best))
        return best;
    plan_random r(static_cast<uint64_t>(l) * 2654435761u + static_cast<uint64_t>(m));
    int64_t best_cost = PLAN_COST_LIMIT;
    int length = (fl.count < fm.count ? fl.count : fm.count) + 1;
    int64_t first = fm.count ? fm.f[0] : 0, last = fm.count ? fm.f[fm.count - 1] : 0;
    int64_t limit = first > 9 ? first : 9;
    for (int tries = 0; limit <= last + 9 && best.count == 0 && tries < MAX_MERGE_LIMITS;
         limit++, tries++) {
        for (int t = 0; t < PLAN_TRIALS; t++) {
            int64_t up[MAX_FACTORS], down[MAX_FACTORS];
            int n_up = random_groups(fl, length, limit, r, up);
            int n_down = random_groups(fm, length, limit, r, down);
            int64_t cost = plan_cost(up, n_up, down, n_down, l, m);
            if (cost >= 0 && cost < best_cost) {
                best_cost = cost;
                best.count = n_up > n_down ? n_up : n_down;
                for (int j = 0; j < best.count; j++) {
                    best.up[j] = j < n_up ? up[j] : 1;
                    best.down[j] = j < n_down ? down[j] : 1;
                }
            }
        }
    }
    return best;
}

// --------------------------------------------------------- filter design

void design_window(float *w, int64_t n, int type)
{
    int64_t half = n / 2;
    for (int64_t i = 0; i < n; i++) {
        if (type == 0) {
            double x = static_cast<double>(i - half);
            w[i] = static_cast<float>(0.3635819 + 0.4891775 * cos(2 * M_PI * x / n) +
                                      0.1365995 * cos(4 * M_PI * x / n) +
                                      0.0106411 * cos(6 * M_PI * x / n));
        } else {
            w[i] = static_cast<float>(0.5 - 0.46 * cos(M_PI * i / (half ? half : 1)));
        }
    }
}

// Windowed sinc of length n and normalised cutoff c, with unity gain at
// zero frequency.
void design_filter(float *taps, int64_t n, double c, int type)
{
    if (c < 0 || c > M_PI)
        fail("Illegal buffer %p, length %lld, or cutoff %f.\n", static_cast<void *>(taps),
             static_cast<long long>(n), c);
    design_window(taps, n, type);
    double sum = 0;
    for (int64_t i = 0; i < n; i++) {
        auto y = static_cast<float>(M_PI * c * static_cast<double>(i - n / 2));
        double sinc = std::fabs(y) < 1e-50 ? 1.0 : std::sin(y) / y;
        taps[i] = static_cast<float>(taps[i] * sinc);
        sum += taps[i];
    }
    if (std::fabs(sum) > 0) {
        double inv = 1 / sum;
        for (int64_t i = 0; i < n; i++)
            taps[i] = static_cast<float>(taps[i] * inv);
    }
}

// Rearranges filter taps so that phase p's taps p, p + up, ... are
// contiguous and reversed (see stage::filter).
void polyphase_layout(float *dst, const float *taps, int64_t up, int64_t history)
{
    for (int64_t p = 0; p < up; p++)
        for (int64_t j = 0; j < history; j++)
            dst[p * history + (history - 1 - j)] = taps[p + j * up];
}

// ------------------------------------------------------------------ start

void release(polyphase_state &st)
{
    chunk_pipeline_stop(st.pipe); // finishes what is in flight first
    st.pipe = nullptr;
    stage_chain *chain = st.chain;
    if (!chain)
        return;
    if (chain->stages) {
        for (int k = 0; k < chain->stage_count; k++) {
            free(chain->stages[k].filter);
            free(chain->stages[k].window);
        }
        free(chain->stages);
    }
    free(chain->output);
    free(chain);
    st.chain = nullptr;
}

int64_t larger(int64_t a, int64_t b)
{
    return a > b ? a : b;
}

// Sizes every stage of the plan in 64 bits. False when a plan's filters or
// windows would exceed the bounds.
bool size_stages(polyphase_state &st, const stage_plan &plan, int64_t first_block, double *delay)
{
    stage_chain &chain = *st.chain;
    int64_t total = 0, s = first_block;
    int64_t width = st.filter_width;
    double d_acc = 0;
    for (int k = 0; k < plan.count; k++) {
        stage &sg = chain.stages[k];
        int64_t u = plan.up[k], d = plan.down[k];
        int64_t w = larger(width, 20 * larger(u, d));
        if (w > MAX_STAGE_VALUES || s > MAX_STAGE_VALUES)
            return false;
        int64_t q = u * d > 2 * w ? u : u * d;
        sg.up = u;
        sg.down = d;
        sg.filt_len = (w + q - 1) / q * q;
        sg.history_len = sg.filt_len / u;
        sg.size = s;
        total += sg.filt_len + sg.history_len + s;
        if (sg.filt_len > MAX_STAGE_VALUES || total > MAX_TOTAL_VALUES)
            return false;
        d_acc = (d_acc * u + static_cast<double>(sg.filt_len)) / d;
        s = u * s / d;
    }
    total += s;
    if (s > MAX_STAGE_VALUES || total > MAX_TOTAL_VALUES)
        return false;
    *delay = d_acc;
    chain.in_block = first_block;
    chain.out_block = s;
    return true;
}

float *allocate_floats(int64_t n)
{
    return static_cast<float *>(calloc(static_cast<size_t>(n), sizeof(float)));
}

int build_stages(polyphase_state &st, uint32_t in_rate)
{
    stage_chain &chain = *st.chain;
    double rate = in_rate;
    for (int k = 0; k < chain.stage_count; k++) {
        stage &sg = chain.stages[k];
        int64_t u = sg.up, d = sg.down, m = larger(u, d);
        report("Poly:  stage %d:  Up by %lld, down by %lld,  i_samps %lld, hsize %lld", k + 1,
               static_cast<long long>(u), static_cast<long long>(d),
               static_cast<long long>(sg.size), static_cast<long long>(sg.history_len));
        float *taps = allocate_floats(sg.filt_len);
        sg.filter = allocate_floats(sg.filt_len);
        sg.window = allocate_floats(sg.history_len + sg.size);
        if (!taps || !sg.filter || !sg.window) {
            free(taps);
            fail("could not allocate memory");
            return STATUS_EOF;
        }
        report("Poly:         :  filt_len %lld, cutoff freq %.1f",
               static_cast<long long>(sg.filt_len), st.cutoff * rate * u / m);
        design_filter(taps, sg.filt_len, static_cast<double>(st.cutoff) / m, st.window_type);
        polyphase_layout(sg.filter, taps, u, sg.history_len);
        free(taps);
        rate = rate * u / d;
    }
    chain.output = allocate_floats(chain.out_block);
    if (!chain.output) {
        fail("could not allocate memory");
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

int refuse_size(uint32_t in_rate, uint32_t out_rate)
{
    fail("Polyphase: can not convert %u to %u: the filters would be too large", in_rate, out_rate);
    return STATUS_EOF;
}

size_t convert_blocks(void *chain, const audio_sample *in, size_t n, audio_sample *out);

int start_pipeline(polyphase_state &st)
{
    const stage_chain &chain = *st.chain;
    int64_t blocks = std::clamp<int64_t>(CHUNK_SAMPLES / chain.in_block, 1, MAX_BLOCKS_PER_CHUNK);
    int64_t in = blocks * chain.in_block, out = blocks * chain.out_block;
    int depth =
        (in + out) * MAX_CHUNKS_IN_FLIGHT <= MAX_PIPELINE_SAMPLES ? MAX_CHUNKS_IN_FLIGHT : 1;
    st.pipe = chunk_pipeline_start(convert_blocks, st.chain, static_cast<size_t>(in),
                                   static_cast<size_t>(out), depth);
    if (!st.pipe) {
        fail("could not allocate memory");
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

int polyphase_start(effect_instance *e)
{
    polyphase_state &st = private_area<polyphase_state>(e);
    uint32_t in_rate = e->ininfo.rate, out_rate = e->outinfo.rate;
    st.chain = nullptr;
    st.pipe = nullptr;
    st.stage_count = 0;
    if (check_rate_change(e,
                          "Input and Output rate must not be the same to use polyphase effect") !=
        STATUS_SUCCESS)
        return STATUS_EOF;
    uint64_t g = std::gcd(uint64_t{in_rate}, uint64_t{out_rate});
    st.lcm_rate = in_rate / g * out_rate;
    st.up_total = st.lcm_rate / in_rate;
    st.down_total = st.lcm_rate / out_rate;
    if (st.up_total > MAX_FACTOR || st.down_total > MAX_FACTOR)
        return refuse_size(in_rate, out_rate);
    auto l = static_cast<int64_t>(st.up_total), m = static_cast<int64_t>(st.down_total);
    st.ratio = static_cast<double>(l) / static_cast<double>(m);
    st.taken = 0;
    int64_t per = 2048 / larger(l, m);
    int64_t first_block = (per ? per : 1) * m;

    stage_plan plan = choose_plan(l, m);
    if (plan.count == 0) {
        fail("Polyphase: no stage plan for %u to %u is cheap enough", in_rate, out_rate);
        return STATUS_EOF;
    }
    st.stage_count = plan.count;
    report("Poly:  input rate %u, output rate %u.  %d stages.", in_rate, out_rate, plan.count);
    report("Poly:  window: %s  size: %lld  cutoff: %f.", st.window_type == 0 ? "nut" : "ham",
           static_cast<long long>(st.filter_width), st.cutoff);
    st.chain = static_cast<stage_chain *>(calloc(1, sizeof(stage_chain)));
    if (st.chain)
        st.chain->stages =
            static_cast<stage *>(calloc(static_cast<size_t>(plan.count), sizeof(stage)));
    if (!st.chain || !st.chain->stages) {
        release(st);
        fail("could not allocate memory");
        return STATUS_EOF;
    }
    st.chain->stage_count = plan.count;
    double delay = 0;
    if (!size_stages(st, plan, first_block, &delay)) {
        release(st);
        return refuse_size(in_rate, out_rate);
    }
    if (build_stages(st, in_rate) != STATUS_SUCCESS) {
        release(st);
        return STATUS_EOF;
    }
    st.skip_total = st.chain->skip_left = static_cast<int64_t>(delay * 0.5);
    report("Poly:  output samples %lld, oskip %lld", static_cast<long long>(st.chain->out_block),
           static_cast<long long>(st.skip_total));
    if (start_pipeline(st) != STATUS_SUCCESS) {
        release(st);
        return STATUS_EOF;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- kernels

// Runs stage k over its block into dst: output o is phase (o d) mod u of
// the filter over the window ending at input (o d) / u. The outputs o0,
// o0 + u, o0 + 2 u ... share their phase and their windows lie d apart:
// filter_products takes them side by side.
void run_stage(stage &sg, float *dst)
{
    int64_t n = sg.size * sg.up / sg.down, h = sg.history_len;
    auto gain = static_cast<float>(sg.up);
    for (int64_t o0 = 0; o0 < sg.up && o0 < n; o0++) {
        int64_t m = o0 * sg.down, p = m % sg.up, t = m / sg.up;
        int64_t count = (n - o0 + sg.up - 1) / sg.up;
        filter_products(sg.filter + p * h, sg.window + t + 1, sg.down, h, count, gain, dst + o0,
                        sg.up);
    }
    memmove(sg.window, sg.window + sg.size, static_cast<size_t>(h) * sizeof(float));
}

// One block through all stages; returns the outputs left after the delay.
size_t convert_block(stage_chain &chain, const audio_sample *in, audio_sample *out)
{
    stage &first = chain.stages[0];
    float *window = first.window + first.history_len;
    for (int64_t i = 0; i < chain.in_block; i++)
        window[i] = static_cast<float>(in[i]) * (1 / SCALE);
    for (int k = 0; k < chain.stage_count; k++) {
        bool last = k + 1 == chain.stage_count;
        stage &next = chain.stages[last ? k : k + 1];
        run_stage(chain.stages[k], last ? chain.output : next.window + next.history_len);
    }
    int64_t skip = chain.skip_left < chain.out_block ? chain.skip_left : chain.out_block;
    chain.skip_left -= skip;
    for (int64_t i = skip; i < chain.out_block; i++)
        out[i - skip] = to_sample(static_cast<double>(chain.output[i]) * SCALE);
    return static_cast<size_t>(chain.out_block - skip);
}

// The worker's chunks: whole blocks, one after the other (the input's end
// is padded to a whole block).
size_t convert_blocks(void *owner, const audio_sample *in, size_t n, audio_sample *out)
{
    stage_chain &chain = *static_cast<stage_chain *>(owner);
    size_t produced = 0;
    for (size_t done = 0; done < n; done += static_cast<size_t>(chain.in_block))
        produced += convert_block(chain, in + done, out + produced);
    return produced;
}

// Output due for the input so far: ceil(taken L / M).
uint64_t due(const polyphase_state &st)
{
    unsigned __int128 total = static_cast<unsigned __int128>(st.taken) * st.up_total;
    return static_cast<uint64_t>((total + st.down_total - 1) / st.down_total);
}

// Zeros after the input that complete the blocks whose outputs cover the
// delay and everything due.
uint64_t zeros_after_input(const polyphase_state &st)
{
    uint64_t d = due(st);
    if (d == 0)
        return 0;
    auto in_block = static_cast<uint64_t>(st.chain->in_block);
    auto out_block = static_cast<uint64_t>(st.chain->out_block);
    uint64_t blocks = (d + static_cast<uint64_t>(st.skip_total) + out_block - 1) / out_block;
    return blocks * in_block - st.taken;
}

int polyphase_flow(effect_instance *e, const audio_sample *ibuf, audio_sample *obuf, size_t *isamp,
                   size_t *osamp)
{
    polyphase_state &st = private_area<polyphase_state>(e);
    chunk_pipeline_flow(st.pipe, ibuf, isamp, obuf, osamp);
    st.taken += *isamp;
    return STATUS_SUCCESS;
}

// Completes the last block with zeros, adds the blocks the delay needs and
// hands out the output due: ceil(taken L / M) samples in all.
int polyphase_drain(effect_instance *e, audio_sample *obuf, size_t *osamp)
{
    polyphase_state &st = private_area<polyphase_state>(e);
    if (!chunk_pipeline_ended(st.pipe))
        chunk_pipeline_end_input(st.pipe, zeros_after_input(st), due(st));
    return chunk_pipeline_drain(st.pipe, obuf, osamp) ? STATUS_EOF : STATUS_SUCCESS;
}

int polyphase_stop(effect_instance *e)
{
    release(private_area<polyphase_state>(e));
    return STATUS_SUCCESS;
}

} // namespace

extern const effect_handler polyphase_effect = {
    .name = "polyphase",
    .usage = polyphase_usage,
    .flags = EFFECT_RATE,
    .getopts = polyphase_getopts,
    .start = polyphase_start,
    .flow = polyphase_flow,
    .drain = polyphase_drain,
    .stop = polyphase_stop,
};
