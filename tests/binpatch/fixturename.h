#pragma once
// Test names for the tables over the clang-built fixtures: gtest takes letters, digits and '_'
// only, the fixtures are named like "elf32-arm-thumb".

#include "executablefixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

inline std::string fixtureTestName(std::string fixture)
{
    std::replace(fixture.begin(), fixture.end(), '-', '_');
    return fixture;
}

// The name generator for INSTANTIATE_TEST_SUITE_P over clangFixtures().
inline std::string fixtureName(const testing::TestParamInfo<exefixture::ClangFixture>& info)
{
    return fixtureTestName(info.param.name);
}
