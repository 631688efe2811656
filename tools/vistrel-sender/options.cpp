/*
 * Turns the command line into SenderOptions, or into a message and an exit status. parse_options()
 * walks the arguments once and leaves each value to a small parser, then check() judges the
 * combination. The parsers report bad input by throwing UsageError, which is caught in
 * parse_options() and does not reach its caller.
 */
#include "options.hpp"

#include <charconv>
#include <stdexcept>

namespace vistrel::sender {
namespace {

// A type of its own, so that parse_options() turns only usage mistakes into the usage status and
// lets other exceptions pass.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The whole text must be the number: "30fps" parses as 30 but leaves "fps" over and is refused, as
// are an empty text, a leading space or plus sign, and a value too large for T.
template <class T>
T parse_number(const std::string& text, const std::string& option) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        throw UsageError(option + ": not a number: " + text);
    return value;
}

unsigned short parse_port(const std::string& text, const std::string& option) {
    // Read as an int first, so that 70000 is reported as not a port instead of failing as a number
    // or being cut to 16 bits. Port 0 is accepted.
    const int port = parse_number<int>(text, option);
    if (port < 0 || port > 65535) throw UsageError(option + ": not a port: " + text);
    return static_cast<unsigned short>(port);
}

// Splits at the first x, so "1280x720x2" fails on the second number, "720x2". Ranges are not
// checked here; parse_live() sets its own minimum.
PictureSize parse_size(const std::string& text, const std::string& option) {
    const auto x = text.find('x');
    if (x == std::string::npos) throw UsageError(option + ": expected WIDTHxHEIGHT: " + text);
    return {parse_number<int>(text.substr(0, x), option), parse_number<int>(text.substr(x + 1), option)};
}

LiveSpec parse_live(const std::string& text) {
    const auto at = text.find('@');
    // Without an @ the position is npos, so substr() takes the whole text and the rate stays at
    // 30: "1280x720" means 1280x720 at 30 fps.
    const PictureSize size = parse_size(text.substr(0, at), "--live");
    LiveSpec spec{size.width, size.height, 30};
    if (at != std::string::npos) spec.fps = parse_number<int>(text.substr(at + 1), "--live");
    if (spec.width < 16 || spec.height < 16 || spec.fps < 1)
        throw UsageError("--live: expected WIDTHxHEIGHT@FPS, e.g. 1280x720@30");
    return spec;
}

ReorderRewrite parse_reorder(const std::string& text) {
    if (text == "strip") return ReorderRewrite::Strip;
    if (text == "zero") return ReorderRewrite::Zero;
    throw UsageError("--sps-reorder: expected strip or zero: " + text);
}

// "none" leaves the member out; JSON text is taken as JSON; anything else as a string.
std::optional<Json> parse_protocol(const std::string& text) {
    if (text == "none") return std::nullopt;
    // With exceptions turned off, a parse failure comes back as a discarded value. So 2 becomes a
    // number, "2" with its quotes a string, and the bare word two, which is not JSON, the string
    // "two".
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return Json(text);
    return value;
}

// ADDR, ADDR:PORT, or nothing (the next argument is another option).
void parse_udp_target(const std::string& text, SenderOptions& options) {
    // Splits at the last colon. Without one the whole text is the address and discover_port keeps
    // its value.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        options.discover_address = text;
    } else {
        options.discover_address = text.substr(0, colon);
        options.discover_port = parse_port(text.substr(colon + 1), "--discover-udp");
    }
}

// Looks at the finished options, so their order on the command line does not matter. UDP discovery
// is the one way to do without --host, and a source may be missing only when the run stops before
// streaming.
void check(const SenderOptions& options) {
    const bool has_source = !options.file.empty() || options.live.has_value();
    if (!options.file.empty() && options.live) throw UsageError("--file and --live exclude each other");
    if (options.discovery == SenderOptions::Discovery::Tcp && options.host.empty())
        throw UsageError("--discover-tcp needs --host");
    if (options.discovery == SenderOptions::Discovery::None && options.host.empty())
        throw UsageError("say where the receiver is: --host ADDR, --discover-udp or --discover-tcp");
    if (!has_source && !options.print_reply_only && !options.discover_only)
        throw UsageError("give a source: --file PATH or --live WxH@FPS (or --print-reply-only)");
    if (options.file_fps < 1) throw UsageError("--fps must be at least 1");
}

}  // namespace

// The defaults in this text are typed in by hand, so a changed default has to be changed here as
// well.
std::string usage_text() {
    return R"(Usage: vistrel-sender WHERE [SOURCE] [OPTIONS]

Plays the Android sender of the cast wire protocol against a Vistrel receiver: finds it, sends
the hello, prints the reply and streams H.264 video, answering the receiver's pings.

Where the receiver is (one of):
  --host ADDR [--port N]      connect to ADDR (TCP port, default 45880)
  --discover-udp [ADDR[:N]]   ask by UDP (default: broadcast 255.255.255.255, port 45879) and
                              connect to the first receiver that answers
  --discover-tcp              ask --host/--port over TCP, then connect to the port it gives
  --discover-only             with a --discover option: print the answers and stop
  --discover-timeout SEC      how long to collect UDP answers (default 2)

Source (one of):
  --file PATH                 an H.264 Annex-B file, one access unit per packet
  --live WxH@FPS              a test pattern encoded live by ffmpeg/libx264; restarted at the
                              bitrate of every CONTROL line that changes it (the size is
                              scaled down to the READY line's maxDimension)
  --loop                      start the file again at its end
  --fps N                     frame rate of a file (default 30)
  --duration SEC              stop after SEC seconds of video
  --fast                      send a file as fast as possible instead of at its frame rate
  --bitrate N                 bitrate in the stream info (default: the READY line's)
  --sps-reorder strip|zero    rewrite every SPS: strip its bitstream restriction (as many phone
                              encoders send it), or give it one with max_num_reorder_frames 0

Hello:
  --device-name NAME          "deviceName" (default vistrel-sender)
  --source-size WxH           "sourceWidth"/"sourceHeight" (default: the source's size)
  --protocol VALUE            "protocol" as JSON (2, "2", 2.5, "two"), or none to leave it out
  --codec TEXT                "codec" (default h264)
  --print-reply-only          send the hello, print the reply, and stop
  --reply-timeout SEC         how long to wait for the reply (default 40; the user may take 30)

Exit status: 0 done, 1 failure, 2 usage, 3 refused (UNSUPPORTED, BUSY, DENIED),
4 closed without a reply, 5 the receiver closed the connection while streaming.

Frames go out in the file's order with pts from the frame rate, as a phone's encoder sends
them: use files without B-frames. A test file:
  ffmpeg -f lavfi -i testsrc2=size=1280x720:rate=30 -t 10 -c:v libx264 -bf 0 \
         -bsf:v h264_mp4toannexb -f h264 test.h264
)";
}

// On success the options are filled in; otherwise they are empty and the message and status say
// why. An option given twice keeps the later value, and that holds for the two discovery methods
// as well.
ParsedOptions parse_options(const std::vector<std::string>& arguments) {
    SenderOptions options;
    try {
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            const std::string& option = arguments[i];
            // Moves i onto the value, so the loop's own increment then goes to the next option. It
            // must be called once per value. The name option still refers to the argument before
            // it, which keeps error messages right.
            const auto value = [&]() -> const std::string& {
                if (i + 1 >= arguments.size()) throw UsageError(option + " needs a value");
                return arguments[++i];
            };
            // Lets --discover-udp go without a value: in "--discover-udp --loop" the next argument
            // begins with two dashes and is left for the next round. Worked out before value() can
            // move i.
            const bool next_is_value = i + 1 < arguments.size() && !arguments[i + 1].starts_with("--");
            // Returns at once, before check(), so help needs no receiver or source. A mistake
            // earlier on the line is still reported first.
            if (option == "-h" || option == "--help") return {std::nullopt, usage_text(), EXIT_DONE};
            if (option == "--host") options.host = value();
            else if (option == "--port") options.port = parse_port(value(), option);
            else if (option == "--discover-udp") {
                options.discovery = SenderOptions::Discovery::Udp;
                if (next_is_value) parse_udp_target(value(), options);
            } else if (option == "--discover-tcp") options.discovery = SenderOptions::Discovery::Tcp;
            else if (option == "--discover-only") options.discover_only = true;
            else if (option == "--discover-timeout")
                options.discover_timeout_seconds = parse_number<double>(value(), option);
            else if (option == "--file") options.file = value();
            else if (option == "--live") options.live = parse_live(value());
            else if (option == "--loop") options.loop = true;
            else if (option == "--fps") options.file_fps = parse_number<int>(value(), option);
            else if (option == "--duration") options.duration_seconds = parse_number<double>(value(), option);
            else if (option == "--fast") options.fast = true;
            else if (option == "--bitrate") options.bitrate = parse_number<std::int64_t>(value(), option);
            else if (option == "--sps-reorder") options.sps_reorder = parse_reorder(value());
            else if (option == "--device-name") options.device_name = value();
            else if (option == "--source-size") options.source_size = parse_size(value(), option);
            else if (option == "--protocol") options.protocol = parse_protocol(value());
            else if (option == "--codec") options.codec = value();
            else if (option == "--print-reply-only") options.print_reply_only = true;
            else if (option == "--reply-timeout")
                options.reply_timeout_seconds = parse_number<double>(value(), option);
            else throw UsageError("unknown option: " + option);
        }
        // Inside the try block, so a bad combination is reported in the same way as a bad value.
        check(options);
    } catch (const UsageError& error) {
        return {std::nullopt, std::string("vistrel-sender: ") + error.what() + "\n(--help shows the options)",
                EXIT_USAGE};
    }
    return {options, "", EXIT_DONE};
}

}  // namespace vistrel::sender
