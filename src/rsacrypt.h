#pragma once

#include "crypt_exception.h"

#include <cstddef>
#include <string>
#include <vector>

// RSA-PSS (SHA-1, salt 8) over LibTomCrypt. Every routine here makes sure cryptInit has run,
// so no caller can reach the library with its math descriptor unset (which aborts the process).

struct Rsa_key;
typedef struct Rsa_key rsa_key;

enum class RsaKeyType { Public, Private };

// Owns one imported or generated LibTomCrypt key and frees it on destruction.
class RsaKey
{
public:
    RsaKey();
    ~RsaKey();
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;

    rsa_key* get() { return m_Key; }
    const rsa_key* get() const { return m_Key; }
    bool isSet() const { return m_Set; }
    // Frees the current key (if any) and returns the record to fill; call markSet() once the
    // library has filled it.
    rsa_key* prepare();
    void markSet() { m_Set = true; }

private:
    rsa_key* m_Key;
    bool m_Set;
};

// Registers the PRNG and SHA-1 and selects the big-integer library; runs its body once per
// process, later calls return at once. Throws crypt_exception when a registration fails (and
// then tries again on the next call).
void cryptInit();

// Returns when status is CRYPT_OK, otherwise throws crypt_exception "<operation>: <library text>".
void cryptCheck(int status, const char* operation);

void rsaImportKey(RsaKey& key, const unsigned char* bytes, unsigned long length);
bool rsaVerifySha1Pss(RsaKey& key, const unsigned char* data, unsigned long dataLength, const unsigned char* signature,
                      unsigned long signatureLength);
// outLength: the buffer's size going in, the signature's length coming out.
void rsaSignSha1Pss(RsaKey& key, const unsigned char* data, unsigned long dataLength, unsigned char* out,
                    unsigned long* outLength);
// A new 1024-bit key pair, public exponent 65537.
void rsaMakeKey(RsaKey& key);
void rsaExportKeyToFile(RsaKey& key, RsaKeyType type, const std::string& path);
void rsaImportKeyFromFile(RsaKey& key, const std::string& path);

// Whole-file helpers of the key and signature tools.
std::vector<unsigned char> readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const unsigned char* bytes, size_t length);
