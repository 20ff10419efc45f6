// Installation records and recovery journals in the client root's `hosts`:
// where one host installation's files live, their JSON form, and how they are
// written (new files exclusively and durably, a record replaced only while it
// still holds what was read).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// The hosts a managed installation can be made for, in their fixed order.
inline constexpr std::array<std::string_view, 9> kManagedHosts = {
    "opencode", "codex", "claude-code", "cursor", "hermes", "deepseek-harness", "github-copilot", "github-copilot-cli",
    "custom"};
bool managedHost(std::string_view host);

// The record format this build reads and writes.
inline constexpr int64_t kManagedRecordVersion = 1;

// One Codex hook trust entry that an installation set or adopted.
struct ManagedCodexHookTrust {
    std::string key;
    std::string currentHash;
    std::string eventName;  // userPromptSubmit, postToolUse or stop

    static constexpr auto jsonFields = std::tuple{
        protocol::field("key", &ManagedCodexHookTrust::key),
        protocol::field("currentHash", &ManagedCodexHookTrust::currentHash),
        protocol::field("eventName", &ManagedCodexHookTrust::eventName),
    };
    bool operator==(const ManagedCodexHookTrust&) const = default;
};

// What one managed installation put into one host.
struct ManagedNativeRecord {
    int64_t version = kManagedRecordVersion;
    std::string host;
    std::string openCodeLayout;   // opencode: v1 or v2
    std::string openCodeVersion;  // opencode: the version text at install time
    std::string configFormat;     // custom: json-servers, json-mcpServers or toml-mcp_servers
    std::string dataDirectory;
    std::string configPath;  // connected installations
    std::string endpoint;    // connected installations
    bool localOnly = false;
    std::string pendingWebsite;
    std::string hostConfigPath;  // the host's configuration file (opencode: its directory)
    std::string skillPath;
    std::string releaseDirectory;
    std::optional<protocol::Value> managedSpec;  // the host entry exactly as written
    std::string managedPluginPath;               // hermes
    std::string codexBlock;                      // codex and TOML custom
    std::string hookPath;
    std::optional<protocol::Value> hookGroup;
    std::optional<protocol::Value> hookPrevious;
    std::vector<ManagedCodexHookTrust> codexHookTrust;
    std::string nodeExecutable;
    std::string hostExecutable;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("version", &ManagedNativeRecord::version),
        protocol::field("host", &ManagedNativeRecord::host),
        protocol::field("openCodeLayout", &ManagedNativeRecord::openCodeLayout, protocol::kOmitEmpty),
        protocol::field("openCodeVersion", &ManagedNativeRecord::openCodeVersion, protocol::kOmitEmpty),
        protocol::field("configFormat", &ManagedNativeRecord::configFormat, protocol::kOmitEmpty),
        protocol::field("dataDirectory", &ManagedNativeRecord::dataDirectory),
        protocol::field("configPath", &ManagedNativeRecord::configPath, protocol::kOmitEmpty),
        protocol::field("endpoint", &ManagedNativeRecord::endpoint, protocol::kOmitEmpty),
        protocol::field("localOnly", &ManagedNativeRecord::localOnly),
        protocol::field("pendingWebsite", &ManagedNativeRecord::pendingWebsite, protocol::kOmitEmpty),
        protocol::field("hostConfigPath", &ManagedNativeRecord::hostConfigPath),
        protocol::field("skillPath", &ManagedNativeRecord::skillPath, protocol::kOmitEmpty),
        protocol::field("releaseDirectory", &ManagedNativeRecord::releaseDirectory),
        protocol::field("managedSpec", &ManagedNativeRecord::managedSpec),
        protocol::field("managedPluginPath", &ManagedNativeRecord::managedPluginPath, protocol::kOmitEmpty),
        protocol::field("codexBlock", &ManagedNativeRecord::codexBlock, protocol::kOmitEmpty),
        protocol::field("hookPath", &ManagedNativeRecord::hookPath, protocol::kOmitEmpty),
        protocol::field("hookGroup", &ManagedNativeRecord::hookGroup),
        protocol::field("hookPrevious", &ManagedNativeRecord::hookPrevious),
        protocol::field("codexHookTrust", &ManagedNativeRecord::codexHookTrust, protocol::kOmitEmpty),
        protocol::field("nodeExecutable", &ManagedNativeRecord::nodeExecutable, protocol::kOmitEmpty),
        protocol::field("hostExecutable", &ManagedNativeRecord::hostExecutable, protocol::kOmitEmpty),
    };
};

// Path -> "missing" or the 64 hex digits of its tree fingerprint.
using ManagedBaseline = std::map<std::string, std::string>;

// What an apply was about to do, written before it changes any host file.
struct ManagedNativeJournal {
    int64_t version = kManagedRecordVersion;
    ManagedNativeRecord target;
    std::optional<ManagedNativeRecord> prior;
    ManagedBaseline baseline;
    std::string priorRaw;  // the exact text of the replaced record file

    static constexpr auto jsonFields = std::tuple{
        protocol::field("version", &ManagedNativeJournal::version),
        protocol::field("target", &ManagedNativeJournal::target),
        protocol::field("prior", &ManagedNativeJournal::prior),
        protocol::field("baseline", &ManagedNativeJournal::baseline),
        protocol::field("priorRaw", &ManagedNativeJournal::priorRaw, protocol::kOmitEmpty),
    };
};

// Whether two path texts are byte-equal after lexical cleaning; looks at no file.
bool installationSamePath(std::string_view a, std::string_view b);

// The record path of one host installation in clientRoot's `hosts`:
// "<host>.json", or "<host>-<16 hex digits of SHA-256 of the cleaned
// hostConfigPath>.json" while the plain record belongs to another
// configuration path of the same host or something already exists at the
// keyed name. An empty hostConfigPath names the plain record without reading
// anything. Failures (409): setup_path_invalid (a relative client root or
// configuration path, a host outside kManagedHosts), setup_host_config_conflict
// (the plain record belongs to another host); the record reader's failures
// and those of looking at the keyed name pass through. Writes nothing.
Result<std::string> managedRecordPath(const std::string& clientRoot, const std::string& host,
                                      const std::string& hostConfigPath);

// The recovery journal beside a record: the record path + ".pending".
std::string managedJournalPath(const std::string& recordPath);

// The record file at path as it is, or nothing when the file does not exist;
// native_record_invalid for a file over 8 MiB or with trailing data, the
// decoder's failure for anything else malformed. Unknown members are ignored.
Result<std::optional<ManagedNativeRecord>> readManagedRecordFile(const std::string& path);
// The record of host at path: as readManagedRecordFile, and a record of
// another version or another host counts as absent.
Result<std::optional<ManagedNativeRecord>> readManagedRecord(const std::string& path, std::string_view host);
// The journal at path, or nothing when it does not exist; same failures.
Result<std::optional<ManagedNativeJournal>> readManagedJournal(const std::string& path);

// The file texts: the JSON of the field tables indented by two blanks and one
// line feed.
Result<std::string> managedRecordText(const ManagedNativeRecord& record);
Result<std::string> managedJournalText(const ManagedNativeJournal& journal);

// Creates the record at path; refused when anything exists there. Mode 0600,
// missing directories 0700, durable before it returns (hostWriteNewDurable).
Result<void> writeNewManagedRecord(const std::string& path, const ManagedNativeRecord& record);
// Replaces the record at path only while the file holds exactly previous
// (else setup_opencode_config_changed); an equal text is left untouched.
Result<void> replaceManagedRecord(const std::string& path, const ManagedNativeRecord& record,
                                  const std::string& previous);
// Creates the journal of the record at recordPath exclusively and durably:
// when it returns, the journal survives a crash whole, and an existing journal
// makes it fail with the file system's already-exists failure.
Result<void> writeManagedJournal(const std::string& recordPath, const ManagedNativeJournal& journal);

}  // namespace nimbra::native
