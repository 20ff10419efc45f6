// The one error value of the system: a machine-readable code and an HTTP-like
// status, optionally wrapping a cause, plus the Result/TRY helpers.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace nimbra::fault {

// The kind of a node whose text a failure report shows the person beside the
// code: an operating-system failure with its path and reason, or how to mend
// a refused setting. Nothing secret goes into such a node.
inline constexpr std::string_view kReasonKind = "reason";

// An error: either a coded Error (code + status) or a plain text, possibly
// wrapping a cause. Code() and Status() look through the chain from the outside
// in for the first coded Error; a chain without one is internal_error / 503.
class Error {
public:
    // A coded error. Its message text is the code alone.
    Error(std::string code, int status) : text_(std::move(code)), status_(status), coded_(true) {}

    // A plain error text that carries no code (a parser's message, an I/O failure).
    static Error plain(std::string message) { return Error(std::move(message)); }

    // A plain text wrapped around a cause, e.g. "reading config: <cause>".
    static Error wrap(std::string message, Error cause) {
        Error e(std::move(message));
        e.cause_ = std::make_shared<const Error>(std::move(cause));
        return e;
    }

    // A plain text marked with kReasonKind.
    static Error because(std::string text) { return Error(std::move(text)).tagged(std::string(kReasonKind)); }

    // "<op> <path>: <strerror(err)>" marked with kReasonKind: a failed system
    // call on a file, told with the file and the system's own words.
    static Error system(std::string_view op, std::string_view path, int err);

    // A coded error wrapped around a cause; the outer code is what Code() reports.
    static Error wrapCoded(std::string code, int status, Error cause) {
        Error e(std::move(code), status);
        e.cause_ = std::make_shared<const Error>(std::move(cause));
        return e;
    }

    // Marks this node with a kind (and a detail text) that callers can look for
    // in a chain without comparing messages, e.g. a transport failure and its outcome.
    Error tagged(std::string kind, std::string detail = {}) && {
        kind_ = std::move(kind);
        detail_ = std::move(detail);
        return std::move(*this);
    }
    const std::string& kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // The first node of the chain (this one included) with the kind, or nullptr.
    const Error* find(std::string_view kind) const {
        for (const Error* e = this; e != nullptr; e = e->cause())
            if (e->kind_ == kind) return e;
        return nullptr;
    }

    bool coded() const { return coded_; }
    // This node's own text: the code for a coded error, else the plain message.
    const std::string& message() const { return text_; }
    // This node's own status; meaningful only when coded().
    int ownStatus() const { return status_; }
    const Error* cause() const { return cause_.get(); }

    // The code of the first coded Error in the chain, else "internal_error".
    std::string_view code() const;
    // The status of the first coded Error in the chain, else 503.
    int status() const;
    // The whole chain as text: "outer: inner: ...".
    std::string text() const;
    // The text() of the first node marked with kReasonKind, or "" when none is.
    std::string reason() const;

    // True when this error or any cause is a coded error with this code.
    bool is(std::string_view code) const;

    bool operator==(const Error& o) const { return coded_ == o.coded_ && text_ == o.text_ && status_ == o.status_; }

private:
    explicit Error(std::string message) : text_(std::move(message)) {}

    std::string text_;
    int status_ = 0;
    bool coded_ = false;
    std::string kind_;
    std::string detail_;
    std::shared_ptr<const Error> cause_;
};

inline Error New(std::string code, int status) { return Error(std::move(code), status); }
inline std::string_view Code(const Error& e) { return e.code(); }
inline int Status(const Error& e) { return e.status(); }

}  // namespace nimbra::fault

namespace nimbra {

template <class T>
struct [[nodiscard]] Result : std::expected<T, fault::Error> {
    using std::expected<T, fault::Error>::expected;
    // Allow `return fault::Error{...};` as well as std::unexpected.
    Result(fault::Error e) : std::expected<T, fault::Error>(std::unexpect, std::move(e)) {}
};

inline std::unexpected<fault::Error> fail(std::string code, int status) {
    return std::unexpected(fault::Error(std::move(code), status));
}
inline std::unexpected<fault::Error> failPlain(std::string message) {
    return std::unexpected(fault::Error::plain(std::move(message)));
}

}  // namespace nimbra

// Evaluates a Result-returning expression; on failure returns its error from the
// enclosing function, otherwise yields the value.
#define TRY(expr)                                                   \
    __extension__({                                                 \
        auto&& try_result_ = (expr);                                \
        if (!try_result_.has_value()) [[unlikely]]                  \
            return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                             \
    })
