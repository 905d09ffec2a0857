// The device, profile and placeholder update/firmware operations of DaemonService, called
// directly with decoded requests.
#include "daemon/src/device/config_proto.h"
#include "daemon/src/device/profile_toml.h"
#include "daemon/src/service/no_operations.h"
#include "daemon/src/service/tests/ops_test_support.h"

#include <gmock/gmock.h>

#include <fstream>

namespace tessard::service {
namespace {

namespace pb = tessard::v1;
using rpc::CallRequest;
using rpc::Unary;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::profile_ref;
using testing::reply_of;
using testing::req;
using testing::run_await;
using ::testing::StartsWith;
using testing::status_of;

// The name is matched byte for byte: "default profile" and "DEFAULT PROFILE" are ordinary profile
// names in the tests below.
constexpr const char* kDefault = "Default Profile";

pb::DeviceRef ref(const std::string& model_id) {
    pb::DeviceRef r;
    r.set_model_id(model_id);
    return r;
}

pb::DeviceConfig wire_pedals() { return device::config_to_proto(device::PedalsConfig::make_default()); }
pb::DeviceConfig wire_button_box() { return device::config_to_proto(device::ButtonBoxConfig::make_default()); }

// Wraps the service calls so that a test reads as model, name and configuration in, decoded reply
// out. The calls go straight to the service object, and commands are observed in the queue instead
// of on a device.
class OpsOperations : public testing::ServiceFixture {
protected:
    pb::CommandReply save(const std::string& model_id, const std::string& name, std::optional<pb::DeviceConfig> config) {
        pb::SaveProfileRequest m;
        m.set_model_id(model_id);
        m.set_name(name);
        // mutable_config() creates the submessage, so it is touched only when a configuration is
        // given. Without one the field stays absent, which is a different case from a present but
        // empty message.
        if (config) *m.mutable_config() = *config;
        return reply_of(run_await(service_->save_profile(req(m))));
    }
    pb::ProfileList list(const std::string& model_id) {
        return reply_of(run_await(service_->list_profiles(req(ref(model_id)))));
    }
    pb::ConfigReply load(const std::string& model_id, const std::string& name) {
        return reply_of(run_await(service_->load_profile(req(profile_ref(model_id, name)))));
    }
    pb::ConfigReply get_config(const std::string& model_id) {
        return reply_of(run_await(service_->get_config(req(ref(model_id)))));
    }
    pb::CommandReply apply(const std::string& model_id, std::optional<pb::DeviceConfig> config, bool save_flag) {
        pb::ApplyConfigRequest m;
        m.set_model_id(model_id);
        if (config) *m.mutable_config() = *config;
        m.set_save(save_flag);
        return reply_of(run_await(service_->apply_config(req(m))));
    }
    // Writes through a second store on the same folder and so goes around the service. That lets a
    // test plant a file under the reserved name, which save_profile refuses for most models used
    // here. The ASSERT leaves only this helper, not the calling test.
    void store_file(const std::string& model_id, const std::string& name, const device::DeviceConfig& config) {
        ASSERT_TRUE(device::ProfileStore(root_ / "profiles").save(model_id, name, config));
    }
};

TEST_F(OpsOperations, GetInfoAnswersVersionAndProtocol) {
    auto r = reply_of(run_await(service_->get_info(req(pb::GetInfoRequest{}))));
    EXPECT_EQ(r.daemon_version(), "3.1.4");
    EXPECT_EQ(r.protocol_version(), 10u);
}

TEST_F(OpsOperations, SubscribeLogsThePageWithControlBytesEscaped) {
    struct Case {
        std::string page;
        std::string line;
    };
    // Control bytes become a backslash, x and two uppercase hex digits, so a newline turns into
    // \x0A and a page name cannot start a log line of its own. Bytes of a UTF-8 letter stay as
    // they are. The explicit length 5 covers t, tab, z, 0x7F and 0x1B.
    const Case cases[] = {
        {"home", "[tessardd] client subscribed (page = home)"},
        {"", "[tessardd] client subscribed (page = )"},
        {"a\nb", "[tessardd] client subscribed (page = a\\x0Ab)"},
        {"x\r\n[tessardd] stopped", "[tessardd] client subscribed (page = x\\x0D\\x0A[tessardd] stopped)"},
        {std::string("t\tz\x7f\x1b", 5), "[tessardd] client subscribed (page = t\\x09z\\x7F\\x1B)"},
        {"Geräte", "[tessardd] client subscribed (page = Geräte)"},
    };
    for (const auto& c : cases) {
        pb::SubscribeRequest m;
        m.set_page(c.page);
        auto outcome = run_await(service_->subscribe(req(m)));
        auto* stream = std::get_if<rpc::StreamReply<pb::DeviceUpdate>>(&outcome);
        ASSERT_NE(stream, nullptr);
        // The subscription must hand over a real stream object, as the reply alternative alone
        // does not prove that one exists.
        ASSERT_NE(stream->stream, nullptr);
        ASSERT_FALSE(logged().empty());
        EXPECT_EQ(logged().back(), c.line);
    }
    // Each subscription adds exactly one line, even when the page name contains line breaks.
    EXPECT_EQ(logged().size(), std::size(cases));
}

TEST_F(OpsOperations, EveryLoggedLineIsOneLine) {
    // Covers each possible byte. The 33 control codes, 0x00 to 0x1F and 0x7F, grow to four
    // characters; the remaining 223, backslash and bytes from 0x80 up included, pass through
    // unchanged.
    for (int c = 0; c < 256; ++c) {
        auto text = escape_for_log(std::string(1, char(c)));
        EXPECT_EQ(text.find('\n'), std::string::npos);
        EXPECT_EQ(text.find('\r'), std::string::npos);
        if (c < 0x20 || c == 0x7F)
            EXPECT_EQ(text.size(), 4u) << c;
        else
            EXPECT_EQ(text, std::string(1, char(c)));
    }
}

TEST_F(OpsOperations, GetConfigReportsTheSnapshot) {
    // The flag says whether the device is connected, and the callback fills in the rest of the
    // snapshot.
    put_snapshot("pedals_basic", true, [](device::DeviceSnapshot& s) {
        s.config = device::PedalsConfig::make_default();
        s.active_profile = "race";
    });
    put_snapshot("handbrake_basic", false, [](device::DeviceSnapshot& s) {
        s.config = device::HandbrakeConfig::make_default();
    });
    put_snapshot("pedals_dac", true); // read failed: no configuration

    auto r = get_config("pedals_basic");
    EXPECT_TRUE(r.present());
    // Compared in serialised form, which covers all fields of the message in one go.
    EXPECT_EQ(r.config().SerializeAsString(), wire_pedals().SerializeAsString());
    EXPECT_EQ(r.active_profile(), "race");

    // Unplugged after being seen: the last configuration is still answered.
    r = get_config("handbrake_basic");
    EXPECT_TRUE(r.present());
    EXPECT_TRUE(r.config().has_handbrake());
    EXPECT_EQ(r.active_profile(), "");

    // No configuration in the snapshot, no snapshot at all, and an id in the wrong case give the
    // same empty answer, so lookups are case-sensitive.
    for (const char* id : {"pedals_dac", "never_seen", "PEDALS_BASIC"}) {
        r = get_config(id);
        EXPECT_FALSE(r.present()) << id;
        EXPECT_FALSE(r.has_config()) << id;
        EXPECT_EQ(r.active_profile(), "") << id;
    }

    // With the device state poisoned, even a model that answered above reads as absent; the
    // operation still gives a normal reply, not an error status.
    devices_->poison_for_test();
    r = get_config("pedals_basic");
    EXPECT_FALSE(r.present());
    EXPECT_FALSE(r.has_config());
    EXPECT_EQ(r.active_profile(), "");
}

TEST_F(OpsOperations, ApplyConfigQueuesConvertedConfiguration) {
    // The reply only says that the command was queued. The model id is not checked at this point,
    // so an unknown one is accepted and passed on.
    auto r = apply("no_such_model", wire_pedals(), true);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.error(), "");
    r = apply("pedals_basic", wire_pedals(), false);
    EXPECT_TRUE(r.ok());

    auto q = queued();
    ASSERT_EQ(q.size(), 2u);
    auto* a = q[0].get_if<device::DeviceCommand::ApplyConfig>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->model_id, "no_such_model");
    EXPECT_TRUE(a->save);
    // The queue holds the device-side type, so this also proves that the conversion to the wire
    // form and back loses nothing.
    EXPECT_EQ(a->config, device::DeviceConfig(device::PedalsConfig::make_default()));
    auto* b = q[1].get_if<device::DeviceCommand::ApplyConfig>();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->model_id, "pedals_basic");
    EXPECT_FALSE(b->save);
}

TEST_F(OpsOperations, ApplyConfigRefusesMissingOrInvalidConfig) {
    pb::DeviceConfig no_kind;
    pb::DeviceConfig pedals_without_clutch = wire_pedals();
    // One missing submessage makes the whole configuration invalid; no default is filled in for
    // the clutch.
    pedals_without_clutch.mutable_pedals()->clear_clutch();
    // The three stages of incompleteness are no config field, a config with no kind chosen, and a
    // pedals config lacking one axis. They share a single error text.
    for (const auto& config : {std::optional<pb::DeviceConfig>{}, std::optional(no_kind), std::optional(pedals_without_clutch)}) {
        auto r = apply("pedals_basic", config, true);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "missing or invalid config");
    }
    // Refusal happens before queueing, so no partial command gets through.
    EXPECT_TRUE(queued().empty());
}

TEST_F(OpsOperations, ListProfilesPutsDefaultFirstOnceInByteOrder) {
    // The reserved name is listed even when nothing has been stored for the model.
    EXPECT_THAT(list("pedals_basic").names(), ElementsAre(kDefault));
    store_file("pedals_basic", "2-drift", device::PedalsConfig::make_default());
    store_file("pedals_basic", "10-race", device::PedalsConfig::make_default());
    store_file("pedals_basic", kDefault, device::PedalsConfig::make_default());
    store_file("pedals_basic", "default profile", device::PedalsConfig::make_default());
    auto r = list("pedals_basic");
    // Names are ordered by byte and not by number: '1' (0x31) comes before '2' (0x32), so 10-race
    // precedes 2-drift. The reserved name would sort after both digits, so its first place is set
    // apart from the ordering, and its stored file does not add a second entry.
    EXPECT_THAT(r.names(), ElementsAre(kDefault, "10-race", "2-drift", "default profile"));
    EXPECT_EQ(r.active(), "");
    // Unknown ids are not looked up in the catalogue.
    r = list("no_such_model");
    EXPECT_THAT(r.names(), ElementsAre(kDefault));
    EXPECT_EQ(r.active(), "");
}

TEST_F(OpsOperations, ListProfilesActiveComesFromTheSnapshot) {
    store_file("pedals_basic", "race", device::PedalsConfig::make_default());
    put_snapshot("pedals_basic", false, [](device::DeviceSnapshot& s) { s.active_profile = "race"; });
    // A connected device whose snapshot names no profile gives an empty active name; the default
    // is not assumed.
    put_snapshot("handbrake_basic", true);
    EXPECT_EQ(list("pedals_basic").active(), "race"); // unplugged: still its last active profile
    EXPECT_EQ(list("handbrake_basic").active(), "");

    devices_->poison_for_test();
    auto r = list("pedals_basic");
    // The names come from disk and survive a poisoned device state; only the active name is lost.
    EXPECT_THAT(r.names(), ElementsAre(kDefault, "race"));
    EXPECT_EQ(r.active(), "");
}

TEST_F(OpsOperations, LoadProfile) {
    device::PedalsConfig stored = device::PedalsConfig::make_default();
    // A value set by hand, which has to come back from the file in the reply.
    stored.throttle.top_dz = 17;
    store_file("pedals_basic", "race", stored);
    device::ButtonBoxConfig box = device::ButtonBoxConfig::make_default();
    box.brightness = 7;
    store_file("button_box_legacy", kDefault, box);

    auto r = load("pedals_basic", "race");
    EXPECT_TRUE(r.present());
    EXPECT_EQ(r.config().SerializeAsString(), device::config_to_proto(stored).SerializeAsString());
    // The name here echoes the profile that was loaded. No snapshot exists in this test, so it
    // cannot come from the device state.
    EXPECT_EQ(r.active_profile(), "race");

    // A missing ordinary profile gets no substitute; falling back to a catalogue default is
    // reserved for the default name.
    r = load("pedals_basic", "missing");
    EXPECT_FALSE(r.present());
    EXPECT_FALSE(r.has_config());
    EXPECT_EQ(r.active_profile(), "");

    // The reserved name: a stored file wins, else the catalogue default, else nothing.
    r = load("button_box_legacy", kDefault);
    EXPECT_TRUE(r.present());
    EXPECT_EQ(r.config().button_box().brightness(), 7u);
    EXPECT_EQ(r.active_profile(), kDefault);

    // Nothing was stored for this model, so the answer is its own catalogue default, the variant
    // with a DAC and not the plain pedals one.
    r = load("pedals_dac", kDefault);
    EXPECT_TRUE(r.present());
    EXPECT_EQ(r.config().SerializeAsString(),
              device::config_to_proto(device::PedalsConfig::default_with_dac()).SerializeAsString());
    EXPECT_EQ(r.active_profile(), kDefault);

    // Neither a catalogue model without a default configuration nor an unknown id has anything to
    // fall back on.
    for (const char* id : {"shifter_h", "no_such_model"}) {
        r = load(id, kDefault);
        EXPECT_FALSE(r.present()) << id;
        EXPECT_EQ(r.active_profile(), "") << id;
    }

    // A damaged file reads as not loadable.
    std::filesystem::create_directories(root_ / "profiles" / "pedals_basic");
    std::ofstream(root_ / "profiles" / "pedals_basic" / "broken.toml") << "this is [not toml";
    EXPECT_FALSE(load("pedals_basic", "broken").present());
    // So does a file above the size limit, valid as its text would be.
    {
        // The block closes the stream, so the whole text is on disk before the load. The comment
        // filler alone is as long as the limit, and the configuration in front of it pushes the
        // file over.
        std::ofstream big(root_ / "profiles" / "pedals_basic" / "big.toml");
        big << device::config_to_toml(stored) << "# " << std::string(device::kMaxProfileBytes, 'x') << "\n";
    }
    EXPECT_FALSE(load("pedals_basic", "big").present());
    EXPECT_FALSE(load("pedals_basic", "big").has_config());
    // LoadProfile neither writes the device nor changes anything.
    EXPECT_TRUE(queued().empty());
}

TEST_F(OpsOperations, SaveProfileReservedNameAndValidation) {
    struct Case {
        std::string model_id;
        std::string name;
        std::optional<pb::DeviceConfig> config;
        bool ok;
        std::string error;
    };
    const std::string reserved = "\"Default Profile\" is reserved";
    // Order of checks: the reserved name is refused before the configuration is looked at, so
    // pedals_basic without one still reports the name. button_box_legacy may save under that name
    // and therefore gets as far as the missing configuration. The kind is not matched against the
    // model, as shifter_h accepts a pedals configuration.
    const Case cases[] = {
        {"button_box_legacy", kDefault, wire_button_box(), true, ""},
        {"pedals_basic", kDefault, wire_pedals(), false, reserved},
        {"shifter_h", kDefault, std::nullopt, false, reserved},
        {"no_such_model", kDefault, std::nullopt, false, reserved},
        {"pedals_basic", kDefault, std::nullopt, false, reserved},
        {"pedals_basic", "default profile", wire_pedals(), true, ""},
        {"shifter_h", "DEFAULT PROFILE", wire_pedals(), true, ""},
        {"no_such_model", "anything", wire_pedals(), true, ""},
        {"button_box_legacy", kDefault, std::nullopt, false, "missing or invalid config"},
        {"pedals_basic", "race", pb::DeviceConfig{}, false, "missing or invalid config"},
    };
    for (const auto& c : cases) {
        auto r = save(c.model_id, c.name, c.config);
        EXPECT_EQ(r.ok(), c.ok) << c.model_id << " / " << c.name;
        EXPECT_EQ(r.error(), c.error) << c.model_id << " / " << c.name;
    }
    // The file is named after the profile, with .toml added. The refused save for pedals_basic
    // must leave no such file.
    EXPECT_TRUE(std::filesystem::exists(root_ / "profiles" / "button_box_legacy" / "Default Profile.toml"));
    EXPECT_FALSE(std::filesystem::exists(root_ / "profiles" / "pedals_basic" / "Default Profile.toml"));
    EXPECT_TRUE(load("pedals_basic", "default profile").present());
    // A save sends nothing to the supervisor and changes no snapshot.
    EXPECT_TRUE(queued().empty());
    // The generation is still at its starting value, so the saves published nothing to the device
    // state.
    EXPECT_EQ(devices_->read()->generation, 0u);
}

TEST_F(OpsOperations, SaveAndDeleteReportStoreFailures) {
    // A file where the model folder should be: the store cannot write or delete below it.
    std::filesystem::create_directories(root_ / "profiles");
    // With a plain file at this path, the model's folder cannot be created, which makes the save
    // fail without depending on file permissions.
    std::ofstream(root_ / "profiles" / "pedals_basic") << "in the way";
    auto r = save("pedals_basic", "race", wire_pedals());
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());

    // A folder in place of the profile file is an error and stays.
    std::filesystem::create_directories(root_ / "profiles" / "handbrake_basic" / "race.toml");
    pb::ProfileRef m = profile_ref("handbrake_basic", "race");
    // Deleting must not fall back to removing a folder, so the error has to be reported and the
    // folder has to survive.
    auto d = reply_of(run_await(service_->delete_profile(req(m))));
    EXPECT_FALSE(d.ok());
    EXPECT_FALSE(d.error().empty());
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "profiles" / "handbrake_basic" / "race.toml"));
}

TEST_F(OpsOperations, DeleteProfile) {
    auto del = [&](const std::string& model_id, const std::string& name) {
        return reply_of(run_await(service_->delete_profile(req(profile_ref(model_id, name)))));
    };
    store_file("button_box_legacy", kDefault, device::ButtonBoxConfig::make_default());
    // Deleting is stricter than saving: button_box_legacy may store a file under the reserved name
    // but may not delete it. Unknown models get the same refusal, so the name is checked without
    // regard to the model.
    for (const char* id : {"button_box_legacy", "pedals_basic", "no_such_model"}) {
        auto r = del(id, kDefault);
        EXPECT_FALSE(r.ok()) << id;
        EXPECT_EQ(r.error(), "\"Default Profile\" is reserved") << id;
    }
    EXPECT_TRUE(std::filesystem::exists(root_ / "profiles" / "button_box_legacy" / "Default Profile.toml"));

    // Deleting a profile that does not exist counts as success, so a repeated delete is harmless.
    auto r = del("pedals_basic", "never-saved");
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.error(), "");

    store_file("pedals_basic", "race", device::PedalsConfig::make_default());
    EXPECT_TRUE(del("pedals_basic", "race").ok());
    EXPECT_THAT(list("pedals_basic").names(), ElementsAre(kDefault));
}

TEST_F(OpsOperations, TestCommandsClampToFieldWidths) {
    // The first four fields are the 32-bit values sent in the request; those starting with q_ are
    // the narrower values expected in the queued command.
    struct Haptics {
        std::uint32_t channel, frequency, amplitude, duration;
        std::uint8_t q_channel, q_frequency, q_amplitude;
        std::uint16_t q_duration;
    };
    // Values too large for the field stop at its maximum and do not wrap: 300 becomes 255 and not
    // 44, and 70000 becomes 65535 and not 4464. The second row mixes one value just over the limit
    // with three exactly on it, and zeros pass through as zeros.
    const Haptics haptics[] = {
        {1, 50, 300, 70000, 1, 50, 255, 65535},
        {256, 255, 255, 65535, 255, 255, 255, 65535},
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 255, 255, 255, 65535},
    };
    for (const auto& h : haptics) {
        pb::TestHapticsRequest m;
        m.set_model_id("immersion_box_vt4");
        m.set_channel(h.channel);
        m.set_frequency(h.frequency);
        m.set_amplitude(h.amplitude);
        m.set_duration_ms(h.duration);
        EXPECT_TRUE(reply_of(run_await(service_->test_haptics(req(m)))).ok());
        // Reading the queue also empties it, which is why exactly one command is expected in every
        // pass of the loop.
        auto q = queued();
        ASSERT_EQ(q.size(), 1u);
        auto* c = q[0].get_if<device::DeviceCommand::TestHaptics>();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->model_id, "immersion_box_vt4");
        EXPECT_EQ(c->channel, h.q_channel);
        EXPECT_EQ(c->frequency, h.q_frequency);
        EXPECT_EQ(c->amplitude, h.q_amplitude);
        EXPECT_EQ(c->duration_ms, h.q_duration);
    }

    // Same layout as above: request values first, then what the queued command should hold.
    struct Leds {
        std::uint32_t port, pattern, duration;
        std::uint8_t q_port, q_pattern;
        std::uint16_t q_duration;
    };
    // Each field is limited separately. The first row clamps only the port, the second clamps
    // pattern and duration (65536 would otherwise wrap to 0), and the third sits on the limits and
    // is unchanged.
    const Leds leds[] = {{256, 3, 1000, 255, 3, 1000}, {2, 1000, 65536, 2, 255, 65535}, {255, 255, 65535, 255, 255, 65535}};
    for (const auto& l : leds) {
        pb::TestLedsRequest m;
        m.set_model_id("led_controller_mrp5");
        m.set_port(l.port);
        m.set_pattern(l.pattern);
        m.set_duration_ms(l.duration);
        EXPECT_TRUE(reply_of(run_await(service_->test_leds(req(m)))).ok());
        auto q = queued();
        ASSERT_EQ(q.size(), 1u);
        auto* c = q[0].get_if<device::DeviceCommand::TestLeds>();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->port, l.q_port);
        EXPECT_EQ(c->pattern, l.q_pattern);
        EXPECT_EQ(c->duration_ms, l.q_duration);
    }
}

TEST_F(OpsOperations, CalibrationCommandsKeepTheirOrder) {
    EXPECT_TRUE(reply_of(run_await(service_->start_calibration(req(ref("pedals_basic"))))).ok());
    EXPECT_TRUE(reply_of(run_await(service_->stop_calibration(req(ref("pedals_basic"))))).ok());
    EXPECT_TRUE(reply_of(run_await(service_->start_calibration(req(ref("no_such_model"))))).ok());
    auto q = queued();
    // Three calls must give three commands in call order. A start and a stop that changed places
    // would leave a device calibrating, so none may be merged or reordered.
    ASSERT_EQ(q.size(), 3u);
    EXPECT_TRUE(q[0].holds<device::DeviceCommand::StartCalibration>());
    EXPECT_TRUE(q[1].holds<device::DeviceCommand::StopCalibration>());
    EXPECT_TRUE(q[2].holds<device::DeviceCommand::StartCalibration>());
    EXPECT_EQ(q[0].model_id(), "pedals_basic");
    EXPECT_EQ(q[2].model_id(), "no_such_model");
}

// Collects the replies of all command operations, so that a broken channel can be checked against
// each of them at once.
class OpsCommandFailures : public OpsOperations {
protected:
    // Every command operation, each answering its CommandReply.
    std::vector<pb::CommandReply> all_commands() {
        std::vector<pb::CommandReply> out;
        // Needs a valid configuration: an invalid one would be refused with its own error before
        // the command channel is reached.
        out.push_back(apply("pedals_basic", wire_pedals(), true));
        pb::TestHapticsRequest h;
        // The remaining fields keep their zero defaults, which is enough because these tests look
        // only at the reply.
        h.set_model_id("immersion_box_vt4");
        out.push_back(reply_of(run_await(service_->test_haptics(req(h)))));
        pb::TestLedsRequest l;
        l.set_model_id("led_controller_mrp5");
        out.push_back(reply_of(run_await(service_->test_leds(req(l)))));
        out.push_back(reply_of(run_await(service_->start_calibration(req(ref("pedals_basic"))))));
        out.push_back(reply_of(run_await(service_->stop_calibration(req(ref("pedals_basic"))))));
        return out;
    }
};

TEST_F(OpsCommandFailures, SupervisorGoneClosesTheChannelButReadsStillWork) {
    put_snapshot("pedals_basic", true, [](device::DeviceSnapshot& s) {
        s.config = device::PedalsConfig::make_default();
        s.active_profile = kDefault;
    });
    // Destroying the receiving end is what makes every later send fail.
    rx_.reset(); // the supervisor thread has ended
    // The second round shows that the failure is lasting and that the first failed send did not
    // change what the next one reports.
    for (int round = 0; round < 2; ++round)
        for (const auto& r : all_commands()) {
            EXPECT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "sending on a closed channel");
        }
    // Snapshots and the profile store do not go through the command channel, so they keep
    // answering.
    EXPECT_TRUE(get_config("pedals_basic").present());
    EXPECT_EQ(list("pedals_basic").active(), kDefault);
    EXPECT_TRUE(save("pedals_basic", "race", wire_pedals()).ok());
    EXPECT_TRUE(load("pedals_basic", "race").present());
    EXPECT_EQ(reply_of(run_await(service_->get_info(req(pb::GetInfoRequest{})))).protocol_version(), 10u);
}

TEST_F(OpsCommandFailures, PoisonedCommandMutexDropsEveryCommand) {
    // The receiver is still alive here, so the error differs from the closed-channel one: the
    // failure lies in taking the sender, before anything is sent.
    service_->poison_commands_for_test();
    for (int round = 0; round < 2; ++round)
        for (const auto& r : all_commands()) {
            EXPECT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "command channel poisoned");
        }
    EXPECT_TRUE(queued().empty());
    // Other users of the sender see the same condition as an empty optional.
    EXPECT_FALSE(service_->command_sender().has_value());
}

// ---- Update and firmware operations without their machinery --------------------------------

TEST_F(OpsOperations, UpdateOperationsAnswerAsAFailedCheck) {
    auto st = status_of(run_await(service_->check_for_update(req(pb::CheckForUpdateRequest{}))));
    // gRPC code 14 is UNAVAILABLE. The size check below makes sure that a reason follows the fixed
    // prefix.
    EXPECT_EQ(st.code, 14);
    EXPECT_THAT(st.message, StartsWith("update check failed: "));
    EXPECT_GT(st.message.size(), std::string("update check failed: ").size());

    for (bool download : {false, true}) {
        // Both operations return the same stream type, so one body checks them both.
        auto outcome = run_await(download ? service_->download_update(req(pb::StartUpdateRequest{}))
                                          : service_->start_update(req(pb::StartUpdateRequest{})));
        // The failure travels inside a successfully opened stream and not as a call status, so a
        // client has to read the items to notice it.
        auto* s = std::get_if<rpc::StreamReply<pb::UpdateProgress>>(&outcome);
        ASSERT_NE(s, nullptr);
        auto items = testing::drain(*s->stream);
        // One ERROR item and then the end marker; a stream without its end would leave the client
        // waiting.
        ASSERT_EQ(items.size(), 2u);
        auto& item = std::get<pb::UpdateProgress>(items[0]);
        EXPECT_EQ(item.stage(), pb::UpdateProgress::ERROR);
        EXPECT_EQ(item.progress(), 0.0);
        EXPECT_FALSE(item.message().empty());
        EXPECT_TRUE(std::holds_alternative<rpc::StreamEnd>(items[1]));
    }
}

TEST_F(OpsOperations, ApplyUpdateHonoursTheStagedCell) {
    auto apply_update = [&] { return reply_of(run_await(service_->apply_update(req(pb::ApplyUpdateRequest{})))); };
    const std::string nothing = "no update staged \u2014 run DownloadUpdate first";
    // The cell starts empty, so applying without an earlier download is refused with a hint on
    // what to run.
    auto r = apply_update();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), nothing);

    *service_->staged_update()->lock() = root_ / "gone.zip";
    // The staged path is taken out of the cell even though applying fails. The first call
    // therefore reports the missing file and the second finds nothing staged.
    r = apply_update();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "staged update no longer on disk \u2014 download again");
    r = apply_update();
    EXPECT_EQ(r.error(), nothing);

    // A package on disk still cannot be applied without the update machinery; the cell empties.
    std::ofstream(root_ / "here.zip") << "zip";
    *service_->staged_update()->lock() = root_ / "here.zip";
    r = apply_update();
    EXPECT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("apply failed: "));
    // A failed apply also consumes the staged package, so a retry needs a new download.
    EXPECT_FALSE(service_->staged_update()->lock()->has_value());

    // A poisoned cell is treated like an empty one, and the caller gets the same message.
    service_->staged_update()->poison_for_test();
    EXPECT_EQ(apply_update().error(), nothing);
}

TEST_F(OpsOperations, CheckDeviceFirmwareListsConnectedUpdatableDevices) {
    put_snapshot("wheel_hub_q3", true, [](device::DeviceSnapshot& s) { s.firmware_version = 0x0105; });
    // Added second but named so that it sorts first, which proves that the list follows display
    // names and not insertion order.
    put_snapshot("pedals_basic", true, [](device::DeviceSnapshot& s) { s.display_name = "A pedals"; });
    put_snapshot("handbrake_basic", false);  // not connected
    put_snapshot("button_box_legacy", true); // no firmware update
    auto r = reply_of(run_await(service_->check_device_firmware(req(pb::FirmwareStatusRequest{}))));
    EXPECT_THAT(r.error(), StartsWith("firmware check failed: "));
    // Of the four models only two are both connected and updatable. The list is filled even though
    // the check itself failed, and the error is reported beside it.
    ASSERT_EQ(r.devices_size(), 2);
    EXPECT_EQ(r.devices(0).model_id(), "pedals_basic"); // sorted by display name
    EXPECT_EQ(r.devices(1).model_id(), "wheel_hub_q3");
    EXPECT_EQ(r.devices(1).current_version(), 0x0105u);
    // With no release data the latest version stays 0, which must not be taken for an available
    // update.
    EXPECT_EQ(r.devices(1).latest_version(), 0u);
    EXPECT_FALSE(r.devices(1).update_available());
    EXPECT_FALSE(r.devices(1).in_bootloader());

    devices_->poison_for_test();
    r = reply_of(run_await(service_->check_device_firmware(req(pb::FirmwareStatusRequest{}))));
    // Without readable device state there is nothing to list, and the error keeps its usual
    // prefix.
    EXPECT_EQ(r.devices_size(), 0);
    EXPECT_THAT(r.error(), StartsWith("firmware check failed: "));
}

TEST_F(OpsOperations, StartDeviceFirmwareUpdateRefusals) {
    auto start = [&](const std::string& id) {
        pb::StartDeviceFirmwareUpdateRequest m;
        m.set_model_id(id);
        return run_await(service_->start_device_firmware_update(req(m)));
    };
    auto status = [&](const std::string& id) {
        auto outcome = start(id);
        auto* s = std::get_if<rpc::GrpcStatus>(&outcome);
        // A start that was accepted by mistake is mapped to code 0 with the text "stream", so it
        // fails the comparison below instead of dereferencing a null pointer.
        return s ? *s : rpc::GrpcStatus{0, "stream", {}};
    };
    // These three cover connected without updates, updatable but unplugged, and connected with
    // updates.
    put_snapshot("button_box_legacy", true);
    put_snapshot("handbrake_basic", false);
    put_snapshot("pedals_basic", true);

    struct Case {
        std::string id;
        int code;
        std::string message;
    };
    // gRPC code 5 is NOT_FOUND and 9 is FAILED_PRECONDITION. The order of the rows' answers shows
    // the order of checks: shifter_h has no snapshot, yet it is told that it has no firmware
    // update, so that is asked before the connection. A model never seen, such as wheel_hub_q3,
    // counts as not connected.
    const Case cases[] = {
        {"no_such_model", 5, "unknown model 'no_such_model'"},
        {"", 5, "unknown model ''"},
        {"button_box_legacy", 9, "this device has no firmware update"},
        {"shifter_h", 9, "this device has no firmware update"},
        {"handbrake_basic", 9, "device is not connected"},
        {"wheel_hub_q3", 9, "device is not connected"},
    };
    for (const auto& c : cases) {
        auto s = status(c.id);
        EXPECT_EQ(s.code, c.code) << c.id;
        EXPECT_EQ(s.message, c.message) << c.id;
    }

    // Allowed by every check: the stream reports that flashing is unavailable.
    auto outcome = start("pedals_basic");
    // Passing the checks yields a stream and not a status, although flashing then fails inside it.
    auto* stream = std::get_if<rpc::StreamReply<pb::FirmwareProgress>>(&outcome);
    ASSERT_NE(stream, nullptr);
    auto items = testing::drain(*stream->stream);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(std::get<pb::FirmwareProgress>(items[0]).stage(), pb::FirmwareProgress::ERROR);
    EXPECT_TRUE(std::holds_alternative<rpc::StreamEnd>(items[1]));
    EXPECT_TRUE(queued().empty()); // nothing was sent into update mode

    service_->poison_commands_for_test();
    // Code 13 is gRPC INTERNAL. Up to here this model passed every check, so the poisoned command
    // channel is now the only obstacle.
    EXPECT_EQ(status("pedals_basic").code, 13);
    EXPECT_EQ(status("pedals_basic").message, "command channel poisoned");
    devices_->poison_for_test();
    // Both are poisoned at this point and the device state is the one reported, so it is read
    // before the command channel.
    EXPECT_EQ(status("pedals_basic").message, "device state unavailable");
    EXPECT_EQ(status("no_such_model").code, 5); // the catalogue is asked first
    // Refusals based on the catalogue alone need neither the device state nor the channel, so they
    // keep their codes.
    EXPECT_EQ(status("button_box_legacy").code, 9);
}

// The seam the update and firmware areas use: override a member, keep the others.
class CheckOnly final : public NoUpdateOperations {
public:
    Unary<pb::UpdateStatus> check_for_update(DaemonService& service, CallRequest<pb::CheckForUpdateRequest>) override {
        // Records which service made the call, so the test can check that the hook receives the
        // owning service itself.
        seen = &service;
        pb::UpdateStatus s;
        s.set_current_version("3.1.4");
        s.set_latest_version("9.9.9");
        s.set_available(true);
        co_return rpc::CallReply<pb::UpdateStatus>{std::move(s), {}};
    }
    // Not owned; it stays null until the first call.
    DaemonService* seen = nullptr;
};

class FirmwareHook final : public NoFirmwareOperations {
public:
    Unary<pb::FirmwareStatusReply> check_device_firmware(DaemonService& service,
                                                         CallRequest<pb::FirmwareStatusRequest>) override {
        // The error field merely carries the cell's content back to the test: the model id if one
        // is set, "none" if the cell is empty, and an empty string if the lock yields nothing. The
        // lock is held only within the if statement.
        pb::FirmwareStatusReply r;
        // The shared cells are reachable from the hook.
        if (auto cell = service.flashing_model()->lock()) r.set_error(cell->value_or("none"));
        co_return rpc::CallReply<pb::FirmwareStatusReply>{std::move(r), {}};
    }
};

TEST_F(OpsOperations, UpdateAndFirmwareAreasPlugIn) {
    // The test keeps its own shared pointer so that it can inspect the object after the service
    // has used it.
    auto updates = std::make_shared<CheckOnly>();
    // Rebuilds the service with both hooks in place, since the dependencies are handed over at
    // construction.
    build([&](DaemonServiceDeps& d) {
        d.updates = updates;
        d.firmware = std::make_shared<FirmwareHook>();
    });
    auto r = reply_of(run_await(service_->check_for_update(req(pb::CheckForUpdateRequest{}))));
    EXPECT_TRUE(r.available());
    EXPECT_EQ(r.latest_version(), "9.9.9");
    // Compared by address: the hook must have been given this very service and not a copy.
    EXPECT_EQ(updates->seen, service_.get());
    // Members it does not override keep the built-in answers.
    EXPECT_EQ(reply_of(run_await(service_->apply_update(req(pb::ApplyUpdateRequest{})))).error(),
              "no update staged \u2014 run DownloadUpdate first");

    *service_->flashing_model()->lock() = "pedals_basic";
    // The value written through the service's accessor comes back from inside the hook, so both
    // sides share one cell.
    EXPECT_EQ(reply_of(run_await(service_->check_device_firmware(req(pb::FirmwareStatusRequest{})))).error(),
              "pedals_basic");
    pb::StartDeviceFirmwareUpdateRequest m;
    m.set_model_id("no_such_model");
    // The start operation has a different outcome type from the one status_of takes here, so a
    // small coroutine awaits it and rewraps the status. Had a stream come back, std::get would
    // throw. The lambda is a temporary that lives until the end of the full expression, which
    // covers the whole run_await call.
    EXPECT_EQ(status_of(run_await([&]() -> Unary<pb::FirmwareStatusReply> {
                  auto o = co_await service_->start_device_firmware_update(req(m));
                  co_return std::get<rpc::GrpcStatus>(o);
              }()))
                  .code,
              5);
}

} // namespace
} // namespace tessard::service
