// The AirPlay video relay between a stand-in server (a raw loopback socket speaking the relay's
// framing) and a real hub, watched through a page client.
#include "airplay/airplay_video_relay.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/event.hpp"
#include "player/player_hub.hpp"
#include "airplay/relay_stand_in.hpp"
#include "support/page_client.hpp"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using testing::page_frame;
using testing::relay_message;
using testing::StandInServer;

class AirPlayVideoRelayTest : public ::testing::Test {
protected:
    AirPlayVideoRelayTest() {
        _serving = std::thread([this] { _hub.serve(_hub_stop); });
        EXPECT_TRUE(_hub.wait_listening(5s));
        _page = std::make_unique<testing::PageClient>(_hub);
        EXPECT_TRUE(_page->read_text_containing("\"kind\": \"status\""));
        _relay.start();
    }
    ~AirPlayVideoRelayTest() override {
        _relay.stop();
        _page.reset();
        _hub_stop.set();
        _hub.shutdown();
        _serving.join();
    }

    // The next binary message the page gets, skipping text.
    std::optional<std::string> next_frame() {
        for (int i = 0; i < 20; ++i) {
            const auto message = _page->read();
            if (!message) return std::nullopt;
            if (message->binary) return message->data;
        }
        return std::nullopt;
    }

    // A server that connected with the current token and sent one frame, seen by the page.
    std::unique_ptr<StandInServer> connected_server(std::uint64_t pts) {
        auto server = std::make_unique<StandInServer>(_relay.port());
        server->send(_relay.token() + "\n");
        server->send(relay_message(FRAME_KEY, pts, "key"));
        EXPECT_EQ(next_frame(), page_frame(FRAME_KEY, pts, "key"));
        return server;
    }

    PlayerHub _hub{0};
    Event _hub_stop;
    std::thread _serving;
    std::unique_ptr<testing::PageClient> _page;
    AirPlayVideoRelay _relay{_hub};
};

TEST_F(AirPlayVideoRelayTest, FramesSentWithTheTokenReachThePageInOrder) {
    ASSERT_NE(_relay.port(), 0);
    EXPECT_EQ(_relay.token().size(), 32u);
    StandInServer server(_relay.port());
    // The token and the first frames in one write, as a fast server sends them.
    std::vector<std::uint8_t> bytes;
    const std::string greeting = _relay.token() + "\n";
    bytes.insert(bytes.end(), greeting.begin(), greeting.end());
    for (const auto& message : {relay_message(FRAME_CONFIG, 1000, "sps pps"), relay_message(FRAME_KEY, 1000, "idr")})
        bytes.insert(bytes.end(), message.begin(), message.end());
    server.send(bytes);
    // A frame split over several writes is relayed once whole.
    const auto delta = relay_message(FRAME_DELTA, 34333, std::string(100000, 'd'));
    server.send(std::vector<std::uint8_t>(delta.begin(), delta.begin() + 7));
    std::this_thread::sleep_for(50ms);
    server.send(std::vector<std::uint8_t>(delta.begin() + 7, delta.end()));

    EXPECT_EQ(next_frame(), page_frame(FRAME_CONFIG, 1000, "sps pps"));
    EXPECT_EQ(next_frame(), page_frame(FRAME_KEY, 1000, "idr"));
    EXPECT_EQ(next_frame(), page_frame(FRAME_DELTA, 34333, std::string(100000, 'd')));
    EXPECT_EQ(_relay.frames_relayed(), 3u);
}

struct Intruder {
    const char* name;
    std::string greeting;  // "TOKEN" stands for the relay's current token
    std::vector<std::uint8_t> after;
};

std::string sound_header(unsigned char channels);

class RelayRefuses : public AirPlayVideoRelayTest, public ::testing::WithParamInterface<Intruder> {};

// Whatever the refused connection sent never reaches the page; a server with the token still does.
TEST_P(RelayRefuses, AConnectionAndRelaysNothingOfIt) {
    std::string greeting = GetParam().greeting;
    if (const auto at = greeting.find("TOKEN"); at != std::string::npos) greeting.replace(at, 5, _relay.token());
    StandInServer intruder(_relay.port());
    intruder.send(greeting);
    if (!GetParam().after.empty()) intruder.send(GetParam().after);
    EXPECT_TRUE(intruder.closed_by_relay());
    const std::uint64_t relayed_before = _relay.frames_relayed();
    connected_server(5);
    EXPECT_EQ(_relay.frames_relayed(), relayed_before + 1);
}

const std::string WRONG_TOKEN(32, 'a');

// A sound message's header: 44.1 kHz, `channels`.
std::string sound_header(unsigned char channels) { return std::string("\x00\x00\xac\x44", 4) + static_cast<char>(channels); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayRefuses,
    ::testing::Values(
        Intruder{"WrongToken", WRONG_TOKEN + "\n", relay_message(FRAME_KEY, 1, "forged")},
        Intruder{"TokenWithSomethingAfterIt", "TOKEN extra\n", relay_message(FRAME_KEY, 1, "forged")},
        Intruder{"LongerThanATokenWithoutLineEnd", std::string(64, 'b'), {}},
        Intruder{"NothingInTime", "", {}},
        Intruder{"LengthShorterThanAFrameMessage", "TOKEN\n", relay_message(FRAME_KEY, 1, "", 8)},
        Intruder{"LengthOverTheLimit", "TOKEN\n", relay_message(FRAME_KEY, 1, "", AIRPLAY_RELAY_MESSAGE_LIMIT + 1)},
        Intruder{"UnknownFrameType", "TOKEN\n", relay_message(6, 1, "end")},
        // sound: rate, channels, then whole 16-bit samples of every channel
        Intruder{"SoundWithoutSamples", "TOKEN\n", relay_message(AIRPLAY_SOUND_MESSAGE, 1, sound_header(2))},
        Intruder{"SoundWithHalfASample", "TOKEN\n", relay_message(AIRPLAY_SOUND_MESSAGE, 1, sound_header(2) + "abc")},
        Intruder{"SoundOfNoChannels", "TOKEN\n", relay_message(AIRPLAY_SOUND_MESSAGE, 1, sound_header(0) + "abcd")},
        Intruder{"VolumeOfThreeBytes", "TOKEN\n", relay_message(AIRPLAY_VOLUME_MESSAGE, 0, "abc")}),
    [](const auto& info) { return std::string(info.param.name); });

// Until the page plays sound, the sound beside the picture is read and dropped: the picture goes on.
TEST_F(AirPlayVideoRelayTest, SoundIsDroppedUnlessForwardedAndThePictureGoesOn) {
    auto server = connected_server(1);
    const std::string pcm = sound_header(2) + std::string("\x01\x00\xff\x7f", 4);
    server->send(relay_message(AIRPLAY_SOUND_MESSAGE, 40, pcm));
    server->send(relay_message(AIRPLAY_VOLUME_MESSAGE, 0, std::string("\xc1\x70\x00\x00", 4)));  // -15 dB
    server->send(relay_message(FRAME_DELTA, 41, "after"));
    EXPECT_EQ(next_frame(), page_frame(FRAME_DELTA, 41, "after"));
    EXPECT_EQ(_relay.sound_messages(), 2u);
}

TEST(AirPlayVideoRelaySound, ForwardedSoundReachesThePageAsSentBesideThePictureOnlyWhileAllowed) {
    PlayerHub hub{0};
    Event hub_stop;
    std::thread serving([&] { hub.serve(hub_stop); });
    ASSERT_TRUE(hub.wait_listening(5s));
    {
        testing::PageClient page(hub);
        ASSERT_TRUE(page.read_text_containing("\"kind\": \"status\""));
        AirPlayVideoRelay relay(hub, true);
        relay.start();
        StandInServer server(relay.port());
        const std::string pcm = sound_header(2) + std::string("\x01\x00\xff\x7f", 4);
        server.send(relay.token() + "\n");
        // Before the device is allowed: the picture's frame alone reaches the page.
        server.send(relay_message(AIRPLAY_SOUND_MESSAGE, 38, pcm));
        server.send(relay_message(FRAME_CONFIG, 38, "config"));
        const auto next_binary = [&]() -> std::optional<std::string> {
            while (const auto message = page.read())
                if (message->binary) return message->data;
            return std::nullopt;
        };
        EXPECT_EQ(next_binary(), page_frame(FRAME_CONFIG, 38, "config"));
        relay.allow_sound(true);
        server.send(relay_message(FRAME_KEY, 39, "key"));
        server.send(relay_message(AIRPLAY_SOUND_MESSAGE, 40, pcm));
        server.send(relay_message(AIRPLAY_VOLUME_MESSAGE, 0, std::string("\xc1\x70\x00\x00", 4)));
        std::vector<std::string> frames;
        while (frames.size() < 3) {
            const auto frame = next_binary();
            if (!frame) break;
            frames.push_back(*frame);
        }
        EXPECT_EQ(frames, (std::vector<std::string>{page_frame(FRAME_KEY, 39, "key"), page_frame(AIRPLAY_SOUND_MESSAGE, 40, pcm),
                                                    page_frame(AIRPLAY_VOLUME_MESSAGE, 0, std::string("\xc1\x70\x00\x00", 4))}));
        // After the session: dropped again.
        relay.allow_sound(false);
        server.send(relay_message(AIRPLAY_SOUND_MESSAGE, 42, pcm));
        server.send(relay_message(FRAME_DELTA, 43, "after"));
        EXPECT_EQ(next_binary(), page_frame(FRAME_DELTA, 43, "after"));
        relay.stop();
    }
    hub_stop.set();
    hub.shutdown();
    serving.join();
}

TEST_F(AirPlayVideoRelayTest, AServerWithTheRenewedTokenReplacesTheOneBefore) {
    auto first = connected_server(1);
    const std::string old_token = _relay.token();
    _relay.renew_token();
    EXPECT_NE(_relay.token(), old_token);

    StandInServer stale(_relay.port());
    stale.send(old_token + "\n");
    EXPECT_TRUE(stale.closed_by_relay()) << "a token of an ended server is no longer taken";

    auto second = connected_server(2);
    EXPECT_TRUE(first->closed_by_relay());
    second->send(relay_message(FRAME_DELTA, 3, "after"));
    EXPECT_EQ(next_frame(), page_frame(FRAME_DELTA, 3, "after"));
}

}  // namespace
}  // namespace vistrel
