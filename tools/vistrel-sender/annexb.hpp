// H.264 Annex-B splitting for the sender simulator: NAL units out of a byte stream that arrives in
// pieces, access units out of NAL units, and the picture size out of a sequence parameter set.
// Plain values; one thread at a time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vistrel::sender {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t NAL_SLICE = 1;
inline constexpr std::uint8_t NAL_IDR = 5;
inline constexpr std::uint8_t NAL_SEI = 6;
inline constexpr std::uint8_t NAL_SPS = 7;
inline constexpr std::uint8_t NAL_PPS = 8;
inline constexpr std::uint8_t NAL_AUD = 9;

struct Nal {
    Bytes bytes;  // without its start code, starting with the NAL header byte
    std::uint8_t type() const { return bytes.empty() ? 0 : bytes[0] & 0x1F; }
};

// NAL units out of an Annex-B stream fed in arbitrary pieces. A unit is complete once the next
// start code (00 00 01, or 00 00 00 01) has been seen, or at finish().
class NalReader {
public:
    void feed(std::span<const std::uint8_t> bytes);
    // Marks the end of the stream: the last unit becomes complete.
    void finish();
    std::optional<Nal> next();
    // Forgets everything fed so far (a new stream begins).
    void reset();

private:
    Bytes _buffer;
    std::size_t _scan = 0;                    // where the search for the next start code resumes
    bool _in_unit = false;                    // the buffer begins with a unit's first byte
    bool _finished = false;
};

struct AccessUnit {
    std::vector<Nal> nals;

    bool is_idr() const;
    // The SPS and PPS units of this access unit, each behind 00 00 00 01; empty when it has none.
    Bytes parameter_sets() const;
    // Every other unit (delimiter, SEI, slices), each behind 00 00 00 01.
    Bytes frame_payload() const;
};

// Groups NAL units into access units: a delimiter, SEI, SPS, PPS or a slice whose first_mb_in_slice
// is 0 begins a new unit once the current one holds a slice.
class AccessUnitAssembler {
public:
    // Returns the access unit that `nal` completed, if any.
    std::optional<AccessUnit> push(Nal nal);
    // The access unit in progress at the end of the stream, if it holds a slice.
    std::optional<AccessUnit> flush();
    void reset() {
        _current = {};
        _has_slice = false;
    }

private:
    AccessUnit _current;
    bool _has_slice = false;
};

struct PictureSize {
    int width = 0;
    int height = 0;

    bool operator==(const PictureSize&) const = default;
};

// The cropped picture size from an SPS unit (header byte included); empty when it cannot be read.
std::optional<PictureSize> sps_picture_size(std::span<const std::uint8_t> sps);

// The VUI bitstream restriction of an SPS: how many frames a decoder must be ready to hold back
// for reordering. Without one a decoder may assume the level's whole picture buffer.
struct ReorderRestriction {
    bool present = false;
    std::uint32_t max_num_reorder_frames = 0;
    std::uint32_t max_dec_frame_buffering = 0;

    bool operator==(const ReorderRestriction&) const = default;
};

// The restriction of an SPS unit; empty when the SPS cannot be read.
std::optional<ReorderRestriction> sps_reorder_restriction(std::span<const std::uint8_t> sps);

enum class ReorderRewrite {
    Strip,  // no bitstream restriction (as many phone encoders write it)
    Zero,   // a restriction with max_num_reorder_frames 0 (a VUI is added when there is none)
};

// The SPS unit rewritten; the fields of an existing restriction other than the reorder count are
// kept. Empty when the SPS cannot be read.
std::optional<Bytes> sps_with_reorder_rewrite(std::span<const std::uint8_t> sps, ReorderRewrite rewrite);

// Rewrites every SPS of `unit` (one that cannot be read stays as it is).
void rewrite_reorder_restriction(AccessUnit& unit, ReorderRewrite rewrite);

}  // namespace vistrel::sender
