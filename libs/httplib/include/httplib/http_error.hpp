#pragma once
// The library's combined error: one alternative per error family; its message is the
// inner error's text.

#include <optional>
#include <string>
#include <variant>

#include "httplib/formdata.hpp"
#include "httplib/request.hpp"
#include "httplib/response.hpp"
#include "httplib/router.hpp"

namespace httplib {

class HttpError {
public:
    // A buffered-bytes request on a body that is a stream or a reader.
    struct BodyNotBuffered {
        std::string kind;
    };
    using Inner = std::variant<ParseError, RequestError, ResponseWriteError, formdata::FormDataError, RouterError,
                               StreamConfigError, StreamSendError, StreamRecvError, std::string, BodyNotBuffered>;

    template <typename E>
        requires std::is_constructible_v<Inner, E>
    HttpError(E e) : inner_(std::move(e)) {}

    const Inner& inner() const { return inner_; }

    std::string message() const {
        return std::visit(
            [](const auto& e) -> std::string {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, std::string>) return e;
                else if constexpr (std::is_same_v<T, BodyNotBuffered>)
                    return "response body variant '" + e.kind + "' does not expose buffered bytes";
                else return e.message();
            },
            inner_);
    }

    // The UTF-8 or JSON error underneath a RequestError that carries one.
    std::optional<std::string> source() const {
        if (auto* r = std::get_if<RequestError>(&inner_)) {
            if (r->kind() == RequestError::Kind::BodyNotUtf8 || r->kind() == RequestError::Kind::Json)
                return r->source();
        }
        return std::nullopt;
    }

private:
    Inner inner_;
};

}  // namespace httplib
