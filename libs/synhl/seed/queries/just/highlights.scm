; Justfile highlights.
(comment) @comment
(string) @string
(recipe_header name: (identifier) @function)
(dependency name: (identifier) @function)
(parameter name: (identifier) @variable.parameter)
(assignment left: (identifier) @variable)
(value (identifier) @variable)
(function_call name: (identifier) @function.builtin)
(attribute (identifier) @attribute)
(shebang) @keyword.directive
["alias" "export" "import" "mod" "set" "if" "else"] @keyword
["(" ")" "[" "]" "{{" "}}"] @punctuation.bracket
["," ":"] @punctuation.delimiter
[":=" "+" "/" "==" "!=" "=~" "@"] @operator
