#include "filepath/filepath.h"

#include <gtest/gtest.h>

namespace nimbra::filepath {
namespace {

TEST(Clean, RemovesRedundantElements) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},          {"/", "/"},        {"//a//b/", "/a/b"},   {"/a/./b/../c", "/a/c"},
        {"/../a", "/a"},    {"a/../..", ".."}, {"./a/", "a"},         {"a/b/../../..", ".."},
        {"/a/b/c/../../..", "/"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

}  // namespace
}  // namespace nimbra::filepath
