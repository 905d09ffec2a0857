// Opening devices: interface choice, open failures, the configuration read and its retry, the
// active profile, the button box's colour push, and how configurations are written.
#include "daemon/src/device/codec.h"
#include "daemon/src/device/families/pedals.h"
#include "daemon/src/device/tests/supervisor_fixture.h"

#include <gtest/gtest.h>

namespace tessard::device {
namespace {

using namespace testing;

using Cmd = DeviceCommand;

// These tests connect fake HID paths to a real supervisor and then write configurations to them.
// Each plugs one or two paths and scripts their replies or faults first, because the first pass
// already opens the device, reads its configuration and, for the button box, pushes colours.
// Passing time then runs the supervisor, and the checks look at the writes each path recorded, the
// published snapshot, the log lines and the generation counter. Tests that go through several
// cases swap in a fresh HID layer and supervisor between cases, while the fixture's clock runs on.
class SupervisorConnect : public SupervisorFixture {};

// The size test comes first so that a shorter report is rejected before its bytes are indexed.
// Bytes after the second are not compared.
bool is_config_request(const Bytes& b) { return b.size() >= 2 && b[0] == 0x03 && b[1] == 0x04; }

TEST_F(SupervisorConnect, TwoPathsReadInputFromTheGenericOneAndWriteToTheVendorOne) {
    auto in = plug("pedals_basic", 0x0001, "in");
    auto ctl = plug("pedals_basic", 0xFF00, "ctl");
    passes(2);
    EXPECT_EQ(in->opens, 1);
    EXPECT_EQ(ctl->opens, 1);
    ASSERT_EQ(ctl->writes.size(), 1u); // the configuration request goes to the write handle
    EXPECT_TRUE(is_config_request(ctl->writes[0].bytes));
    EXPECT_TRUE(in->writes.empty());

    // Drops the reads made while connecting, so that the checks below see only which handle is
    // polled once the device is open.
    in->read_timeouts.clear();
    ctl->read_timeouts.clear();
    send(Cmd::ApplyConfig{"pedals_basic", PedalsConfig::make_default(), true});
    in->queue.push_back(pedals_input(7));
    passes(1);
    // The request from connecting is still in the list, hence 1 + 4 = 5 writes.
    EXPECT_EQ(ctl->writes.size(), 1u + 4u); // three axes and the commit
    EXPECT_TRUE(in->writes.empty());
    EXPECT_FALSE(in->read_timeouts.empty());
    // No read at all on the vendor handle: after connecting, input comes from the generic one
    // alone.
    EXPECT_TRUE(ctl->read_timeouts.empty());
    EXPECT_EQ(snapshot("pedals_basic")->input->get_if<PedalsInput>()->throttle, 7);
    EXPECT_EQ(log_count("[device] connected: pedals_basic"), 1);
}

TEST_F(SupervisorConnect, TheWheelHubReadsItsConfigurationFromTheInputInterface) {
    auto in = plug("wheel_hub_q3", 0x0001, "in");
    auto ctl = plug("wheel_hub_q3", 0xFF00, "ctl");
    // Queued before the first pass, since the hub sends its state unasked: no request is written
    // on either interface, and mode 4 below can only come from this report.
    in->queue.push_back(wheel_hub_state(4));
    passes(1);
    EXPECT_TRUE(in->writes.empty());
    EXPECT_TRUE(ctl->writes.empty());
    auto snap = snapshot("wheel_hub_q3");
    // Stops the test here if there is no configuration, because the next lines dereference it.
    ASSERT_TRUE(snap && snap->config);
    EXPECT_EQ(snap->config->get_if<WheelHubConfig>()->mode, 4u);
    EXPECT_EQ(snap->config->get_if<WheelHubConfig>()->led_brightness, 3u);
}

TEST_F(SupervisorConnect, ASharedPathOrAVendorOnlyInterfaceIsOpenedOnceForEverything) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> pages; // collections on one path
    };
    for (const Case& c : {Case{"shared path", {0x0001, 0xFF00}}, Case{"vendor page only", {0xFF00}},
                          Case{"vendor page twice", {0xFF00, 0xFF01}}}) {
        SCOPED_TRACE(c.name);
        // Every case starts with no open device and no earlier snapshot. Dropping the supervisor
        // matters as much as replacing the other two, since the old one would go on working with
        // the previous case's path.
        hid_ = std::make_shared<FakeHid>(clock_);
        live_ = std::make_shared<LiveDevices>();
        supervisor_.reset();
        logs_.clear();
        std::shared_ptr<FakePath> path;
        // All pages go under the one path name, so a second page adds a collection and not a
        // second device. The count of opens below would show 2 if the supervisor opened the path
        // once per collection.
        for (auto page : c.pages) path = plug("pedals_basic", page, "one");
        passes(1);
        EXPECT_EQ(path->opens, 1);
        EXPECT_EQ(logs_, std::vector<std::string>{"[device] connected: pedals_basic"});
        path->queue.push_back(pedals_input(3));
        send(Cmd::ApplyConfig{"pedals_basic", PedalsConfig::make_default(), false});
        passes(1);
        // One configuration request and three axes. The apply does not save, so the fourth write
        // of a saving apply, the commit, is absent.
        EXPECT_EQ(path->writes.size(), 1u + 3u);
        EXPECT_EQ(snapshot("pedals_basic")->input->get_if<PedalsInput>()->throttle, 3);
    }
}

TEST_F(SupervisorConnect, AnInputInterfaceThatWillNotOpenIsRetriedAtEveryRescan) {
    auto in = plug("pedals_basic");
    in->open_error = "Permission denied";
    run_for(4100ms);
    EXPECT_EQ(log_count("[device] pedals_basic found but open failed: Permission denied"), 3); // 0, 2, 4 s
    EXPECT_TRUE(supervisor().open_model_ids().empty());
    EXPECT_FALSE(snapshot("pedals_basic"));
    // A failed open publishes nothing, so the counter has not moved from its start.
    EXPECT_EQ(generation(), 0u);
    in->open_error.reset();
    // The clock stands at 4.1 s, so 2.1 s more takes it past the rescan at 6 s, the first one that
    // finds the path openable.
    run_for(2100ms);
    EXPECT_EQ(log_count("[device] connected: pedals_basic"), 1);
}

TEST_F(SupervisorConnect, WithoutItsControlInterfaceTheDeviceWritesToTheInputInterface) {
    auto in = plug("pedals_basic", 0x0001, "in");
    auto ctl = plug("pedals_basic", 0xFF00, "ctl");
    ctl->open_error = "Device or resource busy";
    passes(1);
    EXPECT_EQ(logs_, (std::vector<std::string>{
                         "[device] pedals_basic control collection open failed: Device or resource busy",
                         "[device] connected: pedals_basic"}));
    ASSERT_EQ(in->writes.size(), 1u);
    EXPECT_TRUE(is_config_request(in->writes[0].bytes));
    // The request and its reply both went over the input interface, so losing the control
    // interface costs no configuration.
    EXPECT_TRUE(snapshot("pedals_basic")->config);
}

TEST_F(SupervisorConnect, AFailedConfigurationReadIsRetriedOnceAfter300ms) {
    auto in = plug("pedals_basic");
    // The first request gets no reply and the second does. Both fall within the single pass below,
    // as the retry belongs to connecting and does not wait for a rescan.
    in->config_requests_to_ignore = 1;
    passes(1);
    EXPECT_EQ(logs_, (std::vector<std::string>{
                         "[device] pedals_basic read_config failed, retrying: device: no config report within 300ms",
                         "[device] connected: pedals_basic"}));
    ASSERT_EQ(in->writes.size(), 2u);
    EXPECT_GE(in->writes[1].at - in->writes[0].at, 600ms); // the read's own limit, then the pause
    EXPECT_EQ(snapshot("pedals_basic")->config, std::optional<DeviceConfig>(*parse_pedals_reply(pedals_config_reply(), false)));
}

TEST_F(SupervisorConnect, BothReadsFailingConnectWithoutConfigurationOrProfile) {
    auto in = plug("pedals_basic");
    // Uses up the first attempt and its one retry, so the second failure is logged without
    // "retrying" and the device connects all the same.
    in->config_requests_to_ignore = 2;
    passes(1);
    EXPECT_EQ(logs_, (std::vector<std::string>{
                         "[device] pedals_basic read_config failed, retrying: device: no config report within 300ms",
                         "[device] pedals_basic read_config failed: device: no config report within 300ms",
                         "[device] connected: pedals_basic"}));
    auto snap = snapshot("pedals_basic");
    ASSERT_TRUE(snap);
    EXPECT_TRUE(snap->connected);
    EXPECT_FALSE(snap->config);
    EXPECT_FALSE(snap->active_profile);
    EXPECT_EQ(generation(), 2u);
}

TEST_F(SupervisorConnect, TheShifterConnectsReadOnly) {
    auto in = plug("shifter_h", 0x0001, "0", std::nullopt, 0x0203);
    passes(1);
    EXPECT_EQ(logs_, std::vector<std::string>{"[device] connected: shifter_h (read-only)"});
    EXPECT_TRUE(in->writes.empty());
    auto snap = snapshot("shifter_h");
    ASSERT_TRUE(snap);
    EXPECT_TRUE(snap->connected);
    EXPECT_FALSE(snap->config);
    EXPECT_FALSE(snap->active_profile);
    EXPECT_EQ(snap->display_name, catalogue_model("shifter_h").display_name); // no product string
    EXPECT_EQ(snap->firmware_version, 0x0203);
    EXPECT_EQ(snap->group, DeviceGroup::shifter);
    in->queue.push_back(Bytes{0x04, 0x03});
    passes(1);
    EXPECT_EQ(snapshot("shifter_h")->input->get_if<ShifterInput>()->gear, 3);
}

TEST_F(SupervisorConnect, TheProductStringAndReleaseNumberAreTakenAtEveryConnection) {
    auto in = plug("pedals_basic", 0x0001, "0", "My Pedals", 0x0105);
    passes(1);
    EXPECT_EQ(snapshot("pedals_basic")->display_name, "My Pedals");
    EXPECT_EQ(snapshot("pedals_basic")->firmware_version, 0x0105);
    // Replugged with another firmware and no product string.
    hid_ = std::make_shared<FakeHid>(clock_);
    // The live devices are kept here, unlike in the tests with case tables, so the second
    // connection publishes over what the first one left. A name or version carried over from "My
    // Pedals" would show below.
    supervisor_.reset();
    in = plug("pedals_basic", 0x0001, "0", std::nullopt, 0x0200);
    passes(1);
    EXPECT_EQ(snapshot("pedals_basic")->display_name, catalogue_model("pedals_basic").display_name);
    EXPECT_EQ(snapshot("pedals_basic")->firmware_version, 0x0200);
}

// ---- the button box ------------------------------------------------------------------------

ButtonBoxConfig colours(Rgb rgb, std::uint32_t brightness = 100) {
    ButtonBoxConfig c;
    c.brightness = brightness;
    // Fills every colour with the same value. The slot stays at the type's default, and cases that
    // need another one set it themselves.
    c.colors.assign(kButtonBoxColorCount, rgb);
    return c;
}

// Whole write records are kept, not just bytes, so that tests can also compare the times of the
// reports.
struct BoxTraffic {
    std::vector<Written> colour_reports;
    std::vector<Written> commits;
};
BoxTraffic box_traffic(const FakePath& path) {
    BoxTraffic t;
    for (const auto& w : path.writes) {
        const auto& b = w.bytes;
        // Skips reports of another size or first byte, which also makes the indexing of bytes 1
        // and 2 below valid.
        if (b.size() != 64 || b[0] != 0x03) continue;
        if (b[1] >= 0x03 && b[1] <= 0x05) t.colour_reports.push_back(w);
        if (b[1] == 0x02 && b[2] == 0x53) t.commits.push_back(w);
    }
    return t;
}

TEST_F(SupervisorConnect, TheButtonBoxGetsItsStoredColoursInItsOwnSlotWithoutCommit) {
    struct Case {
        const char* name;
        // The slot that the box reports in its configuration reply.
        std::uint8_t device_slot;
        std::vector<std::pair<std::string, ButtonBoxConfig>> files;
        // The profile name expected in the snapshot. The last case expects "Default Profile"
        // although no such file exists.
        std::optional<std::string> active;
        ButtonBoxConfig pushed; // slot as expected
    };
    ButtonBoxConfig model_default = ButtonBoxConfig::make_default();
    // Takes the configuration by value, so model_default itself is not changed.
    auto with_slot = [](ButtonBoxConfig c, std::uint8_t slot) {
        c.slot_index = slot;
        return c;
    };
    // In the first case slot 3 selects "3-Race" over the Default Profile, and the pushed
    // configuration carries slot 3 although the saved one was built without it. In the last case
    // slot 7 has no file to draw on, yet the model default is still pushed with slot 7.
    const std::vector<Case> cases = {
        {"profile of the device's slot",
         3,
         {{"3-Race", colours({10, 20, 30})}, {"Default Profile", colours({1, 1, 1})}},
         "3-Race",
         with_slot(colours({10, 20, 30}), 3)},
        {"no slot: the Default Profile file", kNoSlot, {{"Default Profile", colours({1, 2, 3})}}, "Default Profile",
         colours({1, 2, 3})},
        {"slot without profile and no file: the model default", 7, {}, "Default Profile", with_slot(model_default, 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hid_ = std::make_shared<FakeHid>(clock_);
        live_ = std::make_shared<LiveDevices>();
        supervisor_.reset();
        // Without this the last case would find the Default Profile file of the case before it and
        // push {1, 2, 3} in place of the model default.
        std::filesystem::remove_all(profile_root_);
        // The files must be there before the pass below, because the colours are chosen and pushed
        // while connecting.
        for (const auto& [name, cfg] : c.files) ASSERT_TRUE(store().save("button_box_legacy", name, cfg).ok());
        auto path = plug("button_box_legacy");
        path->config_reply = button_box_config_reply(c.device_slot);
        passes(1);
        auto snap = snapshot("button_box_legacy");
        ASSERT_TRUE(snap && snap->config);
        // The snapshot holds the configuration that was pushed, not the one the box replied with.
        EXPECT_EQ(*snap->config, DeviceConfig(c.pushed));
        EXPECT_EQ(snap->active_profile, c.active);
        auto traffic = box_traffic(*path);
        EXPECT_EQ(traffic.colour_reports.size(), 3u);
        EXPECT_TRUE(traffic.commits.empty());
        // Colour 0 of the first report, scaled by the brightness.
        const auto expected = encode_config(CodecKind::button_box, c.pushed);
        ASSERT_TRUE(expected.ok());
        EXPECT_EQ(traffic.colour_reports[0].bytes, (*expected)[0]);
    }
}

TEST_F(SupervisorConnect, AFailedColourPushIsLoggedAndTheSnapshotShowsWhatWasToBePushed) {
    ASSERT_TRUE(store().save("button_box_legacy", "Default Profile", colours({9, 9, 9})).ok());
    auto path = plug("button_box_legacy");
    // The first colour report is thus the write that fails. The connection goes on regardless, as
    // the second log line shows.
    path->writes_until_error = 1; // the configuration request gets through
    path->write_error = "I/O error";
    passes(1);
    EXPECT_EQ(logs_, (std::vector<std::string>{"[device] button_box_legacy connect LED push failed: I/O error",
                                               "[device] connected: button_box_legacy"}));
    EXPECT_EQ(snapshot("button_box_legacy")->config, std::optional<DeviceConfig>(colours({9, 9, 9})));
}

DeviceConfig with_slot_cfg(std::uint8_t slot) {
    ButtonBoxConfig c = colours({50, 60, 70});
    c.slot_index = slot;
    return c;
}

TEST_F(SupervisorConnect, ASavingButtonBoxApplyIsPacedAndCommitsLast) {
    auto path = plug("button_box_legacy");
    passes(1);
    // Removes the request and the colour push from connecting, so that the indices below count
    // from the apply.
    path->writes.clear();
    send(Cmd::ApplyConfig{"button_box_legacy", with_slot_cfg(4), false});
    passes(1);
    auto preview = box_traffic(*path);
    ASSERT_EQ(preview.colour_reports.size(), 3u);
    // Equal times on the manual clock mean that nothing waited between the reports, unlike in the
    // saving apply below.
    EXPECT_EQ(preview.colour_reports[2].at, preview.colour_reports[0].at); // back to back
    EXPECT_TRUE(preview.commits.empty());

    path->writes.clear();
    send(Cmd::ApplyConfig{"button_box_legacy", with_slot_cfg(4), true});
    passes(1);
    ASSERT_EQ(path->writes.size(), 4u);
    // Checks all the writes and not just the colour reports, so the gap before the commit is
    // covered too.
    for (std::size_t i = 1; i < 4; ++i) EXPECT_GE(path->writes[i].at - path->writes[i - 1].at, 10ms);
    // The commit's fourth byte is the slot of the applied configuration, here 4.
    EXPECT_EQ((Bytes(path->writes[3].bytes.begin(), path->writes[3].bytes.begin() + 4)),
              (Bytes{0x03, 0x02, 0x53, 0x04}));
    // The applied colours match no stored profile, yet the name stays. For the pedals an unmatched
    // saving apply clears it.
    EXPECT_EQ(snapshot("button_box_legacy")->active_profile, std::optional<std::string>("Default Profile"));
}

TEST_F(SupervisorConnect, AWriteFailureStopsTheApplyBeforeTheCommit) {
    auto path = plug("pedals_basic");
    passes(1);
    path->writes.clear();
    const auto gen = generation();
    // Set after connecting, so the two writes that succeed are the apply's own and not the
    // configuration request.
    path->writes_until_error = 2;
    path->write_error = "broken pipe";
    send(Cmd::ApplyConfig{"pedals_basic", PedalsConfig::make_default(), true});
    passes(1);
    EXPECT_EQ(path->writes.size(), 2u); // two axes got through; no third, no commit
    EXPECT_EQ(logs_.back(), "[device] pedals_basic apply failed: broken pipe");
    // A failed apply publishes no new snapshot.
    EXPECT_EQ(generation(), gen);
}

TEST_F(SupervisorConnect, ASavedApplyFindsTheMatchingProfile) {
    PedalsConfig track = PedalsConfig::make_default();
    // The two configurations differ only in this field, 12 against 13, so a match has to compare
    // values.
    track.brake.bottom_dz = 12;
    PedalsConfig other = PedalsConfig::make_default();
    other.brake.bottom_dz = 13;
    ASSERT_TRUE(store().save("pedals_basic", "Track", track).ok());
    plug("pedals_basic");
    passes(1);
    struct Case {
        PedalsConfig applied;
        std::optional<std::string> active;
    };
    // The cases run in turn on one connection: the second must clear the name "Track" and the
    // third must set one again. The defaults match "Default Profile" although the test saves no
    // file of that name.
    for (const auto& c : {Case{track, "Track"}, Case{other, std::nullopt},
                          Case{PedalsConfig::make_default(), "Default Profile"}}) {
        const auto gen = generation();
        send(Cmd::ApplyConfig{"pedals_basic", c.applied, true});
        passes(1);
        // The new configuration and its profile name are published together, as one step of the
        // counter.
        EXPECT_EQ(generation(), gen + 1);
        auto snap = snapshot("pedals_basic");
        EXPECT_EQ(snap->config, std::optional<DeviceConfig>(c.applied));
        EXPECT_EQ(snap->active_profile, c.active);
    }
}

} // namespace
} // namespace tessard::device
