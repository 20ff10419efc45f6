// Test support: an independent check of a published identity (Python's
// hashlib and json, and the openssl tool) and a view of a directory's files.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "native/store/store_test_util.h"

namespace nimbra::native::test {

// Recomputes the identity number, the fingerprint and the indented layout of
// the identity document from the files alone.
inline constexpr std::string_view kIdentityCheck = R"PY(
import base64, datetime, hashlib, json, sys
d = sys.argv[1]
raw = open(d + '/nimbra-id.json', encoding='utf-8').read()
doc = json.loads(raw)
pem = open(d + '/nimbra-id-public-key.pem').read()
problems = []
def need(ok, what):
    if not ok: problems.append(what)
need(raw == json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False) + '\n', 'layout')
need(sorted(doc) == sorted(['version', 'id', 'genesisProof', 'idFormat', 'birthOrigin', 'birthOriginCode',
     'subjectType', 'clientKind', 'publicKeyFingerprint', 'keyAlgorithm', 'createdAt', 'localOnly', 'transport',
     'note']), 'members')
proof = doc['genesisProof']
need(sorted(proof) == ['nonce', 'publicKeyPem', 'version'] and proof['version'] == 1, 'proof')
need(proof['publicKeyPem'] == pem, 'proof key')
A = '0123456789ABCDEFGHJKMNPQRSTVWXYZ'
def b32(v, w): return ''.join(A[(v >> (5 * (w - 1 - i))) & 31] for i in range(w))
created = datetime.datetime.strptime(doc['createdAt'], '%Y-%m-%dT%H:%M:%S.%fZ').replace(tzinfo=datetime.timezone.utc)
ms = (created - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)) // datetime.timedelta(milliseconds=1)
n = proof['nonce']
need(len(n) == 43 and '=' not in n, 'nonce text')
nonce = base64.urlsafe_b64decode(n + '=')
need(len(nonce) == 32, 'nonce size')
pre = b'nimbra/xqid/v1\0' + b'0\0' + str(ms).encode() + b'\0' + pem.strip().encode() + b'\0' + nonce
digest = hashlib.sha256(pre).digest()[:10]
need(doc['id'] == 'XQID10' + b32(ms, 10) + b32(int.from_bytes(digest, 'big'), 16), 'id')
h = hashlib.sha256(pem.encode()).hexdigest()
need(doc['publicKeyFingerprint'] == ':'.join(h[i:i + 4] for i in range(0, 64, 4)), 'fingerprint')
need(doc['note'] == 'This Nimbra ID was created locally. It has not been registered, verified, or uploaded.', 'note')
print('ok' if not problems else ' '.join(problems))
)PY";

// The output of a shell command, or nothing when it could not run or failed.
inline std::optional<std::string> commandOutput(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

inline bool havePython() {
    return commandOutput("python3 -c 'print(1)' 2>/dev/null").has_value();
}

// "ok", or what the independent check found wrong in the directory.
inline std::string independentIdentityCheck(const std::string& dir) {
    const std::string script = dir + ".check.py";
    writeFile(script, kIdentityCheck);
    auto out = commandOutput("python3 '" + script + "' '" + dir + "' 2>&1");
    std::filesystem::remove(script);
    if (!out) return "python failed";
    if (!out->empty() && out->back() == '\n') out->pop_back();
    // The private key file, read by another implementation, has the public key
    // of the public key file.
    if (commandOutput("openssl version 2>/dev/null")) {
        auto pub = commandOutput("openssl pkey -in '" + dir + "/nimbra-id-private-key.pem' -pubout 2>/dev/null");
        if (!pub) return *out + " openssl-key-unreadable";
        if (*pub != readFile(dir + "/nimbra-id-public-key.pem")) return *out + " openssl-key-mismatch";
    }
    return *out;
}

// Every regular file of a directory (not recursing) with its bytes.
inline std::map<std::string, std::string> filesOf(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file()) out[entry.path().filename().string()] = readFile(entry.path().string());
    return out;
}

// Modification times (nanoseconds) of the regular files of a directory.
inline std::map<std::string, int64_t> timesOf(const std::string& dir) {
    std::map<std::string, int64_t> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        struct stat st;
        if (entry.is_regular_file() && ::stat(entry.path().c_str(), &st) == 0)
            out[entry.path().filename().string()] = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
    }
    return out;
}

}  // namespace nimbra::native::test
