; Inline content and fenced code in Markdown.
(fenced_code_block
  (info_string (language) @injection.language)
  (code_fence_content) @injection.content (#set! injection.include-unnamed-children))
((inline) @injection.content (#set! injection.language "markdown_inline") (#set! injection.include-unnamed-children))
((html_block) @injection.content (#set! injection.language "html"))
