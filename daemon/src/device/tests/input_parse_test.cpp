// Input parsing over every layout, and sample equality. Each layout's report is tested with its
// family.
#include "daemon/src/device/codec.h"
#include "daemon/src/device/tests/parse_input_bytes.h"
#include "daemon/tests/support/fake_hid.h"

#include <gtest/gtest.h>

namespace tessard::device {
namespace {

using testing::Bytes;
using testing::report;

TEST(ParseInput, NoneNeverYieldsASample) {
    // The report is 64 bytes long and starts with a non-zero byte, so the empty result comes from
    // the layout and not from a short or blank report.
    EXPECT_EQ(parse(InputLayout::none, report(64, {0x01, 1, 2, 3})), std::nullopt);
    EXPECT_EQ(parse(InputLayout::none, Bytes{}), std::nullopt);
}

TEST(ParseInput, EmptyReportsGiveNothing) {
    // The layouts are listed by hand, so a new one is covered only once it is added here.
    for (auto layout : {InputLayout::pedals, InputLayout::handbrake, InputLayout::button_box, InputLayout::wheel_hub,
                        InputLayout::shifter}) {
        EXPECT_EQ(parse(layout, Bytes{}), std::nullopt) << to_string(layout);
    }
}

TEST(InputSampleEquality, KindAndFieldsCount) {
    EXPECT_EQ(InputSample(ButtonBoxInput{0}), InputSample(ButtonBoxInput{0}));
    EXPECT_NE(InputSample(ButtonBoxInput{0}), InputSample(ButtonBoxInput{1}));
    // Both sides hold default values, so only the kind can make them differ.
    EXPECT_NE(InputSample(HandbrakeInput{}), InputSample(ShifterInput{}));
    // Only the last field differs, so equality has to look past the first ones.
    EXPECT_NE(InputSample(WheelHubInput{1, 0, 0, false, 0}), InputSample(WheelHubInput{1, 0, 0, false, 1}));
}

} // namespace
} // namespace tessard::device
