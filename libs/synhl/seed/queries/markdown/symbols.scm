; Markdown outline: its headings.
(atx_heading heading_content: (_) @symbol.heading.name) @symbol.heading
(setext_heading heading_content: (_) @symbol.heading.name) @symbol.heading
