; TOML highlights.
(comment) @comment
(bare_key) @variable.other.member
(quoted_key) @string
(string) @string
(escape_sequence) @constant.character.escape
(integer) @constant.numeric.integer
(float) @constant.numeric.float
(boolean) @constant.builtin.boolean
[(offset_date_time) (local_date_time) (local_date) (local_time)] @constant
(table (bare_key) @type)
(table_array_element (bare_key) @type)
["[" "]" "[[" "]]" "{" "}"] @punctuation.bracket
["," "."] @punctuation.delimiter
"=" @operator
