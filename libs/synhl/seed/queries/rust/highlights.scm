; Rust highlights.
(line_comment) @comment
(block_comment) @comment
(string_literal) @string
(raw_string_literal) @string
(char_literal) @constant.character
(escape_sequence) @constant.character.escape
(integer_literal) @constant.numeric.integer
(float_literal) @constant.numeric.float
(boolean_literal) @constant.builtin.boolean
(primitive_type) @type.builtin
(type_identifier) @type
(lifetime (identifier) @label)
(identifier) @variable
(field_identifier) @variable.other.member
(self) @variable.builtin
(function_item name: (identifier) @function)
(function_signature_item name: (identifier) @function)
(call_expression function: (identifier) @function)
(call_expression function: (field_expression field: (field_identifier) @function.method))
(call_expression function: (scoped_identifier name: (identifier) @function))
(macro_invocation macro: (identifier) @function.macro "!" @function.macro)
(attribute_item) @attribute
(mod_item name: (identifier) @namespace)
((identifier) @constant (#match? @constant "^[A-Z][A-Z0-9_]+$"))
((identifier) @constructor (#match? @constructor "^[A-Z]"))
[
  "as" "async" "await" "break" "const" "continue" "default" "dyn" "else" "enum" "extern" "fn" "for" "if"
  "impl" "in" "let" "loop" "match" "mod" "move" "pub" "ref" "return" "static" "struct" "trait" "type"
  "unsafe" "use" "where" "while"
] @keyword
(mutable_specifier) @keyword
(crate) @keyword
(super) @keyword
["(" ")" "[" "]" "{" "}"] @punctuation.bracket
["," "." ";" ":" "::"] @punctuation.delimiter
["=" "+" "-" "*" "/" "%" "==" "!=" "<" ">" "<=" ">=" "&&" "||" "!" "&" "|" "^" "->" "=>" "?" ".."] @operator
