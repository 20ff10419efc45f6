// The guarded host file operations and the generated host texts: links,
// modes, exclusive creation, replacement only while unchanged, crash safety,
// the release package test, hostJSON, file URLs and the plugin modules.
#include "native/host/host_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "native/host/host_configuration.h"
#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;
using test::fileMode;
using test::readFile;
using test::TempDir;
using test::writeFile;

std::string code(const fault::Error& e) { return std::string(e.code()); }

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

timespec modified(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

TEST(HostFiles, LstatTestsRefuseLinksAndOtherKinds) {
    TempDir dir;
    writeFile(dir / "file", "x");
    fs::create_directory(dir / "dir");
    fs::create_symlink(dir / "file", dir / "file-link");
    fs::create_directory_symlink(dir / "dir", dir / "dir-link");
    ::mkfifo((dir / "fifo").c_str(), 0600);

    EXPECT_TRUE(hostFile(dir / "file"));
    for (std::string name : {"dir", "file-link", "fifo"}) {
        auto r = hostFile(dir / name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(code(r.error()), "setup_package_invalid") << name;
    }
    EXPECT_TRUE(hostDirectory(dir / "dir"));
    for (std::string name : {"file", "dir-link"}) {
        auto r = hostDirectory(dir / name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(code(r.error()), "setup_opencode_config_conflict") << name;
    }
    auto missing = hostFile(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(hostErrno(missing.error(), ENOENT));
    EXPECT_FALSE(missing.error().coded());
    EXPECT_TRUE(hostErrno(hostDirectory(dir / "missing").error(), ENOENT));
}

TEST(HostFiles, WriteNewCreatesPrivateFilesExclusively) {
    TempDir dir;
    const std::string path = dir / "a/b/c.json";
    ASSERT_TRUE(hostWriteNew(path, "one"));
    EXPECT_EQ(readFile(path), "one");
    EXPECT_EQ(fileMode(path), 0600);
    EXPECT_EQ(fileMode(dir / "a"), 0700);
    EXPECT_EQ(fileMode(dir / "a/b"), 0700);

    auto again = hostWriteNew(path, "two");
    ASSERT_FALSE(again);
    EXPECT_TRUE(hostErrno(again.error(), EEXIST));
    EXPECT_EQ(readFile(path), "one");

    // A dangling link under the name is never followed.
    fs::create_symlink(dir / "target", dir / "link");
    EXPECT_FALSE(hostWriteNew(dir / "link", "x"));
    EXPECT_FALSE(fs::exists(dir / "target"));
    // A parent that is a file fails.
    EXPECT_FALSE(hostWriteNew(dir / "a/b/c.json/d", "x"));
}

TEST(HostFiles, ReplaceSelectedWritesOnlyWhileTheFileIsUnchanged) {
    TempDir dir;
    const std::string path = dir / "mcp.json";
    writeFile(path, "old");
    ::chmod(path.c_str(), 0644);

    // Edited meanwhile: refused, the person's edit stays.
    auto changed = hostReplaceSelected(path, "new", std::string("older"));
    ASSERT_FALSE(changed);
    EXPECT_EQ(code(changed.error()), "setup_opencode_config_changed");
    EXPECT_EQ(readFile(path), "old");

    // Already the new text: nothing written, the time stamp kept, no temporary.
    const timespec before = modified(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(hostReplaceSelected(path, "old", std::string("old")));
    const timespec after = modified(path);
    EXPECT_EQ(before.tv_sec, after.tv_sec);
    EXPECT_EQ(before.tv_nsec, after.tv_nsec);
    EXPECT_EQ(fileMode(path), 0644);

    // The replacement keeps the file's mode.
    ASSERT_TRUE(hostReplaceSelected(path, "new", std::string("old")));
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(fileMode(path), 0644);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"mcp.json"});

    // Without a previous text the replacement is unconditional; a file the
    // person made read-only stays read-only.
    ::chmod(path.c_str(), 0444);
    ASSERT_TRUE(hostReplaceSelected(path, "newer", std::nullopt));
    EXPECT_EQ(readFile(path), "newer");
    EXPECT_EQ(fileMode(path), 0444);
    // A file that was not there is private.
    ASSERT_TRUE(hostReplaceSelected(dir / "new.json", "x", std::nullopt));
    EXPECT_EQ(fileMode(dir / "new.json"), 0600);
    fs::remove(dir / "new.json");

    // A vanished file is the read failure.
    auto vanished = hostReplaceSelected(dir / "gone.json", "x", std::string("x"));
    ASSERT_FALSE(vanished);
    EXPECT_TRUE(hostErrno(vanished.error(), ENOENT));
    EXPECT_FALSE(fs::exists(dir / "gone.json"));
}

// The system takes a path only up to a NUL: such a path would name another
// file, and is refused before anything is looked at or made.
TEST(HostFiles, EveryPathWithANulIsRefused) {
    TempDir dir;
    writeFile(dir / "file", "x");
    fs::create_directory(dir / "src");
    const std::string cut = dir / "file";
    const std::string nul = cut + std::string(1, '\0') + "x";
    const std::string made = (dir / "made") + std::string(1, '\0') + "/x.json";
    const std::vector<std::pair<const char*, Result<void>>> cases = [&] {
        std::vector<std::pair<const char*, Result<void>>> out;
        out.emplace_back("hostFile", hostFile(nul));
        out.emplace_back("hostDirectory", hostDirectory((dir / "src") + std::string(1, '\0')));
        out.emplace_back("hostWriteNew", hostWriteNew(made, "x"));
        out.emplace_back("hostWriteNewDurable", hostWriteNewDurable(made, "x"));
        out.emplace_back("hostReplaceSelected", hostReplaceSelected(nul, "y", std::nullopt));
        out.emplace_back("hostCopyTree", hostCopyTree(dir / "src", made, {}));
        auto read = hostReadFile(nul);
        out.emplace_back("hostReadFile", read ? Result<void>() : Result<void>(std::unexpected(read.error())));
        auto selected = hostSelectedConfigurations(nul, "opencode");
        out.emplace_back("hostSelectedConfigurations",
                         selected ? Result<void>() : Result<void>(std::unexpected(selected.error())));
        return out;
    }();
    for (const auto& [name, r] : cases) {
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(code(r.error()), "setup_path_invalid") << name;
    }
    EXPECT_EQ(readFile(cut), "x");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"file", "src"}));
}

TEST(HostFiles, ReplaceSelectedReplacesALinkInsteadOfWritingThroughIt) {
    TempDir dir;
    writeFile(dir / "dotfiles/claude.json", "{}");
    fs::create_symlink(dir / "dotfiles/claude.json", dir / ".claude.json");
    ASSERT_TRUE(hostReplaceSelected(dir / ".claude.json", "{\"a\":1}", std::string("{}")));
    EXPECT_FALSE(fs::is_symlink(dir / ".claude.json"));
    EXPECT_EQ(readFile(dir / ".claude.json"), "{\"a\":1}");
    EXPECT_EQ(readFile(dir / "dotfiles/claude.json"), "{}");
}

TEST(HostFiles, ACrashInsideAWriteLeavesTheOldFileOrNoneAndATemporaryThatIsRemoved) {
    struct Case {
        std::string name;
        std::optional<std::string> before;  // the file before the write; none: created new
    };
    for (const Case& c : {Case{"replace", std::string("person's text")}, Case{"create", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "config.toml";
        if (c.before) writeFile(path, *c.before);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            testhooks::beforeHostRename = [] { ::_exit(42); };
            testhooks::beforeHostLink = [] { ::_exit(42); };
            (void)(c.before ? hostReplaceSelected(path, "ours", c.before) : hostWriteNew(path, "ours"));
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 42);
        EXPECT_EQ(fs::exists(path), c.before.has_value());
        if (c.before) {
            EXPECT_EQ(readFile(path), *c.before);
        }
        // The flushed temporary is all that a crash leaves besides.
        auto names = entries(dir.path());
        ASSERT_EQ(names.size(), c.before ? 2u : 1u);
        const std::string temporary = names.back();
        EXPECT_TRUE(hostTemporaryName(temporary, "config.toml")) << temporary;
        EXPECT_EQ(readFile(dir / temporary), "ours");

        // Its removal takes exactly the writers' names beside this file.
        const std::string uuid = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
        const std::vector<std::string> kept = {"config.toml.nimbra-" + uuid + ".tmp.keep",
                                               "config.toml.nimbra-" + uuid.substr(1) + ".tmp",
                                               "config.toml.nimbra-0F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A.tmp",
                                               "other.toml.nimbra-" + uuid + ".tmp",
                                               "config.toml.nimbra-new-" + uuid};
        for (const auto& name : kept) writeFile(dir / name, "mine");
        fs::create_directory(dir / ("config.toml.nimbra-" + uuid + ".tmp"));
        ASSERT_TRUE(hostRemoveTemporaries(path));
        EXPECT_FALSE(fs::exists(dir / temporary));
        for (const auto& name : kept) EXPECT_EQ(readFile(dir / name), "mine") << name;
        EXPECT_TRUE(fs::is_directory(dir / ("config.toml.nimbra-" + uuid + ".tmp")));
        // A directory that does not exist holds nothing to remove.
        EXPECT_TRUE(hostRemoveTemporaries(dir / "missing/config.toml"));
    }
}

TEST(HostFiles, CopyTreeIsStrict) {
    TempDir dir;
    writeFile(dir / "src/.mcp.json", "template");
    writeFile(dir / "src/a.txt", "a");
    writeFile(dir / "src/sub/b.sh", "b");
    ::chmod((dir / "src/sub/b.sh").c_str(), 0751);
    ASSERT_TRUE(hostCopyTree(dir / "src", dir / "out", {".mcp.json"}));
    EXPECT_FALSE(fs::exists(dir / "out/.mcp.json"));
    EXPECT_EQ(readFile(dir / "out/a.txt"), "a");
    EXPECT_EQ(readFile(dir / "out/sub/b.sh"), "b");
    EXPECT_EQ(fileMode(dir / "out/sub/b.sh"), 0751);
    EXPECT_EQ(fileMode(dir / "out"), 0700);
    EXPECT_EQ(fileMode(dir / "out/sub"), 0700);

    // An existing target fails before anything is copied.
    fs::create_directory(dir / "taken");
    EXPECT_TRUE(hostErrno(hostCopyTree(dir / "src", dir / "taken", {}).error(), EEXIST));
    EXPECT_TRUE(fs::is_empty(dir / "taken"));
    // A missing parent of the target fails.
    EXPECT_FALSE(hostCopyTree(dir / "src", dir / "no/parent", {}));

    // A link fails when the walk reaches it; what came before stays.
    fs::create_symlink("/etc/passwd", dir / "src/z-link");
    auto linked = hostCopyTree(dir / "src", dir / "out2", {});
    ASSERT_FALSE(linked);
    EXPECT_EQ(code(linked.error()), "setup_package_invalid");
    EXPECT_TRUE(fs::exists(dir / "out2/sub/b.sh"));
    EXPECT_FALSE(fs::exists(dir / "out2/z-link"));
    fs::remove(dir / "src/z-link");
    ::mkfifo((dir / "src/fifo").c_str(), 0600);
    EXPECT_EQ(code(hostCopyTree(dir / "src", dir / "out3", {}).error()), "setup_package_invalid");
}

TEST(HostFiles, SelectedConfigurationsReadBothNamesInOrder) {
    TempDir dir;
    auto none = hostSelectedConfigurations(dir.path(), "opencode");
    ASSERT_TRUE(none);
    ASSERT_EQ(none->size(), 1u);
    EXPECT_TRUE((*none)[0].missing);
    EXPECT_EQ((*none)[0].path, dir / "opencode.json");
    EXPECT_EQ((*none)[0].text, "{}\n");

    writeFile(dir / "opencode.jsonc", "// c\n{}");
    writeFile(dir / "opencode.json", "{}");
    auto both = hostSelectedConfigurations(dir.path(), "opencode");
    ASSERT_TRUE(both);
    ASSERT_EQ(both->size(), 2u);
    EXPECT_EQ((*both)[0].path, dir / "opencode.json");
    EXPECT_EQ((*both)[1].previous, "// c\n{}");

    fs::remove(dir / "opencode.json");
    fs::create_symlink(dir / "opencode.jsonc", dir / "opencode.json");
    EXPECT_EQ(code(hostSelectedConfigurations(dir.path(), "opencode").error()), "setup_package_invalid");
}

// A release package with the manifest's members as given.
void writePackage(const std::string& dir, std::string_view manifest) {
    writeFile(dir + "/native-v2.json", manifest);
    writeFile(dir + "/nimbra", "#!/bin/sh\n");
}

std::string manifest(std::string_view command = "nimbra", std::string_view args = R"(["native"])") {
    return R"({"kind":")" + hostCandidateKind() + R"(","backend":")" + std::string(kHostBackendWord) +
           R"(","mcp":{"command":")" + std::string(command) + R"(","args":)" + std::string(args) +
           R"(},"releaseId":"1.0.0","extra":[1]})";
}

TEST(HostFiles, CandidateAcceptsOnlyAMatchingManifestAndARealExecutable) {
    TempDir dir;
    writePackage(dir / "good", manifest());
    auto good = hostCandidate(dir / "good");
    ASSERT_TRUE(good) << good.error().text();
    EXPECT_EQ(*good, dir / "good/nimbra");

    struct Case {
        std::string name, manifest;
    };
    const std::vector<Case> invalid = {
        {"two arguments", manifest("nimbra", R"(["native","x"])")},
        {"command is a path", manifest("bin/nimbra")},
        {"other kind", R"({"kind":"x","backend":"cpp","mcp":{"command":"nimbra","args":["native"]}})"},
        {"other backend", std::string(manifest()).replace(manifest().find("\"backend\":\"") + 11, 3, "zig")},
        {"empty object", "{}"},
    };
    for (const auto& c : invalid) {
        writePackage(dir / c.name, c.manifest);
        auto r = hostCandidate(dir / c.name);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(code(r.error()), "setup_package_invalid") << c.name;
    }
    // No manifest at all is the package failure, not a missing file.
    fs::create_directory(dir / "bare");
    EXPECT_EQ(code(hostCandidate(dir / "bare").error()), "setup_package_invalid");
    // A malformed manifest is the reader's failure.
    writePackage(dir / "broken", "{");
    auto broken = hostCandidate(dir / "broken");
    ASSERT_FALSE(broken);
    EXPECT_NE(code(broken.error()), "setup_package_invalid");
    // The executable must be a regular file, not a link to one.
    writePackage(dir / "linked", manifest());
    fs::remove(dir / "linked/nimbra");
    fs::create_symlink(dir / "good/nimbra", dir / "linked/nimbra");
    EXPECT_EQ(code(hostCandidate(dir / "linked").error()), "setup_package_invalid");
    fs::remove(dir / "linked/nimbra");
    EXPECT_TRUE(hostErrno(hostCandidate(dir / "linked").error(), ENOENT));
}

TEST(HostTexts, JSONFormIsIndentedExactAndUnescaped) {
    EXPECT_EQ(*hostJSON(protocol::Object{}), "{}\n");
    EXPECT_EQ(*hostJSON(protocol::Array{}), "[]\n");
    auto value = protocol::Parse(R"({"z":1.50,"a":{"e":{},"l":[],"s":"a&b<c>é"},"m":[1,"x"]})");
    EXPECT_EQ(*hostJSON(*value),
              "{\n  \"a\": {\n    \"e\": {},\n    \"l\": [],\n    \"s\": \"a&b<c>é\"\n  },\n  \"m\": [\n    1,\n"
              "    \"x\"\n  ],\n  \"z\": 1.50\n}\n");
}

TEST(HostTexts, FileURLsEncodeExactlyTheUnsafeBytes) {
    struct Case {
        std::string path, url;
    };
    const std::vector<Case> cases = {
        {"/home/a b/opencode.js", "file:///home/a%20b/opencode.js"},
        {"relative/x.js", "file:///relative/x.js"},
        {"", "file:///"},
        {"/项目/x", "file:///%E9%A1%B9%E7%9B%AE/x"},
        {"/a-_.~$&+,:;=@/b", "file:///a-_.~$&+,:;=@/b"},
        {"/?#%!'()*[]\x7f\"", "file:///%3F%23%25%21%27%28%29%2A%5B%5D%7F%22"},
    };
    for (const auto& c : cases) EXPECT_EQ(hostFileURL(c.path), c.url) << c.path;
}

TEST(HostTexts, PluginModulesAreTwoExactLines) {
    TempDir dir;
    const std::string package = dir / "pkg dir";
    writePackage(package, manifest());
    HostConfigurationInput input;
    input.packageDirectory = package;
    input.configPath = "/c/nimbra.json";
    input.dataDirectory = "/d";
    input.endpoint = "https://api.example";
    const std::string executable = package + "/nimbra";
    const std::string url = hostFileURL(package);
    EXPECT_EQ(hostOpenCodePlugin(input),
              "import {createNativeNimbraPlugin} from \"" + url + "/opencode.js\";\n"
              "export default createNativeNimbraPlugin({\"backend\":\"cpp\",\"configPath\":\"/c/nimbra.json\","
              "\"dataDirectory\":\"/d\",\"endpoint\":\"https://api.example\",\"executable\":\"" + executable +
                  "\"});\n");
    EXPECT_TRUE(hostOpenCodeV2Plugin(input).starts_with(
        "import {createNativeNimbraPluginV2} from \"" + url +
        "/opencode-v2.js\";\nexport default createNativeNimbraPluginV2({\"backend\":\"cpp\","));
    EXPECT_EQ(hostOpenCodeV2ServerPlugin(input),
              "import {createNativeNimbraServerPluginV2} from \"" + url + "/opencode-v2-server.js\";\n"
              "export default createNativeNimbraServerPluginV2({\"configPath\":\"/c/nimbra.json\","
              "\"dataDirectory\":\"/d\",\"executable\":\"" + executable + "\"});\n");
    // A package that fails its test leaves the executable empty; the module is still written.
    input.packageDirectory = dir / "missing";
    EXPECT_NE(hostOpenCodeV2ServerPlugin(input).find("\"executable\":\"\""), std::string::npos);
}

}  // namespace
}  // namespace nimbra::native
