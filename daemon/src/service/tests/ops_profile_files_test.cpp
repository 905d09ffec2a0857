// Profile file work of DaemonService runs on the blocking pool: a save held in its fsync leaves
// the calling connection's thread free for its other calls, and the profile calls started after
// it complete after it, in the order they were started.
#include "daemon/src/device/config_proto.h"
#include "daemon/src/service/tests/ops_test_support.h"
#include "daemon/tests/support/held_sync.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>

#include <future>
#include <thread>

namespace tessard::service {
namespace {

namespace pb = tessard::v1;
using rpc::CallRequest;
using ::testing::ElementsAre;
using testing::profile_ref;
using testing::reply_of;
using testing::req;

pb::SaveProfileRequest save_request(const std::string& name, const device::WheelHubConfig& config) {
    pb::SaveProfileRequest m;
    m.set_model_id("wheel_hub_q3");
    m.set_name(name);
    *m.mutable_config() = device::config_to_proto(config);
    return m;
}

template <class T>
bool ready(const std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

template <class T>
bool ready_within(const std::future<T>& f, std::chrono::seconds limit = std::chrono::seconds(10)) {
    return f.wait_for(limit) == std::future_status::ready;
}

// The service with a store whose first fsync is held, and one thread that plays the
// connection's: every call is started on it, as the call layer does.
class OpsProfileFiles : public testing::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        build([this](DaemonServiceDeps& deps) {
            device::ProfileStoreSeams seams;
            seams.sync = held_.seam();
            deps.profiles = device::ProfileStore(root_ / "profiles", std::move(seams));
        });
        connection_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        held_.release();
        work_.reset();
        connection_.join();
        ServiceFixture::TearDown();
    }

    template <class T>
    std::future<T> start(asio::awaitable<T> call) {
        return asio::co_spawn(io_, std::move(call), asio::use_future);
    }

    tessard::testing::HeldSync held_{1};
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread connection_;
};

TEST_F(OpsProfileFiles, AHeldSaveLeavesTheConnectionFreeAndKeepsTheOrderOfProfileCalls) {
    const device::WheelHubConfig old_config = device::WheelHubConfig::make_default();
    const device::WheelHubConfig new_config{7, false, 3};
    ASSERT_TRUE(device::ProfileStore(root_ / "profiles").save("wheel_hub_q3", "race", old_config).ok());

    auto saved = start(service_->save_profile(req(save_request("race", new_config))));
    ASSERT_TRUE(held_.wait_entered()) << "the save never reached its fsync";

    // Calls started after the save on the same thread: the profile calls wait for it, in order;
    // the others answer at once.
    auto loaded = start(service_->load_profile(req(profile_ref("wheel_hub_q3", "race"))));
    pb::DeviceRef hub;
    hub.set_model_id("wheel_hub_q3");
    auto listed = start(service_->list_profiles(req(hub)));
    auto deleted = start(service_->delete_profile(req(profile_ref("wheel_hub_q3", "race"))));
    auto info = start(service_->get_info(req(pb::GetInfoRequest{})));
    auto config = start(service_->get_config(req(hub)));
    std::promise<void> timer_fired;
    asio::steady_timer timer(io_, std::chrono::milliseconds(16));
    timer.async_wait([&](std::error_code) { timer_fired.set_value(); });

    ASSERT_TRUE(ready_within(info)) << "the connection's thread is held by the save";
    EXPECT_EQ(reply_of(info.get()).daemon_version(), "3.1.4");
    ASSERT_TRUE(ready_within(config));
    EXPECT_FALSE(reply_of(config.get()).present());
    ASSERT_TRUE(ready_within(timer_fired.get_future()));
    EXPECT_FALSE(ready(saved)) << "the save went past its held fsync";

    held_.release();
    ASSERT_TRUE(ready_within(saved));
    EXPECT_TRUE(reply_of(saved.get()).ok());
    ASSERT_TRUE(ready_within(loaded));
    auto l = reply_of(loaded.get());
    ASSERT_TRUE(l.present()) << "the load ran after the save, before the delete";
    EXPECT_EQ(l.config().SerializeAsString(), device::config_to_proto(new_config).SerializeAsString());
    ASSERT_TRUE(ready_within(listed));
    EXPECT_THAT(reply_of(listed.get()).names(), ElementsAre("Default Profile", "race"));
    ASSERT_TRUE(ready_within(deleted));
    EXPECT_TRUE(reply_of(deleted.get()).ok());
    EXPECT_FALSE(std::filesystem::exists(root_ / "profiles" / "wheel_hub_q3" / "race.toml"));
}

// Failures come back as they did on the connection's thread.
TEST_F(OpsProfileFiles, StoreFailuresAnswerAsBefore) {
    held_.release();
    std::filesystem::create_directories(root_ / "profiles" / "wheel_hub_q3" / "dir.toml");
    auto saved =
        start(service_->save_profile(req(save_request("dir", device::WheelHubConfig::make_default()))));
    auto removed = start(service_->delete_profile(req(profile_ref("wheel_hub_q3", "dir"))));
    auto loaded = start(service_->load_profile(req(profile_ref("wheel_hub_q3", "dir"))));
    ASSERT_TRUE(ready_within(saved) && ready_within(removed) && ready_within(loaded));
    auto s = reply_of(saved.get());
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.error(), std::generic_category().message(EISDIR));
    auto d = reply_of(removed.get());
    EXPECT_FALSE(d.ok());
    EXPECT_EQ(d.error(), std::generic_category().message(EISDIR));
    auto l = reply_of(loaded.get());
    EXPECT_FALSE(l.present());
    EXPECT_EQ(l.active_profile(), "");
}

} // namespace
} // namespace tessard::service
