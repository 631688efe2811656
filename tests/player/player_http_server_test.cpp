#include "player/player_http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/errors.hpp"
#include "log_capture.hpp"
#include "player/page_secret.hpp"

namespace vistrel {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using testing::LogCapture;

const std::string PAGE = "<!DOCTYPE html><title>页面</title>";
// Not text: a zero byte and bytes that are not UTF-8 must come back unchanged.
const std::string LOGO("\x89PNG\r\n\x1a\n\0\xff\xfe logo", 17);
const std::string SECRET = new_page_secret();

// `pattern` with "{key}" as SECRET, "{other}" as a secret of the same length that differs in
// its last digit, "{port}" as `port`.
std::string expand(std::string pattern, unsigned short port) {
    std::string other = SECRET;
    other.back() = other.back() == '0' ? '1' : '0';
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{key}", SECRET}, {"{other}", other},
                                      {"{port}", std::to_string(port)}})
        for (auto at = pattern.find(mark); at != std::string::npos; at = pattern.find(mark))
            pattern.replace(at, mark.size(), value);
    return pattern;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// One request over a new connection; the server answers and closes it.
http::response<http::string_body> fetch(unsigned short port, http::verb method, const std::string& target,
                                        const std::string& host) {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> request(method, target, 11);
    if (!host.empty()) request.set(http::field::host, host);
    if (method == http::verb::post) request.body() = "x=1";
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    // The server closes after its answer; waiting for that leaves TIME_WAIT on the server's side.
    char rest[64];
    boost::system::error_code closed;
    while (!closed) stream.socket().read_some(net::buffer(rest), closed);
    return response;
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::instance();
        logo_file = std::filesystem::temp_directory_path() /
                    ("vistrel-logo-" + std::to_string(std::random_device{}()) + ".png");
        write_file(logo_file, LOGO);
        server = std::make_unique<PlayerHttpServer>(PAGE, logo_file, SECRET, 0);
        server->start();
    }
    void TearDown() override {
        server->shutdown();
        std::filesystem::remove(logo_file);
    }

    // `target` as expand() reads it.
    http::response<http::string_body> get(const std::string& target) {
        return fetch(server->port(), http::verb::get, expand(target, server->port()),
                     "127.0.0.1:" + std::to_string(server->port()));
    }

    std::filesystem::path logo_file;
    std::unique_ptr<PlayerHttpServer> server;
};

struct RequestCase {
    const char* name;
    http::verb method;
    std::string target;  // as expand() reads it
    std::string host;    // as expand() reads it; empty: no Host header
    unsigned status;
    std::string content_type;   // checked on 200
    std::string cache_control;  // checked on 200
    const std::string* body;    // checked on 200
};
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }


class HttpRequestTest : public HttpServerTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(HttpRequestTest, AnswersExactlyTheThreeTargetsUnderTheSecret) {
    const RequestCase& c = GetParam();
    const auto response = fetch(server->port(), c.method, expand(c.target, server->port()), expand(c.host, server->port()));
    EXPECT_EQ(response.result_int(), c.status);
    if (c.status != 200) return;
    EXPECT_EQ(response[http::field::content_type], c.content_type);
    EXPECT_EQ(response[http::field::cache_control], c.cache_control);
    EXPECT_EQ(response[http::field::content_length], std::to_string(c.body->size()));
    EXPECT_EQ(response.body(), *c.body);
}

constexpr const char* HTML = "text/html; charset=utf-8";
constexpr const char* PNG = "image/png";
constexpr const char* HERE = "127.0.0.1:{port}";

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpRequestTest,
    ::testing::Values(RequestCase{"Root", http::verb::get, "/{key}/", HERE, 200, HTML, "no-store", &PAGE},
                      RequestCase{"IndexHtml", http::verb::get, "/{key}/index.html", HERE, 200, HTML, "no-store", &PAGE},
                      // Its address changes at every start: a stored copy would only keep the secret.
                      RequestCase{"Logo", http::verb::get, "/{key}/brand-logo.png", HERE, 200, PNG, "no-store", &LOGO},
                      RequestCase{"LocalhostName", http::verb::get, "/{key}/", "localhost:{port}", 200, HTML, "no-store", &PAGE},
                      RequestCase{"Favicon", http::verb::get, "/{key}/favicon.ico", HERE, 404, "", "", nullptr},
                      RequestCase{"QueryString", http::verb::get, "/{key}/?x=1", HERE, 404, "", "", nullptr},
                      RequestCase{"IndexHtm", http::verb::get, "/{key}/index.htm", HERE, 404, "", "", nullptr},
                      RequestCase{"EncodedLogo", http::verb::get, "/{key}/brand%2Dlogo.png", HERE, 404, "", "", nullptr},
                      RequestCase{"Head", http::verb::head, "/{key}/", HERE, 501, "", "", nullptr},
                      RequestCase{"Post", http::verb::post, "/{key}/", HERE, 501, "", "", nullptr},
                      RequestCase{"PostUnknown", http::verb::post, "/{key}/nothing", HERE, 501, "", "", nullptr},
                      // Without the secret nothing is served, and nothing tells what would be.
                      RequestCase{"RootWithoutSecret", http::verb::get, "/", HERE, 403, "", "", nullptr},
                      RequestCase{"IndexWithoutSecret", http::verb::get, "/index.html", HERE, 403, "", "", nullptr},
                      RequestCase{"LogoWithoutSecret", http::verb::get, "/brand-logo.png", HERE, 403, "", "", nullptr},
                      RequestCase{"PostWithoutSecret", http::verb::post, "/", HERE, 403, "", "", nullptr},
                      RequestCase{"WrongSecret", http::verb::get, "/{other}/", HERE, 403, "", "", nullptr},
                      RequestCase{"WrongSecretLogo", http::verb::get, "/{other}/brand-logo.png", HERE, 403, "", "", nullptr},
                      RequestCase{"SecretWithoutSlash", http::verb::get, "/{key}", HERE, 403, "", "", nullptr},
                      RequestCase{"SecretLonger", http::verb::get, "/{key}0/", HERE, 403, "", "", nullptr},
                      RequestCase{"SecretInQuery", http::verb::get, "/?{key}", HERE, 403, "", "", nullptr},
                      RequestCase{"SecretFurtherDown", http::verb::get, "/x/{key}/", HERE, 403, "", "", nullptr},
                      RequestCase{"AbsoluteForm", http::verb::get, "http://127.0.0.1/{key}/", HERE, 403, "", "", nullptr},
                      RequestCase{"RebindingHost", http::verb::get, "/{key}/", "evil.example:{port}", 421, "", "", nullptr},
                      RequestCase{"OtherPort", http::verb::get, "/{key}/", "127.0.0.1:1", 421, "", "", nullptr},
                      RequestCase{"NoHost", http::verb::get, "/{key}/", "", 400, "", "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpServerTest, LogoIsTheFileAsItWasAtConstruction) {
    write_file(logo_file, "changed");
    EXPECT_EQ(get("/{key}/brand-logo.png").body(), LOGO);
    std::filesystem::remove(logo_file);
    EXPECT_EQ(get("/{key}/brand-logo.png").body(), LOGO);
}

TEST_F(HttpServerTest, NothingIsLoggedPerRequest) {
    const auto mark = LogCapture::instance().mark();
    get("/{key}/");
    get("/{key}/missing");
    get("/");
    get("/{other}/");
    fetch(server->port(), http::verb::head, "/", "evil.example");
    EXPECT_EQ(LogCapture::instance().text(mark), "");
}

TEST_F(HttpServerTest, ShutdownEndsAnUnfinishedRequestAndStopsListening) {
    net::io_context io;
    tcp::socket silent(io);
    silent.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->port()));
    get("/{key}/");  // the silent connection has been accepted by now
    server->shutdown();
    server->shutdown();
    char byte;
    boost::system::error_code error;
    silent.read_some(net::buffer(&byte, 1), error);
    EXPECT_EQ(error, net::error::eof);
    tcp::socket late(io);
    late.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->port()), error);
    EXPECT_TRUE(error);
}

TEST_F(HttpServerTest, PortCanBeBoundAgainRightAfterShutdown) {
    // The server closes first, so its side of the connection is left in TIME_WAIT.
    EXPECT_EQ(get("/{key}/").result_int(), 200u);
    const unsigned short port = server->port();
    server->shutdown();
    server = std::make_unique<PlayerHttpServer>(PAGE, logo_file, SECRET, port);
    server->start();
    EXPECT_EQ(get("/{key}/").result_int(), 200u);
}

// The address the window is given is one the server answers, with a secret nobody could guess.
TEST(HttpServerLifeTest, TheWindowsAddressOpensThePage) {
    const std::string secret = new_page_secret();
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
    EXPECT_NE(new_page_secret(), secret) << "each start makes a secret of its own";

    const auto logo = std::filesystem::temp_directory_path() / "vistrel-logo-address.png";
    write_file(logo, LOGO);
    PlayerHttpServer server(PAGE, logo, secret, 0);
    server.start();
    const std::string url = player_page_url(secret, server.port());
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    ASSERT_TRUE(url.starts_with(origin + "/")) << url;
    const auto response = fetch(server.port(), http::verb::get, url.substr(origin.size()), origin.substr(7));
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), PAGE);
    server.shutdown();
    std::filesystem::remove(logo);
}

TEST(HttpServerLifeTest, StartLogsTheAddress) {
    const auto mark = LogCapture::instance().mark();
    const auto logo = std::filesystem::temp_directory_path() / "vistrel-logo-start.png";
    write_file(logo, LOGO);
    PlayerHttpServer server(PAGE, logo, SECRET, 0);
    server.start();
    const std::string log = LogCapture::instance().text(mark);
    EXPECT_NE(log.find(" INFO "), std::string::npos);
    EXPECT_NE(log.find(" Player page listening on http://127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos)
        << log;
    server.shutdown();
    std::filesystem::remove(logo);
}

TEST(HttpServerLifeTest, ConstructionFailsWithoutLogoOrPort) {
    const auto logo = std::filesystem::temp_directory_path() / "vistrel-logo-missing.png";
    std::filesystem::remove(logo);
    EXPECT_THROW(PlayerHttpServer(PAGE, logo, SECRET, 0), OsError);

    write_file(logo, LOGO);
    net::io_context io;
    tcp::acceptor taken(io, {net::ip::make_address("127.0.0.1"), 0});
    EXPECT_THROW(PlayerHttpServer(PAGE, logo, SECRET, taken.local_endpoint().port()), OsError);
    std::filesystem::remove(logo);
}

}  // namespace
}  // namespace vistrel
