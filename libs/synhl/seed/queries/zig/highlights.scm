; Zig highlights.
(comment) @comment
(string) @string
(character) @constant.character
(escape_sequence) @constant.character.escape
(integer) @constant.numeric.integer
(float) @constant.numeric.float
(boolean) @constant.builtin.boolean
["null" "undefined"] @constant.builtin
(builtin_type) @type.builtin
(builtin_identifier) @function.builtin
(identifier) @variable
(function_declaration name: (identifier) @function)
(call_expression function: (identifier) @function)
((identifier) @type (#match? @type "^[A-Z]"))
[
  "const" "var" "fn" "pub" "return" "if" "else" "while" "for" "switch" "break" "continue" "defer" "errdefer"
  "try" "catch" "struct" "enum" "union" "error" "test" "comptime" "inline" "orelse" "and" "or"
] @keyword
["(" ")" "[" "]" "{" "}"] @punctuation.bracket
["," "." ";" ":"] @punctuation.delimiter
["=" "+" "-" "*" "/" "%" "==" "!=" "<" ">" "<=" ">=" "!" "=>"] @operator
