// The one list of every family's codecs and input formats, and the lookups that the codec and the
// supervisor use in place of naming a family.
#pragma once

#include "daemon/src/device/families/button_box.h"
#include "daemon/src/device/families/family_codec.h"
#include "daemon/src/device/families/handbrake.h"
#include "daemon/src/device/families/haptics.h"
#include "daemon/src/device/families/led_controller.h"
#include "daemon/src/device/families/pedals.h"
#include "daemon/src/device/families/shifter.h"
#include "daemon/src/device/families/wheel_hub.h"

#include <cstddef>
#include <iterator>

namespace tessard::device {

namespace families {

// Each codec kind's family at the kind's number, and each input layout's format at the layout's
// number: a new family adds its own at the numbers of its new enum values. The lookups check the
// number, so an entry in the wrong place is never found and its family's tests fail.
inline constexpr const FamilyCodec* kByKind[] = {
    &pedals,        &pedals_dac, &handbrake,      &handbrake_dac, &button_box,
    &led_controller, &wheel_hub, &haptics,        &shifter,
};
inline constexpr const InputFormat* kByLayout[] = {
    &pedals_input, &handbrake_input, &button_box_input, &wheel_hub_input, &shifter_input,
};

// What an unknown kind gets: nothing to read, write or send.
inline constexpr FamilyCodec kNone{};

} // namespace families

// The family of `kind`.
inline const FamilyCodec& family_codec(CodecKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    if (i >= std::size(families::kByKind) || families::kByKind[i]->kind != kind) return families::kNone;
    return *families::kByKind[i];
}

// The format of `layout`'s input reports; null for InputLayout::none.
inline const InputFormat* input_format(InputLayout layout) {
    const auto i = static_cast<std::size_t>(layout);
    if (i >= std::size(families::kByLayout) || families::kByLayout[i]->layout != layout) return nullptr;
    return families::kByLayout[i];
}

} // namespace tessard::device
