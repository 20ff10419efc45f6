// The URL rule against a corpus of hosts, ports, IPv4 and IPv6 forms, percent
// signs, spaces, schemes and relative forms, each with the parser's verdict;
// the same corpus is read by Node's URL where Node is installed.
#include "weburl/weburl.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/json.h"
#include "tests/support/missing_component.h"

namespace nimbra::weburl {
namespace {

struct Case {
    const char* input;
    bool accepted;
};

const Case kCorpus[] = {
    {"http://example.com", true},
    {"https://example.com/a/b?c=d#e", true},
    {"HTTP://EXAMPLE.COM/", true},
    {"http:example.com", true},
    {"http:/example.com", true},
    {"http:\\\\example.com", true},
    {"http://", false},
    {"http:///", false},
    {"http://?x", false},
    {"http://#x", false},
    {"https://user:pass@example.com:8080/p", true},
    {"http://@example.com", true},
    {"http://user@", false},
    {"http://user@/x", false},
    {"http://:80/", false},
    {"http://example.com:", true},
    {"http://example.com:0", true},
    {"http://example.com:65535", true},
    {"http://example.com:65536", false},
    {"http://example.com:00080", true},
    {"http://example.com:8o", false},
    {"http://example.com:-1", false},
    {"http://example.com:80:80", false},
    {"http://exa mple.com", false},
    {"http://exa%20mple.com", false},
    {"http://exa%zzmple.com", false},
    {"http://%41.com", true},
    {"http://ex%2Fample.com", false},
    {"http://ex%25ample.com", false},
    {"http://a<b", false},
    {"http://a>b", false},
    {"http://a^b", false},
    {"http://a|b", false},
    {"http://a[b]", false},
    {"http://a_b.com", true},
    {"http://a!b.com", true},
    {"http://a$b.com", true},
    {"http://a\"b.com", true},
    {"http://a`b.com", true},
    {"http://a{b}.com", true},
    {"http://münchen.de", true},
    {"http://xn--mnchen-3ya.de", true},
    {"http://xn--.com", false},
    {"http://xn--zz.com", false},
    {"http://faß.de", true},
    {"http://☃.net", true},
    {"http://%E2%98%83.net", true},
    {"http://%ff.com", false},
    {"http://-leading.com", true},
    {"http://trailing-.com", true},
    {"http://ab--cd.com", true},
    {"http://a..b", true},
    {"http://.", true},
    {"http://..", true},
    {"http://example.com.", true},
    {"http://[::1]", true},
    {"http://[::1]:8080/", true},
    {"http://[::1", false},
    {"http://[::1]x", false},
    {"http://[1:2:3:4:5:6:7:8]", true},
    {"http://[1:2:3:4:5:6:7:8:9]", false},
    {"http://[1:2:3:4:5:6:7]", false},
    {"http://[::ffff:192.168.0.1]", true},
    {"http://[::ffff:192.168.0.256]", false},
    {"http://[::ffff:192.168.0]", false},
    {"http://[::ffff:192.168.00.1]", false},
    {"http://[:1]", false},
    {"http://[1::2::3]", false},
    {"http://[g::1]", false},
    {"http://[]", false},
    {"http://[12345::]", false},
    {"http://192.168.0.1", true},
    {"http://192.168.0.256", false},
    {"http://192.168.0.1.", true},
    {"http://192.168.0.1..", true},
    {"http://1.2.3.4.5", false},
    {"http://0x7f.1", true},
    {"http://0x7f.0x100.1", false},
    {"http://4294967295", true},
    {"http://4294967296", false},
    {"http://0xffffffff", true},
    {"http://0x100000000", false},
    {"http://017700000001", true},
    {"http://09.1.1.1", false},
    {"http://1.2.3.09", false},
    {"http://0x", true},
    {"http://1.2.3.foo", true},
    {"http://foo.1.2.3", false},
    {"http://foo.09", false},
    {"http://example.123", false},
    {"https://example.com/%zz", true},
    {"https://example.com/ path with spaces", true},
    {"https://example.com/?q=a b", true},
    {"https://example.com/#frag ment", true},
    {"ws://example.com/socket", true},
    {"wss://example.com:443", true},
    {"ftp://ftp.example.com/file", true},
    {"ws://", false},
    {"file:///etc/passwd", true},
    {"file://localhost/etc", true},
    {"file://host/share", true},
    {"file:///C:/Windows", true},
    {"file://C:/x", true},
    {"file:", true},
    {"file:foo", true},
    {"file://exa mple/", false},
    {"file://[::1]/", true},
    {"file://a%zz/", false},
    {"mailto:someone@example.com", true},
    {"javascript:alert(1)", true},
    {"data:text/plain,hello", true},
    {"urn:isbn:0451450523", true},
    {"tel:+1-555", true},
    {"about:blank", true},
    {"foo://host:99999", false},
    {"foo://host:12ab", false},
    {"foo://:1", false},
    {"foo://user@", false},
    {"foo://", true},
    {"foo:///path", true},
    {"foo://exa mple", false},
    {"foo://a<b", false},
    {"foo://a%zzb", true},
    {"foo://[::1]", true},
    {"foo://[::1", false},
    {"foo://a[b", false},
    {"foo://ümlaut", true},
    {"foo://host/a b", true},
    {"a:", true},
    {"a+b-c.d:x", true},
    {"1http://x", false},
    {"-http://x", false},
    {"//example.com/path", false},
    {"/relative/path", false},
    {"relative/path", false},
    {"?query", false},
    {"#fragment", false},
    {"example.com", false},
    {"www.example.com/path", false},
    {":foo", false},
    {" http://example.com ", true},
    {"\thttp://exa\tmple.com", true},
    {"http://a\\b", true},
    {"HtTpS://ExAmPlE.cOm", true},
    {"http://example.com\\path", true},
    {"http://ex@mple@host.com", true},
    {"http://user:p@ss:word@host", true},
    {"http://１２７.0.0.1", true},
    {"http://ｅｘａｍｐｌｅ.com", true},
    {"http://ex%EF%BC%8Fample.com", false},
    {"http://a.b.c.0x1g", true},
    {"http://a‍b.com", false},
    {"http://a​b.com", true},
    {"http://ﷺ.com", false},
    {"http://exa\nmple.com", true},
    {"http://exa\r\nmple.com/\n", true},
    {"\x01""http://example.com\x1f""", true},
    {"http://exa\x01""mple.com", false},
};

TEST(WebURL, AcceptsExactlyTheCorpusVerdicts) {
    for (const auto& c : kCorpus) EXPECT_EQ(Accepts(c.input), c.accepted) << c.input;
}

TEST(WebURL, EmptyAndBlankTextsAreRelative) {
    EXPECT_FALSE(Accepts(""));
    EXPECT_FALSE(Accepts("   "));
    EXPECT_FALSE(Accepts("http"));
}

// Node's URL (with no base) decides every corpus text the same way.
TEST(WebURL, AgreesWithNodeOnTheCorpus) {
    if (std::system("node --version >/dev/null 2>&1") != 0) NIMBRA_MISSING_COMPONENT("node is not installed");
    char dir[] = "/tmp/weburl-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string corpus = std::string(dir) + "/corpus.json";
    protocol::Array texts;
    for (const auto& c : kCorpus) texts.push_back(protocol::Value(c.input));
    std::ofstream(corpus) << *protocol::Encode(protocol::Value(texts));
    const std::string command = std::string("HOME=") + dir + " XDG_CONFIG_HOME=" + dir + " XDG_CACHE_HOME=" + dir +
                                " XDG_DATA_HOME=" + dir +
                                " node -e 'const t=JSON.parse(require(\"fs\").readFileSync(process.argv[1],\"utf8\"));"
                                "process.stdout.write(t.map(x=>{try{new URL(x);return \"Y\"}catch{return \"N\"}}).join(\"\"))' " +
                                corpus;
    std::string verdicts;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) verdicts.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0);
    }
    std::remove(corpus.c_str());
    rmdir(dir);
    ASSERT_EQ(verdicts.size(), std::size(kCorpus));
    for (std::size_t i = 0; i < std::size(kCorpus); ++i)
        EXPECT_EQ(Accepts(kCorpus[i].input), verdicts[i] == 'Y') << kCorpus[i].input;
}


// Serialised forms of special URLs, as a browser's URL parser writes them.
const std::pair<std::string_view, std::string_view> kSerialised[] = {
    {"https://peer.example", "https://peer.example/"},
    {"HTTPS://Peer.Example:443", "https://peer.example/"},
    {"https://peer.example:0443/a", "https://peer.example/a"},
    {"https://peer.example:8443", "https://peer.example:8443/"},
    {"http://peer.example:80/", "http://peer.example/"},
    {"  https://peer.example/a/./b/../c\t ", "https://peer.example/a/c"},
    {"https://peer.example/a/%2e%2E/b/.", "https://peer.example/b/"},
    {"https:\\\\peer.example\\a\\b", "https://peer.example/a/b"},
    {"https://u:p@peer.example/", "https://u:p@peer.example/"},
    {"https://@peer.example/", "https://peer.example/"},
    {"https://peer.example/a b?c d#e f", "https://peer.example/a%20b?c%20d#e%20f"},
    {"https://peer.example/^{}'?'#`", "https://peer.example/^%7B%7D'?%27#%60"},
    {"https://0x7f.1/", "https://127.0.0.1/"},
    {"https://[0:0::1]/", "https://[::1]/"},
    {"https://[2001:db8:0:0:1:0:0:1]:443/", "https://[2001:db8::1:0:0:1]/"},
    {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
    {"https://peer.example?q#f", "https://peer.example/?q#f"},
    {"wss://peer.example:443/x", "wss://peer.example/x"},
};

TEST(WebURL, SerialisesSpecialURLs) {
    for (const auto& [input, expected] : kSerialised) EXPECT_EQ(Serialize(input).value_or("<none>"), expected) << input;
    EXPECT_FALSE(Serialize("https://"));
    EXPECT_FALSE(Serialize("mailto:a@b"));
    EXPECT_FALSE(Serialize("peer.example"));
}

TEST(WebURL, SerialisesAsNodeDoes) {
    if (std::system("node --version >/dev/null 2>&1") != 0) NIMBRA_MISSING_COMPONENT("node is not installed");
    char dir[] = "/tmp/weburl-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string corpus = std::string(dir) + "/corpus.json";
    protocol::Array texts;
    for (const auto& [input, _] : kSerialised) texts.push_back(protocol::Value(input));
    std::ofstream(corpus) << *protocol::Encode(protocol::Value(texts));
    const std::string command = std::string("HOME=") + dir + " XDG_CONFIG_HOME=" + dir + " XDG_CACHE_HOME=" + dir +
                                " XDG_DATA_HOME=" + dir +
                                " node -e 'const t=JSON.parse(require(\"fs\").readFileSync(process.argv[1],\"utf8\"));"
                                "process.stdout.write(JSON.stringify(t.map(x=>new URL(x).href)))' " +
                                corpus;
    std::string answer;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) answer.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0);
    }
    std::remove(corpus.c_str());
    rmdir(dir);
    auto hrefs = protocol::Parse(answer);
    ASSERT_TRUE(hrefs && hrefs->isArray()) << answer;
    ASSERT_EQ(hrefs->array().size(), std::size(kSerialised));
    for (std::size_t i = 0; i < std::size(kSerialised); ++i)
        EXPECT_EQ(Serialize(kSerialised[i].first).value_or("<none>"), hrefs->array()[i].string())
            << kSerialised[i].first;
}

}  // namespace
}  // namespace nimbra::weburl
