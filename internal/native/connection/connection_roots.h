// The certificate roots of the HTTPS clients: a CA bundle file read into one
// certificate store once per process, shared by every TLS connection of every
// client that trusts that file.
#pragma once

#include <cstddef>
#include <string>

typedef void CURL;

namespace nimbra::native {

// Makes every TLS connection of the easy handle, and of each handle
// duplicated from it, verify its peer's chain against the certificates of the
// bundle file alone, with the checks libcurl makes of a bundle it reads itself
// (the host's name, the chain up to one of those certificates, and a
// certificate of the bundle that is not self-signed taken as a trust anchor
// too). The file is read into a certificate store when a connection first
// needs it, once for all connections of the process that trust the same
// path; a connection that finds the file changed (another inode, size or
// modification time) reads it again. A changed file that cannot be read into
// a store leaves the last good store in use; with none read yet, or with no
// file, the connection's handshake fails as libcurl fails it
// (CURLE_SSL_CACERT_BADFILE).
// False, and the handle left to read the bundle itself as it was told, when
// libcurl's TLS cannot take a store of the program's.
bool trustBundle(CURL* handle, const std::string& bundle);

// Why the last TLS connection this thread started could not be given a store
// (the bundle's path and the file system's or OpenSSL's reasons, printable
// ASCII but for the path, at most about 800 bytes, nothing secret), or ""; the
// reason is taken, so a second call answers "".
std::string takeBundleRefusal();

// How many times this process has read a bundle into a store (each path once,
// and once more after each change): for tests.
std::size_t bundleReads();

}  // namespace nimbra::native
