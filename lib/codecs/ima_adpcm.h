// IMA (DVI) ADPCM, 4 bits per sample, in the block layout of WAV format tag
// 0x11: per channel a plain first sample and a step index, then groups of
// four bytes (eight codes, low nibble first) for each channel in turn. The
// encoder searches around the previous block's step index for the index
// that codes each block best.
#pragma once

#include <cstdint>

constexpr int IMA_STEP_COUNT = 89;

extern const int16_t ima_step_table[IMA_STEP_COUNT];
// Next step index for each step index and code magnitude (0 to 7).
extern uint8_t ima_state_table[IMA_STEP_COUNT][8];

// Fills ima_state_table; cheap, and safe to call more than once.
void ima_adpcm_init_state_table();

// Decodes one block into channels * samples_per_channel interleaved
// samples. The block must hold ima_adpcm_bytes_per_block(channels,
// samples_per_channel) bytes.
void ima_adpcm_block_decode(int channels, const uint8_t *block, int16_t *out,
                            uint32_t samples_per_channel);

// Encodes one block; step_indexes holds one index per channel, kept by the
// caller from block to block. radius bounds the search (0: none).
void ima_adpcm_block_encode(int channels, const int16_t *in, uint32_t samples_per_channel,
                            int32_t *step_indexes, uint8_t *block, int radius);

// The same for channels first .. first + count - 1 alone: their headers and
// codes go to their places in the block, the other channels' bytes are left
// as they are, so that the channels of a block may be coded apart (on
// different threads) into the bytes of ima_adpcm_block_encode.
void ima_adpcm_encode_channels(int channels, int first, int count, const int16_t *in,
                               uint32_t samples_per_channel, int32_t *step_indexes, uint8_t *block,
                               int radius);

// The search split in three. A trial depends only on its starting index,
// so the trials of a channel's blocks from every step index can run ahead,
// side by side (on different threads): ima_adpcm_channel_trials. The
// search from the index the block before ended with then only looks their
// errors up, block after block: ima_adpcm_choose_index, whose choice's
// trial gives the next block's start. The coding from the chosen indexes,
// ima_adpcm_encode_lanes, runs side by side again. The bytes are those of
// ima_adpcm_encode_channels.
struct ima_trials {
    int32_t errors[IMA_STEP_COUNT];
    uint8_t ends[IMA_STEP_COUNT]; // the index after the last code
};

// Whether the trials from every index cost little more than a search (the
// vector level has the wide kernel).
bool ima_adpcm_trials_ahead_pay();
void ima_adpcm_channel_trials(int channels, int ch, const int16_t *in, uint32_t samples_per_channel,
                              ima_trials *trials);
int ima_adpcm_choose_index(const ima_trials &trials, int32_t start, int radius);
// One channel of one block to code from a chosen index.
struct ima_lane {
    const int16_t *in; // the block's interleaved frames
    int ch;
    int index;
    uint8_t *block;
};

constexpr int IMA_CODING_LANES = 32;

// Codes `count` (at most IMA_CODING_LANES) channels of blocks, each from
// its index: with AVX-512 side by side, one to a lane of one register.
void ima_adpcm_encode_lanes(int channels, uint32_t samples_per_channel, const ima_lane *lanes,
                            int count);

// Frames in data_length bytes of whole blocks and one partial block. With
// data_length 0 and samples_per_block 0: the frames one block holds.
uint32_t ima_adpcm_samples_in(uint32_t data_length, uint32_t channels, uint32_t block_size,
                              uint32_t samples_per_block);

uint32_t ima_adpcm_bytes_per_block(uint32_t channels, uint32_t samples_per_block);
