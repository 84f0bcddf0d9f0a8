; Shared by JavaScript-family grammars.
(comment) @comment
(string) @string
(template_string) @string
(regex) @string.regexp
(escape_sequence) @constant.character.escape
(number) @constant.numeric
[(true) (false)] @constant.builtin.boolean
[(null) (undefined)] @constant.builtin
(this) @variable.builtin
(super) @variable.builtin
(identifier) @variable
(property_identifier) @variable.other.member
(shorthand_property_identifier) @variable.other.member
(function_declaration name: (identifier) @function)
(method_definition name: (property_identifier) @function.method)
(call_expression function: (identifier) @function)
(call_expression function: (member_expression property: (property_identifier) @function.method))
(class_declaration name: (identifier) @type)
((identifier) @constructor (#match? @constructor "^[A-Z]"))
((identifier) @constant (#match? @constant "^[A-Z][A-Z_0-9]+$"))
[
  "as" "async" "await" "break" "case" "catch" "class" "const" "continue" "debugger" "default" "delete"
  "do" "else" "export" "extends" "finally" "for" "from" "function" "get" "if" "import" "in" "instanceof"
  "let" "new" "of" "return" "set" "static" "switch" "throw" "try" "typeof" "var" "void" "while" "with" "yield"
] @keyword
["(" ")" "[" "]" "{" "}"] @punctuation.bracket
["," "." ";" ":"] @punctuation.delimiter
["=" "+=" "-=" "==" "===" "!=" "!==" "<" ">" "<=" ">=" "+" "-" "*" "/" "%" "&&" "||" "!" "??" "=>" "..."] @operator
