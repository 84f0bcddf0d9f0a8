; Lua highlights.
(comment) @comment
(string) @string
(escape_sequence) @constant.character.escape
(number) @constant.numeric
[(true) (false)] @constant.builtin.boolean
(nil) @constant.builtin
(vararg_expression) @variable.builtin
(identifier) @variable
(dot_index_expression field: (identifier) @variable.other.member)
(function_declaration name: (identifier) @function)
(function_call name: (identifier) @function)
(function_call name: (method_index_expression method: (identifier) @function.method))
[
  "and" "do" "else" "elseif" "end" "for" "function" "if" "in" "local" "not" "or" "repeat"
  "return" "then" "until" "while"
] @keyword
(break_statement) @keyword
(goto_statement "goto" @keyword)
["(" ")" "[" "]" "{" "}"] @punctuation.bracket
["," "." ";" ":" "::"] @punctuation.delimiter
["=" "+" "-" "*" "/" "%" "^" "#" "==" "~=" "<" ">" "<=" ">=" ".."] @operator
