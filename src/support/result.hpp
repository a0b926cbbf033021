/*
 * Carries either a value or an error message out of a function that may fail. Both constructors
 * convert implicitly, so such a function can return its value or fail(...) directly. Callers test
 * the result first, then take the value, or hand the message on to a Result of another type
 * through take_error().
 */
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vorel {

// A failure is one message string: what the user eventually reads.
struct Error {
    std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_value(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Error error) : m_value(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] bool ok() const { return m_value.index() == 0; }
    explicit operator bool() const { return ok(); }

    // std::get checks which alternative is held, so reading the value of a failed result throws
    // std::bad_variant_access, and so does error() on a successful one.
    T& value() & { return std::get<0>(m_value); }
    const T& value() const& { return std::get<0>(m_value); }
    T&& value() && { return std::get<0>(std::move(m_value)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    [[nodiscard]] const std::string& error() const { return std::get<1>(m_value).message; }
    Error take_error() && { return std::get<1>(std::move(m_value)); }

private:
    std::variant<T, Error> m_value;
};

// A variant cannot hold void, so a flag tells success from failure. Here error() on a success
// gives an empty string instead of throwing.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_failed(true) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    [[nodiscard]] const std::string& error() const { return m_error.message; }
    Error take_error() && { return std::move(m_error); }

private:
    Error m_error;
    bool m_failed = false;
};

using Status = Result<void>;

}  // namespace vorel
