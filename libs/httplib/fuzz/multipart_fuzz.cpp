// libFuzzer target: the multipart form parser on arbitrary content types and bodies, and
// the Basic challenge built from arbitrary realms. Input: the content type, a newline,
// then the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "httplib/formdata.hpp"
#include "httplib/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto nl = input.find('\n');
    std::string_view content_type = input.substr(0, nl);
    std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

    auto form = httplib::formdata::parse_multipart_form(content_type, body);
    if (!form) {
        (void)form.error().message();
    } else {
        for (const auto& [name, field] : *form) {
            if (!name.empty() && (name.front() == '"' || name.back() == '"')) __builtin_trap();
            if (auto t = field.text()) {
                // Text values are UTF-8 and keep no trailing line break.
                if (httplib::utf8_error(t->value) || t->value.ends_with("\r\n")) __builtin_trap();
                if (body.find(t->value) == std::string_view::npos) __builtin_trap();
            } else if (auto f = field.file()) {
                // File data are bytes of the body, never more.
                if (f->data.size() > body.size() || body.find(f->data) == std::string_view::npos) __builtin_trap();
            }
        }
    }

    httplib::Response challenge = httplib::basic_auth_challenge(content_type);
    (void)challenge.to_bytes(httplib::Version::Http11, true);
    return 0;
}
