// Test support for the installation steps: a private HOME, and a generator of
// release packages with node dependencies above them, client roots and
// installation records.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identityformat/sign.h"
#include "native/host/host_configuration.h"
#include "native/host/host_files.h"
#include "native/store/store_test_util.h"
#include "protocol/json.h"

namespace nimbra::native::test {

// Every installation test runs with HOME and the XDG directories in a
// private temporary directory, restored afterwards.
class InstallationTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kVariables) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            std::string dir = home_ / name;
            std::filesystem::create_directories(dir);
            ::setenv(name, dir.c_str(), 1);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    static constexpr const char* kVariables[] = {"HOME",          "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                                 "XDG_CACHE_HOME", "XDG_STATE_HOME",  "XDG_RUNTIME_DIR"};
    TempDir home_;
    std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string sha256Hex(std::string_view bytes) { return identityformat::Digest(bytes); }

inline void chmodPath(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// A directory with mode 0755 whatever the umask, parents included.
inline void makeDirectory(const std::string& path) {
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0755);
}

inline void writeFileMode(const std::string& path, std::string_view content, mode_t mode = 0644) {
    writeFile(path, content);
    ::chmod(path.c_str(), mode);
}

inline std::string packageJSON(const std::string& name, const std::string& version,
                               const std::map<std::string, std::string>& dependencies = {},
                               const std::map<std::string, std::string>& optional = {},
                               const protocol::Object& extra = {}) {
    protocol::Object object = extra;
    object["name"] = name;
    object["version"] = version;
    if (!dependencies.empty()) {
        protocol::Object deps;
        for (const auto& [k, v] : dependencies) deps[k] = v;
        object["dependencies"] = std::move(deps);
    }
    if (!optional.empty()) {
        protocol::Object deps;
        for (const auto& [k, v] : optional) deps[k] = v;
        object["optionalDependencies"] = std::move(deps);
    }
    return *protocol::Encode(protocol::Value(std::move(object)));
}

// A node package name@version in base/node_modules, its directories 0755.
inline std::string nodePackage(const std::string& base, const std::string& name, const std::string& version,
                               const std::map<std::string, std::string>& dependencies = {},
                               const std::map<std::string, std::string>& optional = {}) {
    std::string modules = base + "/node_modules";
    makeDirectory(modules);
    std::string dir = modules + "/" + name;
    makeDirectory(dir);
    if (name.front() == '@') ::chmod((modules + "/" + name.substr(0, name.find('/'))).c_str(), 0755);
    writeFile(dir + "/package.json", packageJSON(name, version, dependencies, optional));
    writeFile(dir + "/index.js", "export const name = '" + name + "@" + version + "';\n");
    return dir;
}

// Names unlikely to exist in any node_modules above the temporary directory.
inline const std::string kDepA = "nimbra-fixture-a";
inline const std::string kDepB = "nimbra-fixture-b";
inline const std::string kDepC = "nimbra-fixture-c";
inline const std::string kDepScoped = "@nimbra-fixture/scoped";

// One release package and the places an installation uses, all in a fresh
// temporary directory:
//   work/pkg                the release package
//   work/node_modules       its dependencies, found above the package
//   client/releases         the releases root, client/hosts the records
//   data                    the data directory
class ReleaseFixture {
public:
    ReleaseFixture() {
        makeDirectory(work());
        makeDirectory(package());
        std::filesystem::create_directories(client());
        std::filesystem::create_directories(data());
    }

    const std::string& root() const { return dir_.path(); }
    std::string work() const { return dir_ / "work"; }
    std::string package() const { return dir_ / "work/pkg"; }
    std::string client() const { return dir_ / "client"; }
    std::string releases() const { return dir_ / "client/releases"; }
    std::string hosts() const { return dir_ / "client/hosts"; }
    std::string data() const { return dir_ / "data"; }

    // The standard package: the executable, a skill, a hook script with a
    // package.json asking for a (which needs b and optionally a missing
    // package) and a scoped package (which optionally needs c), all found in
    // work/node_modules. Artifacts: the executable and the skill.
    void standard() {
        file("nimbra", "#!/bin/sh\nexit 0\n", 0755);
        file("skills/nimbra/SKILL.md", "# Nimbra\n");
        file("host-adapters/hook.mjs", "import '" + kDepA + "';\n");
        file("package.json", packageJSON("nimbra-release", "1.2.3", {{kDepA, "1.0.0"}, {kDepScoped, "2.0.0"}}, {},
                                         protocol::Object{{"type", "module"}, {"description", "release"}}));
        nodePackage(work(), kDepA, "1.0.0", {{kDepB, "^1.0.0"}}, {{"nimbra-fixture-absent", "1.0.0"}});
        nodePackage(work(), kDepB, "1.1.0");
        nodePackage(work(), kDepScoped, "2.0.0", {}, {{kDepC, "3.0.0"}});
        nodePackage(work(), kDepC, "3.0.0");
        artifacts_ = {"nimbra", "skills/nimbra/SKILL.md"};
        manifest();
    }

    // A file of the package with its mode; directories on the way get 0755.
    void file(const std::string& rel, std::string_view content, mode_t mode = 0644) {
        std::string path = package() + "/" + rel;
        makeDirectory(std::filesystem::path(path).parent_path().string());
        writeFileMode(path, content, mode);
    }

    // Writes native-v2.json with the digests of the artifacts as they are
    // now; edit changes the document before it is written.
    void manifest(const std::function<void(protocol::Object&)>& edit = {}) {
        protocol::Object artifacts;
        for (const auto& rel : artifacts_) artifacts[rel] = sha256Hex(readFile(package() + "/" + rel));
        protocol::Object object{
            {"kind", hostCandidateKind()},
            {"backend", std::string(kHostBackendWord)},
            {"mcp", protocol::Object{{"command", "nimbra"}, {"args", protocol::Array{"native"}}}},
            {"releaseId", "1.2.3"},
            {"target", protocol::Object{{"os", "linux"}, {"arch", "amd64"}}},
            {"artifacts", std::move(artifacts)},
        };
        if (edit) edit(object);
        writeFile(package() + "/" + std::string(kReleaseManifestFile), *protocol::Encode(protocol::Value(object)));
    }

    // An installation record of host naming a release directory.
    void record(const std::string& host, const std::string& releaseDirectory, int version = 1) const {
        std::filesystem::create_directories(hosts());
        protocol::Object object{{"version", version}, {"host", host}, {"releaseDirectory", releaseDirectory}};
        writeFile(hosts() + "/" + host + ".json", *protocol::Encode(protocol::Value(object)));
    }

    // The names in the releases root that begin with "release-".
    std::vector<std::string> releaseDirectories() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(releases(), ec))
            if (entry.path().filename().string().starts_with("release-")) names.push_back(entry.path().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    TempDir dir_;
    std::vector<std::string> artifacts_{"nimbra"};
};

// A copy of a directory tree as it is (links kept), for making candidates.
inline void copyTree(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy(from, to,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
}

}  // namespace nimbra::native::test
