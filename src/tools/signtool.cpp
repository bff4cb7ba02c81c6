// Makes RSA key pairs and signs or verifies files the way the updater checks product inis:
//   update_signtool makekey <private.der> <public.der>
//   update_signtool sign <private.der> <file>      writes <file>.sig
//   update_signtool verify <public.der> <file>     checks <file>.sig; exit status 0 when valid
#include "rsacrypt.h"

#include <cstdio>
#include <cstring>

namespace {

// Exit status 2 is kept for wrong arguments, apart from 1 for an invalid signature and 3 for a
// crypt_exception.
int usage()
{
    std::fprintf(stderr,
                 "usage: update_signtool makekey <private.der> <public.der>\n"
                 "       update_signtool sign <private.der> <file>\n"
                 "       update_signtool verify <public.der> <file>\n");
    return 2;
}

int run(int argc, char** argv)
{
    // Each of the three commands takes exactly two arguments after its name, so argc must be 4.
    if (argc != 4)
        return usage();
    const std::string command = argv[1];
    if (command == "makekey") {
        RsaKey key;
        // One key pair is made and then written twice, its private half to the first file and its
        // public half to the second.
        rsaMakeKey(key);
        rsaExportKeyToFile(key, RsaKeyType::Private, argv[2]);
        rsaExportKeyToFile(key, RsaKeyType::Public, argv[3]);
        return 0;
    }
    if (command == "sign") {
        RsaKey key;
        rsaImportKeyFromFile(key, argv[2]);
        const std::vector<unsigned char> data = readFileBytes(argv[3]);
        unsigned char signature[1024];
        // length goes in as the buffer's capacity, and what is written to the .sig file is length
        // as the call leaves it.
        unsigned long length = sizeof signature;
        rsaSignSha1Pss(key, data.data(), data.size(), signature, &length);
        writeFileBytes(std::string(argv[3]) + ".sig", signature, length);
        return 0;
    }
    if (command == "verify") {
        RsaKey key;
        rsaImportKeyFromFile(key, argv[2]);
        const std::vector<unsigned char> data = readFileBytes(argv[3]);
        // The signature is read from the file's name with ".sig" appended, the name that sign
        // writes.
        const std::vector<unsigned char> signature = readFileBytes(std::string(argv[3]) + ".sig");
        const bool valid = rsaVerifySha1Pss(key, data.data(), data.size(), signature.data(), signature.size());
        std::printf("%s\n", valid ? "valid" : "invalid");
        return valid ? 0 : 1;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv)
{
    // A crypt_exception from any command ends up here, is printed to stderr and gives status 3;
    // other exceptions are not caught.
    try {
        return run(argc, argv);
    } catch (const crypt_exception& e) {
        std::fprintf(stderr, "update_signtool: %s\n", e.what());
        return 3;
    }
}
