// A live H.264 source: an `ffmpeg` child encoding a test pattern with libx264 to an Annex-B
// stream on its standard output. Started by argument vector, never through a shell.
// Owned and used by the streaming thread alone; the destructor ends and reaps the child.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vistrel::sender {

class LiveEncoder {
public:
    // Starts the encoder; throws std::runtime_error when ffmpeg cannot be started.
    LiveEncoder(int width, int height, int fps, std::int64_t bitrate);
    ~LiveEncoder();
    LiveEncoder(const LiveEncoder&) = delete;
    LiveEncoder& operator=(const LiveEncoder&) = delete;

    // Some encoded bytes; 0 once the encoder has ended.
    std::size_t read(std::span<std::uint8_t> buffer);
    std::int64_t bitrate() const { return _bitrate; }

    static std::vector<std::string> arguments(int width, int height, int fps, std::int64_t bitrate);

private:
    std::int64_t _bitrate;
    long _pid = -1;
    int _output = -1;  // read end of the child's standard output
};

}  // namespace vistrel::sender
