#pragma once
// Old/new executable pairs for the ensemble and container tests: each clang fixture built twice
// from the same source, the second time with a small change. Built once per test program.

#include "executablefixtures.h"

#include "tempdir.h"

#include <map>
#include <string>
#include <utility>

namespace ensembletest {

struct FixturePair
{
    exefixture::Bytes oldImage, newImage;
    std::string error;  // empty when both were built
};

class FixturePairCache
{
public:
    static FixturePairCache& instance()
    {
        static FixturePairCache cache;
        return cache;
    }
    const FixturePair& get(const std::string& name)
    {
        auto it = m_pairs.find(name);
        if (it == m_pairs.end()) {
            FixturePair pair;
            const std::string oldDir = m_dir.file("old-" + name), newDir = m_dir.file("new-" + name);
            std::string mk = "mkdir -p '" + oldDir + "' '" + newDir + "'";
            if (std::system(mk.c_str()) != 0) {
                pair.error = "cannot make " + oldDir;
            } else if (!exefixture::buildClangFixture(name, oldDir, &pair.oldImage, &pair.error) ||
                       !exefixture::buildClangFixture(name, newDir, &pair.newImage, &pair.error, "-DFIXTURE_VARIANT")) {
                pair.oldImage.clear();
                pair.newImage.clear();
            }
            it = m_pairs.emplace(name, std::move(pair)).first;
        }
        return it->second;
    }

private:
    testsupport::TempDir m_dir;
    std::map<std::string, FixturePair> m_pairs;
};

}  // namespace ensembletest
