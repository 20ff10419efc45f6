// The URL rule against a corpus of hosts, ports, IPv4 and IPv6 forms, percent
// signs, spaces, schemes and relative forms, each with the parser's verdict,
// and the parsed parts of a second corpus of paths, queries and fragments;
// both corpora are read by Node's URL where Node is installed and compared
// member by member.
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

// One parsed text and its serialised parts.
struct Parsed {
    const char* input;
    const char* href;
    const char* host;
    const char* pathname;
    const char* search;
    const char* hash;
};

const Parsed kParsedCorpus[] = {
    {"https://example.com", "https://example.com/", "example.com", "/", "", ""},
    {"HTTPS://EXAMPLE.COM:443/A", "https://example.com/A", "example.com", "/A", "", ""},
    {"https://example.com:8443/", "https://example.com:8443/", "example.com:8443", "/", "", ""},
    {"http://example.com:80/", "http://example.com/", "example.com", "/", "", ""},
    {"https://example.com:0443/", "https://example.com/", "example.com", "/", "", ""},
    {"https://u:p@example.com/", "https://u:p@example.com/", "example.com", "/", "", ""},
    {"https://u@example.com/", "https://u@example.com/", "example.com", "/", "", ""},
    {"https://a b:c@d@example.com/", "https://a%20b:c%40d@example.com/", "example.com", "/", "", ""},
    {"https://example.com/a/./b/../c", "https://example.com/a/c", "example.com", "/a/c", "", ""},
    {"https://example.com/a/%2e/b/%2E%2e/c", "https://example.com/a/c", "example.com", "/a/c", "", ""},
    {"https://example.com/a/.%2e", "https://example.com/", "example.com", "/", "", ""},
    {"https://example.com/a/..", "https://example.com/", "example.com", "/", "", ""},
    {"https://example.com/a/.", "https://example.com/a/", "example.com", "/a/", "", ""},
    {"https://example.com/../../x", "https://example.com/x", "example.com", "/x", "", ""},
    {"https://example.com/app/../x", "https://example.com/x", "example.com", "/x", "", ""},
    {"https://example.com\\a\\b", "https://example.com/a/b", "example.com", "/a/b", "", ""},
    {"https://example.com/a\\..\\b", "https://example.com/b", "example.com", "/b", "", ""},
    {"https://example.com/a b", "https://example.com/a%20b", "example.com", "/a%20b", "", ""},
    {"https://example.com/a\"b<c>d`e{f}g", "https://example.com/a%22b%3Cc%3Ed%60e%7Bf%7Dg", "example.com",
     "/a%22b%3Cc%3Ed%60e%7Bf%7Dg", "", ""},
    {"https://example.com/a'b", "https://example.com/a'b", "example.com", "/a'b", "", ""},
    {"https://example.com/?a'b\"c d", "https://example.com/?a%27b%22c%20d", "example.com", "/", "?a%27b%22c%20d", ""},
    {"foo://example.com/?a'b", "foo://example.com/?a'b", "example.com", "/", "?a'b", ""},
    {"https://example.com/#a b\"c'd<e>`", "https://example.com/#a%20b%22c'd%3Ce%3E%60", "example.com", "/", "",
     "#a%20b%22c'd%3Ce%3E%60"},
    {"https://example.com/ä?ö#ü", "https://example.com/%C3%A4?%C3%B6#%C3%BC", "example.com", "/%C3%A4", "?%C3%B6",
     "#%C3%BC"},
    {"https://example.com/%zz%41", "https://example.com/%zz%41", "example.com", "/%zz%41", "", ""},
    {"https://example.com/?", "https://example.com/?", "example.com", "/", "", ""},
    {"https://example.com/#", "https://example.com/#", "example.com", "/", "", ""},
    {"https://example.com/?#", "https://example.com/?#", "example.com", "/", "", ""},
    {"https://example.com/a?b?c#d#e", "https://example.com/a?b?c#d#e", "example.com", "/a", "?b?c", "#d#e"},
    {"https://EXAMPLE.com.", "https://example.com./", "example.com.", "/", "", ""},
    {"https://münchen.DE/", "https://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de", "/", "", ""},
    {"https://0x7f.1/", "https://127.0.0.1/", "127.0.0.1", "/", "", ""},
    {"https://4294967295/", "https://255.255.255.255/", "255.255.255.255", "/", "", ""},
    {"https://[0:0:0:0:0:0:0:1]:443/", "https://[::1]/", "[::1]", "/", "", ""},
    {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/", "[1:0:0:2::3]", "/", "", ""},
    {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]", "/", "", ""},
    {"https://[1:2:3:4:5:6:7:0]/", "https://[1:2:3:4:5:6:7:0]/", "[1:2:3:4:5:6:7:0]", "/", "", ""},
    {"https://[ABCD::]/", "https://[abcd::]/", "[abcd::]", "/", "", ""},
    {"http:example.com/x", "http://example.com/x", "example.com", "/x", "", ""},
    {"https:\\\\example.com\\x", "https://example.com/x", "example.com", "/x", "", ""},
    {"foo://Host/a/../b", "foo://Host/b", "Host", "/b", "", ""},
    {"foo://h/a\\b", "foo://h/a\\b", "h", "/a\\b", "", ""},
    {"foo:/a/../b", "foo:/b", "", "/b", "", ""},
    {"mailto:Someone@Example.com", "mailto:Someone@Example.com", "", "Someone@Example.com", "", ""},
    {"file:///C|/x", "file:///C:/x", "", "/C:/x", "", ""},
    {"file://localhost/etc/../x", "file:///x", "", "/x", "", ""},
    {"https://placeholder.invalid/app/a?agentConnect=1", "https://placeholder.invalid/app/a?agentConnect=1",
     "placeholder.invalid", "/app/a", "?agentConnect=1", ""},
    {"https://placeholder.invalid//evil.com/app", "https://placeholder.invalid//evil.com/app", "placeholder.invalid",
     "//evil.com/app", "", ""},
};

TEST(WebURL, ParsesTheSerialisedParts) {
    for (const auto& c : kParsedCorpus) {
        auto url = Parse(c.input);
        ASSERT_TRUE(url.has_value()) << c.input;
        EXPECT_EQ(url->href(), c.href) << c.input;
        EXPECT_EQ(url->hostWithPort(), c.host) << c.input;
        EXPECT_EQ(url->pathname(), c.pathname) << c.input;
        EXPECT_EQ(url->search(), c.search) << c.input;
        EXPECT_EQ(url->hash(), c.hash) << c.input;
    }
}

TEST(WebURL, SplitsCredentialsAndDropsTheDefaultPort) {
    auto url = Parse("https://us%65r:pa ss@Example.COM:443/");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->username, "us%65r");
    EXPECT_EQ(url->password, "pa%20ss");
    EXPECT_EQ(url->hostname(), "example.com");
    EXPECT_FALSE(url->port.has_value());
    EXPECT_EQ(url->protocol(), "https:");
    auto other = Parse("wss://h:444");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->port, 444);
}

// The members a URL object shows, as one tab-separated line per text ("-"
// for a text the parser refuses).
std::string members(const std::optional<URL>& url) {
    if (!url) return "-";
    return url->href() + "\t" + url->protocol() + "\t" + url->username + "\t" + url->password + "\t" +
           url->hostWithPort() + "\t" + url->hostname() + "\t" + (url->port ? std::to_string(*url->port) : "") +
           "\t" + url->pathname() + "\t" + url->search() + "\t" + url->hash();
}

// Node's URL (with no base) decides every corpus text the same way and gives
// the same members.
TEST(WebURL, AgreesWithNodeOnTheCorpus) {
    if (std::system("node --version >/dev/null 2>&1") != 0) NIMBRA_MISSING_COMPONENT("node is not installed");
    char dir[] = "/tmp/weburl-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string corpus = std::string(dir) + "/corpus.json";
    std::vector<std::string> inputs;
    for (const auto& c : kCorpus) inputs.emplace_back(c.input);
    for (const auto& c : kParsedCorpus) inputs.emplace_back(c.input);
    protocol::Array texts;
    for (const auto& input : inputs) texts.push_back(protocol::Value(input));
    std::ofstream(corpus) << *protocol::Encode(protocol::Value(texts));
    const std::string command =
        std::string("HOME=") + dir + " XDG_CONFIG_HOME=" + dir + " XDG_CACHE_HOME=" + dir + " XDG_DATA_HOME=" + dir +
        " node -e 'const t=JSON.parse(require(\"fs\").readFileSync(process.argv[1],\"utf8\"));"
        "process.stdout.write(JSON.stringify(t.map(x=>{try{const u=new URL(x);return [u.href,u.protocol,u.username,"
        "u.password,u.host,u.hostname,u.port,u.pathname,u.search,u.hash].join(\"\\t\")}catch{return \"-\"}})))' " +
        corpus;
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0);
    }
    std::remove(corpus.c_str());
    rmdir(dir);
    auto lines = protocol::Decode<std::vector<std::string>>(output);
    ASSERT_TRUE(lines.has_value()) << output;
    ASSERT_EQ(lines->size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(members(Parse(inputs[i])), (*lines)[i]) << inputs[i];
}

TEST(WebURL, SerialisesHostsPortsPathsAndOrigins) {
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
        {"https://m\xc3\xbcnchen.de/\xc3\xa4?q=a b'#f g", "https://xn--mnchen-3ya.de/%C3%A4?q=a%20b%27#f%20g",
         "https://xn--mnchen-3ya.de"},
        {"https://u s:p@ss@host/%2e%2E/x", "https://u%20s:p%40ss@host/x", "https://host"},
        {"https://host/a/..", "https://host/", "https://host"},
    };
    for (const auto& row : rows) {
        auto url = Parse(row.input);
        ASSERT_TRUE(url) << row.input;
        EXPECT_EQ(url->href(), row.href) << row.input;
        EXPECT_EQ(url->origin(), row.origin) << row.input;
    }
    EXPECT_FALSE(Parse("https://"));
}

TEST(WebURL, KnowsAnHttpsOriginInItsSerialisedForm) {
    for (const char* yes : {"https://example.com", "https://example.com:8443", "https://127.0.0.1", "https://[::1]",
                            "https://xn--mnchen-3ya.de"})
        EXPECT_TRUE(IsHttpsOrigin(yes)) << yes;
    for (const char* no : {"https://Example.com", "https://example.com/", "https://example.com:443",
                           "http://example.com", "https://010.0.0.1", "https://[0:0::1]", "https://u@example.com",
                           "https://example.com?x", "https://m\xc3\xbcnchen.de", "https://", "example.com", ""})
        EXPECT_FALSE(IsHttpsOrigin(no)) << no;
}

TEST(WebURL, FormEncodesLikeURLSearchParams) {
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"a b", "c+d&e=f"}, {"\xc3\xbc", "~!'()*-._"}, {"", ""}, {"x", "/?#[]@$,;:\"\\<>^`{|}%"}};
    EXPECT_EQ(FormURLEncode(pairs),
              "a+b=c%2Bd%26e%3Df&%C3%BC=%7E%21%27%28%29*-._&=&x=%2F%3F%23%5B%5D%40%24%2C%3B%3A%22%5C%3C%3E%5E%60%7B%7C%7D%25");
    EXPECT_EQ(FormURLEncode({}), "");
    EXPECT_EQ(PathSegmentEncode("a b/../c?d#e~-._%"), "a%20b%2F..%2Fc%3Fd%23e~-._%25");
    EXPECT_EQ(PathSegmentEncode(".."), "%2E%2E");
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
