// Sample counting shared by the block codecs: a data area holds whole
// blocks and perhaps one partial block at its end.
#pragma once

#include <cstdint>

// Frames in data_length bytes of blocks of block_size bytes holding
// samples_per_block frames each. partial(remainder) counts the frames of a
// partial last block (0 when too short for its header). With
// samples_per_block 0, the frames of one block of block_size bytes.
template <class PartialFrames>
uint32_t frames_in_blocks(uint32_t data_length, uint32_t block_size, uint32_t samples_per_block,
                          PartialFrames partial)
{
    if (block_size == 0)
        return 0;
    uint64_t count = 0;
    uint32_t remainder = block_size;
    if (samples_per_block != 0) {
        count = static_cast<uint64_t>(data_length / block_size) * samples_per_block;
        remainder = data_length % block_size;
    }
    uint64_t last = partial(static_cast<uint64_t>(remainder));
    if (samples_per_block != 0 && last > samples_per_block)
        last = samples_per_block;
    count += last;
    return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}
