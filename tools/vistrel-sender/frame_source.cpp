/*
 * Turns raw H.264 bytes from a file or the live encoder into access units. Both sources hand a
 * read function to AccessUnitStream, which feeds NalReader and passes its units through
 * AccessUnitAssembler until a whole access unit comes out.
 */
#include "frame_source.hpp"

#include <array>
#include <stdexcept>

namespace vistrel::sender {
namespace {

constexpr std::size_t CHUNK = 64 * 1024;

// A short read at the end of the file still counts its bytes; the read after it gives 0, which
// AccessUnitStream takes as the end.
std::size_t read_file(std::ifstream& file, std::span<std::uint8_t> buffer) {
    file.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    return static_cast<std::size_t>(file.gcount());
}

}  // namespace

std::optional<AccessUnit> AccessUnitStream::next(const ReadBytes& read) {
    std::array<std::uint8_t, CHUNK> chunk;
    while (true) {
        // Buffered units are used up before more bytes are read, as one chunk can hold several
        // access units.
        while (auto nal = _nals.next())
            if (auto unit = _units.push(std::move(*nal))) return unit;
        if (_ended) return _units.flush();
        const std::size_t got = read(chunk);
        if (got == 0) {
            // The loop runs once more, because finish() releases the last NAL unit and only then
            // may flush() end the stream.
            _ended = true;
            _nals.finish();
        } else {
            _nals.feed(std::span<const std::uint8_t>(chunk.data(), got));
        }
    }
}

void AccessUnitStream::reset() {
    _nals.reset();
    _units.reset();
    _ended = false;
}

FileFrames::FileFrames(std::filesystem::path path, bool loop) : _path(std::move(path)), _loop(loop) {
    _open();
}

void FileFrames::_open() {
    // A new stream object starts at the beginning with no end-of-file state left over.
    _file = std::ifstream(_path, std::ios::binary);
    if (!_file) throw std::runtime_error("cannot open " + _path.string());
    _stream.reset();
}

std::optional<AccessUnit> FileFrames::next() {
    const auto read = [this](std::span<std::uint8_t> buffer) { return read_file(_file, buffer); };
    if (auto unit = _stream.next(read)) return unit;
    if (!_loop) return std::nullopt;
    _open();
    // A file without a single access unit ends even when looping.
    return _stream.next(read);
}

LiveFrames::LiveFrames(int width, int height, int fps, std::int64_t bitrate)
    : _width(width), _height(height), _fps(fps),
      _encoder(std::make_unique<LiveEncoder>(width, height, fps, bitrate)) {}

std::optional<AccessUnit> LiveFrames::next() {
    return _stream.next([this](std::span<std::uint8_t> buffer) { return _encoder->read(buffer); });
}

void LiveFrames::restart(std::int64_t bitrate) {
    // The old child is ended before the new one starts. The stream is reset too, so a unit cut off
    // midway is not joined to the new output.
    _encoder.reset();
    _encoder = std::make_unique<LiveEncoder>(_width, _height, _fps, bitrate);
    _stream.reset();
}

std::optional<PictureSize> probe_file_size(const std::filesystem::path& path) {
    FileFrames frames(path, false);
    // Parameter sets come with the first key frame; a few units are enough to find them.
    for (int i = 0; i < 8; ++i) {
        const auto unit = frames.next();
        if (!unit) break;
        for (const auto& nal : unit->nals)
            if (nal.type() == NAL_SPS) return sps_picture_size(nal.bytes);
    }
    return std::nullopt;
}

}  // namespace vistrel::sender
