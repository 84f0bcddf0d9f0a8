; Markdown block structure.
(atx_heading (atx_h1_marker)) @text.title
(atx_heading (atx_h2_marker)) @text.title
(atx_heading (atx_h3_marker)) @text.title
(atx_heading (atx_h4_marker)) @text.title
(atx_heading (atx_h5_marker)) @text.title
(atx_heading (atx_h6_marker)) @text.title
(setext_heading) @text.title
(fenced_code_block_delimiter) @punctuation.bracket
(info_string) @label
(code_fence_content) @markup.raw.block
(indented_code_block) @markup.raw.block
(block_quote_marker) @punctuation.special
[(list_marker_plus) (list_marker_minus) (list_marker_star)] @punctuation.special
[(list_marker_dot) (list_marker_parenthesis)] @punctuation.special
(thematic_break) @punctuation.special
(link_reference_definition (link_label) @text.reference)
(link_destination) @text.uri
(pipe_table_header) @text.strong
(pipe_table_delimiter_row) @punctuation.special
