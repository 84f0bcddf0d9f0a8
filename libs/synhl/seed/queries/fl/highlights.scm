; fl highlights.
(comment) @comment
(string) @string
(number) @constant.numeric
(boolean) @constant.builtin.boolean
(identifier) @variable
(function_definition name: (identifier) @function)
(call function: (identifier) @function)
(keyword) @keyword
(operator) @operator
["(" ")" "[" "]" "{" "}"] @punctuation.bracket
["," ";"] @punctuation.delimiter
