#pragma once
// Request-side helpers a handler may call: a parser of "multipart/form-data" bodies into
// named text and file fields, and a ready-made 401 answer asking for Basic credentials.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "httplib/response.hpp"

namespace httplib {

namespace formdata {

struct FormField {
    struct Text {
        std::string value;
    };
    struct File {
        std::string filename;
        std::optional<std::string> content_type;
        std::string data;
    };
    std::variant<Text, File> value;

    const Text* text() const { return std::get_if<Text>(&value); }
    const File* file() const { return std::get_if<File>(&value); }
};

// By field name; a later part with the same name replaces an earlier one.
using FormFields = std::map<std::string, FormField, std::less<>>;

class FormDataError {
public:
    enum class Kind {
        NotMultipart,
        MissingBoundary,
        StartBoundaryNotFound,
        EndBoundaryNotFound,
        InvalidPartHeaders,
        InvalidUtf8,
        MissingContentDisposition,
        NotFormData,
        InvalidHeaderFormat,
    };
    explicit FormDataError(Kind k, std::string detail = {}) : kind_(k), detail_(std::move(detail)) {}

    Kind kind() const { return kind_; }
    // The UTF-8 error's text, or the offending header text.
    const std::string& detail() const { return detail_; }
    std::string message() const;

private:
    Kind kind_;
    std::string detail_;
};

// Parses a body already read within the body limit; `content_type` is the request's
// "content-type" value. The first malformation met ends the parse.
std::expected<FormFields, FormDataError> parse_multipart_form(std::string_view content_type, std::string_view body);

}  // namespace formdata

// 401 "Unauthorized" with "WWW-Authenticate: Basic realm="<realm>", charset="UTF-8"". The
// realm goes between the quotes as it is, so it must not hold a double quote.
Response basic_auth_challenge(std::string_view realm);

}  // namespace httplib
