// Access-unit splitting of the sender simulator on hand-made streams: the cases a single-slice
// x264 file does not show (several slices per picture, delimiters, three-byte start codes,
// bytes arriving one at a time).
#include "annexb.hpp"

#include <gtest/gtest.h>

namespace vistrel::sender {
namespace {

const Bytes AUD = {0x09, 0xF0};
const Bytes SPS = {0x67, 0x42, 0x00, 0x1E, 0xAB};
const Bytes PPS = {0x68, 0xCE, 0x38, 0x80};
const Bytes SEI = {0x06, 0x05, 0x01, 0x80};
const Bytes IDR_FIRST = {0x65, 0x88, 0x84, 0x21};   // first_mb_in_slice 0
const Bytes IDR_SECOND = {0x65, 0x40, 0x11, 0x22};  // first_mb_in_slice 1
const Bytes P_FIRST = {0x41, 0x9A, 0x02, 0x03};
const Bytes P_SECOND = {0x41, 0x40, 0x05, 0x06};

Bytes stream_of(const std::vector<std::pair<Bytes, int>>& units) {
    Bytes out;
    for (const auto& [nal, start_code_size] : units) {
        out.insert(out.end(), static_cast<std::size_t>(start_code_size - 1), 0);
        out.push_back(1);
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

std::vector<std::vector<Bytes>> split(const Bytes& stream, std::size_t piece) {
    NalReader reader;
    AccessUnitAssembler assembler;
    std::vector<std::vector<Bytes>> units;
    const auto take = [&](std::optional<AccessUnit> unit) {
        if (!unit) return;
        units.emplace_back();
        for (const auto& nal : unit->nals) units.back().push_back(nal.bytes);
    };
    for (std::size_t pos = 0; pos < stream.size(); pos += piece) {
        reader.feed(std::span(stream).subspan(pos, std::min(piece, stream.size() - pos)));
        while (auto nal = reader.next()) take(assembler.push(std::move(*nal)));
    }
    reader.finish();
    while (auto nal = reader.next()) take(assembler.push(std::move(*nal)));
    take(assembler.flush());
    return units;
}

TEST(AnnexBTest, GroupsSlicesOfOnePictureAndStartsUnitsAtDelimitersAndPrefixUnits) {
    const Bytes stream = stream_of({
        {AUD, 4}, {SPS, 4}, {PPS, 4}, {SEI, 3}, {IDR_FIRST, 3}, {IDR_SECOND, 3},  // picture 1
        {P_FIRST, 4}, {P_SECOND, 3},                                              // picture 2
        {SEI, 4}, {P_FIRST, 4},                                                   // picture 3
        {P_FIRST, 3},                                                             // picture 4
    });
    const std::vector<std::vector<Bytes>> expected = {
        {AUD, SPS, PPS, SEI, IDR_FIRST, IDR_SECOND},
        {P_FIRST, P_SECOND},
        {SEI, P_FIRST},
        {P_FIRST},
    };
    for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{2}, std::size_t{5}})
        EXPECT_EQ(split(stream, piece), expected) << "fed in pieces of " << piece;
}

TEST(AnnexBTest, TrailingZerosAndLeadingGarbageAreNotPartOfAnyUnit) {
    Bytes stream = {0xFF, 0x00, 0x12};  // before the first start code
    const Bytes body = stream_of({{SPS, 4}, {IDR_FIRST, 4}});
    stream.insert(stream.end(), body.begin(), body.end());
    stream.insert(stream.end(), {0x00, 0x00});  // trailing zero bytes
    EXPECT_EQ(split(stream, 3), (std::vector<std::vector<Bytes>>{{SPS, IDR_FIRST}}));
}

TEST(AnnexBTest, KeyFrameParametersAndPayloadAreSeparated) {
    AccessUnit unit{{{AUD}, {SPS}, {PPS}, {IDR_FIRST}}};
    EXPECT_TRUE(unit.is_idr());
    EXPECT_EQ(unit.parameter_sets(), stream_of({{SPS, 4}, {PPS, 4}}));
    EXPECT_EQ(unit.frame_payload(), stream_of({{AUD, 4}, {IDR_FIRST, 4}}));
    EXPECT_FALSE((AccessUnit{{{P_FIRST}}}).is_idr());
    EXPECT_TRUE((AccessUnit{{{P_FIRST}}}).parameter_sets().empty());
}

// Baseline, 1920x1088 coded, cropped by 8 lines to 1080, 3 reference frames (x264's parameter
// set): a VUI with timing and a bitstream restriction (max_num_reorder_frames 0,
// max_dec_frame_buffering 3, log2_max_mv_length 11); emulation prevention bytes in the timing.
const Bytes SPS_1080P = {0x67, 0x42, 0xC0, 0x28, 0xD9, 0x00, 0x78, 0x02, 0x27, 0xE5, 0xC0,
                         0x44, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xF0,
                         0x3C, 0x60, 0xC9, 0x20};
// The same up to vui_parameters_present_flag, which is 0 here (read back by ffmpeg's trace_headers).
const Bytes SPS_1080P_NO_VUI = {0x67, 0x42, 0xC0, 0x28, 0xD9, 0x00, 0x78, 0x02, 0x27, 0xE5, 0x40};

TEST(AnnexBTest, ReadsThePictureSizeOfAnSps) {
    const Bytes& sps_1080p = SPS_1080P;
    EXPECT_EQ(sps_picture_size(sps_1080p), (PictureSize{1920, 1080}));
    EXPECT_EQ(sps_picture_size(SPS_1080P_NO_VUI), (PictureSize{1920, 1080}));
    EXPECT_EQ(sps_picture_size(PPS), std::nullopt);
    EXPECT_EQ(sps_picture_size(Bytes{0x67, 0x42}), std::nullopt);  // ends early
}

TEST(AnnexBTest, ReadsAndRewritesTheReorderRestriction) {
    const ReorderRestriction none{false, 0, 0};
    const ReorderRestriction zero_of_three{true, 0, 3};  // the buffer still holds 3 reference frames
    EXPECT_EQ(sps_reorder_restriction(SPS_1080P), zero_of_three);
    EXPECT_EQ(sps_reorder_restriction(SPS_1080P_NO_VUI), none);

    struct Case {
        const char* name;
        const Bytes& sps;
        ReorderRewrite rewrite;
        ReorderRestriction expected;
        bool unchanged;  // the rewrite gives the very bytes back
    };
    const Case cases[] = {
        {"strip x264's restriction", SPS_1080P, ReorderRewrite::Strip, none, false},
        {"zero where it is 0 already", SPS_1080P, ReorderRewrite::Zero, zero_of_three, true},
        {"strip without a VUI", SPS_1080P_NO_VUI, ReorderRewrite::Strip, none, true},
        {"zero adds a VUI", SPS_1080P_NO_VUI, ReorderRewrite::Zero, zero_of_three, false},
    };
    for (const Case& c : cases) {
        const auto rewritten = sps_with_reorder_rewrite(c.sps, c.rewrite);
        ASSERT_TRUE(rewritten) << c.name;
        EXPECT_EQ(sps_reorder_restriction(*rewritten), c.expected) << c.name;
        EXPECT_EQ(sps_picture_size(*rewritten), (PictureSize{1920, 1080})) << c.name;
        EXPECT_EQ(*rewritten == c.sps, c.unchanged) << c.name;
        // A second rewrite of the same kind changes nothing.
        const auto again = sps_with_reorder_rewrite(*rewritten, c.rewrite);
        EXPECT_EQ(again, rewritten) << c.name;
    }
    EXPECT_EQ(sps_with_reorder_rewrite(Bytes{0x67, 0x42}, ReorderRewrite::Zero), std::nullopt);
    EXPECT_EQ(sps_reorder_restriction(PPS), std::nullopt);
}

}  // namespace
}  // namespace vistrel::sender
