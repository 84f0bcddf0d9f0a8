; Justfile outline.
(recipe (recipe_header name: (identifier) @symbol.function.name)) @symbol.function
(assignment left: (identifier) @symbol.variable.name) @symbol.variable
(alias left: (identifier) @symbol.variable.name) @symbol.variable
