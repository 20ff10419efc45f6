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

// Runs a Node script over a JSON list of texts and returns its output.
std::string RunNode(const std::string& script, const protocol::Array& texts) {
    char dir[] = "/tmp/weburl-test-XXXXXX";
    if (mkdtemp(dir) == nullptr) return {};
    const std::string corpus = std::string(dir) + "/corpus.json";
    std::ofstream(corpus) << *protocol::Encode(protocol::Value(texts));
    const std::string command = std::string("HOME=") + dir + " XDG_CONFIG_HOME=" + dir + " XDG_CACHE_HOME=" + dir +
                                " XDG_DATA_HOME=" + dir +
                                " node -e 'const t=JSON.parse(require(\"fs\").readFileSync(process.argv[1],\"utf8\"));"
                                "process.stdout.write(JSON.stringify(" + script + "))' " + corpus;
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    std::remove(corpus.c_str());
    rmdir(dir);
    return out;
}

// Node's URL (with no base) decides every corpus text the same way.
TEST(WebURL, AgreesWithNodeOnTheCorpus) {
    if (std::system("node --version >/dev/null 2>&1") != 0) NIMBRA_MISSING_COMPONENT("node is not installed");
    protocol::Array texts;
    for (const auto& c : kCorpus) texts.push_back(protocol::Value(c.input));
    auto verdicts = protocol::Parse(RunNode("t.map(x=>{try{new URL(x);return true}catch{return false}})", texts));
    ASSERT_TRUE(verdicts && verdicts->isArray());
    ASSERT_EQ(verdicts->array().size(), std::size(kCorpus));
    for (std::size_t i = 0; i < std::size(kCorpus); ++i)
        EXPECT_EQ(Accepts(kCorpus[i].input), verdicts->array()[i].asBool()) << kCorpus[i].input;
}

TEST(WebURL, SerialisesHostsPortsAndPaths) {
    struct Row {
        const char* input;
        const char* href;
        const char* origin;
    };
    const Row rows[] = {
        {"https://Example.COM", "https://example.com/", "https://example.com"},
        {"https://example.com:443/", "https://example.com/", "https://example.com"},
        {"https://example.com:8443", "https://example.com:8443/", "https://example.com:8443"},
        {"https://example.com:00443", "https://example.com/", "https://example.com"},
        {"http://0x7f.1/a/../b/./c", "http://127.0.0.1/b/c", "http://127.0.0.1"},
        {"http://[0:0:0:0:0:0:0:1]:80", "http://[::1]/", "http://[::1]"},
        {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]/", "http://[1:0:0:2::3]"},
        {"https://münchen.de/ä?q=a b'#f g", "https://xn--mnchen-3ya.de/%C3%A4?q=a%20b%27#f%20g",
         "https://xn--mnchen-3ya.de"},
        {"https://u s:p@ss@host/%2e%2E/x", "https://u%20s:p%40ss@host/x", "https://host"},
        {"https://host/a/..", "https://host/", "https://host"},
    };
    for (const auto& row : rows) {
        auto url = Parse(row.input);
        ASSERT_TRUE(url) << row.input;
        EXPECT_EQ(url->Href(), row.href) << row.input;
        EXPECT_EQ(url->Origin(), row.origin) << row.input;
    }
    EXPECT_FALSE(Parse("https://"));
    EXPECT_FALSE(Parse("mailto:x@example.com"));
    EXPECT_FALSE(Parse("file:///etc"));
}

// Node's URL serialises every accepted special URL of the corpus the same way.
TEST(WebURL, SerialisesLikeNode) {
    if (std::system("node --version >/dev/null 2>&1") != 0) NIMBRA_MISSING_COMPONENT("node is not installed");
    protocol::Array texts;
    std::vector<std::string> ours;
    for (const auto& c : kCorpus) {
        if (auto url = Parse(c.input)) {
            texts.push_back(protocol::Value(c.input));
            ours.push_back(url->Href());
        }
    }
    auto theirs = protocol::Parse(RunNode("t.map(x=>new URL(x).href)", texts));
    ASSERT_TRUE(theirs && theirs->isArray());
    ASSERT_EQ(theirs->array().size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i)
        EXPECT_EQ(ours[i], theirs->array()[i].string()) << texts[i].string();
}

TEST(WebURL, FormEncodesLikeURLSearchParams) {
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"a b", "c+d&e=f"}, {"ü", "~!'()*-._"}, {"", ""}, {"x", "/?#[]@$,;:\"\\<>^`{|}%"}};
    EXPECT_EQ(FormURLEncode(pairs),
              "a+b=c%2Bd%26e%3Df&%C3%BC=%7E%21%27%28%29*-._&=&x=%2F%3F%23%5B%5D%40%24%2C%3B%3A%22%5C%3C%3E%5E%60%7B%7C%7D%25");
    EXPECT_EQ(FormURLEncode({}), "");
}

}  // namespace
}  // namespace nimbra::weburl
