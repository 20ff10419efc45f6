// The OpenCode reconcile on updates stopped at every write, in both layouts.
#include "native/installation/installation_opencode_reconcile.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "native/installation/installation_opencode_configuration.h"
#include "native/installation/installation_opencode_entry.h"
#include "native/installation/installation_state.h"
#include "native/installation/installation_test_support.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;
using namespace test;

const Context& ctx() {
    static const Context background = Context::background();
    return background;
}

int renamesLeft = 0;
void stopAtRename() {
    if (--renamesLeft == 0) ::_exit(17);
}

class OpenCodeReconcileTest : public InstallationTest {
public:
    OpenCodeReconcileTest() {
        release_.standard();
        for (const char* name : {"opencode.js", "opencode-v2.js", "opencode-v2-server.js"})
            release_.file(name, "export default {};\n");
        copyTree(release_.package(), newRelease());
    }

    std::string directory() const { return dir_ / "opencode"; }
    std::string path(const std::string& name) const { return directory() + "/" + name; }
    std::string newRelease() const { return dir_ / "release-new"; }

    ManagedNativeRecord record(const std::string& layout, const std::string& release) const {
        ManagedNativeRecord r;
        r.host = "opencode";
        r.openCodeLayout = layout;
        r.dataDirectory = release_.data();
        r.localOnly = true;
        r.hostConfigPath = directory();
        r.releaseDirectory = release;
        r.managedSpec = **managedOpenCodeSpec(r);
        return r;
    }

    static HostConfigurationInput input(const ManagedNativeRecord& r, const ManagedNativeRecord* prior) {
        HostConfigurationInput in = managedOpenCodeInput(r);
        in.openCodeLayout = r.openCodeLayout;
        if (prior) {
            in.openCodePriorSpec = *prior->managedSpec;
            in.openCodePriorLayout = prior->openCodeLayout;
        }
        return in;
    }

    void install(const ManagedNativeRecord& r, const ManagedNativeRecord* prior) {
        auto plan = PreviewOpenCodeConfiguration(ctx(), directory(), input(r, prior));
        ASSERT_TRUE(plan.has_value()) << plan.error().text();
        auto done = InstallOpenCodeConfigurationReviewed(ctx(), &*plan, true);
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    // Runs the update to target in a child that dies just before its stop-th
    // file replacement; true when the child died there, false when the update
    // finished first.
    bool updateStoppedAt(const ManagedNativeRecord& target, const ManagedNativeRecord& prior, int stop) {
        const pid_t child = ::fork();
        if (child == 0) {
            renamesLeft = stop;
            testhooks::beforeHostRename = stopAtRename;
            auto plan = PreviewOpenCodeConfiguration(ctx(), directory(), input(target, &prior));
            if (!plan) ::_exit(2);
            ::_exit(InstallOpenCodeConfigurationReviewed(ctx(), &*plan, true) ? 0 : 3);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 2);
        EXPECT_NE(WEXITSTATUS(status), 3);
        return WEXITSTATUS(status) == 17;
    }

    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(directory()))
            if (entry.is_regular_file()) files[entry.path().string()] = readFile(entry.path().string());
        return files;
    }

    ReleaseFixture release_;
    TempDir dir_;
};

TEST_F(OpenCodeReconcileTest, AnUpdateStoppedAtAnyWriteIsFinishedOrLeftAlone) {
    struct Case {
        std::string name;
        std::string priorLayout, targetLayout;
        int firstFinished;  // the first stop point from which the reconcile finishes the update
        bool matchesAfter = true;
    } cases[] = {
        // Every file holds the prior's or the target's text: always finished.
        {"first layout to a new release", "v1", "v1", 1},
        // tui.js is created before the first replacement: always the target's.
        {"first layout to the second", "v1", "v2", 1},
        // tui.js is replaced first: until then it is still the prior's plugin.
        {"second layout to a new release", "v2", "v2", 2},
        // The first-layout module is created, so it is the target's at once;
        // the second layout's plugin directory stays behind, and its server
        // module keeps the first-layout state from ever matching.
        {"second layout back to the first", "v2", "v1", 1, false},
    };
    for (const auto& c : cases) {
        for (int stop = 1;; ++stop) {
            SCOPED_TRACE(c.name + ", stopped before replacement " + std::to_string(stop));
            fs::remove_all(directory());
            const auto prior = record(c.priorLayout, release_.package());
            const auto target = record(c.targetLayout, newRelease());
            install(prior, nullptr);
            if (!updateStoppedAt(target, prior, stop)) break;
            EXPECT_FALSE(*managedNativeStateMatches(ctx(), target));
            const auto before = snapshot();
            auto reconciled = reconcileManagedOpenCode(ManagedNativeJournal{.target = target, .prior = prior});
            ASSERT_TRUE(reconciled.has_value()) << reconciled.error().text();
            EXPECT_EQ(*reconciled, stop >= c.firstFinished);
            if (*reconciled) {
                EXPECT_EQ(*managedNativeStateMatches(ctx(), target), c.matchesAfter);
                EXPECT_NE(readFile(path("nimbra-installation.json")).find(newRelease() + "/skills"), std::string::npos);
            } else {
                EXPECT_EQ(snapshot(), before);
            }
        }
    }
}

TEST_F(OpenCodeReconcileTest, AnythingForeignLeavesTheFilesAlone) {
    struct Case {
        std::string name;
        std::string layout;
        std::function<void(OpenCodeReconcileTest&)> edit;
    } cases[] = {
        {"a module of neither installation", "v1",
         [](OpenCodeReconcileTest& t) { writeFile(t.path("nimbra-native.tui.mjs"), "// mine\n"); }},
        {"no module and no metadata", "v1",
         [](OpenCodeReconcileTest& t) {
             fs::remove(t.path("nimbra-native.tui.mjs"));
             fs::remove(t.path("nimbra-installation.json"));
         }},
        {"an entry edited by hand", "v1",
         [](OpenCodeReconcileTest& t) {
             std::string text = readFile(t.path("opencode.json"));
             text.replace(text.find("\"local\""), 7, "\"remote\"");
             writeFile(t.path("opencode.json"), text);
         }},
        {"an entry edited by hand in the second layout", "v2",
         [](OpenCodeReconcileTest& t) {
             std::string text = readFile(t.path("opencode.json"));
             text.replace(text.find("\"local\""), 7, "\"remote\"");
             writeFile(t.path("opencode.json"), text);
         }},
        {"metadata of another release", "v2",
         [](OpenCodeReconcileTest& t) {
             writeFile(t.path("nimbra-installation.json"), R"({"plugin": "file:///x", "skillPath": "/x/skills"})");
         }},
        {"the second layout's module gone", "v2",
         [](OpenCodeReconcileTest& t) { fs::remove(t.path("nimbra-native/tui.js")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(directory());
        const auto prior = record(c.layout, release_.package());
        const auto target = record(c.layout, newRelease());
        install(prior, nullptr);
        c.edit(*this);
        const auto before = snapshot();
        auto reconciled = reconcileManagedOpenCode(ManagedNativeJournal{.target = target, .prior = prior});
        ASSERT_TRUE(reconciled.has_value()) << reconciled.error().text();
        EXPECT_FALSE(*reconciled);
        EXPECT_EQ(snapshot(), before);
    }

    // A malformed configuration is an error, and nothing is written.
    fs::remove_all(directory());
    const auto target = record("v1", newRelease());
    install(target, nullptr);
    writeFile(path("opencode.jsonc"), "{\"mcp\": ");
    EXPECT_EQ(reconcileManagedOpenCode(ManagedNativeJournal{.target = target}).error().code(),
              "setup_opencode_config_invalid");
}

}  // namespace
}  // namespace nimbra::native
