// Installation record paths, the record and journal files.
#include "native/installation/installation_record.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "filepath/filepath.h"
#include "identityformat/sign.h"
#include "native/host/host_configuration.h"
#include "native/host/host_files.h"
#include "native/store/store.h"

namespace nimbra::native {

namespace {

bool absolute(std::string_view path) { return hostPathText(path); }

fault::Error pathInvalid() { return hostConfigurationFailure("setup_path_invalid"); }

// The indented file text of a record or journal.
template <class T>
Result<std::string> installationText(const T& value) {
    std::string compact = TRY(protocol::Encode(value));
    return hostJSON(protocol::Value(protocol::Raw{std::move(compact)}));
}

// Whether every path and text of the record is UTF-8 text: a JSON file would
// hold another byte as U+FFFD, naming another place than the one in use.
bool recordIsText(const ManagedNativeRecord& r) {
    for (const std::string* text : {&r.dataDirectory, &r.configPath, &r.endpoint, &r.pendingWebsite, &r.hostConfigPath,
                                    &r.skillPath, &r.releaseDirectory, &r.managedPluginPath, &r.codexBlock, &r.hookPath,
                                    &r.nodeExecutable, &r.hostExecutable})
        if (!protocol::ValidUtf8(*text)) return false;
    return true;
}

}  // namespace

bool managedHost(std::string_view host) {
    return std::find(kManagedHosts.begin(), kManagedHosts.end(), host) != kManagedHosts.end();
}

bool installationSamePath(std::string_view a, std::string_view b) { return filepath::Clean(a) == filepath::Clean(b); }

Result<std::string> managedRecordPath(const std::string& clientRoot, const std::string& host,
                                      const std::string& hostConfigPath) {
    if (!absolute(clientRoot) || !managedHost(host)) return std::unexpected(pathInvalid());
    const std::string hosts = joinPath(clientRoot, "hosts");
    std::string plain = joinPath(hosts, host + ".json");
    if (hostConfigPath.empty()) return plain;
    if (!absolute(hostConfigPath)) return std::unexpected(pathInvalid());
    const std::string cleaned = filepath::Clean(hostConfigPath);
    std::string keyed = joinPath(hosts, host + "-" + identityformat::Digest(cleaned).substr(0, 16) + ".json");

    auto record = TRY(readManagedRecordFile(plain));
    if (record) {
        if (record->host != host) return std::unexpected(hostConfigurationFailure("setup_host_config_conflict"));
        return installationSamePath(record->hostConfigPath, cleaned) ? plain : keyed;
    }
    struct stat st {};
    if (::lstat(keyed.c_str(), &st) == 0) return keyed;
    if (errno == ENOENT) return plain;
    return std::unexpected(hostOSError("lstat", keyed, errno));
}

std::string managedJournalPath(const std::string& recordPath) { return recordPath + ".pending"; }

Result<std::optional<ManagedNativeRecord>> readManagedRecordFile(const std::string& path) {
    ManagedNativeRecord record;
    if (!TRY(readJSON(path, record))) return std::nullopt;
    return record;
}

Result<std::optional<ManagedNativeRecord>> readManagedRecord(const std::string& path, std::string_view host) {
    auto record = TRY(readManagedRecordFile(path));
    if (record && (record->version != kManagedRecordVersion || record->host != host)) return std::nullopt;
    return record;
}

Result<std::optional<ManagedNativeJournal>> readManagedJournal(const std::string& path) {
    ManagedNativeJournal journal;
    if (!TRY(readJSON(path, journal))) return std::nullopt;
    return journal;
}

Result<std::string> managedRecordText(const ManagedNativeRecord& record) {
    if (!recordIsText(record)) return std::unexpected(pathInvalid());
    return installationText(record);
}
Result<std::string> managedJournalText(const ManagedNativeJournal& journal) {
    if (!recordIsText(journal.target) || (journal.prior && !recordIsText(*journal.prior)))
        return std::unexpected(pathInvalid());
    return installationText(journal);
}

Result<void> writeNewManagedRecord(const std::string& path, const ManagedNativeRecord& record) {
    return hostWriteNewDurable(path, TRY(managedRecordText(record)));
}

Result<void> replaceManagedRecord(const std::string& path, const ManagedNativeRecord& record,
                                  const std::string& previous) {
    return hostReplaceSelected(path, TRY(managedRecordText(record)), previous);
}

Result<void> writeManagedJournal(const std::string& recordPath, const ManagedNativeJournal& journal) {
    // Written whole through a linked temporary: a journal torn by a crash
    // could never be recovered.
    return hostWriteNewDurable(managedJournalPath(recordPath), TRY(managedJournalText(journal)));
}

}  // namespace nimbra::native
