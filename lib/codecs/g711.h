// ITU-T G.711 u-law and A-law, as constant tables built at compile time by
// the reference coder's rules, and the byte bit-reversal table used by the
// "inversed" (bit-reversed) variants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace g711_detail
{

constexpr int16_t ulaw_decode(uint8_t code)
{
    unsigned u = static_cast<uint8_t>(~code);
    int t = static_cast<int>(((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

constexpr int16_t alaw_decode(uint8_t code)
{
    unsigned a = code ^ 0x55u;
    int t = static_cast<int>((a & 0x0F) << 4);
    int seg = static_cast<int>((a & 0x70) >> 4);
    if (seg == 0)
        t += 8;
    else
        t = (t + 0x108) << (seg - 1);
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

// The segment whose end is not below value; 8 when beyond the last.
constexpr int segment(int value, const int *ends)
{
    int seg = 0;
    while (seg < 8 && value > ends[seg])
        seg++;
    return seg;
}

// Code of the 14-bit value v (16-bit linear 4v).
constexpr uint8_t ulaw_encode(int v)
{
    constexpr int ends[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
    int mask = 0xFF;
    if (v < 0) {
        v = -v;
        mask = 0x7F;
    }
    if (v > 8159)
        v = 8159;
    v += 33;
    int seg = segment(v, ends);
    if (seg >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    return static_cast<uint8_t>(((seg << 4) | ((v >> (seg + 1)) & 0x0F)) ^ mask);
}

// Code of the 13-bit value v (16-bit linear 8v).
constexpr uint8_t alaw_encode(int v)
{
    constexpr int ends[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    int mask = 0xD5;
    if (v < 0) {
        mask = 0x55;
        v = -v - 1;
    }
    int seg = segment(v, ends);
    if (seg >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    int aval = seg << 4;
    aval |= (seg < 2 ? (v >> 1) : (v >> seg)) & 0x0F;
    return static_cast<uint8_t>(aval ^ mask);
}

constexpr uint8_t reverse_bits(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1u << i))
            r = static_cast<uint8_t>(r | (0x80u >> i));
    return r;
}

template <std::size_t N, class T, class F> constexpr std::array<T, N> make_table(F f, int first)
{
    std::array<T, N> table{};
    for (std::size_t i = 0; i < N; i++)
        table[i] = f(static_cast<int>(i) + first);
    return table;
}

} // namespace g711_detail

inline constexpr std::array<int16_t, 256> ulaw_to_linear = g711_detail::make_table<256, int16_t>(
    [](int c) { return g711_detail::ulaw_decode(static_cast<uint8_t>(c)); }, 0);

inline constexpr std::array<int16_t, 256> alaw_to_linear = g711_detail::make_table<256, int16_t>(
    [](int c) { return g711_detail::alaw_decode(static_cast<uint8_t>(c)); }, 0);

inline constexpr std::array<uint8_t, 16384> linear_to_ulaw_table =
    g711_detail::make_table<16384, uint8_t>(g711_detail::ulaw_encode, -8192);

inline constexpr std::array<uint8_t, 8192> linear_to_alaw_table =
    g711_detail::make_table<8192, uint8_t>(g711_detail::alaw_encode, -4096);

inline constexpr std::array<uint8_t, 256> bit_reverse = g711_detail::make_table<256, uint8_t>(
    [](int b) { return g711_detail::reverse_bits(static_cast<uint8_t>(b)); }, 0);

// Addressed from the middle entry: linear_to_ulaw[v] for v in -8192..8191,
// linear_to_alaw[v] for v in -4096..4095.
inline constexpr const uint8_t *linear_to_ulaw = linear_to_ulaw_table.data() + 8192;
inline constexpr const uint8_t *linear_to_alaw = linear_to_alaw_table.data() + 4096;
