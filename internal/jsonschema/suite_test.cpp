// The public JSON Schema Test Suite (draft 2020-12), run file by file. Cases
// this validator deliberately does not support are listed with their reason
// and must fail compile; every other case must pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "jsonschema/schema.h"
#include "tests/support/missing_component.h"

namespace nimbra::jsonschema {
namespace {

namespace fs = std::filesystem;

// An empty group skips the whole file; an empty test skips the whole group.
struct Skip {
    std::string_view file;
    std::string_view group;
    std::string_view test;
    std::string_view reason;
};

constexpr Skip kSkips[] = {
    {"dynamicRef.json", "", "", "$dynamicRef/$dynamicAnchor are not supported; they fail compile as unknown keywords"},
    {"refRemote.json", "", "", "every case loads an outside document; a remote $ref fails compile by design"},
    {"vocabulary.json", "", "", "custom meta-schemas ($schema other than 2020-12, $vocabulary) are refused at compile"},
    {"defs.json", "validate definition against metaschema", "", "$ref to the remote 2020-12 meta-schema"},
    {"ref.json", "remote ref, containing refs itself", "", "$ref to the remote 2020-12 meta-schema"},
    {"unevaluatedItems.json", "unevaluatedItems with $dynamicRef", "", "$dynamicRef is not supported"},
    {"unevaluatedProperties.json", "unevaluatedProperties with $dynamicRef", "", "$dynamicRef is not supported"},
    {"optional/cross-draft.json", "", "", "remote $ref to a schema of another draft"},
    {"optional/dependencies-compatibility.json", "", "", "draft 7 `dependencies` is an unknown keyword here"},
    {"optional/dynamicRef.json", "", "", "$dynamicRef/$dynamicAnchor are not supported"},
    {"optional/format-assertion.json", "", "", "custom meta-schema turning format into an assertion; format is an annotation here"},
    {"optional/refOfUnknownKeyword.json", "", "",
     "refs into unknown keywords (which fail compile here) or into `examples` (not a schema location)"},
    {"optional/unknownKeyword.json", "", "", "unknown keywords fail compile here"},
};
// Not run at all: optional/format/, whose cases assert formats; format is an annotation here.

fs::path suiteDir() {
    return fs::path(NIMBRA_SOURCE_DIR) / "tests/testdata/json-schema-test-suite/draft2020-12";
}

// The entry that skips a whole file or a whole group, or nullptr.
const Skip* groupSkip(std::string_view file, std::string_view group) {
    for (const Skip& s : kSkips)
        if (s.file == file && (s.group.empty() || (s.group == group && s.test.empty()))) return &s;
    return nullptr;
}

const Skip* testSkip(std::string_view file, std::string_view group, std::string_view test) {
    for (const Skip& s : kSkips)
        if (s.file == file && !s.group.empty() && s.group == group && s.test == test) return &s;
    return nullptr;
}

struct Tally {
    int passed = 0;
    int skipped = 0;
    std::set<const Skip*> used;
};

void runFile(const fs::path& path, const std::string& name, Tally& tally) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = protocol::Parse(text.str());
    ASSERT_TRUE(doc) << name << ": " << doc.error().text();
    ASSERT_TRUE(doc->isArray()) << name;
    for (const protocol::Value& group : doc->array()) {
        const std::string& groupName = *group.findString("description");
        const protocol::Value& tests = *group.find("tests");
        if (const Skip* skip = groupSkip(name, groupName)) {
            // What is not supported must be refused, never validated wrongly.
            EXPECT_FALSE(Compile(*group.find("schema"))) << name << " | " << groupName << ": skipped, yet compiles";
            tally.used.insert(skip);
            tally.skipped += static_cast<int>(tests.array().size());
            continue;
        }
        auto schema = Compile(*group.find("schema"));
        for (const protocol::Value& test : tests.array()) {
            const std::string& testName = *test.findString("description");
            if (const Skip* s = testSkip(name, groupName, testName)) {
                tally.used.insert(s);
                ++tally.skipped;
                continue;
            }
            if (!schema) {
                ADD_FAILURE() << name << " | " << groupName << " | " << testName << ": compile failed: " << schema.error().text();
                continue;
            }
            bool expected = test.find("valid")->asBool();
            auto got = schema->validate(*test.find("data"));
            if (got.has_value() == expected)
                ++tally.passed;
            else
                ADD_FAILURE() << name << " | " << groupName << " | " << testName << ": expected "
                              << (expected ? "valid" : "invalid") << (got ? "" : ", got: " + got.error().text());
        }
    }
}

void runDirectory(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    Tally tally;
    for (const fs::path& file : files) runFile(file, prefix + file.filename().string(), tally);
    for (const Skip& s : kSkips)
        if (s.file.starts_with(prefix) && std::count(s.file.begin(), s.file.end(), '/') == std::count(prefix.begin(), prefix.end(), '/') &&
            !tally.used.contains(&s))
            ADD_FAILURE() << "skip entry matches no case: " << s.file << " | " << s.group << " | " << s.test;
    std::printf("[ suite    ] %s: %zu files, %d cases passed, %d skipped\n", prefix.empty() ? "draft2020-12" : prefix.c_str(),
                files.size(), tally.passed, tally.skipped);
}

TEST(SchemaTestSuite, Draft2020_12) {
    fs::path dir = suiteDir();
    ASSERT_TRUE(fs::is_directory(dir)) << "JSON Schema Test Suite missing at " << dir;
    runDirectory(dir, "");
}

TEST(SchemaTestSuite, Draft2020_12Optional) {
    fs::path dir = suiteDir() / "optional";
    ASSERT_TRUE(fs::is_directory(dir)) << "JSON Schema Test Suite missing at " << dir;
    runDirectory(dir, "optional/");
}

}  // namespace
}  // namespace nimbra::jsonschema
