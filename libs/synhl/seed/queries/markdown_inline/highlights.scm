; Markdown inline spans.
(emphasis) @text.emphasis
(strong_emphasis) @text.strong
(strikethrough) @comment
(code_span) @markup.raw.inline
(inline_link (link_text) @text.reference)
(inline_link (link_destination) @text.uri)
(full_reference_link (link_label) @text.reference)
(image (image_description) @text.reference)
(uri_autolink) @text.uri
(backslash_escape) @constant.character.escape
(html_tag) @tag
