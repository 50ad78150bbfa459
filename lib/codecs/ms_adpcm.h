// Microsoft ADPCM, 4 bits per sample, in the block layout of WAV format
// tag 2: per-channel predictor indexes, deltas and two plain samples, then
// interleaved codes, high nibble first. The decoder takes the file's
// coefficient pairs; the encoder always uses the seven standard pairs and
// searches for the pair and starting delta that code each block best.
#pragma once

#include <cstdint>

constexpr int MS_ADPCM_STANDARD_COEFS = 7;

extern const int32_t ms_adpcm_adapt[16];
// The standard pairs (coefficient 1, coefficient 2).
extern const int16_t ms_adpcm_coef[MS_ADPCM_STANDARD_COEFS][2];

// Decodes one block into channels * samples_per_channel interleaved
// samples. coefs holds coef_count pairs. The block must hold at least
// ms_adpcm_bytes_per_block(channels, samples_per_channel) bytes. Returns
// null, or a warning text for the caller to show when a predictor index was
// out of range.
const char *ms_adpcm_block_decode(int channels, int coef_count, const int16_t (*coefs)[2],
                                  const uint8_t *block, int16_t *out, uint32_t samples_per_channel);

// Encodes channels * samples_per_channel interleaved samples into one block
// of block_size bytes (at least ms_adpcm_bytes_per_block). deltas holds one
// delta per channel, kept by the caller from block to block.
void ms_adpcm_block_encode(int channels, const int16_t *in, uint32_t samples_per_channel,
                           int32_t *deltas, uint8_t *block, uint32_t block_size);

// The same for channels first .. first + count - 1 alone, into a block whose
// code area is zero where their codes go: their header fields and codes are
// set, the other channels' bytes are left as they are. Channels share the
// bytes of the code area, so channels coded apart (on different threads)
// go to blocks of their own, zeroed, and the blocks' bytes ORed together
// give the bytes of ms_adpcm_block_encode.
void ms_adpcm_encode_channels(int channels, int first, int count, const int16_t *in,
                              uint32_t samples_per_channel, int32_t *deltas, uint8_t *block);

// Frames in data_length bytes of whole blocks and one partial block. With
// data_length 0 and samples_per_block 0: the frames one block holds.
uint32_t ms_adpcm_samples_in(uint32_t data_length, uint32_t channels, uint32_t block_size,
                             uint32_t samples_per_block);

uint32_t ms_adpcm_bytes_per_block(uint32_t channels, uint32_t samples_per_block);
