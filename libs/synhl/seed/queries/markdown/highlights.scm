; Markdown block structure.
(atx_heading (atx_h1_marker)) @markup.heading.1
(atx_heading (atx_h2_marker)) @markup.heading.2
(atx_heading (atx_h3_marker)) @markup.heading.3
(atx_heading (atx_h4_marker)) @markup.heading.4
(atx_heading (atx_h5_marker)) @markup.heading.5
(atx_heading (atx_h6_marker)) @markup.heading.6
(setext_heading) @markup.heading
(fenced_code_block_delimiter) @punctuation.bracket
(info_string) @label
(code_fence_content) @markup.raw.block
(indented_code_block) @markup.raw.block
(block_quote_marker) @markup.quote
[(list_marker_plus) (list_marker_minus) (list_marker_star)] @markup.list.unnumbered
[(list_marker_dot) (list_marker_parenthesis)] @markup.list.numbered
(thematic_break) @punctuation.special
(link_reference_definition (link_label) @markup.link.label)
(link_destination) @markup.link.url
(pipe_table_header) @markup.heading
(pipe_table_delimiter_row) @punctuation.special
