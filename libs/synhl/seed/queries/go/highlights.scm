; Go highlights.
(comment) @comment
[(interpreted_string_literal) (raw_string_literal)] @string
(rune_literal) @constant.character
(escape_sequence) @constant.character.escape
(int_literal) @constant.numeric.integer
(float_literal) @constant.numeric.float
[(true) (false)] @constant.builtin.boolean
[(nil) (iota)] @constant.builtin
(identifier) @variable
(field_identifier) @variable.other.member
(package_identifier) @namespace
(type_identifier) @type
(function_declaration name: (identifier) @function)
(method_declaration name: (field_identifier) @function.method)
(call_expression function: (identifier) @function)
(call_expression function: (selector_expression field: (field_identifier) @function.method))
[
  "break" "case" "chan" "const" "continue" "default" "defer" "else" "fallthrough" "for" "func" "go" "goto"
  "if" "import" "interface" "map" "package" "range" "return" "select" "struct" "switch" "type" "var"
] @keyword
["(" ")" "[" "]" "{" "}"] @punctuation.bracket
["," "." ";" ":"] @punctuation.delimiter
["=" ":=" "+" "-" "*" "/" "%" "==" "!=" "<" ">" "<=" ">=" "&&" "||" "!" "&" "|" "^" "<-" "..."] @operator
