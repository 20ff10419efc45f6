#include "filepath/filepath.h"

#include <tuple>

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

TEST(Join, CleansAndKeepsAbsoluteRightSidesBelow) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"", "", ""},        {"", "a/", "a"},          {"/a", "", "/a"},           {"/a", "b/../c", "/a/c"},
        {"/a", "/etc", "/a/etc"}, {"/a", "../..", "/"}, {"a", "../../b", "../b"},
    };
    for (const auto& [l, r, want] : cases) EXPECT_EQ(Join(l, r), want) << l << " + " << r;
}

TEST(DirBase, SplitTheLastElement) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"", ".", "."},        {"/", "/", "/"},        {"a", ".", "a"},
        {"/a/b/", "/a/b", "b"}, {"/a//b", "/a", "b"},  {"a/b/c", "a/b", "c"},
    };
    for (const auto& [in, dir, base] : cases) {
        EXPECT_EQ(Dir(in), dir) << in;
        EXPECT_EQ(Base(in), base) << in;
    }
}

TEST(Rel, ReachesTargetFromBase) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/a", "/a", "."},         {"/a", "/a/b/c", "b/c"},   {"/a/b", "/a/c", "../c"},
        {"/a/b", "/", "../.."},    {"/", "/x", "x"},          {"a", "a/b", "b"},
        {".", "a", "a"},           {"a/b", "c", "../../c"},   {"/a/./b/..", "/a/x/../y", "y"},
    };
    for (const auto& [base, target, want] : cases) {
        auto rel = Rel(base, target);
        ASSERT_TRUE(rel) << base << " -> " << target;
        EXPECT_EQ(*rel, want) << base << " -> " << target;
    }
    EXPECT_FALSE(Rel("/a", "a"));
    EXPECT_FALSE(Rel("a", "/a"));
    EXPECT_FALSE(Rel("..", "a"));
}

TEST(RelInside, RefusesClimbingAndAbsolutePaths) {
    for (const char* in : {".", "a", "..a", "a/../b", "a/.."}) EXPECT_TRUE(RelInside(in)) << in;
    for (const char* in : {"..", "../a", "/a"}) EXPECT_FALSE(RelInside(in)) << in;
}

}  // namespace
}  // namespace nimbra::filepath
