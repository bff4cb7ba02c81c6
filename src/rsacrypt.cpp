/*
 * Signs and verifies RSA-PSS over a SHA-1 digest with LibTomCrypt, makes, imports and exports
 * keys, and reads and writes whole files. Each crypt routine first calls cryptInit, whose
 * call_once runs initOnce to register the PRNG and SHA-1, select LibTomMath and store their
 * indices. RsaKey's prepare resets the record before the library fills it, and markSet follows
 * only success; routines that need a key check isSet. Library status codes become crypt_exception
 * through cryptCheck.
 */
#include "rsacrypt.h"

// Debian's LibTomCrypt exports the LibTomMath descriptor only when this is set.
#define LTM_DESC
#include <tomcrypt.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace {

// Table indices of SHA-1 and the PRNG, -1 until initOnce has run.
int g_HashIndex = -1;
int g_PrngIndex = -1;
std::once_flag g_InitFlag;

constexpr int SALT_LENGTH = 8;
constexpr unsigned long KEY_BUFFER_SIZE = 2048;
constexpr unsigned long SHA1_SIZE = 20;

void initOnce()
{
    if (register_prng(&sprng_desc) == -1)
        throw crypt_exception("Error registering sha1");
    // Debian's LibTomCrypt has no TomsFastMath glue; LibTomMath gives the same results.
    ltc_mp = ltm_desc;
    if (register_hash(&sha1_desc) == -1)
        throw crypt_exception("Error registering sha1");
    g_HashIndex = find_hash("sha1");
    g_PrngIndex = find_prng("sprng");
}

// LibTomCrypt aborts the process on a null buffer, even with length 0; empty inputs (an empty
// file, an empty .sig) point here instead and fail or hash as empty data.
const unsigned char* nonNull(const unsigned char* p)
{
    // Static, so the returned pointer stays valid after the call.
    static const unsigned char empty = 0;
    return p ? p : &empty;
}

void sha1(const unsigned char* data, unsigned long length, unsigned char digest[SHA1_SIZE])
{
    data = nonNull(data);
    hash_state state;
    cryptCheck(sha1_init(&state), "sha1_init");
    cryptCheck(sha1_process(&state, data, length), "sha1_process");
    cryptCheck(sha1_done(&state, digest), "sha1_done");
}

struct FileCloser
{
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

FilePtr openForWriting(const std::string& path)
{
    FilePtr f(std::fopen(path.c_str(), "wb"));
    if (!f)
        throw crypt_exception("Cannot open file for writing: " + path);
    return f;
}

void writeAll(FilePtr f, const std::string& path, const unsigned char* bytes, size_t length)
{
    // With length 0 fwrite is not called, so bytes may be null.
    const bool written = length == 0 || std::fwrite(bytes, 1, length, f.get()) == length;
    // fclose flushes: a full disk shows up here, not in fwrite.
    const bool closed = std::fclose(f.release()) == 0;
    if (!written || !closed)
        throw crypt_exception("Cannot write file: " + path);
}

}  // namespace

RsaKey::RsaKey()
    : m_Key(new rsa_key())
    , m_Set(false)
{
}

RsaKey::~RsaKey()
{
    // Only a filled record has inner numbers to free; the rsa_key allocation itself is always
    // deleted.
    if (m_Set)
        rsa_free(m_Key);
    delete m_Key;
}

rsa_key* RsaKey::prepare()
{
    if (m_Set)
        rsa_free(m_Key);
    // Cleared before the library call, so a failing import or generation leaves the key unset and
    // the destructor skips rsa_free.
    m_Set = false;
    *m_Key = rsa_key();
    return m_Key;
}

void cryptInit()
{
    std::call_once(g_InitFlag, initOnce);
}

void cryptCheck(int status, const char* operation)
{
    if (status != CRYPT_OK)
        throw crypt_exception(std::string(operation) + ": " + error_to_string(status));
}

void rsaImportKey(RsaKey& key, const unsigned char* bytes, unsigned long length)
{
    cryptInit();
    rsa_key* record = key.prepare();
    // The library aborts the process on empty input instead of returning an error.
    if (length == 0)
        cryptCheck(CRYPT_INVALID_PACKET, "rsa_import");
    cryptCheck(rsa_import(nonNull(bytes), length, record), "rsa_import");
    key.markSet();
}

bool rsaVerifySha1Pss(RsaKey& key, const unsigned char* data, unsigned long dataLength, const unsigned char* signature,
                      unsigned long signatureLength)
{
    cryptInit();
    if (!key.isSet())
        throw crypt_exception("rsa_verify_hash: no key");
    unsigned char digest[SHA1_SIZE];
    sha1(data, dataLength, digest);
    int valid = 0;
    // A non-OK status throws; only OK with valid set to 1 counts as a match.
    cryptCheck(rsa_verify_hash_ex(nonNull(signature), signatureLength, digest, SHA1_SIZE, LTC_PKCS_1_PSS, g_HashIndex,
                                  SALT_LENGTH, &valid, key.get()),
               "rsa_verify_hash");
    return valid == 1;
}

void rsaSignSha1Pss(RsaKey& key, const unsigned char* data, unsigned long dataLength, unsigned char* out,
                    unsigned long* outLength)
{
    cryptInit();
    if (!key.isSet())
        throw crypt_exception("rsa_sign_hash: no key");
    unsigned char digest[SHA1_SIZE];
    sha1(data, dataLength, digest);
    // No PRNG state is passed, only the index of the registered sprng.
    cryptCheck(rsa_sign_hash_ex(digest, SHA1_SIZE, out, outLength, LTC_PKCS_1_PSS, nullptr, g_PrngIndex, g_HashIndex,
                                SALT_LENGTH, key.get()),
               "rsa_sign_hash");
}

void rsaMakeKey(RsaKey& key)
{
    cryptInit();
    // The size is in bytes: 128 × 8 = 1024 bits.
    cryptCheck(rsa_make_key(nullptr, g_PrngIndex, 128, 65537, key.prepare()), "rsa_make_key");
    key.markSet();
}

void rsaExportKeyToFile(RsaKey& key, RsaKeyType type, const std::string& path)
{
    cryptInit();
    if (!key.isSet())
        throw crypt_exception("rsa_export: no key");
    unsigned char buffer[KEY_BUFFER_SIZE];
    // In: the buffer's capacity; out: the bytes rsa_export wrote.
    unsigned long length = KEY_BUFFER_SIZE;
    cryptCheck(rsa_export(buffer, &length, type == RsaKeyType::Private ? PK_PRIVATE : PK_PUBLIC, key.get()),
               "rsa_export");
    writeAll(openForWriting(path), path, buffer, length);
}

void rsaImportKeyFromFile(RsaKey& key, const std::string& path)
{
    unsigned char buffer[KEY_BUFFER_SIZE];
    size_t length = 0;
    if (FilePtr f{std::fopen(path.c_str(), "rb")})
        length = std::fread(buffer, 1, sizeof buffer, f.get());
    // A file that cannot be opened gives no bytes, and the import reports that.
    rsaImportKey(key, buffer, static_cast<unsigned long>(length));
}

std::vector<unsigned char> readFileBytes(const std::string& path)
{
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f)
        throw crypt_exception("Cannot open file for reading: " + path);
    std::vector<unsigned char> data;
    size_t length = 0;
    for (;;) {
        // Example, a 5000-byte file: reads of 2048, 2048 and 904; the short third one ends the
        // loop with length 5000. An exact multiple of 2048 needs one more read returning 0.
        data.resize(length + KEY_BUFFER_SIZE);
        const size_t n = std::fread(data.data() + length, 1, KEY_BUFFER_SIZE, f.get());
        length += n;
        if (n < KEY_BUFFER_SIZE)
            break;
    }
    // A short read means end of file or an error; ferror tells them apart.
    if (std::ferror(f.get()))
        throw crypt_exception("Cannot read file: " + path);
    data.resize(length);
    return data;
}

void writeFileBytes(const std::string& path, const unsigned char* bytes, size_t length)
{
    writeAll(openForWriting(path), path, bytes, length);
}
