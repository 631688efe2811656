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
        server = std::make_unique<PlayerHttpServer>(PAGE, logo_file, 0);
        server->start();
    }
    void TearDown() override {
        server->shutdown();
        std::filesystem::remove(logo_file);
    }

    http::response<http::string_body> get(const std::string& target) {
        return fetch(server->port(), http::verb::get, target, "127.0.0.1:" + std::to_string(server->port()));
    }

    std::filesystem::path logo_file;
    std::unique_ptr<PlayerHttpServer> server;
};

struct RequestCase {
    const char* name;
    http::verb method;
    std::string target;
    std::string host;  // "{port}" stands for the server's port; empty: no Host header
    unsigned status;
    std::string content_type;   // checked on 200
    std::string cache_control;  // checked on 200
    const std::string* body;    // checked on 200
};
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }


class HttpRequestTest : public HttpServerTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(HttpRequestTest, AnswersExactlyTheThreeTargets) {
    const RequestCase& c = GetParam();
    std::string host = c.host;
    if (const auto at = host.find("{port}"); at != std::string::npos) host.replace(at, 6, std::to_string(server->port()));
    const auto response = fetch(server->port(), c.method, c.target, host);
    EXPECT_EQ(response.result_int(), c.status);
    if (c.status != 200) return;
    EXPECT_EQ(response[http::field::content_type], c.content_type);
    EXPECT_EQ(response[http::field::cache_control], c.cache_control);
    EXPECT_EQ(response[http::field::content_length], std::to_string(c.body->size()));
    EXPECT_EQ(response.body(), *c.body);
}

constexpr const char* HTML = "text/html; charset=utf-8";
constexpr const char* PNG = "image/png";
constexpr const char* LOGO_CACHE = "public, max-age=86400";
constexpr const char* HERE = "127.0.0.1:{port}";

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpRequestTest,
    ::testing::Values(RequestCase{"Root", http::verb::get, "/", HERE, 200, HTML, "no-store", &PAGE},
                      RequestCase{"IndexHtml", http::verb::get, "/index.html", HERE, 200, HTML, "no-store", &PAGE},
                      RequestCase{"Logo", http::verb::get, "/brand-logo.png", HERE, 200, PNG, LOGO_CACHE, &LOGO},
                      RequestCase{"LocalhostName", http::verb::get, "/", "localhost:{port}", 200, HTML, "no-store", &PAGE},
                      RequestCase{"Favicon", http::verb::get, "/favicon.ico", HERE, 404, "", "", nullptr},
                      RequestCase{"QueryString", http::verb::get, "/?x=1", HERE, 404, "", "", nullptr},
                      RequestCase{"IndexHtm", http::verb::get, "/index.htm", HERE, 404, "", "", nullptr},
                      RequestCase{"EncodedLogo", http::verb::get, "/brand%2Dlogo.png", HERE, 404, "", "", nullptr},
                      RequestCase{"AbsoluteForm", http::verb::get, "http://127.0.0.1/", HERE, 404, "", "", nullptr},
                      RequestCase{"Head", http::verb::head, "/", HERE, 501, "", "", nullptr},
                      RequestCase{"Post", http::verb::post, "/", HERE, 501, "", "", nullptr},
                      RequestCase{"PostUnknown", http::verb::post, "/nothing", HERE, 501, "", "", nullptr},
                      RequestCase{"RebindingHost", http::verb::get, "/", "evil.example:{port}", 421, "", "", nullptr},
                      RequestCase{"OtherPort", http::verb::get, "/", "127.0.0.1:1", 421, "", "", nullptr},
                      RequestCase{"NoHost", http::verb::get, "/", "", 400, "", "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpServerTest, LogoIsTheFileAsItWasAtConstruction) {
    write_file(logo_file, "changed");
    EXPECT_EQ(get("/brand-logo.png").body(), LOGO);
    std::filesystem::remove(logo_file);
    EXPECT_EQ(get("/brand-logo.png").body(), LOGO);
}

TEST_F(HttpServerTest, NothingIsLoggedPerRequest) {
    const auto mark = LogCapture::instance().mark();
    get("/");
    get("/missing");
    fetch(server->port(), http::verb::head, "/", "evil.example");
    EXPECT_EQ(LogCapture::instance().text(mark), "");
}

TEST_F(HttpServerTest, ShutdownEndsAnUnfinishedRequestAndStopsListening) {
    net::io_context io;
    tcp::socket silent(io);
    silent.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->port()));
    get("/");  // the silent connection has been accepted by now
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
    EXPECT_EQ(get("/").result_int(), 200u);
    const unsigned short port = server->port();
    server->shutdown();
    server = std::make_unique<PlayerHttpServer>(PAGE, logo_file, port);
    server->start();
    EXPECT_EQ(get("/").result_int(), 200u);
}

TEST(HttpServerLifeTest, StartLogsTheAddress) {
    const auto mark = LogCapture::instance().mark();
    const auto logo = std::filesystem::temp_directory_path() / "vistrel-logo-start.png";
    write_file(logo, LOGO);
    PlayerHttpServer server(PAGE, logo, 0);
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
    EXPECT_THROW(PlayerHttpServer(PAGE, logo, 0), OsError);

    write_file(logo, LOGO);
    net::io_context io;
    tcp::acceptor taken(io, {net::ip::make_address("127.0.0.1"), 0});
    EXPECT_THROW(PlayerHttpServer(PAGE, logo, taken.local_endpoint().port()), OsError);
    std::filesystem::remove(logo);
}

}  // namespace
}  // namespace vistrel
