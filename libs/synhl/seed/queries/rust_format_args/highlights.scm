; Format strings of Rust formatting macros.
(format_specifier) @punctuation.special
(identifier) @variable
(integer) @constant.numeric
(escaped) @constant.character.escape
["{" "}"] @punctuation.bracket
[":" "$" "."] @punctuation.delimiter
