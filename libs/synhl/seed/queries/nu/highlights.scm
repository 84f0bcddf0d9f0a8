; Nushell highlights.
(comment) @comment
(val_string) @string
(val_number) @constant.numeric
(val_bool) @constant.builtin.boolean
(val_nothing) @constant.builtin
(val_variable) @variable
(cmd_identifier) @function
(identifier) @variable
(flag) @variable.parameter
[(decl_def) (decl_alias) (decl_use)] @keyword
["let" "mut" "const" "def" "if" "else" "for" "in" "while" "loop" "match" "return" "break" "continue" "use" "module" "export"] @keyword
["(" ")" "[" "]" "{" "}"] @punctuation.bracket
["," ";" ":"] @punctuation.delimiter
["|" "=" "==" "!=" "<" ">" "+" "-"] @operator
