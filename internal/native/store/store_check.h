// The check a data directory passes before anything in it is read or
// written: this user's, writable by nobody else, its identity files
// likewise, and every folder above it one nobody else may swap it in.
#pragma once

#include <optional>
#include <string>

#include "fault/fault.h"
#include "privateplace/accounts.h"
#include "privateplace/place.h"

namespace nimbra::native {

// The rule is privateplace's; the data directory's checks and their tests
// name its parts as their own.
using privateplace::Accounts;
using privateplace::identityOfAccountFiles;
using privateplace::kPrivateGroupFile;
using privateplace::kPrivateGroupRenewMs;
using privateplace::kPrivateGroupTrustMs;
using privateplace::privateGroupOf;
using privateplace::PrivateGroupVerdict;
namespace testhooks {
using privateplace::testhooks::accounts;
}  // namespace testhooks

// The service's check (With runs it first): fails with
// native_data_directory_not_private (403) for a data directory that another
// user owns or may change, whose identity files are so, or one of whose
// folders above it (as configured and, behind a link, as resolved) belongs
// to another user than this one or root, or may be written by others or by a
// group other than the user's own private group (privateGroupOf) without the
// sticky bit. A missing path passes. When a folder was accepted because its
// group is the user's own, the verdict is kept in the data directory
// (kPrivateGroupFile) for the hooks, best effort.
Result<void> checkPrivateDirectory(const std::string& dir);

// The same check as the hooks make it, who cannot ask the account lookup: a
// folder its group may write is accepted only by the verdict the service
// kept, made with the account files as they are now and at most a day old.
// The reason the hooks refuse the data directory, or none.
std::optional<fault::Error> hooksRefusal(const std::string& dir);

}  // namespace nimbra::native
