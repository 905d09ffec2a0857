// The haptics page on the fake connection, in a host standing for the shell's window, with one
// connected box whose channels 5 and 6 may be bridged.
#pragma once

#include "app/pages/haptics/haptics_page.h"
#include "app/tests/support/device_page_rig.h"
#include "app/tests/support/replies.h"

#include <QVBoxLayout>
#include <QWidget>

namespace tessard::app::test {

class HapticsRig : public DevicePageRig {
 protected:
  // Builds the page and connects the box; GetConfig answers `config`.
  void start(const v1::HapticsConfig& config) {
    fake.setReply(TessardMethod::ApplyConfig, command(true));
    fake.setReply(TessardMethod::TestHaptics, command(true));
    v1::ConfigReply r;
    r.set_present(true);
    *r.mutable_config()->mutable_haptics() = config;
    fake.setReply(TessardMethod::GetConfig, r);
    fake.setReply(TessardMethod::ListProfiles, v1::ProfileList());
    attach();
    auto* v = new QVBoxLayout(&host);
    v->setContentsMargins(0, 0, 0, 0);
    page = new HapticsPage(&hub, &host, clock.factory());
    v->addWidget(page);
    v1::DeviceUpdate u;
    auto* p = u.add_devices();
    p->set_model_id("hx");
    p->set_group("haptics");
    p->set_display_name("Immersion Box");
    p->set_connected(true);
    p->mutable_capabilities()->set_bridge_channel_mask(0x30);
    sub->push(u);
  }

  QWidget host;  // the shell's window around the page
  HapticsPage* page = nullptr;
};

}  // namespace tessard::app::test
