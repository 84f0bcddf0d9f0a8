// The library's calls into the logger and the URL decoder.
#include <encoding/encoding.hpp>
#include <loglib/log.hpp>

#include "httplib/request_parser.hpp"
#include "internal.hpp"

namespace httplib::detail {

// Converts by number, so the values of Level must stay in step with those of loglib::LogLevel.
static loglib::LogLevel to_loglib(Level l) { return static_cast<loglib::LogLevel>(static_cast<int>(l)); }

// Errors count as enabled here without asking the logger; the other levels follow its setting.
bool log_enabled(Level level) { return level == Level::Error || loglib::level_enabled(to_loglib(level)); }

void log_null(Level level, std::string_view module, std::string_view function, std::string_view message) {
    if (!log_enabled(level)) return;
    loglib::log_event(to_loglib(level), message, module, function);
}

void log_text(Level level, std::string_view module, std::string_view function, std::string_view message,
              std::string_view text) {
    if (!log_enabled(level)) return;
    loglib::log_event_text(to_loglib(level), message, module, function, text);
}

// The level is tested before the payload is built, so a disabled event costs no allocations here.
void log_fields(Level level, std::string_view module, std::string_view function, std::string_view message,
                std::initializer_list<Field> fields) {
    if (!log_enabled(level)) return;
    loglib::Value payload = loglib::Value::object();
    for (const auto& [k, v] : fields) payload.insert(std::string(k), loglib::Value(v));
    loglib::log_event(to_loglib(level), message, module, function, payload);
}

// Logs the head of a request as nested objects: the path beside an object with method, version and
// headers. Headers and target pass through the redacting helpers first; logging req.headers or
// req.target directly would put credentials into the log.
void log_request_debug(const Request& req) {
    if (!log_enabled(Level::Debug)) return;
    loglib::Value headers = loglib::Value::object();
    for (auto& [k, v] : request_parser::redacted_headers(req.headers)) headers.insert(k, loglib::Value(std::move(v)));
    loglib::Value hm = loglib::Value::object();
    hm.insert("method", loglib::Value(req.method));
    hm.insert("version", loglib::Value(version_text(req.version)));
    hm.insert("headers", std::move(headers));
    loglib::Value payload = loglib::Value::object();
    // The target with capability segments and query values blanked, like the credentials above.
    payload.insert("complete_path", loglib::Value(request_parser::redacted_target(req.target)));
    payload.insert("headers_method", std::move(hm));
    // The message text names the two payload keys, so renaming a key means changing it too.
    loglib::log_event(loglib::LogLevel::debug, "complete_path, headers_method", "httplib::request_parser",
                      "parse_buffered_http_request", payload);
}

// Moves the decoder's entries into an ordered std::map, which holds one value per key.
std::map<std::string, std::string> parse_query(std::string_view query) {
    auto m = encoding::url::parse_query(query);
    return std::map<std::string, std::string>(std::make_move_iterator(m.begin()), std::make_move_iterator(m.end()));
}

}  // namespace httplib::detail
