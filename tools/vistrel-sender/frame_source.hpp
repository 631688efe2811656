// Where the sender's access units come from: an Annex-B file (optionally looped) or the live
// encoder. Used by the streaming thread alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "annexb.hpp"
#include "live_encoder.hpp"

namespace vistrel::sender {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The next access unit; empty at the end of the source.
    virtual std::optional<AccessUnit> next() = 0;
    virtual bool is_live() const = 0;
    // Live only: start the encoder again at this bitrate (its first access unit is a key frame).
    virtual void restart(std::int64_t bitrate) = 0;
};

// Access units out of a byte source that reads some bytes (0 at its end).
class AccessUnitStream {
public:
    using ReadBytes = std::function<std::size_t(std::span<std::uint8_t>)>;

    std::optional<AccessUnit> next(const ReadBytes& read);
    void reset();

private:
    NalReader _nals;
    AccessUnitAssembler _units;
    bool _ended = false;
};

class FileFrames : public FrameSource {
public:
    // Throws std::runtime_error when the file cannot be opened.
    FileFrames(std::filesystem::path path, bool loop);

    std::optional<AccessUnit> next() override;
    bool is_live() const override { return false; }
    void restart(std::int64_t) override {}

private:
    void _open();

    std::filesystem::path _path;
    bool _loop;
    std::ifstream _file;
    AccessUnitStream _stream;
};

class LiveFrames : public FrameSource {
public:
    LiveFrames(int width, int height, int fps, std::int64_t bitrate);

    std::optional<AccessUnit> next() override;
    bool is_live() const override { return true; }
    void restart(std::int64_t bitrate) override;

private:
    int _width, _height, _fps;
    std::unique_ptr<LiveEncoder> _encoder;
    AccessUnitStream _stream;
};

// The picture size of the first SPS in an Annex-B file; empty when none is found near its start.
std::optional<PictureSize> probe_file_size(const std::filesystem::path& path);

}  // namespace vistrel::sender
