; Markdown inline spans.
(emphasis) @markup.italic
(strong_emphasis) @markup.bold
(strikethrough) @markup.strikethrough
(code_span) @markup.raw.inline
(inline_link (link_text) @markup.link.text)
(inline_link (link_destination) @markup.link.url)
(full_reference_link (link_label) @markup.link.label)
(image (image_description) @markup.link.text)
(uri_autolink) @markup.link.url
(backslash_escape) @constant.character.escape
(html_tag) @tag
