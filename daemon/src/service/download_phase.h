// The download step of the update and firmware streams: one verified download on a thread of its
// own, its fractions handed on as DOWNLOADING items, then its result.
//
//   DownloadPhase<v1::UpdateProgress, Status> download_{kDownloadingText, "Download/verify failed: "};
//   co_return download_.start(backend_, artifact_, package_);   // DOWNLOADING at 0.0
//   auto got = co_await download_.next();   // a DOWNLOADING item; at the end, the result
//
// The stream never stops the download: a dropped stream leaves it running to its end, its
// fractions and result discarded. The byte bound the backend's download gives makes sure that end
// comes.
#pragma once

#include "base/result.h"
#include "daemon/src/ota/manifest.h"
#include "daemon/src/service/long_operation.h"
#include "daemon/src/service/stream_helpers.h"

#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tessard::service {

// Item is the stream's progress message, R what the backend's download returns (a Result).
// `text` and `failure_prefix` are the area's constants and outlive the phase.
template <class Item, class R>
class DownloadPhase {
public:
    using Step = std::variant<Item, R>;

    DownloadPhase(std::string_view text, std::string_view failure_prefix)
        : text_(text), failure_prefix_(failure_prefix) {}

    // Starts backend->download(artifact, dest, progress); the first item, at 0.0.
    template <class Backend>
    Item start(std::shared_ptr<const Backend> backend, ota::Artifact artifact, std::filesystem::path dest) {
        auto work = [backend = std::move(backend), artifact = std::move(artifact),
                     dest = std::move(dest)](const Sender<double>& progress) {
            return backend->download(artifact, dest, send_to(progress));
        };
        worker_.emplace(Worker::on_own_thread("download", std::move(work)));
        return item(0.0);
    }

    bool ready() const { return worker_ && worker_->ready(); }

    // The next fraction as an item; once the download has ended, its result, an error reading
    // "{failure_prefix}{message}" or "Internal error: {failure}".
    asio::awaitable<Step> next() {
        auto got = co_await worker_->next();
        if (got.index() == 0) co_return Step(std::in_place_index<0>, item(std::get<0>(got)));
        auto outcome = std::move(std::get<1>(got));
        worker_.reset();
        if (auto error = outcome_error(outcome, failure_prefix_))
            co_return Step(std::in_place_index<1>, R(Error(std::move(*error))));
        co_return Step(std::in_place_index<1>, std::move(*outcome.value));
    }

private:
    using Worker = ProgressWorker<double, R>;

    Item item(double fraction) const { return progress_item<Item>(Item::DOWNLOADING, fraction, text_); }

    std::string_view text_;
    std::string_view failure_prefix_;
    std::optional<Worker> worker_;
};

} // namespace tessard::service
