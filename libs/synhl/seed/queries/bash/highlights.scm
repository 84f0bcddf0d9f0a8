; Shell highlights.
(comment) @comment
[(string) (raw_string) (ansi_c_string) (heredoc_body)] @string
(number) @constant.numeric
(variable_name) @variable
(special_variable_name) @variable.builtin
(function_definition name: (word) @function)
(command_name) @function
(file_descriptor) @constant.numeric
(test_operator) @operator
(expansion ["${" "}"] @punctuation.special)
(simple_expansion "$" @punctuation.special)
[
  "case" "do" "done" "elif" "else" "esac" "export" "fi" "for" "function" "if" "in" "local" "readonly"
  "select" "then" "unset" "until" "while" "declare"
] @keyword
["(" ")" "((" "))" "[" "]" "[[" "]]" "{" "}"] @punctuation.bracket
[";" ";;" "&"] @punctuation.delimiter
["=" "|" "||" "&&" ">" ">>" "<" "<<" "!"] @operator
