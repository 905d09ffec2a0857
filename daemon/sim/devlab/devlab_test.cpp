// The lab's own logic that needs no testbed: framing the host's byte stream into reports.
#include "daemon/sim/devlab/testbed.h"

#include <gtest/gtest.h>

namespace tessard::devlab {
namespace {

using device::CodecKind;
using Bytes = std::vector<std::uint8_t>;

// Builds a report whose bytes after the first three are zero. The length must be at least 2, since
// the id and command are written unconditionally.
Bytes report(std::size_t len, std::uint8_t id, std::uint8_t cmd, std::uint8_t b2 = 0) {
    Bytes r(len, 0);
    r[0] = id;
    r[1] = cmd;
    if (len > 2) r[2] = b2;
    return r;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each case passes frame_length the unread bytes and expects the length of the first report alone.
// The family matters: id 3 with command 2 is 53 bytes for the handbrake but 54 for haptics.
TEST(DevlabFrame, ReportLengthsFromIdCommandAndFamily) {
    struct Case {
        const char* what;
        CodecKind codec;
        Bytes pending;
        std::size_t expected;
    };
    const Bytes next_axis = report(53, 0x03, 0x02, 5);
    const Bytes axis = report(53, 0x03, 0x01, 9);
    // Two pedal cases both start with 3, 5, 0, yet one expects 53 and the other 64. Only the
    // position of the next report's header tells them apart, so framing has to look past the first
    // bytes. The cut-short cases expect the number of bytes present: take_reports in lab.cpp
    // erases that many from its buffer, so the result must not exceed it.
    const Case cases[] = {
        {"pedal throttle axis", CodecKind::pedals, cat(report(53, 3, 1, 9), next_axis), 53},
        {"pedal brake axis", CodecKind::pedals_dac, cat(report(53, 3, 2, 9), report(53, 3, 3)), 53},
        {"pedal clutch axis", CodecKind::pedals, cat(report(53, 3, 3, 9), report(53, 3, 5)), 53},
        {"analogue output", CodecKind::pedals_dac, cat(report(53, 3, 6, 1), report(53, 3, 6, 2)), 53},
        {"handbrake", CodecKind::handbrake, cat(report(53, 3, 2, 9), report(53, 3, 5)), 53},
        {"haptics configuration", CodecKind::haptics, cat(report(54, 3, 2, 9), report(53, 3, 5)), 54},
        {"haptics test", CodecKind::haptics, cat(report(54, 3, 6, 1), report(54, 3, 6, 2)), 54},
        {"LED port", CodecKind::led_controller, cat(report(64, 3, 1, 0), report(64, 3, 1, 1)), 64},
        {"LED test", CodecKind::led_controller, cat(report(64, 3, 6, 1), report(64, 3, 1)), 64},
        {"button box colours", CodecKind::button_box, cat(report(64, 3, 5, 9), report(64, 3, 2, 0x53)), 64},
        {"button box slot commit", CodecKind::button_box, cat(report(64, 3, 2, 0x53), report(64, 3, 3)), 64},
        {"commit before the next write", CodecKind::pedals, cat(report(53, 3, 5), report(53, 3, 1, 7)), 53},
        {"calibration stop", CodecKind::pedals, cat(report(64, 3, 5), report(64, 3, 7, 7)), 64},
        {"commit alone", CodecKind::led_controller, report(53, 3, 5), 53},
        {"configuration request", CodecKind::handbrake, cat(report(64, 3, 4), report(53, 3, 2)), 64},
        {"wheel hub", CodecKind::wheel_hub, cat(report(64, 2, 2, 3), report(64, 2, 3, 1)), 64},
        {"update mode", CodecKind::pedals, cat(report(64, 2, 0x5A, 0xA5), report(53, 3, 1)), 64},
        {"cut short", CodecKind::pedals, Bytes(axis.begin(), axis.begin() + 20), 20},
        {"one byte", CodecKind::pedals, Bytes{3}, 1},
    };
    // EXPECT_EQ lets the remaining cases run after a failure, and the label tells which one
    // failed.
    for (const Case& c : cases) EXPECT_EQ(frame_length(c.codec, c.pending), c.expected) << c.what;
}

} // namespace
} // namespace tessard::devlab
