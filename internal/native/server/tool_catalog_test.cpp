// The tool catalog: one snapshot per tool of exactly what tools/list serves,
// and invariants every tool must keep. NIMBRA_UPDATE_TOOLSNAPS=1 rewrites the
// snapshots.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>

#include "identityformat/sign.h"
#include "jsonschema/schema.h"
#include "native/remote/remote_chat.h"
#include "native/remote/remote_ci.h"
#include "native/remote/remote_comments.h"
#include "native/remote/remote_community.h"
#include "native/remote/remote_contacts.h"
#include "native/remote/remote_extended.h"
#include "native/remote/remote_facts.h"
#include "native/remote/remote_hub.h"
#include "native/remote/remote_information.h"
#include "native/remote/remote_materials.h"
#include "native/remote/remote_reputation.h"
#include "native/remote/remote_summary.h"
#include "native/server/runtime_assembly.h"
#include "native/server/tool_server.h"
#include "mcp/host_profiles.h"
#include "mcp/wire.h"
#include "native/store/store_test_util.h"
#include "native/tool/tool_result_presentation.h"
#include "native/tool/result_budget.h"
#include "native/testing/window_reader.h"
#include "native/tool/mcp.h"
#include "protocol/ordered.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;

fs::path snapshotDirectory() { return fs::path(NIMBRA_SOURCE_DIR) / "tests" / "toolsnaps"; }

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every tool of both kinds of server with the snapshot file it is kept in:
// "<name>" for the local-only server's tools and the full server's own ones,
// "full/<name>" for a full-server tool whose listing differs from the
// local-only tool of the same name.
// A configuration whose full server serves every tool (the Worker tools too).
Configuration catalogConfiguration(const std::string& directory) {
    Configuration configuration;
    configuration.version = 2;
    configuration.endpoint = "https://service.test";
    configuration.website = "https://www.service.test";
    configuration.dataDirectory = directory;
    configuration.trustedKeys = std::map<std::string, Pin>{{"k1", Pin{.publicKeyPem = "pem"}}};
    // One configured Worker on one configured peer, so that the Worker tools are served.
    const std::string card =
        R"({"supportedInterfaces":[{"url":"https://peer.example/","protocolBinding":"JSONRPC","protocolVersion":"1.0"}]})";
    configuration.a2a = *protocol::DecodeOrdered(
        R"({"peers":[{"id":"p1","endpoint":"https://peer.example/","peerPrincipal":"P","agentCard":)" + card +
        R"(,"cardHash":")" + identityformat::Digest(*protocol::EncodeJSValue(*protocol::DecodeOrdered(card))) +
        R"(","trustExpiresAt":1}]})");
    configuration.workerPacks = *protocol::DecodeOrdered(
        R"({"workers":[{"id":"w1","peerId":"p1","pack":{"builderId":"66666666-6666-4666-8666-666666666666",)"
        R"("manifestId":"55555555-5555-4555-8555-555555555555","manifestHash":")" + std::string(64, 'a') +
        R"("},"sourceHash":")" + std::string(64, 'b') + R"(","version":"1"}]})");
    return configuration;
}

std::vector<std::pair<std::string, mcp::Tool>> servedTools() {
    test::TempDir dir;
    auto local = newLocalToolServer(*NewStore(dir.path(), ""));
    std::vector<std::pair<std::string, mcp::Tool>> tools;
    for (const auto& tool : local.value()->server().tools()) tools.emplace_back(tool.name, tool);
    const Configuration configuration = catalogConfiguration(dir.path());
    auto store = *NewStore(dir.path(), configuration.endpoint);
    auto runtime = NewRuntime(store, configuration).value();
    auto full = NewRuntimeToolServer(store, runtime, {});
    for (const auto& tool : full.value()->server().tools()) {
        auto same = std::find_if(tools.begin(), tools.end(), [&](const auto& t) { return t.second.name == tool.name; });
        if (same == tools.end())
            tools.emplace_back(tool.name, tool);
        else if (*protocol::Encode(same->second) != *protocol::Encode(tool))
            tools.emplace_back("full/" + tool.name, tool);
    }
    full.value()->Close();
    runtime->Close();
    // The panel tools, served only beside a page; kept under their own names.
    const std::string html = "<!doctype html><title>catalog</title>";
    const std::string digest = identityformat::Digest(html);
    InteractionArtifact page{
        .URI = "ui://nimbra/compact/" + digest.substr(0, 24) + ".html", .HTML = html, .SHA256 = digest};
    auto panelRuntime = NewRuntime(store, configuration).value();
    auto panels = NewRuntimeToolServer(store, panelRuntime, {page});
    for (const auto& tool : panels.value()->server().tools())
        if (std::none_of(tools.begin(), tools.end(), [&](const auto& t) { return t.second.name == tool.name; }))
            tools.emplace_back(tool.name, tool);
    panels.value()->Close();
    panelRuntime->Close();
    return tools;
}

// Every tool of both kinds of server, each name once.
std::vector<mcp::Tool> allTools() {
    std::vector<mcp::Tool> tools;
    for (auto& [file, tool] : servedTools())
        if (file == tool.name) tools.push_back(std::move(tool));
    return tools;
}

// The tools of the remote families' contract documents.
bool remoteTool(const std::string& name) {
    for (const remoteContract* contract :
         {&remoteCIContract(), &remoteFactsContract(), &remoteCommentsContract(), &remoteChatAdvertised(),
          &remoteCommunityContract(), &remoteSummaryContract(), &remoteMaterialContract(), &remoteReputationContract(),
          &remoteHubContract(), &remoteExtendedContract(), &remoteContactsContract(), &remoteInformationContract()})
        if (contract->find(name)) return true;
    return false;
}

// Tools whose format names a form without enforcing it: the pending sends
// list only reads a local journal by the room id it is given.
const std::set<std::string> kFormatWithoutPattern = {"nimbra_chat_pending_sends"};

// Rules for every level of a remote tool's published schema: an object schema with
// properties closes them (additionalProperties false), a format stands only
// beside the pattern that enforces it (unless formats is false), and repeats
// are refused by the tools' own checks rather than uniqueItems. Returns the
// first breach's location.
std::string schemaBreach(const protocol::Value& schema, const std::string& at, bool formats = true) {
    if (schema.isArray()) {
        for (std::size_t i = 0; i < schema.array().size(); ++i)
            if (auto b = schemaBreach(schema.array()[i], at + "/" + std::to_string(i), formats); !b.empty())
                return b;
        return "";
    }
    if (!schema.isObject()) return "";
    if (schema.find("properties") && schema.find("properties")->isObject()) {
        const protocol::Value* closed = schema.find("additionalProperties");
        if (!closed || !closed->isBool() || closed->asBool()) return at + ": additionalProperties";
    }
    if (formats && schema.find("format") && !schema.find("pattern")) return at + ": format without pattern";
    if (schema.find("uniqueItems")) return at + ": uniqueItems";
    for (const auto& [key, member] : schema.object()) {
        if (key == "enum" || key == "const" || key == "default" || key == "examples") continue;
        if (auto b = schemaBreach(member, at + "/" + key, formats); !b.empty()) return b;
    }
    return "";
}

// Tools whose input takes one of several whole forms, published as a
// top-level anyOf under the type "object".
const std::set<std::string> kTopLevelAlternatives = {"nimbra_task_v2_create", "nimbra_identity_device_native_read",
                                                     "nimbra_contribution_read", "nimbra_search_v2_query",
                                                     "nimbra_information_watch_change", "nimbra_identity_account_read",
                                                     "nimbra_identity_group_native_prepare", "nimbra_help_query",
                                                     "nimbra_help_prepare_action", "nimbra_a2a_prepare", "nimbra_a2a_read",
                                                     "nimbra_a2a_work_prepare",
                                                     "nimbra_worker_host_prepare", "nimbra_capsule_work_prepare", "nimbra_contact_work_prepare",
                                                     "nimbra_trust_native_prepare", "nimbra_host_view_state"};

// Tools whose contract gives them no annotations at all.
const std::set<std::string> kWithoutAnnotations = {"nimbra_native_connect", "nimbra_native_account_connect",
                                                   "nimbra_native_disconnect", "nimbra_native_initialize",
                                                   "nimbra_identity_group_native_cancel_preview",
                                                   "nimbra_identity_group_native_execute",
                                                   "nimbra_identity_group_native_prepare",
                                                   "nimbra_identity_group_native_recover"};

TEST(ToolCatalog, EveryToolMatchesItsSnapshot) {
    const bool update = std::getenv("NIMBRA_UPDATE_TOOLSNAPS") != nullptr;
    std::set<std::string> served;
    for (const auto& [stem, tool] : servedTools()) {
        served.insert(tool.name);
        std::string listed = *protocol::Indent(*protocol::Encode(tool), "  ") + "\n";
        fs::path file = snapshotDirectory() / (stem + ".json");
        if (update) {
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << listed;
            continue;
        }
        ASSERT_TRUE(fs::exists(file)) << "no snapshot for " << stem << " (run with NIMBRA_UPDATE_TOOLSNAPS=1)";
        EXPECT_EQ(readFile(file), listed) << stem;
    }
    // A snapshot without a tool means a tool was renamed or dropped.
    for (const auto& entry : fs::recursive_directory_iterator(snapshotDirectory())) {
        if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
        std::string name = entry.path().stem().string();
        EXPECT_TRUE(served.contains(name)) << "snapshot without a tool: " << name;
    }
}

// The tools/list answer of one new session of the server under version.
std::string listedBySession(mcp::Server& server, const std::string& version) {
    auto [client, serverEnd] = mcp::memoryPipe();
    auto session = server.connect(*serverEnd);
    mcp::LineReader lines(*client);
    auto next = [&] {
        auto line = lines.next();
        return line && line->kind == mcp::LineReader::Line::Kind::Text ? line->text : std::string();
    };
    // A client that declares it carries the whole table lists it.
    const std::string capabilities = R"({"experimental":{"nimbra/wholeToolTable":{}}})";
    std::string params;
    if (mcp::isHandshakeVersion(version)) {
        EXPECT_TRUE(client->write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                                  version + R"(","capabilities":)" + capabilities +
                                  R"(,"clientInfo":{"name":"t","version":"1"}}})" "\n"));
        EXPECT_NE(next().find(R"("result")"), std::string::npos) << version;
        EXPECT_TRUE(client->write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"));
    } else {
        params = R"(,"params":{"_meta":{"io.modelcontextprotocol/protocolVersion":")" + version +
                 R"(","io.modelcontextprotocol/clientCapabilities":)" + capabilities + "}}";
    }
    EXPECT_TRUE(client->write(R"({"jsonrpc":"2.0","id":2,"method":"tools/list")" + params + "}\n"));
    std::string answer = next();
    client->close();
    return answer;
}

// What sessions are served, era by era: the full server's tools in the listed
// order (a profile without Workers), each exactly as its snapshot, and the
// same bytes for every session.
TEST(ToolCatalog, EveryEraListsTheFullServerToolsExactlyAsTheirSnapshots) {
    test::TempDir dir;
    Configuration configuration = catalogConfiguration(dir.path());
    configuration.a2a.reset();
    configuration.workerPacks.reset();
    auto store = *NewStore(dir.path(), configuration.endpoint);
    auto runtime = NewRuntime(store, configuration).value();
    auto full = NewRuntimeToolServer(store, runtime, {}).value();
    std::vector<std::string> order;
    {
        std::ifstream list(snapshotDirectory() / "full_server_tools.txt");
        for (std::string line; std::getline(list, line);)
            if (!line.empty()) order.push_back(line);
    }
    for (const auto& version : mcp::supportedProtocolVersions()) {
        const std::string first = listedBySession(full->server(), version);
        EXPECT_EQ(listedBySession(full->server(), version), first) << version;
        bool escaped = false;
        auto result = mcp::wire::memberText(first, "result", escaped);
        ASSERT_TRUE(result) << version << ": " << first.substr(0, 200);
        auto tools = mcp::wire::memberText(*result, "tools", escaped);
        ASSERT_TRUE(tools) << version;
        auto elements = mcp::wire::elementTexts(*tools);
        ASSERT_EQ(elements.size(), order.size()) << version;
        for (std::size_t i = 0; i < order.size(); ++i) {
            // Its map names the families this profile serves, Workers absent;
            // its snapshot is that of a profile with them.
            if (order[i] == "nimbra_tools_enable") continue;
            fs::path file = snapshotDirectory() / "full" / (order[i] + ".json");
            if (!fs::exists(file)) file = snapshotDirectory() / (order[i] + ".json");
            EXPECT_EQ(*protocol::Indent(elements[i], "  ") + "\n", readFile(file)) << version << " " << order[i];
        }
    }
    full->Close();
    runtime->Close();
}

TEST(ToolCatalog, ToolsKeepTheCatalogRules) {
    std::set<std::string> names;
    for (const auto& tool : allTools()) {
        EXPECT_TRUE(names.insert(tool.name).second) << "repeated " << tool.name;
        EXPECT_LE(tool.name.size(), 64u);
        EXPECT_TRUE(std::all_of(tool.name.begin(), tool.name.end(),
                                [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }));
        EXPECT_FALSE(tool.description.empty()) << tool.name;
        const protocol::Value& schema = tool.inputSchema;
        ASSERT_TRUE(schema.isObject()) << tool.name;
        EXPECT_EQ(*schema.findString("type"), "object") << tool.name;
        for (const char* combinator : {"anyOf", "oneOf", "allOf"})
            EXPECT_EQ(schema.find(combinator) != nullptr,
                      kTopLevelAlternatives.contains(tool.name) && std::string_view(combinator) == "anyOf")
                << tool.name;
        EXPECT_TRUE(jsonschema::Compile(schema)) << tool.name;
        if (remoteTool(tool.name)) {
            // The published copy of a top-level anyOf lists the union of its
            // forms' members beside it for hosts; each form stays closed.
            if (kTopLevelAlternatives.contains(tool.name))
                EXPECT_EQ(schemaBreach(*schema.find("anyOf"), "#/anyOf"), "") << tool.name;
            else
                EXPECT_EQ(schemaBreach(schema, "#", !kFormatWithoutPattern.contains(tool.name)), "") << tool.name;
        }
        if (const protocol::Value* required = schema.find("required")) {
            for (const auto& member : required->array()) {
                EXPECT_TRUE(schema.find("properties")->find(member.string())) << tool.name << " " << member.string();
            }
        }
        EXPECT_EQ(tool.annotations.has_value(), !kWithoutAnnotations.contains(tool.name)) << tool.name;
    }
}

// The skill every host loads names, per mode, only tools the server of that
// mode serves, so a model starts on a tool it has.
// Every tool of the catalog against an answer far past every budget: a tool
// that may write answers a success with its ids, state and revision (its work
// is done, and a model told it failed would do it again); a read-only one a
// shortened success or the refusal with its own sentence, never the catch-all.
TEST(ToolCatalog, NoToolThatMayWriteIsAnsweredAsAFailureForItsSize) {
    protocol::Array items;
    for (int i = 0; i < 60; ++i)
        items.push_back(protocol::Value(protocol::Object{{"id", protocol::Value("i-" + std::to_string(i))},
                                                         {"text", protocol::Value(std::string(300, 't'))}}));
    protocol::Value answer(protocol::Object{{"id", protocol::Value("7f3a2c1e-0b4d-4e5f-8a9b-0c1d2e3f4a5b")},
                                            {"state", protocol::Value("pending")},
                                            {"revision", protocol::Value(4)},
                                            {"body", protocol::Value(std::string(40000, 'b'))},
                                            {"items", protocol::Value(std::move(items))}});
    std::size_t writers = 0;
    for (const auto& tool : allTools()) {
        for (mcp::KnownClient client : {mcp::KnownClient::Unknown, mcp::KnownClient::OpenCode}) {
            SCOPED_TRACE(tool.name);
            auto kept = keptToBudget(tool, presentNativeToolResult(*toolResult(answer), client), client);
            ASSERT_TRUE(kept.structuredContent);
            const protocol::Value got = *protocol::Decoded(*kept.structuredContent);
            if (mayWrite(tool)) {
                EXPECT_FALSE(kept.isError);
                EXPECT_EQ(*got.findString("id"), "7f3a2c1e-0b4d-4e5f-8a9b-0c1d2e3f4a5b");
                EXPECT_EQ(*got.findString("state"), "pending");
                EXPECT_EQ(*got.find("revision"), protocol::Value(4));
                EXPECT_LE(modelReadBytes(client, kept), resultBudget(client));
            } else if (kept.isError) {
                EXPECT_EQ(*got.findString("error"), "native_result_too_large");
                EXPECT_NE(kept.content.front().text, nativeErrorSentence("internal_error"));
            }
        }
        writers += mayWrite(tool);
    }
    EXPECT_GT(writers, 150u);
}

// Every description of a read's arguments that closes its members (the
// schema's top, and each branch of its choices, however nested) names the
// window argument, so that the published schema takes it beside any valid
// input. (tests/e2e/published_schemas.test.mjs checks the same with Ajv and
// Python's jsonschema on inputs built from each schema.)
TEST(ToolCatalog, EveryClosedBranchOfAReadsSchemaTakesTheWindowArgument) {
    std::size_t branches = 0;
    std::function<void(const protocol::Value&, const std::string&, int)> walk = [&](const protocol::Value& schema,
                                                                                    const std::string& where, int depth) {
        ASSERT_LT(depth, 16) << where;
        const protocol::Value* closed = schema.find("additionalProperties");
        if (closed != nullptr && closed->isBool() && !closed->asBool()) {
            ++branches;
            const protocol::Value* properties = schema.find("properties");
            const protocol::Value* window = properties != nullptr ? properties->find(kTextWindow) : nullptr;
            ASSERT_NE(window, nullptr) << where;
            EXPECT_EQ(*window->findString("type"), "string") << where;
            // The retired offset is taken out of a call, never published.
            EXPECT_EQ(properties->find(kTextOffset), nullptr) << where;
        }
        for (std::string_view each : {"anyOf", "oneOf", "allOf"}) {
            const protocol::Value* choice = schema.find(each);
            if (choice == nullptr || !choice->isArray()) continue;
            for (std::size_t i = 0; i < choice->array().size(); ++i)
                walk(choice->array()[i], where + "/" + std::string(each) + "/" + std::to_string(i), depth + 1);
        }
    };
    for (const auto& tool : allTools()) {
        if (mayWrite(tool) || tool.name == "nimbra_tools_enable") continue;
        walk(tool.inputSchema, tool.name, 0);
    }
    EXPECT_GT(branches, 100u);
}

// Every read of the catalog against realistic records past every host's
// budget (a chat page holding a message of 16,000 Chinese characters, a
// capsule whose method holds 12,000 mixed ones): each answer within the
// host's budget as its model reads it, and its windows, followed by the
// continuation each names, give every record back whole, each character once.
// Each host takes every eighth
// tool in turn, so each tool is read by one host and each host reads them all.
TEST(ToolCatalog, EveryReadComesWithinEachHostsBudgetOrGivesItsWayOn) {
    std::string chinese, mixed;
    for (int i = 0; protocol::CodePointCount(chinese) < 16000; ++i) chinese += "我们在周三的构建里又看到了同样的超时，";
    for (int i = 0; protocol::CodePointCount(mixed) < 12000; ++i)
        mixed += i % 3 == 0 ? "pin the cache; " : i % 3 == 1 ? "比较两次运行的环境差异\xF0\x9F\xA7\xAA" : "e\xCC\x81 ";
    protocol::OrderedObject message;
    message.set("messageId", "7f3a2c1e-0b4d-4e5f-8a9b-0c1d2e3f4a5b");
    message.set("sequence", "30");
    message.set("text", chinese);
    protocol::OrderedObject page;
    page.set("messages", protocol::Value(protocol::Array{protocol::Value(std::move(message))}));
    page.set("next", "30");
    protocol::OrderedObject capsule;
    capsule.set("capsuleId", "4f0c6a9e-2b1d-4c3e-9a8b-7d6e5f4a3b2c");
    capsule.set("title", "构建缓存失效的排查方法");
    capsule.set("solutionStrategy", mixed);
    capsule.set("revision", 3);
    const protocol::Value records[] = {protocol::Value(std::move(page)), protocol::Value(std::move(capsule))};
    std::size_t reads = 0, k = 0;
    for (const auto& tool : allTools()) {
        if (mayWrite(tool) || tool.name == "nimbra_tools_enable") continue;
        ++reads;
        // The local argument is published beside the tool's own.
        EXPECT_NE(tool.inputSchema.find("properties")->find("textWindow"), nullptr) << tool.name;
        const mcp::HostProfile& host = mcp::kHostProfiles[k++ % mcp::kHostProfiles.size()];
        SCOPED_TRACE(tool.name + " in " + std::string(host.host.empty() ? "an unknown client" : host.host));
        for (const protocol::Value& record : records) {
            // Each window as the registration gives it, from where the
            // continuation the last one named starts.
            auto whole = testing::ReadWhole(
                [&](const protocol::Value& next) {
                    BudgetCall budget;
                    const protocol::Value* arguments = next.find("arguments");
                    if (const std::string* token = arguments->findString("textWindow")) {
                        auto at = parseContinuation(*token);
                        EXPECT_TRUE(at.has_value()) << *token;
                        if (at) {
                            budget.textOffset = at->at.offset;
                            budget.jsonText = at->at.of == WindowOf::Json;
                        }
                    }
                    EXPECT_EQ(*next.findString("name"), tool.name);
                    auto kept = keptToBudget(tool, presentNativeToolResult(*toolResult(record), host.client),
                                             host.client, budget);
                    EXPECT_LE(modelReadBytes(host.client, kept), resultBudget(host.client));
                    return kept;
                },
                protocol::Value(protocol::Object{{"name", protocol::Value(tool.name)},
                                                 {"arguments", protocol::Value(protocol::Object{})}}));
            // Every record reads whole: no refusal is left for its size.
            ASSERT_EQ(whole.refused, "");
            EXPECT_EQ(testing::Canonical(whole.record), testing::Canonical(record));
        }
    }
    EXPECT_GT(reads, 150u);
}

TEST(ToolCatalog, TheSkillNamesOnlyToolsItsModeServes) {
    std::set<std::string> local, full;
    {
        test::TempDir dir;
        auto server = newLocalToolServer(*NewStore(dir.path(), ""));
        for (const auto& tool : server.value()->server().tools()) local.insert(tool.name);
    }
    {  // the full server's list, checked against what it serves beside its snapshots
        std::ifstream list(snapshotDirectory() / "full_server_tools.txt");
        for (std::string line; std::getline(list, line);)
            if (!line.empty()) full.insert(line);
    }

    auto skill = readFile(fs::path(NIMBRA_SOURCE_DIR) / "release" / "skills" / "nimbra" / "SKILL.md");
    ASSERT_FALSE(skill.empty());
    const std::vector<std::pair<std::string, const std::set<std::string>*>> sections{
        {"## Local-only", &local}, {"## Bound to a service", &full}};
    for (const auto& [heading, served] : sections) {
        auto start = skill.find(heading);
        ASSERT_NE(start, std::string::npos) << heading;
        auto end = skill.find("\n## ", start + heading.size());
        auto text = skill.substr(start, end == std::string::npos ? std::string::npos : end - start);
        int named = 0;
        for (auto at = text.find("`nimbra_"); at != std::string::npos; at = text.find("`nimbra_", at + 1)) {
            auto close = text.find('`', at + 1);
            ASSERT_NE(close, std::string::npos);
            auto name = text.substr(at + 1, close - at - 1);
            EXPECT_TRUE(served->contains(name)) << heading << " names " << name << ", which that server does not serve";
            ++named;
        }
        EXPECT_GT(named, 0) << heading;
    }
}

}  // namespace
}  // namespace nimbra::native
