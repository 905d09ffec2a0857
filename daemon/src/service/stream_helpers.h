// What the update and firmware streams are made of: their progress items, the stream of a single
// item, and the shell that keeps a stream's state alive while one of its steps is suspended.
//
//   auto item = progress_item(v1::UpdateProgress::DOWNLOADING, 0.5, "Downloading…");
//   auto failed = error_item<v1::FirmwareProgress>("Device is already up to date");
//   co_return rpc::StreamReply<v1::UpdateProgress>{single_item_stream(std::move(failed)), {}};
#pragma once

#include "daemon/src/rpc/tessard_service.h"
#include "proto/tessard.pb.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tessard::service {

// One progress item; UpdateProgress and FirmwareProgress have the same three fields.
template <class Item = v1::UpdateProgress>
Item progress_item(int stage, double progress, std::string_view message) {
    Item item;
    item.set_stage(static_cast<decltype(item.stage())>(stage));
    item.set_progress(progress);
    item.set_message(std::string(message));
    return item;
}

// A failure: stage ERROR with fraction 0.
template <class Item = v1::UpdateProgress>
Item error_item(std::string_view message) {
    return progress_item<Item>(Item::ERROR, 0.0, message);
}

// Exactly one item, then the end: how a stream reports a failure before it has anything else to say.
template <class T>
class SingleItemStream final : public rpc::ItemStream<T> {
public:
    explicit SingleItemStream(T item) : item_(std::move(item)) {}
    asio::awaitable<rpc::StreamItem<T>> next() override {
        if (sent_) co_return rpc::StreamEnd{};
        sent_ = true;
        co_return std::move(item_);
    }
    bool ready() const override { return true; }

private:
    T item_;
    bool sent_ = false;
};

template <class T>
std::unique_ptr<rpc::ItemStream<T>> single_item_stream(T item) {
    return std::make_unique<SingleItemStream<T>>(std::move(item));
}

// A stream whose steps live in `State` (next() and ready() const). Each call to next() holds the
// state, so a step that is suspended when the call is dropped still finds it when it resumes.
template <class T, class State>
class SharedStateStream final : public rpc::ItemStream<T> {
public:
    explicit SharedStateStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    asio::awaitable<rpc::StreamItem<T>> next() override {
        auto state = state_;
        co_return co_await state->next();
    }
    bool ready() const override { return state_->ready(); }

private:
    std::shared_ptr<State> state_;
};

} // namespace tessard::service
