#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace vorda::test {

/// Row names of case tables read as sentences; GoogleTest wants identifiers.
template <class Case> std::string caseName(const testing::TestParamInfo<Case>& info)
{
    std::string name;
    for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

} // namespace vorda::test
