/*
 * Builds the HTML page that shows a folder listing. The path and the entries travel as JSON inside
 * a data script element, and an inline script copies them into attributes of the folder-browser
 * element. The function keeps no state and does no I/O: the on-disk and the embedded handlers both
 * call it and send the returned string as the body.
 */
#include "httplib/serve/browser.hpp"

#include <json/writer.hpp>
#include <md_parser/render.hpp>

namespace httplib::serve::browser {

namespace {

// Copies the listing into the element's attributes once the document has loaded it.
constexpr std::string_view kInlineScript = R"(
    const dataEl = document.getElementById("folder-browser-data");
    const text = (dataEl && dataEl.textContent) || "{}";
    const data = JSON.parse(text);
    const browser = document.getElementById("folder-browser");
    if (browser) {
      browser.setAttribute("path", data.path || "/");
      browser.setAttribute("files", JSON.stringify(data.files || []));
    }
)";

}  // namespace

std::string render_folder_browser(std::string_view title_path, const std::vector<json::Value>& entries) {
    // Escaped for the <title> text only; the payload below takes the raw path, because JSON has
    // its own quoting.
    const std::string title = md_parser::render::escape_html(title_path);

    json::Object payload;
    payload.push_back("files", json::Value(json::Value::Array(entries.begin(), entries.end())));
    std::string path_text = "/";
    path_text += title_path;
    payload.push_back("path", json::Value(std::move(path_text)));
    std::string raw;
    json::Writer w(raw);
    json::Value(std::move(payload)).serialize(w);
    // A file name must not close the data element early; "\/" reads back as "/".
    std::string data;
    data.reserve(raw.size());
    constexpr std::string_view kClose = "</script>";
    std::size_t pos = 0;
    // For raw text x</script>y the hit is 1: "x" is copied, the escaped form added, and pos moves
    // to 1 + 9 = 10, so the append after the loop copies "y".
    for (std::size_t hit; (hit = raw.find(kClose, pos)) != std::string::npos; pos = hit + kClose.size()) {
        data.append(raw, pos, hit - pos);
        data += "<\\/script>";
    }
    data.append(raw, pos);

    std::string page;
    page.reserve(data.size() + 1024);
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n";
    page += "  <meta charset=\"UTF-8\">\n";
    page += "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
    page += "  <title>Directory: ";
    page += title;
    page += "</title>\n";
    page += "  <link rel=\"stylesheet\" href=\"/assets/global.css\">\n";
    page += "  <script type=\"module\" src=\"/assets/utils/style-injector.js\"></script>\n";
    page += "</head>\n<body>\n";
    page += "  <folder-browser id=\"folder-browser\"></folder-browser>\n";
    // The id here and the one on the element above must match those the inline script looks up.
    // Module scripts are deferred and run in document order, so the attributes are set before the
    // component module runs.
    page += "  <script id=\"folder-browser-data\" type=\"application/json\">";
    page += data;
    page += "</script>\n";
    page += "  <script type=\"module\">";
    page += kInlineScript;
    page += "  </script>\n";
    page += "  <script type=\"module\" src=\"/assets/components/folder-browser.js\"></script>\n";
    page += "</body>\n</html>\n";
    return page;
}

}  // namespace httplib::serve::browser
