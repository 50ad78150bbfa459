// The G.721 / G.723 decoder is one algorithm with three sets of tables.
// Block names in the comments (ADDA, FLOAT A, UPA2, ...) are those of the
// recommendations' functional description, so the code can be checked
// against it step by step.
#include "g72x.h"

#include <cstdlib>

namespace
{

struct g72x_tables {
    int code_bits;
    const int16_t *dqln; // log2 of the quantised difference, per code, in 1/128
    const int32_t *wi;   // scale factor multiplier, per code, in 1/512
    const int16_t *fi;   // speed-control function, per code
};

// 32 kbit/s (G.721).
const int16_t g721_dqln[16] = {-2048, 4,   135, 213, 273, 323, 373, 425,
                               425,   373, 323, 273, 213, 135, 4,   -2048};
const int32_t g721_wi[16] = {-384,  576,   1312, 2048, 3584, 6336, 11360, 35904,
                             35904, 11360, 6336, 3584, 2048, 1312, 576,   -384};
const int16_t g721_fi[16] = {0,     0,     0,     0x200, 0x200, 0x200, 0x600, 0xE00,
                             0xE00, 0x600, 0x200, 0x200, 0x200, 0,     0,     0};

// 24 kbit/s (G.723).
const int16_t g723_24_dqln[8] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
const int32_t g723_24_wi[8] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
const int16_t g723_24_fi[8] = {0, 0x200, 0x400, 0xE00, 0xE00, 0x400, 0x200, 0};

// 40 kbit/s (G.723).
const int16_t g723_40_dqln[32] = {-2048, -66, 28,  104, 169, 224, 274, 318, 358, 395,  429,
                                  459,   488, 514, 539, 566, 566, 539, 514, 488, 459,  429,
                                  395,   358, 318, 274, 224, 169, 104, 28,  -66, -2048};
const int32_t g723_40_wi[32] = {448,   448,   768,   1248,  1280,  1312,  1856,  3200,
                                4512,  5728,  7008,  8960,  11456, 14080, 16928, 22272,
                                22272, 16928, 14080, 11456, 8960,  7008,  5728,  4512,
                                3200,  1856,  1312,  1280,  1248,  768,   448,   448};
const int16_t g723_40_fi[32] = {0,     0,     0,     0,     0,     0x200, 0x200, 0x200,
                                0x200, 0x200, 0x400, 0x600, 0x800, 0xA00, 0xC00, 0xC00,
                                0xC00, 0xC00, 0xA00, 0x800, 0x600, 0x400, 0x200, 0x200,
                                0x200, 0x200, 0x200, 0,     0,     0,     0,     0};

const g72x_tables g721_tables = {4, g721_dqln, g721_wi, g721_fi};
const g72x_tables g723_24_tables = {3, g723_24_dqln, g723_24_wi, g723_24_fi};
const g72x_tables g723_40_tables = {5, g723_40_dqln, g723_40_wi, g723_40_fi};

// Number of significant bits of a non-negative value, at most 15: the
// exponent of the recommendations' floating format.
inline int exponent_of(int value)
{
    if (value <= 0)
        return 0;
    int bits = 32 - __builtin_clz(static_cast<unsigned>(value));
    return bits < 15 ? bits : 15;
}

// A magnitude in the floating format: 4-bit exponent, 6-bit mantissa, and
// the sign as a subtracted 0x400 (which keeps exponent and mantissa bits).
inline int16_t to_floating(int magnitude, bool negative)
{
    int exp = exponent_of(magnitude);
    int value = magnitude == 0 ? 0x20 : (exp << 6) + ((magnitude << 6) >> exp);
    return static_cast<int16_t>(negative ? value - 0x400 : value);
}

// FMULT: a predictor coefficient times a floating-format value, with the
// 6-bit mantissa product of the recommendations. Written without branches
// on the data (the exponents swing from sample to sample): the product's
// shift by its exponent, left or right, is one right shift of the mantissa
// first moved up by the largest right shift there can be (19).
inline int coefficient_product(int an, int srn)
{
    int anmag = an > 0 ? an : ((-an) & 0x1FFF);
    int anexp = exponent_of(anmag);
    int anmant = anmag == 0 ? 32 : (anmag << 6) >> anexp;
    int wanexp = anexp + ((srn >> 6) & 0xF) - 19;
    uint64_t wanmant = static_cast<uint64_t>((anmant * (srn & 0x3F) + 0x30) >> 4);
    int product = static_cast<int>(((wanmant << 19) >> (19 - wanexp)) & 0x7FFF);
    return (an ^ srn) < 0 ? -product : product;
}

// Sixfold zero predictor (the partial estimate, doubled).
inline int zero_prediction(const g72x_state *st)
{
    int sum = 0;
    for (int i = 0; i < 6; i++)
        sum += coefficient_product(st->b[i] >> 2, st->dq[i]);
    return sum;
}

inline int pole_prediction(const g72x_state *st)
{
    return coefficient_product(st->a[1] >> 2, st->sr[1]) +
           coefficient_product(st->a[0] >> 2, st->sr[0]);
}

// MIX: the quantiser scale factor between its fast and slow parts.
inline int step_size(const g72x_state *st)
{
    if (st->ap >= 256)
        return st->yu;
    int y = st->yl >> 6;
    int dif = st->yu - y;
    int al = st->ap >> 2;
    if (dif > 0)
        y += (dif * al) >> 6;
    else if (dif < 0)
        y += (dif * al + 0x3F) >> 6;
    return y;
}

// ADDA and ANTILOG: the quantised difference, as a magnitude with 0x8000
// subtracted when negative.
inline int reconstruct_difference(bool negative, int dqln, int y)
{
    int dql = dqln + (y >> 2);
    if (dql < 0)
        return negative ? -0x8000 : 0;
    int dex = (dql >> 7) & 15;
    int dqt = 128 + (dql & 127);
    int dq = (dqt << 7) >> (14 - dex);
    return negative ? dq - 0x8000 : dq;
}

// Pole coefficient a2 (UPA2 with LIMC), given the new and old signs.
int adapt_a2(const g72x_state *st, int pk0, int dqsez)
{
    int a2p = st->a[1] - (st->a[1] >> 7);
    if (dqsez == 0)
        return a2p;
    int pks1 = pk0 ^ st->pk[0];
    int fa1 = pks1 ? st->a[0] : -st->a[0];
    if (fa1 < -8191)
        a2p -= 0x100;
    else if (fa1 > 8191)
        a2p += 0xFF;
    else
        a2p += fa1 >> 5;
    if (pk0 ^ st->pk[1]) {
        if (a2p <= -12160)
            return -12288;
        if (a2p >= 12416)
            return 12288;
        return a2p - 0x80;
    }
    if (a2p <= -12416)
        return -12288;
    if (a2p >= 12160)
        return 12288;
    return a2p + 0x80;
}

// Predictor coefficient adaptation (UPA1, UPA2, UPB, LIMC, LIMD). Returns
// the new a2 the tone detector looks at.
int adapt_predictors(g72x_state *st, int code_bits, int dq, int dqsez, int pk0)
{
    int a2p = adapt_a2(st, pk0, dqsez);
    int pks1 = pk0 ^ st->pk[0];
    st->a[1] = static_cast<int16_t>(a2p);

    int a1 = st->a[0] - (st->a[0] >> 8);
    if (dqsez != 0)
        a1 += pks1 == 0 ? 192 : -192;
    int a1ul = 15360 - a2p;
    if (a1 < -a1ul)
        a1 = -a1ul;
    else if (a1 > a1ul)
        a1 = a1ul;
    st->a[0] = static_cast<int16_t>(a1);

    // 40 kbit/s leaks its zero coefficients more slowly.
    int leak = code_bits == 5 ? 9 : 8;
    for (int i = 0; i < 6; i++) {
        int b = st->b[i] - (st->b[i] >> leak);
        if (dq & 0x7FFF)
            b += (dq ^ st->dq[i]) >= 0 ? 128 : -128;
        st->b[i] = static_cast<int16_t>(b);
    }
    return a2p;
}

// Delay lines of the difference and the reconstructed signal (FLOAT A,
// FLOAT B).
void shift_delay_lines(g72x_state *st, int dq, int sr)
{
    for (int i = 5; i > 0; i--)
        st->dq[i] = st->dq[i - 1];
    st->dq[0] = to_floating(dq & 0x7FFF, dq < 0);

    st->sr[1] = st->sr[0];
    if (sr > -32768)
        st->sr[0] = to_floating(sr < 0 ? -sr : sr, sr < 0);
    else
        st->sr[0] = to_floating(0, true);
}

// The state update after each sample: scale factors, predictors, delay
// lines, tone detection and speed control.
void update(g72x_state *st, int code_bits, int y, int wi, int fi, int dq, int sr, int dqsez)
{
    int pk0 = dqsez < 0 ? 1 : 0;
    int mag = dq & 0x7FFF;

    // TRANS: a large difference while the tone detector is set means data.
    int ylint = st->yl >> 15;
    int ylfrac = (st->yl >> 10) & 0x1F;
    int thr1 = (32 + ylfrac) << ylint;
    int thr2 = ylint > 9 ? 31 << 10 : thr1;
    int dqthr = (thr2 + (thr2 >> 1)) >> 1;
    bool transition = st->td != 0 && mag > dqthr;

    // FUNCTW, FILTD, LIMB: fast scale factor; FILTE: slow scale factor.
    int yu = y + ((wi - y) >> 5);
    if (yu < 544)
        yu = 544;
    else if (yu > 5120)
        yu = 5120;
    st->yu = static_cast<int16_t>(yu);
    st->yl += st->yu + ((-st->yl) >> 6);

    int a2p = 0;
    if (transition) {
        st->a[0] = st->a[1] = 0;
        for (int16_t &b : st->b)
            b = 0;
    } else {
        a2p = adapt_predictors(st, code_bits, dq, dqsez, pk0);
    }

    shift_delay_lines(st, dq, sr);
    st->pk[1] = st->pk[0];
    st->pk[0] = static_cast<int16_t>(pk0);

    // TONE
    st->td = !transition && a2p < -11776 ? 1 : 0;

    // FILTA, FILTB, SUBTC: adaptation speed control.
    st->dms = static_cast<int16_t>(st->dms + ((fi - st->dms) >> 5));
    st->dml = static_cast<int16_t>(st->dml + (((fi << 2) - st->dml) >> 7));
    if (transition)
        st->ap = 256;
    else if (y < 1536 || st->td == 1 || abs((st->dms << 2) - st->dml) >= (st->dml >> 3))
        st->ap = static_cast<int16_t>(st->ap + ((0x200 - st->ap) >> 4));
    else
        st->ap = static_cast<int16_t>(st->ap + ((-st->ap) >> 4));
}

// The reference keeps the predictor sums, the estimate and the
// reconstructed signal in 16-bit words: a loud signal overflows them, and
// they wrap modulo 2^16 exactly as its adders do.
inline int wrap16(int value)
{
    return static_cast<int16_t>(static_cast<uint16_t>(value));
}

int16_t decode(int code, g72x_state *st, const g72x_tables &t)
{
    code &= (1 << t.code_bits) - 1;
    int sezi = wrap16(zero_prediction(st));
    int sez = sezi >> 1;
    int se = wrap16(sezi + pole_prediction(st)) >> 1;
    int y = step_size(st);
    bool negative = (code >> (t.code_bits - 1)) & 1;
    int dq = reconstruct_difference(negative, t.dqln[code], y);
    int sr = wrap16(dq < 0 ? se - (dq & 0x7FFF) : se + dq);
    int dqsez = wrap16(sr - se + sez);
    update(st, t.code_bits, y, t.wi[code], t.fi[code], dq, sr, dqsez);
    return static_cast<int16_t>(sr * 4);
}

} // namespace

void g72x_state_init(g72x_state *state)
{
    *state = {};
    state->yl = 34816;
    state->yu = 544;
    for (int16_t &dq : state->dq)
        dq = 32;
    state->sr[0] = state->sr[1] = 32;
}

int16_t g721_decode(int code, g72x_state *state)
{
    return decode(code, state, g721_tables);
}
int16_t g723_24_decode(int code, g72x_state *state)
{
    return decode(code, state, g723_24_tables);
}
int16_t g723_40_decode(int code, g72x_state *state)
{
    return decode(code, state, g723_40_tables);
}
