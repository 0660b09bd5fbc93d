// The block cipher of the printer-definition database: XTEA with 32 cycles on 8-byte blocks, the
// block taken as two little-endian 32-bit words and the 128-bit key as four.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint32_t kXteaDelta = 0x9E3779B9;
constexpr int kXteaCycles = 32;

void XteaEncipher(std::uint32_t v[2], const std::uint32_t key[4]);
void XteaDecipher(std::uint32_t v[2], const std::uint32_t key[4]);

// One 8-byte block deciphered from `in` to `out`: A reads and writes the words byte by byte, B
// copies them as host words (both give the same result on the little-endian hosts the client
// runs on).
void DecipherBlockA(const unsigned char* in, unsigned char* out, const std::uint32_t key[4]);
void DecipherBlockB(const unsigned char* in, unsigned char* out, const std::uint32_t key[4]);
void EncipherBlock(const unsigned char* in, unsigned char* out, const std::uint32_t key[4]);

// The database's key, assembled for each use from two halves that are kept apart.
void BuildDatabaseKey(std::uint32_t key[4]);

// Deciphers `size` bytes with the database key; false (logged) when size is not a multiple of 8.
bool DecryptBlocks(std::size_t size, const unsigned char* in, unsigned char* out, bool byteWise);
// Enciphers with the database key, for packing a database; size must be a multiple of 8.
bool EncryptBlocks(std::size_t size, const unsigned char* in, unsigned char* out);
