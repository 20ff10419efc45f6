// The data directory's check: the directory, its identity files and every
// folder above it, judged by the system's accounts (the service) or by the
// verdict the service kept of them (the hooks' view).
#include "native/store/store_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "native/store/native_record.h"
#include "native/store/store.h"
#include "protocol/record.h"

namespace nimbra::native {

namespace {

constexpr privateplace::Place kDataDirectory{
    "the data directory", "choose a data directory inside a directory of your own with --data-dir",
    "native_data_directory_not_private"};

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Result<void> check(const std::string& dir, privateplace::Judge& judge) {
    TRY(privateplace::checkFoldersAbove(dir, kDataDirectory, judge));
    TRY(privateplace::checkOwn(dir, "the data directory",
                               "choose a data directory of your own with --data-dir (Nimbra creates it with mode 0700)",
                               kDataDirectory.code, judge.me));
    for (std::string_view name : kIdentityFiles)
        TRY(privateplace::checkOwn(joinPath(dir, name), "the identity file",
                                   "remove it, or restore the data directory from your own copy", kDataDirectory.code,
                                   judge.me));
    return {};
}

// Keeps the verdict that gid is this user's own group in dir, unless one
// kept within the hour says so already. Best effort: a verdict that cannot
// be written leaves the hooks refusing the folder, which `nimbra status`
// tells.
void keepVerdict(const std::string& dir, uid_t me, gid_t gid) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    const std::string accounts = privateplace::identityOfAccountFiles();
    if (auto kept = privateplace::keptVerdict(dir, me); kept && kept->uid == me && kept->gid == gid &&
                                                        privateplace::currentVerdict(*kept, accounts, kPrivateGroupRenewMs))
        return;
    protocol::Object verdict{{"version", 1},
                             {"uid", static_cast<long long>(me)},
                             {"gid", static_cast<long long>(gid)},
                             {"accounts", accounts},
                             {"written", nowMs()}};
    auto text = protocol::Encode(protocol::Value(std::move(verdict)));
    if (text) (void)writeFileAtomic(joinPath(dir, kPrivateGroupFile), *text + "\n");
}

}  // namespace

Result<void> checkPrivateDirectory(const std::string& dir) {
    auto judge = privateplace::systemJudge();
    TRY(check(dir, judge));
    if (judge.reliedOn) {
        keepVerdict(dir, judge.me, *judge.reliedOn);
    } else {
        // The service no longer relies on a group: a verdict kept earlier is
        // taken back, so that the hooks refuse the folder should its group
        // change hands later.
        (void)::unlink(joinPath(dir, kPrivateGroupFile).c_str());
    }
    return {};
}

std::optional<fault::Error> hooksRefusal(const std::string& dir) {
    privateplace::Judge judge;
    judge.me = ::geteuid();
    judge.kept = privateplace::keptVerdict(dir, judge.me);
    if (judge.kept && !privateplace::currentVerdict(*judge.kept, privateplace::identityOfAccountFiles(),
                                                    kPrivateGroupTrustMs))
        judge.kept.reset();
    auto checked = check(dir, judge);
    if (checked) return std::nullopt;
    return std::move(checked).error();
}

}  // namespace nimbra::native
