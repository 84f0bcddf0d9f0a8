// Multipart form bodies: the framing rules (boundary, preamble, epilogue, closing
// delimiter), part headers and the Content-Disposition rules, text and file fields;
// and the Basic challenge answer, written through the response writer.
#include <gtest/gtest.h>

#include "httplib/formdata.hpp"
#include "httplib/http_error.hpp"
#include "test_support.hpp"

using namespace httplib;
using namespace httplib::formdata;

namespace {

// The helpers below write the delimiter "--XyZ" into the body as fixed text, so a boundary changed
// here has to be changed in part(), in kEnd and in the cases that spell it out.
constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// One part: its header lines (each ending in CR LF) and its content.
std::string part(std::string_view headers, std::string_view content) {
    // The bare CR LF after `headers` is the blank line that ends the header block, so `headers`
    // must bring its own line end. The last CR LF belongs to the framing and not to the content.
    // No closing delimiter is added: a body made of parts alone is an unfinished one, which some
    // cases use on purpose.
    return "--XyZ\r\n" + std::string(headers) + "\r\n" + std::string(content) + "\r\n";
}
// Without a filename parameter the parser yields a text field; the file cases differ by carrying
// one.
std::string text_part(std::string_view name, std::string_view value) {
    return part("Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n", value);
}
const std::string kEnd = "--XyZ--\r\n";

// A field as a short text: "text:<value>" or "file:<name>|<type or ->|<data>".
std::string show(const FormField& f) {
    // A field that is not text is taken as a file. A missing content type shows as "-", so a file
    // sent without one gives "file:plain.txt|-|t".
    if (auto t = f.text()) return "text:" + t->value;
    auto file = f.file();
    return "file:" + file->filename + "|" + file->content_type.value_or("-") + "|" + file->data;
}

// An empty `error` means the parse must succeed and give exactly `fields`; otherwise `fields`
// stays empty and is not looked at.
struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    // The fields by name, or the error text.
    std::map<std::string, std::string> fields;
    std::string error;
};

std::vector<Case> cases() {
    const std::string file_head = "Content-Disposition: form-data; name=\"f\"; filename=\"a b.png\"\r\n"
                                  "Content-Type: image/png\r\n";
    // The explicit length keeps the NUL inside the string; built from the pointer alone it would
    // stop after 8 bytes. The content also ends in CR LF and holds bytes that are not UTF-8, so
    // the file case shows that neither trimming nor text checking touches file data.
    const std::string binary("\x89PNG\r\n\x1a\n\0\xff\r\n", 12);
    // Some expectations rest on byte counts. In "header_block_not_utf8" the bad byte is at offset
    // 38 of the header line, and the reported 40 includes the CR LF after the delimiter. In
    // "part_shorter_than_four_bytes" just CR LF CR, three bytes, lies between the delimiters. In
    // "empty_parts_skipped" substr(7) cuts the leading "--XyZ" and CR LF, because the text before
    // it already ends with a delimiter line. The order of checks matters too: a missing closing
    // delimiter is reported before a bad part, and among bad parts the first one decides.
    return {
        {"text_field", std::string(kType), text_part("a", "x") + kEnd, {{"a", "text:x"}}, ""},
        {"text_loses_every_trailing_line_break", std::string(kType), text_part("a", "x\r\n\r\n") + kEnd,
         {{"a", "text:x"}}, ""},
        {"text_keeps_inner_and_lone_breaks", std::string(kType), text_part("a", "l1\r\nl2\n") + kEnd,
         {{"a", "text:l1\r\nl2\n"}}, ""},
        {"file_bytes_exactly_as_sent", std::string(kType), part(file_head, binary) + kEnd,
         {{"f", "file:a b.png|image/png|" + binary}}, ""},
        {"file_keeps_its_own_trailing_break", std::string(kType), part(file_head, "data\r\n") + kEnd,
         {{"f", "file:a b.png|image/png|data\r\n"}}, ""},
        {"file_without_content_type", std::string(kType),
         part("Content-Disposition: form-data; name=f; filename=plain.txt\r\n", "t") + kEnd,
         {{"f", "file:plain.txt|-|t"}}, ""},
        {"same_name_twice_keeps_the_second", std::string(kType), text_part("a", "1") + text_part("a", "2") + kEnd,
         {{"a", "text:2"}}, ""},
        {"several_fields", std::string(kType), text_part("a", "1") + part(file_head, "img") + text_part("b", "") + kEnd,
         {{"a", "text:1"}, {"b", "text:"}, {"f", "file:a b.png|image/png|img"}}, ""},
        {"preamble_and_epilogue_ignored", std::string(kType),
         "preamble --X\r\n" + text_part("a", "x") + "--XyZ--\r\nepilogue --XyZ\r\ngarbage", {{"a", "text:x"}}, ""},
        {"quoted_boundary", "multipart/form-data; boundary=\"XyZ\"", text_part("a", "x") + kEnd, {{"a", "text:x"}},
         ""},
        {"boundary_with_spaces_and_quotes_trimmed", "multipart/form-data; boundary= \" XyZ\" ",
         text_part("a", "x") + kEnd, {{"a", "text:x"}}, ""},
        {"part_without_name_skipped", std::string(kType),
         part("Content-Disposition: form-data; filename=\"x\"\r\n", "q") + text_part("a", "x") + kEnd,
         {{"a", "text:x"}}, ""},
        {"header_names_any_case_values_trimmed", std::string(kType),
         part("CONTENT-disposition :  form-data ;  name = \"a\" ; name=b\r\nX-Other:\r\n", "v") + kEnd,
         {{"b", "text:v"}}, ""},
        {"empty_parts_skipped", std::string(kType), "--XyZ--XyZ\r\n" + text_part("a", "x").substr(7) + kEnd,
         {{"a", "text:x"}}, ""},

        {"media_type_in_capitals", "Multipart/Form-Data; boundary=XyZ", text_part("a", "x") + kEnd, {},
         "content type is not multipart/form-data"},
        {"other_media_type", "application/x-www-form-urlencoded", "a=1", {},
         "content type is not multipart/form-data"},
        {"no_boundary", "multipart/form-data", text_part("a", "x") + kEnd, {},
         "missing boundary parameter in Content-Type"},
        {"no_starting_delimiter", std::string(kType), "nothing here", {}, "starting boundary not found in body"},
        {"last_delimiter_not_closing", std::string(kType), text_part("a", "x") + "--XyZ\r\n", {},
         "ending boundary not found in body"},
        {"no_delimiter_after_a_part", std::string(kType), text_part("a", "x"), {},
         "ending boundary not found in body"},
        {"closing_checked_before_parts", std::string(kType), part("Content-Disposition: attachment\r\n", "x"), {},
         "ending boundary not found in body"},
        {"part_without_blank_line", std::string(kType), "--XyZ\r\nContent-Disposition: form-data\r\n" + kEnd, {},
         "part headers missing or invalid"},
        {"part_shorter_than_four_bytes", std::string(kType), "--XyZ\r\n\r--XyZ--", {},
         "part headers missing or invalid"},
        {"header_block_not_utf8", std::string(kType),
         part("Content-Disposition: form-data; name=\"\xff\"\r\n", "x") + kEnd, {},
         "invalid UTF-8 in form data: invalid utf-8 sequence of 1 bytes from index 40"},
        {"text_not_utf8", std::string(kType), text_part("a", "\xc3(") + kEnd, {},
         "invalid UTF-8 in form data: invalid utf-8 sequence of 1 bytes from index 0"},
        {"header_line_without_colon", std::string(kType), part("Content-Disposition form-data\r\n", "x") + kEnd, {},
         "invalid header format: Content-Disposition form-data"},
        {"no_content_disposition", std::string(kType), part("Content-Type: text/plain\r\n", "x") + kEnd, {},
         "missing Content-Disposition header in part"},
        {"attachment", std::string(kType), part("Content-Disposition: attachment; name=\"a\"\r\n", "x") + kEnd, {},
         "Content-Disposition is not form-data"},
        {"form_data_in_capitals", std::string(kType), part("Content-Disposition: Form-Data; name=a\r\n", "x") + kEnd,
         {}, "Content-Disposition is not form-data"},
        {"bare_parameter", std::string(kType), part("Content-Disposition: form-data; name\r\n", "x") + kEnd, {},
         "invalid header format:  name"},
        {"first_error_wins", std::string(kType),
         text_part("a", "x") + part("Content-Disposition: attachment\r\n", "y") +
             part("Content-Type: x\r\n", "z") + kEnd,
         {}, "Content-Disposition is not form-data"},
    };
}

}  // namespace

// Runs each case through the parser and compares either the error text or the whole set of fields.
// A failed ASSERT leaves the test function, so the cases after it do not run.
TEST(HttpFormData, Cases) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        auto r = parse_multipart_form(c.content_type, c.body);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
            // Turning the form error into an HttpError must keep its text unchanged.
            EXPECT_EQ(HttpError(r.error()).message(), c.error);
            continue;
        }
        // The result is dereferenced below, so a failed parse has to stop here; the message tells
        // which rule refused the body.
        ASSERT_TRUE(r) << r.error().message();
        std::map<std::string, std::string> got;
        // Flattening each field to a string lets one map comparison catch a missing field, an
        // extra one and a wrong value together.
        for (const auto& [name, field] : *r) got[name] = show(field);
        EXPECT_EQ(got, c.fields);
    }
}

TEST(HttpFormData, FieldsAreLookedUpByName) {
    auto r = parse_multipart_form(kType, text_part("caption", "Beach") + kEnd);
    ASSERT_TRUE(r);
    // The name is passed as a string_view, so the returned container has to accept a lookup key
    // that is not a std::string.
    auto it = r->find(std::string_view("caption"));
    ASSERT_NE(it, r->end());
    ASSERT_TRUE(it->second.text());
    EXPECT_EQ(it->second.text()->value, "Beach");
    // Asking for the other kind of field gives a null pointer, which is how callers tell text from
    // file.
    EXPECT_EQ(it->second.file(), nullptr);
}

// Checks the challenge twice: as a header on the response object, and as the exact bytes that
// reach a socket, where header order and the 12 bytes of "Unauthorized" count as well.
TEST(HttpBasicChallenge, AnswerAsWritten) {
    Request req;
    req.method = "GET";
    Response resp = basic_auth_challenge("files");
    EXPECT_EQ(resp.header("www-authenticate"), "Basic realm=\"files\", charset=\"UTF-8\"");
    auto [client, server] = test::socket_pair();
    ASSERT_TRUE(write_response_head(server, req, resp));
    // The reader below collects bytes until the connection closes. The answer itself says
    // keep-alive, so without this close the read would have no end to find.
    server.close();
    EXPECT_EQ(test::read_until_close(client),
              "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\n"
              "WWW-Authenticate: Basic realm=\"files\", charset=\"UTF-8\"\r\n"
              "Content-Length: 12\r\nConnection: keep-alive\r\n\r\nUnauthorized");
}
