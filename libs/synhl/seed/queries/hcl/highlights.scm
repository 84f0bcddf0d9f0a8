; HCL highlights.
(comment) @comment
(string_lit) @string
(template_literal) @string
(heredoc_template) @string
(numeric_lit) @constant.numeric
(bool_lit) @constant.builtin.boolean
(null_lit) @constant.builtin
(block (identifier) @type)
(attribute (identifier) @variable.other.member)
(function_call (identifier) @function)
(identifier) @variable
["for" "in" "if" "else" "endif" "endfor"] @keyword
["(" ")" "[" "]" "{" "}"] @punctuation.bracket
["," "." ":"] @punctuation.delimiter
["=" "==" "!=" "<" ">" "<=" ">=" "&&" "||" "!" "+" "-" "*" "/" "?" "=>"] @operator
