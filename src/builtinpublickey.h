#pragma once

#include <cstddef>

// The RSA public key that signs product inis: a PKCS #1 RSAPublicKey in DER at the start of
// the array, zeros behind it. The DER decoder reads the key from the start and stops there.
// Which key goes in is a build setting (UPDATE_PUBLIC_KEY_DER).
constexpr size_t BUILTIN_PUBLIC_KEY_SIZE = 2048;
extern const unsigned char BUILTIN_PUBLIC_KEY[BUILTIN_PUBLIC_KEY_SIZE];
// Length of the DER encoding at the start of BUILTIN_PUBLIC_KEY.
extern const size_t BUILTIN_PUBLIC_KEY_DER_LENGTH;
