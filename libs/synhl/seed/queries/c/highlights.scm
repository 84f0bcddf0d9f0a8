; C highlights.
(comment) @comment
(string_literal) @string
(system_lib_string) @string
(char_literal) @constant.character
(escape_sequence) @constant.character.escape
(number_literal) @constant.numeric
[(true) (false)] @constant.builtin.boolean
(null) @constant.builtin
(primitive_type) @type.builtin
(type_identifier) @type
(identifier) @variable
(field_identifier) @variable.other.member
(function_declarator declarator: (identifier) @function)
(call_expression function: (identifier) @function)
(preproc_function_def name: (identifier) @function.macro)
(preproc_def name: (identifier) @constant)
((identifier) @constant (#match? @constant "^[A-Z][A-Z0-9_]+$"))
[
  "break" "case" "const" "continue" "default" "do" "else" "enum" "extern" "for" "goto" "if" "inline"
  "return" "sizeof" "static" "struct" "switch" "typedef" "union" "volatile" "while"
] @keyword
["#include" "#define" "#if" "#ifdef" "#ifndef" "#else" "#elif" "#endif"] @keyword.directive
["(" ")" "[" "]" "{" "}"] @punctuation.bracket
["," "." ";" ":"] @punctuation.delimiter
["=" "+" "-" "*" "/" "%" "==" "!=" "<" ">" "<=" ">=" "&&" "||" "!" "&" "|" "^" "->" "++" "--"] @operator
