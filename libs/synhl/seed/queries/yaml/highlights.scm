; YAML highlights.
(comment) @comment
(block_mapping_pair key: (flow_node) @variable.other.member)
(flow_pair key: (flow_node) @variable.other.member)
[(double_quote_scalar) (single_quote_scalar) (block_scalar)] @string
(escape_sequence) @constant.character.escape
(integer_scalar) @constant.numeric.integer
(float_scalar) @constant.numeric.float
(boolean_scalar) @constant.builtin.boolean
(null_scalar) @constant.builtin
[(anchor) (alias)] @label
(tag) @type
(directive_name) @keyword
["[" "]" "{" "}"] @punctuation.bracket
["," "-" ":" "?" "|" ">"] @punctuation.delimiter
["---" "..."] @punctuation.special
