// The key of a profile in the service's table: the canonical data directory
// and, for a connected profile, the digest of its configuration.
#include <climits>
#include <cstdlib>
#include <vector>

#include "filepath/filepath.h"
#include "nativebridge/service.h"
#include "nativebridge/sysutil.h"

namespace nimbra::nativebridge {

Result<std::string> canonical(const std::string& path) {
    if (path.empty() || path.front() != '/') return fail("native_data_directory_must_be_absolute", 400);
    if (filepath::HasNul(path))
        return std::unexpected(fault::Error::wrapCoded("native_data_directory_must_be_absolute", 400,
                                                       fault::Error::plain("data directory holds a NUL byte")));
    std::string current = cleanPath(path);
    std::vector<std::string> tail;
    for (;;) {
        char resolved[PATH_MAX];
        if (::realpath(current.c_str(), resolved) != nullptr) {
            std::string out = resolved;
            for (const auto& part : tail) out = joinPath(out, part);
            return out;
        }
        int err = errno;
        if (err != ENOENT) return std::unexpected(sysError("resolve " + current, err));
        std::string parent = dirName(current);
        if (parent == current) return std::unexpected(sysError("resolve " + current, err));
        tail.insert(tail.begin(), current.substr(current.rfind('/') + 1));
        current = parent;
    }
}

Result<std::string> configurationDigest(const protocol::Value& document, const std::string& canonicalDirectory) {
    protocol::Value copy = document;
    if (copy.isObject()) {
        copy.object().insert_or_assign("dataDirectory", protocol::Value(canonicalDirectory));
    } else if (copy.isOrdered()) {
        copy.ordered().set("dataDirectory", protocol::Value(canonicalDirectory));
    } else {
        return failPlain("configuration document is not an object");
    }
    auto text = TRY(protocol::Encode(copy));
    auto generic = TRY(protocol::Parse(text));
    auto sorted = TRY(protocol::Encode(generic));
    return hexLower(sha256(sorted));
}

}  // namespace nimbra::nativebridge
