// In-process tests of the dispatcher: flags, output settings and the
// configured-command path through the wiring.
#include "cmd/nimbra/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cmd/nimbra/flags.h"

namespace nimbra::cli {
namespace {

TEST(Flags, AcceptTheConventionalFormsOnly) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string dir;
        bool flag;
        std::vector<std::string> rest;
    };
    for (const Case& c : std::vector<Case>{
             {{"--data-dir", "/a"}, true, "/a", false, {}},
             {{"-data-dir=/b", "-x"}, true, "/b", true, {}},
             {{"--x=false", "--data-dir="}, true, "", false, {}},
             {{"--data-dir", "/a", "tail", "--x"}, true, "/a", false, {"tail", "--x"}},
             {{"--", "--data-dir"}, true, "", false, {"--data-dir"}},
             {{"-", "--x"}, true, "", false, {"-", "--x"}},
             {{"--data-dir"}, false, "", false, {}},
             {{"--x=maybe"}, false, "", false, {}},
             {{"--unknown"}, false, "", false, {}},
             {{"-h"}, false, "", false, {}},
             {{"--help"}, false, "", false, {}},
             {{"---data-dir", "/a"}, false, "", false, {}},
         }) {
        std::string dir;
        bool flag = false;
        FlagSet flags;
        flags.text("data-dir", &dir);
        flags.boolean("x", &flag);
        auto r = flags.parse(c.args);
        ASSERT_EQ(r.has_value(), c.ok) << c.args[0];
        if (!c.ok) {
            EXPECT_TRUE(r.error().is("native_arguments_invalid"));
            continue;
        }
        EXPECT_EQ(dir, c.dir) << c.args[0];
        EXPECT_EQ(flag, c.flag) << c.args[0];
        EXPECT_EQ(flags.remaining(), c.rest) << c.args[0];
    }
}

// Runs the dispatcher with standard output on a file or on the null device (a
// character device: human mode) and returns what it printed.
struct Captured {
    Result<void> result;
    std::string out;
};
Captured capture(const std::vector<std::string>& args, const Wiring& wiring, bool characterDevice = false) {
    std::fflush(stdout);
    int saved = ::dup(1);
    char path[] = "/tmp/nimbra-cli-out-XXXXXX";
    int file = ::mkstemp(path);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(characterDevice ? null : file, 1);
    ::close(null);
    Captured c{run(Context::background(), args, wiring), ""};
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    char buffer[4096];
    ::lseek(file, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;) c.out.append(buffer, static_cast<std::size_t>(n));
    ::close(file);
    ::unlink(path);
    return c;
}

TEST(Dispatch, StripsJsonAndNotesDryRunOnlyAfterHumanWords) {
    Wiring none;
    auto update = capture({"update", "--json", "--dry-run"}, none, true);
    EXPECT_TRUE(update.result.error().is("native_command_unknown"));
    EXPECT_FALSE(outputSettings().human);
    EXPECT_TRUE(outputSettings().dryRun);
    EXPECT_EQ(outputSettings().action, "update");
    // "--dry-run" stays for the command's own parser.
    EXPECT_TRUE(capture({"service", "--dry-run", "stop"}, none).result.error().is("native_arguments_invalid"));

    auto human = capture({"service", "restart"}, none, true);
    EXPECT_TRUE(outputSettings().human);
    EXPECT_FALSE(outputSettings().dryRun);

    auto file = capture({"service", "restart"}, none, false);
    EXPECT_FALSE(outputSettings().human);

    auto notHuman = capture({"integration-mcp", "--json"}, none, true);
    EXPECT_TRUE(notHuman.result.error().is("native_arguments_invalid"));
    EXPECT_FALSE(outputSettings().human);
    EXPECT_EQ(outputSettings().action, "integration-mcp");

    auto bare = capture({"--json"}, none, true);
    EXPECT_EQ(outputSettings().action, "status");
    EXPECT_FALSE(outputSettings().human);
    auto empty = capture({}, none, true);
    EXPECT_EQ(outputSettings().action, "status");
    EXPECT_TRUE(outputSettings().human);
}

TEST(Dispatch, ReadsTheConfigurationBeforeReportingAnUnknownWord) {
    std::vector<std::string> read;
    Wiring wiring;
    wiring.readConfiguration = [&](const std::string& path) -> Result<nativebridge::ProfileConfiguration> {
        read.push_back(path);
        if (path.empty()) return fail("native_configuration_path_required", 400);
        return nativebridge::ProfileConfiguration{"/data", "https://a", protocol::Object{}};
    };
    std::vector<std::string> stores;
    wiring.openStore = [&](const std::string& dir, const std::string& endpoint) -> Result<void> {
        stores.push_back(dir + "|" + endpoint);
        return {};
    };
    ::unsetenv("NIMBRA_NATIVE_CONFIG");
    EXPECT_TRUE(capture({"dance"}, wiring).result.error().is("native_configuration_path_required"));
    ::setenv("NIMBRA_NATIVE_CONFIG", "/env.json", 1);
    EXPECT_TRUE(capture({"dance"}, wiring).result.error().is("native_command_unknown"));
    EXPECT_TRUE(capture({"dance", "--config", "/a.json", "--config", "/b.json"}, wiring)
                    .result.error()
                    .is("native_command_unknown"));
    EXPECT_EQ(read, (std::vector<std::string>{"", "/env.json", "/b.json"}));
    EXPECT_EQ(stores, (std::vector<std::string>{"/data|https://a", "/data|https://a"}));
    ::unsetenv("NIMBRA_NATIVE_CONFIG");
}

struct Pair {
    std::string zebra = "z";
    int apple = 1;
    static constexpr auto jsonFields =
        std::tuple{protocol::field("zebra", &Pair::zebra), protocol::field("apple", &Pair::apple)};
};

TEST(Output, PrintsRecordsInFieldOrderAndValuesCompact) {
    std::fflush(stdout);
    int saved = ::dup(1);
    char path[] = "/tmp/nimbra-cli-out-XXXXXX";
    int file = ::mkstemp(path);
    ::dup2(file, 1);
    ASSERT_TRUE(printValue(Pair{}));
    protocol::Object map;
    map["b"] = protocol::Value("<&>");
    map["a"] = protocol::Value(protocol::Array{1, true, nullptr});
    ASSERT_TRUE(printValue(protocol::Value(map)));
    ::dup2(saved, 1);
    ::close(saved);
    char buffer[256];
    ::lseek(file, 0, SEEK_SET);
    ssize_t n = ::read(file, buffer, sizeof buffer);
    ::close(file);
    ::unlink(path);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
              "{\"zebra\":\"z\",\"apple\":1}\n{\"a\":[1,true,null],\"b\":\"<&>\"}\n");
}

}  // namespace
}  // namespace nimbra::cli
