// Errors are values. An Error is a chain of context messages, outermost first; the outermost
// one is what a user sees ("Download failed: {outermost}"), the rest is for logs and tests.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tessard {

class Error {
public:
    explicit Error(std::string cause) { chain_.push_back(std::move(cause)); }

    // Wraps this error in an outer step ("fetch manifest {url}").
    Error&& context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    Error& context(std::string outer) & {
        chain_.insert(chain_.begin(), std::move(outer));
        return *this;
    }

    const std::string& message() const { return chain_.front(); }   // outermost
    const std::string& root_cause() const { return chain_.back(); } // innermost
    const std::vector<std::string>& chain() const { return chain_; }

    // "outer: inner: cause", the form used by "Error: …" lines.
    std::string full() const {
        std::string s;
        for (size_t i = 0; i < chain_.size(); ++i) {
            if (i) s += ": ";
            s += chain_[i];
        }
        return s;
    }

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> chain_;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    // Adds an outer context message when this is an error.
    Result&& context(std::string outer) && {
        if (!ok()) std::get<1>(v_).context(std::move(outer));
        return std::move(*this);
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { assert(!ok()); return *e_; }
    Error&& error() && { assert(!ok()); return std::move(*e_); }

    Result&& context(std::string outer) && {
        if (e_) e_->context(std::move(outer));
        return std::move(*this);
    }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

} // namespace tessard
