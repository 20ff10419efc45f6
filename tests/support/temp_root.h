// Where a test makes its temporary directories.
#pragma once

#include <filesystem>

namespace nimbra::testsupport {

// A test's homes hold the service socket, whose path the platform limits to
// 107 bytes, and the tests that connect as another user need that user to
// reach into them. A private or long TMPDIR gives neither, so tests make their
// own directories directly in /tmp, whatever TMPDIR names, and remove them.
inline std::filesystem::path tempRoot() { return "/tmp"; }

}  // namespace nimbra::testsupport
