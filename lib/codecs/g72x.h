// CCITT G.721 (32 kbit/s, 4-bit codes) and G.723 (24 kbit/s with 3-bit
// codes, 40 kbit/s with 5-bit codes) ADPCM decoders, following the
// recommendations' fixed-point algorithm bit for bit.
#pragma once

#include <cstdint>

// One decoder channel. Field names are the recommendations' variables.
struct g72x_state {
    int32_t yl;    // slow (locked) quantiser scale factor
    int16_t yu;    // fast (unlocked) quantiser scale factor
    int16_t dms;   // short-term average magnitude of the code
    int16_t dml;   // long-term average magnitude of the code
    int16_t ap;    // speed-control parameter
    int16_t a[2];  // pole predictor coefficients
    int16_t b[6];  // zero predictor coefficients
    int16_t pk[2]; // signs of the last partial signal estimates
    int16_t dq[6]; // last quantised differences, floating format
    int16_t sr[2]; // last reconstructed signals, floating format
    uint8_t td;    // tone detector flag
};

void g72x_state_init(g72x_state *state);

// Each decodes one code (only its low 4, 3 or 5 bits count) and returns
// the 14-bit reconstructed signal shifted left 2 as a 16-bit sample.
int16_t g721_decode(int code, g72x_state *state);
int16_t g723_24_decode(int code, g72x_state *state);
int16_t g723_40_decode(int code, g72x_state *state);
