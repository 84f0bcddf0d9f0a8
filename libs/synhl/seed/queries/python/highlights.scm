; Python highlights.
(comment) @comment
(string) @string
(escape_sequence) @constant.character.escape
(integer) @constant.numeric.integer
(float) @constant.numeric.float
[(true) (false)] @constant.builtin.boolean
(none) @constant.builtin
(identifier) @variable
(attribute attribute: (identifier) @variable.other.member)
(function_definition name: (identifier) @function)
(call function: (identifier) @function)
(call function: (attribute attribute: (identifier) @function.method))
(class_definition name: (identifier) @type)
(decorator) @attribute
(type (identifier) @type)
((identifier) @variable.builtin (#any-of? @variable.builtin "self" "cls"))
((identifier) @constant (#match? @constant "^[A-Z][A-Z_0-9]+$"))
[
  "and" "as" "assert" "async" "await" "break" "class" "continue" "def" "del" "elif" "else" "except"
  "finally" "for" "from" "global" "if" "import" "in" "is" "lambda" "nonlocal" "not" "or" "pass" "raise"
  "return" "try" "while" "with" "yield"
] @keyword
["(" ")" "[" "]" "{" "}"] @punctuation.bracket
["," "." ":" ";"] @punctuation.delimiter
["=" "+" "-" "*" "/" "//" "%" "**" "==" "!=" "<" ">" "<=" ">=" "->" "+=" "-=" ":="] @operator
