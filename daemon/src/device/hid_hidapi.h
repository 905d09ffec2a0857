// HidBackend on hidapi (hidraw). Only the thread that owns the backend calls into it; hidapi
// itself is not safe to call from several threads.
#pragma once

#include "daemon/src/device/hid_backend.h"

#include <memory>

namespace tessard::device {

// Sets LC_CTYPE to "C.UTF-8" so that hidapi can turn the devices' UTF-8 strings into wide
// strings. setlocale is not thread-safe: call this from main before any thread starts.
void prepare_hidapi_locale();

// The real backend. init() calls hid_init; destroying the backend calls hid_exit, after every
// handle it opened has been closed.
std::unique_ptr<HidBackend> make_hidapi_backend();

} // namespace tessard::device
