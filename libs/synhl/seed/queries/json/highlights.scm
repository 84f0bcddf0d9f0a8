; JSON highlights.
(comment) @comment
(pair key: (string) @variable.other.member)
(string) @string
(escape_sequence) @constant.character.escape
(number) @constant.numeric
[(true) (false)] @constant.builtin.boolean
(null) @constant.builtin
["[" "]" "{" "}"] @punctuation.bracket
["," ":"] @punctuation.delimiter
