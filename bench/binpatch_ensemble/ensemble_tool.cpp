// Command-line front of the engine's two entry points and of the tests' patch writer, so that
// the benchmark script can time each one as its own process (time and peak RSS per run).
//   ensemble_tool make-patch OLD NEW PATCH   whole-file element when both are executables
//   ensemble_tool apply OLD PATCH NEW
//   ensemble_tool compress IN OUT plain|preprocess
//   ensemble_tool unpack IN OUT
#include "ensemble.h"
#include "ensemblewriter.h"
#include "preprocessedlzma.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

bool readAll(const char* path, ensembletest::Bytes* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

int usage()
{
    std::fprintf(stderr, "usage: ensemble_tool make-patch|apply|compress|unpack ...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    if (command == "make-patch" && argc == 5) {
        ensembletest::Bytes oldFile, newFile;
        if (!readAll(argv[2], &oldFile) || !readAll(argv[3], &newFile))
            return 1;
        const auto elements = ensembletest::wholeFileElements(oldFile, newFile);
        std::string error;
        const ensembletest::Bytes patch = ensembletest::makeEnsemblePatch(oldFile, newFile, elements, &error);
        if (patch.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        std::ofstream out(argv[4], std::ios::binary);
        out.write(reinterpret_cast<const char*>(patch.data()), std::streamsize(patch.size()));
        std::printf("elements %zu\n", elements.size());
        return out ? 0 : 1;
    }
    if (command == "apply" && argc == 5) {
        const int status = binpatch::ApplyEnsembleFiles(argv[2], argv[3], argv[4]);
        if (status != binpatch::STATUS_OK)
            std::fprintf(stderr, "status %d\n", status);
        return status == binpatch::STATUS_OK ? 0 : 1;
    }
    if (command == "compress" && argc == 5)
        return binpatch::CompressPreprocessedLzma(argv[2], argv[3], std::strcmp(argv[4], "preprocess") == 0) ? 0 : 1;
    if (command == "unpack" && argc == 4)
        return binpatch::UnpackPreprocessedLzma(argv[2], argv[3]) ? 0 : 1;
    return usage();
}
