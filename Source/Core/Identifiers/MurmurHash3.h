#pragma once
// The published MurmurHash3 functions, and the 32-bit one split into a block step that can run over
// several pieces and a final step, for hashing text that arrives in parts.

#include <cstddef>
#include <cstdint>

void MurmurHash3_x86_32(const void* data, std::size_t length, std::uint32_t seed, std::uint32_t* out);
void MurmurHash3_x86_128(const void* data, std::size_t length, std::uint32_t seed, void* out);
void MurmurHash3_x64_128(const void* data, std::size_t length, std::uint32_t seed, void* out);

// Block and tail steps of MurmurHash3_x86_32 over `data`, from `hash`, without the final mix. Pieces
// other than the last should be multiples of 4 bytes for the result to equal the one-shot hash.
void MurmurHash3_x86_32_build(const void* data, std::size_t length, std::uint32_t hash, std::uint32_t* out);
// The final step: xor with the total length, then the 32-bit finalisation mix.
void MurmurHash3_x86_32_finalize(std::size_t totalLength, std::uint32_t hash, std::uint32_t* out);
