#include "native/host/host_candidate.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "native/store/store_test_util.h"
#include "protocol/json.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;

void manifest(const std::string& dir, const std::function<void(protocol::Object&)>& edit = {}) {
    protocol::Object object{
        {"kind", std::string(kCandidateKind)},
        {"backend", std::string(kBackendWord)},
        {"mcp", protocol::Object{{"command", "nimbra"}, {"args", protocol::Array{"native"}}}},
    };
    if (edit) edit(object);
    test::writeFile(dir + "/native-v2.json", *protocol::Encode(protocol::Value(object)));
}

TEST(HostCandidate, TheKindNamesTheBackendWord) {
    EXPECT_EQ(kCandidateKind, "nimbra-native-" + std::string(kBackendWord) + "-local-candidate");
}

TEST(HostCandidate, AcceptsOnlyOurManifestAndARegularExecutable) {
    test::TempDir dir;
    test::writeFile(dir / "nimbra", "#!/bin/sh\n");
    manifest(dir.path());
    EXPECT_EQ(hostCandidate(dir.path()).value(), dir / "nimbra");

    const std::pair<const char*, std::function<void(protocol::Object&)>> cases[] = {
        {"two arguments", [](protocol::Object& m) { m["mcp"].object()["args"] = protocol::Array{"native", "x"}; }},
        {"no arguments", [](protocol::Object& m) { m["mcp"].object()["args"] = protocol::Array{}; }},
        {"command is a path", [](protocol::Object& m) { m["mcp"].object()["command"] = "bin/nimbra"; }},
        {"other kind", [](protocol::Object& m) { m["kind"] = "nimbra-native-go-local-candidate"; }},
        {"other backend", [](protocol::Object& m) { m["backend"] = "go"; }},
        {"no mcp", [](protocol::Object& m) { m.erase("mcp"); }},
    };
    for (const auto& [name, edit] : cases) {
        manifest(dir.path(), edit);
        auto r = hostCandidate(dir.path());
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(r.error().is("setup_package_invalid")) << name << ": " << r.error().text();
    }

    manifest(dir.path());
    fs::rename(dir / "nimbra", dir / "real");
    fs::create_symlink("real", dir / "nimbra");
    EXPECT_TRUE(hostCandidate(dir.path()).error().is("setup_package_invalid"));
    fs::remove(dir / "nimbra");
    EXPECT_TRUE(hostNotExist(hostCandidate(dir.path()).error()));
    fs::remove(dir / "native-v2.json");
    EXPECT_TRUE(hostCandidate(dir.path()).error().is("setup_package_invalid"));
}

}  // namespace
}  // namespace nimbra::native
