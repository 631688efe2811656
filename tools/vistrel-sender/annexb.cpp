/*
 * Cuts an Annex-B byte stream into NAL units, groups them into access units, and reads or rewrites
 * the sequence parameter sets among them. NalReader buffers bytes until a unit's end is known;
 * AccessUnitAssembler holds units until one arrives that must belong to the next picture. SPS work
 * strips the emulation prevention bytes, walks the fields with BitReader and notes bit positions
 * in SpsLayout. A rewrite copies the bits before such a position unchanged and writes a new ending
 * with BitWriter. Reading past the end of an SPS throws std::out_of_range, which the functions
 * that started the read turn into an empty result.
 */
#include "annexb.hpp"

#include <algorithm>
#include <stdexcept>

namespace vistrel::sender {
namespace {

constexpr std::uint8_t START_CODE[] = {0, 0, 0, 1};

// Position of the next 00 00 01 at or after `from`, if any.
std::optional<std::size_t> find_start_code(const Bytes& buffer, std::size_t from) {
    // The bound is written as an addition because size() - 3 would wrap around for a buffer
    // shorter than three bytes.
    for (std::size_t i = from; i + 3 <= buffer.size(); ++i)
        if (buffer[i] == 0 && buffer[i + 1] == 0 && buffer[i + 2] == 1) return i;
    return std::nullopt;
}

// A unit ends before the zero bytes of a four-byte start code or of trailing padding.
Nal make_nal(Bytes::const_iterator begin, Bytes::const_iterator end) {
    while (end != begin && *(end - 1) == 0) --end;
    // A unit made only of zero bytes comes out empty here, and NalReader::next() passes over it.
    return Nal{Bytes(begin, end)};
}

// Only types 1 and 5 count. Data partitions (types 2 to 4) neither mark an access unit as holding
// a slice nor begin a new one.
bool is_slice(std::uint8_t type) { return type == NAL_SLICE || type == NAL_IDR; }

// Meaningful only once the current access unit holds a slice: push() tests that first, so that a
// delimiter, SPS, PPS and IDR slice in a row stay together. For a slice the top bit after the
// header decides: 0x88 starts with 1, so first_mb is 0 and a picture begins; 0x40 starts with 010,
// so first_mb is 1 and the picture goes on.
bool begins_access_unit(const Nal& nal) {
    const std::uint8_t type = nal.type();
    if (type == NAL_AUD || type == NAL_SEI || type == NAL_SPS || type == NAL_PPS) return true;
    if (type >= 14 && type <= 18) return true;
    // first_mb_in_slice is the slice header's first ue(v): 0 is the single bit 1.
    return is_slice(type) && nal.bytes.size() > 1 && (nal.bytes[1] & 0x80) != 0;
}

// Units are stored without start codes, so each gets the four-byte form here whichever form the
// input used.
void append_with_start_code(Bytes& out, const Nal& nal) {
    out.insert(out.end(), std::begin(START_CODE), std::end(START_CODE));
    out.insert(out.end(), nal.bytes.begin(), nal.bytes.end());
}

// Exp-Golomb reading over an RBSP (emulation prevention bytes already removed).
class BitReader {
public:
    explicit BitReader(Bytes data) : _data(std::move(data)) {}

    // Reads the most significant bit first: position 10 is byte 1, shifted right by 5. The bounds
    // check also ends the loops whose counts come from the SPS itself, since a damaged count runs
    // into the end of the data and throws.
    std::uint32_t bit() {
        if (_pos >= _data.size() * 8) throw std::out_of_range("SPS ends early");
        const std::uint32_t value = (_data[_pos / 8] >> (7 - _pos % 8)) & 1;
        ++_pos;
        return value;
    }
    // Takes 0 to 32 bits; a count of 0 reads nothing and gives 0, which ue() relies on for the
    // one-bit code.
    std::uint32_t bits(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = (value << 1) | bit();
        return value;
    }
    // Counts the zeros before the first 1, then reads as many bits again: 00101 has two zeros and
    // the suffix 01, so it gives 3 + 1 = 4. The limit of 31 zeros keeps the shift inside 32 bits
    // and the largest result at 2^32 - 2.
    std::uint32_t ue() {
        int zeros = 0;
        while (bit() == 0)
            if (++zeros > 31) throw std::out_of_range("bad Exp-Golomb code");
        return ((1u << zeros) - 1) + bits(zeros);
    }
    // Maps the unsigned codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2. The largest code ue() returns
    // still fits a signed 32-bit value after halving.
    std::int32_t se() {
        const std::uint32_t code = ue();
        return (code & 1) ? static_cast<std::int32_t>((code + 1) / 2)
                          : -static_cast<std::int32_t>(code / 2);
    }
    // The number of bits consumed so far, which is also the index of the next bit. A rewrite uses
    // it as the length of the prefix to copy.
    std::size_t position() const { return _pos; }
    const Bytes& data() const { return _data; }

private:
    Bytes _data;
    std::size_t _pos = 0;
};

class BitWriter {
public:
    void bit(std::uint32_t value) {
        // A fresh byte starts as zero, so only 1 bits need storing and an unfinished last byte is
        // already padded with zeros.
        if (_used % 8 == 0) _data.push_back(0);
        if (value & 1) _data.back() |= static_cast<std::uint8_t>(0x80 >> (_used % 8));
        ++_used;
    }
    void bits(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bit(value >> i);
    }
    void ue(std::uint32_t value) {
        // Widened to 64 bits so that adding 1 to the largest 32-bit value does not wrap to 0.
        const std::uint64_t code = std::uint64_t{value} + 1;
        int length = 0;
        while ((code >> length) > 1) ++length;
        // As many zeros as there are bits after the leading 1, then the code itself: 16 becomes
        // 17, binary 10001, written as 0000 10001.
        bits(0, length);
        for (int i = length; i >= 0; --i) bit(static_cast<std::uint32_t>(code >> i));
    }
    // The first `count` bits of `from`.
    void copy(const Bytes& from, std::size_t count) {
        // The count must not exceed the bits in the source. Callers pass a position that a
        // BitReader reached in the same bytes.
        for (std::size_t i = 0; i < count; ++i) bit(from[i / 8] >> (7 - i % 8));
    }
    // rbsp_trailing_bits: a stop bit, then zeros to the byte boundary.
    Bytes finish() {
        bit(1);
        return _data;
    }

private:
    Bytes _data;
    std::size_t _used = 0;
};

// Puts a 3 before a byte of 0 to 3 that follows two zeros, so that no start code can appear inside
// a unit. The count restarts after the insertion: five zero bytes become 00 00 03 00 00 03 00. No
// 3 is needed at the very end, because finish() puts its stop bit in the last byte.
Bytes with_emulation_prevention(const Bytes& rbsp) {
    Bytes out;
    int zeros = 0;
    for (std::uint8_t byte : rbsp) {
        if (zeros >= 2 && byte <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    return out;
}

// The inverse of the insertion: a 3 after two zeros is dropped and the count restarts, so 00 00 03
// 01 becomes 00 00 01. Bit positions in SpsLayout refer to this shortened form, not to the unit as
// received.
Bytes without_emulation_prevention(std::span<const std::uint8_t> nal) {
    Bytes out;
    int zeros = 0;
    for (std::uint8_t byte : nal) {
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    return out;
}

// The values have to be worked out even though they are thrown away: once next becomes 0 the list
// holds no more deltas. A first delta of -8 gives (8 - 8 + 256) % 256 = 0, and the remaining
// entries then take no bits.
void skip_scaling_list(BitReader& reader, int size) {
    int last = 8;
    int next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) next = (last + reader.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

// Tells whether the profile's SPS carries the chroma format, bit depth and scaling list fields. A
// wrong answer would shift the reading of all later fields.
bool has_chroma_format(std::uint32_t profile) {
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83:
        case 86: case 118: case 128: case 138: case 139: case 134: case 135:
            return true;
        default:
            return false;
    }
}

// Where the parts of an SPS that a rewrite touches lie, in bits of its RBSP (header byte excluded).
struct SpsLayout {
    PictureSize size;
    std::uint32_t max_num_ref_frames = 0;
    // Both positions are taken just before their flag is read, so copying that many bits stops
    // short of the flag and leaves its value to the rewrite.
    std::size_t vui_flag_at = 0;          // vui_parameters_present_flag
    bool has_vui = false;
    std::size_t restriction_flag_at = 0;  // bitstream_restriction_flag, when there is a VUI
    ReorderRestriction restriction;
    // The restriction's other fields, kept by a rewrite.
    std::uint32_t motion_vectors_over_pic_boundaries = 1;
    // These defaults stay when the SPS has no restriction, and a restriction added by a rewrite
    // then carries them.
    std::uint32_t max_bytes_per_pic_denom = 2;
    std::uint32_t max_bits_per_mb_denom = 1;
    std::uint32_t log2_max_mv_length_horizontal = 16;
    std::uint32_t log2_max_mv_length_vertical = 16;
};

void skip_hrd_parameters(BitReader& reader) {
    const std::uint32_t count = reader.ue() + 1;  // cpb_cnt_minus1
    reader.bits(8);                               // bit_rate_scale, cpb_size_scale
    for (std::uint32_t i = 0; i < count; ++i) {
        reader.ue();   // bit_rate_value_minus1
        reader.ue();   // cpb_size_value_minus1
        reader.bit();  // cbr_flag
    }
    reader.bits(20);  // four delay and offset lengths of 5 bits
}

// The VUI up to and including the bitstream restriction.
void read_vui(BitReader& reader, SpsLayout& layout) {
    // The second read happens only when the flag is set; 255 announces an explicit ratio of two
    // 16-bit numbers.
    if (reader.bit() && reader.bits(8) == 255) reader.bits(32);  // aspect ratio, extended SAR
    if (reader.bit()) reader.bit();                              // overscan
    if (reader.bit()) {                                          // video signal type
        reader.bits(4);
        if (reader.bit()) reader.bits(24);  // colour description
    }
    if (reader.bit()) {  // chroma sample location
        reader.ue();
        reader.ue();
    }
    if (reader.bit()) {  // timing info: num_units_in_tick, time_scale, fixed_frame_rate_flag
        reader.bits(32);
        reader.bits(32);
        reader.bit();
    }
    // Both flags are kept because low_delay_hrd_flag exists only when at least one of the HRD
    // blocks does.
    const bool nal_hrd = reader.bit();
    if (nal_hrd) skip_hrd_parameters(reader);
    const bool vcl_hrd = reader.bit();
    if (vcl_hrd) skip_hrd_parameters(reader);
    if (nal_hrd || vcl_hrd) reader.bit();  // low_delay_hrd_flag
    reader.bit();                          // pic_struct_present_flag
    layout.restriction_flag_at = reader.position();
    layout.restriction.present = reader.bit();
    if (!layout.restriction.present) return;
    layout.motion_vectors_over_pic_boundaries = reader.bit();
    layout.max_bytes_per_pic_denom = reader.ue();
    layout.max_bits_per_mb_denom = reader.ue();
    layout.log2_max_mv_length_horizontal = reader.ue();
    layout.log2_max_mv_length_vertical = reader.ue();
    layout.restriction.max_num_reorder_frames = reader.ue();
    layout.restriction.max_dec_frame_buffering = reader.ue();
}

// Stops right before vui_parameters_present_flag, so sps_layout() can go on from there while
// sps_picture_size() needs no more. Each field must be consumed in stream order, even the unused
// ones, because nothing marks where the next begins.
SpsLayout read_sps(BitReader& reader) {
    SpsLayout layout;
    const std::uint32_t profile = reader.bits(8);
    reader.bits(16);  // constraint flags, level
    reader.ue();      // seq_parameter_set_id
    // Profiles without the field are 4:2:0, which is format 1.
    std::uint32_t chroma_format = 1;
    bool separate_planes = false;
    if (has_chroma_format(profile)) {
        chroma_format = reader.ue();
        if (chroma_format == 3) separate_planes = reader.bit();
        reader.ue();   // bit_depth_luma_minus8
        reader.ue();   // bit_depth_chroma_minus8
        reader.bit();  // qpprime_y_zero_transform_bypass_flag
        if (reader.bit()) {
            // The first six lists have 16 entries and the others 64; 4:4:4 has four more of the
            // large ones.
            for (int i = 0; i < (chroma_format == 3 ? 12 : 8); ++i)
                if (reader.bit()) skip_scaling_list(reader, i < 6 ? 16 : 64);
        }
    }
    reader.ue();  // log2_max_frame_num_minus4
    // Type 2 has no fields of its own, so neither branch runs for it.
    const std::uint32_t poc_type = reader.ue();
    if (poc_type == 0) {
        reader.ue();
    } else if (poc_type == 1) {
        reader.bit();
        reader.se();
        reader.se();
        const std::uint32_t cycle = reader.ue();
        for (std::uint32_t i = 0; i < cycle; ++i) reader.se();
    }
    layout.max_num_ref_frames = reader.ue();
    reader.bit();  // gaps_in_frame_num_value_allowed_flag
    const int width_mbs = static_cast<int>(reader.ue()) + 1;
    const int height_units = static_cast<int>(reader.ue()) + 1;
    const int frame_mbs_only = static_cast<int>(reader.bit());
    if (!frame_mbs_only) reader.bit();  // mb_adaptive_frame_field_flag
    reader.bit();                       // direct_8x8_inference_flag

    PictureSize& size = layout.size;
    // Without frame_mbs_only a height unit covers two macroblock rows. 1080p has 120 macroblocks
    // and 68 units, giving 1920x1088; the cropping below takes off the rest.
    size = {width_mbs * 16, (2 - frame_mbs_only) * height_units * 16};
    if (reader.bit()) {  // frame_cropping_flag
        const int left = static_cast<int>(reader.ue());
        const int right = static_cast<int>(reader.ue());
        const int top = static_cast<int>(reader.ue());
        const int bottom = static_cast<int>(reader.ue());
        // Crop offsets count chroma samples when chroma shares the planes' layout, otherwise luma
        // samples. In 4:2:0 progressive video a bottom offset of 4 removes 2 * 4 = 8 rows, so 1088
        // becomes 1080.
        const bool subsampled = chroma_format != 0 && !separate_planes;
        const int unit_x = subsampled && chroma_format != 3 ? 2 : 1;
        const int unit_y = (subsampled && chroma_format == 1 ? 2 : 1) * (2 - frame_mbs_only);
        size.width -= unit_x * (left + right);
        size.height -= unit_y * (top + bottom);
    }
    layout.vui_flag_at = reader.position();
    return layout;
}

// The whole SPS, its VUI included; `rbsp` receives the unit's RBSP.
std::optional<SpsLayout> sps_layout(std::span<const std::uint8_t> sps, Bytes* rbsp = nullptr) {
    if (sps.size() < 2 || (sps[0] & 0x1F) != NAL_SPS) return std::nullopt;
    try {
        // The header byte is left out, so a rewrite has to put it back itself.
        BitReader reader(without_emulation_prevention(sps.subspan(1)));
        SpsLayout layout = read_sps(reader);
        layout.has_vui = reader.bit();
        if (layout.has_vui) read_vui(reader, layout);
        // Filled only after the whole SPS was read; on failure the caller's buffer stays as it
        // was.
        if (rbsp) *rbsp = reader.data();
        return layout;
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

// The order must mirror read_vui(). An SPS without a restriction and with 3 reference frames gets
// a max_dec_frame_buffering of 3, not 0.
void write_restriction(BitWriter& out, const SpsLayout& layout) {
    out.bit(1);
    out.bit(layout.motion_vectors_over_pic_boundaries);
    out.ue(layout.max_bytes_per_pic_denom);
    out.ue(layout.max_bits_per_mb_denom);
    out.ue(layout.log2_max_mv_length_horizontal);
    out.ue(layout.log2_max_mv_length_vertical);
    out.ue(0);  // max_num_reorder_frames
    // The buffer must still hold the reference frames.
    out.ue(std::max(layout.restriction.max_dec_frame_buffering, layout.max_num_ref_frames));
}

}  // namespace

void NalReader::feed(std::span<const std::uint8_t> bytes) {
    _buffer.insert(_buffer.end(), bytes.begin(), bytes.end());
}

void NalReader::finish() { _finished = true; }

void NalReader::reset() { *this = NalReader(); }

// Alternates between looking for the first start code and looking for the end of the unit at the
// front of the buffer. An empty result means more bytes are needed or, after finish(), that the
// stream is used up, so callers repeat the call after each feed() until it comes back empty.
std::optional<Nal> NalReader::next() {
    while (true) {
        if (!_in_unit) {
            const auto first = find_start_code(_buffer, _scan);
            if (!first) {
                // Keep two bytes: they may be the beginning of a start code.
                const std::size_t keep = std::min<std::size_t>(_buffer.size(), 2);
                _buffer.erase(_buffer.begin(), _buffer.end() - static_cast<std::ptrdiff_t>(keep));
                _scan = 0;
                return std::nullopt;
            }
            _buffer.erase(_buffer.begin(), _buffer.begin() + static_cast<std::ptrdiff_t>(*first + 3));
            _in_unit = true;
            _scan = 0;
        }
        const auto end = find_start_code(_buffer, _scan);
        if (!end && !_finished) {
            // Resumes two bytes before the end, since a start code may be split between two feeds.
            // With 100 bytes buffered, positions 0 to 97 have been tested and the search goes on
            // at 98.
            _scan = _buffer.size() >= 2 ? _buffer.size() - 2 : 0;
            return std::nullopt;
        }
        const std::size_t stop = end.value_or(_buffer.size());
        Nal nal = make_nal(_buffer.begin(), _buffer.begin() + static_cast<std::ptrdiff_t>(stop));
        if (end) {
            // The start code that ends this unit also opens the next one, so _in_unit stays true.
            // The unit was copied out before, because erasing moves the buffer's contents.
            _buffer.erase(_buffer.begin(), _buffer.begin() + static_cast<std::ptrdiff_t>(stop + 3));
            _scan = 0;
        } else {
            _buffer.clear();
            _in_unit = false;
            _scan = 0;
        }
        // Two start codes in a row enclose an empty unit; the loop then tries the next one instead
        // of reporting the end.
        if (!nal.bytes.empty()) return nal;
        if (!end) return std::nullopt;
    }
}

bool AccessUnit::is_idr() const {
    return std::any_of(nals.begin(), nals.end(), [](const Nal& nal) { return nal.type() == NAL_IDR; });
}

Bytes AccessUnit::parameter_sets() const {
    Bytes out;
    for (const auto& nal : nals)
        if (nal.type() == NAL_SPS || nal.type() == NAL_PPS) append_with_start_code(out, nal);
    return out;
}

// Complements parameter_sets(): each unit lands in exactly one of the two, in its original order.
Bytes AccessUnit::frame_payload() const {
    Bytes out;
    for (const auto& nal : nals)
        if (nal.type() != NAL_SPS && nal.type() != NAL_PPS) append_with_start_code(out, nal);
    return out;
}

// An access unit is known to be complete only when the next one begins, so it comes out one unit
// late. The unit that proved it goes into the new _current, not into the returned one.
std::optional<AccessUnit> AccessUnitAssembler::push(Nal nal) {
    std::optional<AccessUnit> done;
    if (_has_slice && begins_access_unit(nal)) {
        done = std::move(_current);
        reset();
    }
    _has_slice = _has_slice || is_slice(nal.type());
    _current.nals.push_back(std::move(nal));
    return done;
}

// Units collected without a slice are dropped. The state is cleared either way, so a second call
// returns nothing.
std::optional<AccessUnit> AccessUnitAssembler::flush() {
    std::optional<AccessUnit> done;
    if (_has_slice) done = std::move(_current);
    reset();
    return done;
}

std::optional<PictureSize> sps_picture_size(std::span<const std::uint8_t> sps) {
    if (sps.size() < 2 || (sps[0] & 0x1F) != NAL_SPS) return std::nullopt;
    try {
        // Only as far as the size: an SPS whose VUI cannot be read still tells it.
        BitReader reader(without_emulation_prevention(sps.subspan(1)));
        const PictureSize size = read_sps(reader).size;
        // Cropping that leaves no picture is treated like an unreadable SPS.
        if (size.width <= 0 || size.height <= 0) return std::nullopt;
        return size;
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

// A readable SPS without a restriction gives a value whose present is false, unlike the empty
// result for an unreadable one.
std::optional<ReorderRestriction> sps_reorder_restriction(std::span<const std::uint8_t> sps) {
    const auto layout = sps_layout(sps);
    if (!layout) return std::nullopt;
    return layout->restriction;
}

// Everything from the restriction flag on is replaced. The restriction is the last part of the
// VUI, so only it and the trailing bits are lost by not copying them.
std::optional<Bytes> sps_with_reorder_rewrite(std::span<const std::uint8_t> sps, ReorderRewrite rewrite) {
    Bytes rbsp;
    const auto layout = sps_layout(sps, &rbsp);
    if (!layout) return std::nullopt;
    BitWriter out;
    if (layout->has_vui) {
        out.copy(rbsp, layout->restriction_flag_at);
    } else {
        if (rewrite == ReorderRewrite::Strip) return Bytes(sps.begin(), sps.end());
        out.copy(rbsp, layout->vui_flag_at);
        out.bit(1);      // vui_parameters_present_flag
        out.bits(0, 8);  // aspect ratio, overscan, signal type, chroma location, timing, both HRDs, pic_struct
    }
    if (rewrite == ReorderRewrite::Strip) out.bit(0);
    else write_restriction(out, *layout);
    Bytes unit{sps[0]};
    // Must be done anew on the finished bytes: the changed ending can create or remove runs of
    // zeros.
    const Bytes body = with_emulation_prevention(out.finish());
    unit.insert(unit.end(), body.begin(), body.end());
    return unit;
}

void rewrite_reorder_restriction(AccessUnit& unit, ReorderRewrite rewrite) {
    for (auto& nal : unit.nals)
        if (nal.type() == NAL_SPS)
            if (auto rewritten = sps_with_reorder_rewrite(nal.bytes, rewrite)) nal.bytes = std::move(*rewritten);
}

}  // namespace vistrel::sender
